// listdir.cpp - the lines of LIST, NLST and MLSD, gathered into batches for
// the data connection of the connection whose thread runs this, and the
// facts of MLST.
//
// Long-listing fields are fixed for every entry except type, size, date and
// name: there are no per-user owners or permissions to show. The date always
// shows the year, never a time of day, so a line's width does not depend
// on the age of the entry. With the extended command set, the mode, the link
// count and the time of recent entries are the real ones, which mirrors that
// parse LIST need to keep modes and times; owner and group stay "0", since
// the server has no user database to name them. The facts of MLSD and MLST
// are the real ones.
#define LOG_SOURCE "listdir"

#include "ftp/listdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ftp/conn.h"
#include "ftp/conn_files.h"
#include "ftp/conn_xfer.h"
#include "support/charset.h"
#include "support/log.h"
#include "support/resolve.h"
#include "support/text.h"
#include "support/wildmatch.h"

namespace {

enum {
    DATE_CAP = 13,  // "Jan 05  2024" and its terminator
    PERM_CAP = 8,   // "cdeflmp" and its terminator
};

// English whatever the locale: clients parse these names.
const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the digits of v, at least width of them ('0' before), ending at
// end; returns where they begin.
char* put_digits(char* end, unsigned long long v, int width) {
    char* p = end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 || end - p < width);
    return p;
}

// ls shows the time of day for entries changed within the last half of an
// average Gregorian year, and the year for older ones and future ones.
constexpr time_t SIX_MONTHS = 31556952 / 2;

// "%s %02d  %04d" of the month, day and year; with recent, "%s %02d
// %02d:%02d" of the month, day, hour and minute. Every line of a long
// listing has one, so the dates of years 0 to 9999 are written without
// printf.
void format_date(time_t when, char* out, bool recent = false) {
    struct tm tm;
    if (localtime_r(&when, &tm) == nullptr) {
        text_copy(out, DATE_CAP, "Jan 01  1970");
        return;
    }
    if (recent) {
        memcpy(out, MONTHS[tm.tm_mon % 12], 3);
        out[3] = ' ';
        put_digits(out + 6, static_cast<unsigned>(tm.tm_mday), 2);
        out[6] = ' ';
        put_digits(out + 9, static_cast<unsigned>(tm.tm_hour), 2);
        out[9] = ':';
        put_digits(out + 12, static_cast<unsigned>(tm.tm_min), 2);
        out[12] = '\0';
        return;
    }
    int year = tm.tm_year + 1900;
    if (year < 0 || year > 9999 || tm.tm_mday < 0 || tm.tm_mday > 99) {
        text_format(out, DATE_CAP, "%s %02d  %04d", MONTHS[tm.tm_mon % 12], tm.tm_mday, year);
        return;
    }
    memcpy(out, MONTHS[tm.tm_mon % 12], 3);
    out[3] = ' ';
    put_digits(out + 6, static_cast<unsigned>(tm.tm_mday), 2);
    out[6] = ' ';
    out[7] = ' ';
    put_digits(out + 12, static_cast<unsigned>(year), 4);
    out[12] = '\0';
}

// The long-listing line of one entry, "%s %04u %8s %8s %8llu %s %s\r\n"
// with the fixed fields, in out (cap bytes, cut as text_format cuts): a
// listing has a line for each entry, so it is written without printf.
// The fields every long-listing line ends with: the size right-aligned in
// eight columns, the date, the name and CR LF, appended to out.
void append_size_date_name(unsigned long long size, const char* date, const char* name, char* out, size_t cap) {
    char number[24];
    char* end = number + sizeof number - 1;
    *end = '\0';
    char* digits = put_digits(end, size, 1);
    while (end - digits < 8) *--digits = ' ';
    text_append(out, cap, digits);
    text_append(out, cap, " ");
    text_append(out, cap, date);
    text_append(out, cap, " ");
    text_append(out, cap, name);
    text_append(out, cap, "\r\n");
}

void format_long_line(bool dir, unsigned long long size, const char* date, const char* name, char* out,
                      size_t cap) {
    text_copy(out, cap, dir ? "drwxrwxrwx 0001        0        0 " : "-rwxrwxrwx 0001        0        0 ");
    append_size_date_name(size, date, name, out, cap);
}

// The type letter and the nine permission letters of ls, set-id and sticky
// bits as "s"/"S" and "t"/"T", into out (11 bytes).
void format_mode(mode_t mode, char* out) {
    char type = '-';
    if (S_ISDIR(mode)) type = 'd';
    else if (S_ISLNK(mode)) type = 'l';
    else if (S_ISFIFO(mode)) type = 'p';
    else if (S_ISSOCK(mode)) type = 's';
    else if (S_ISCHR(mode)) type = 'c';
    else if (S_ISBLK(mode)) type = 'b';
    out[0] = type;
    static const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        out[1 + i] = (mode & (0400u >> i)) ? letters[i] : '-';
    const struct {
        mode_t bit;
        int at;
        char on_x, off_x;
    } special[] = {{S_ISUID, 3, 's', 'S'}, {S_ISGID, 6, 's', 'S'}, {S_ISVTX, 9, 't', 'T'}};
    for (const auto& sp : special)
        if (mode & sp.bit)
            out[sp.at] = out[sp.at] == 'x' ? sp.on_x : sp.off_x;
    out[10] = '\0';
}

// The long-listing line with the entry's own mode and link count, as
// format_long_line writes the fixed one.
void format_real_line(const struct stat& st, unsigned long long size, const char* date, const char* name,
                      char* out, size_t cap) {
    char mode[11];
    format_mode(st.st_mode, mode);
    char links[24];
    char* lend = links + sizeof links - 1;
    *lend = '\0';
    char* ldigits = put_digits(lend, static_cast<unsigned long long>(st.st_nlink), 4);
    text_copy(out, cap, mode);
    text_append(out, cap, " ");
    text_append(out, cap, ldigits);
    text_append(out, cap, "        0        0 ");
    append_size_date_name(size, date, name, out, cap);
}

bool can(int dfd, const char* name, int mode) {
    return faccessat(dfd, name, mode, AT_EACCESS) == 0;
}

// The perm fact (RFC 3659, section 7.5.5) from what the server's user may
// really do: the entry's own access, and for delete and rename (d, f) that
// of the directory holding it.
void format_perm(int dfd, const char* name, bool dir, bool parent_writable, char* out) {
    size_t n = 0;
    if (dir) {
        bool enter = can(dfd, name, X_OK);
        bool change = enter && can(dfd, name, W_OK);
        if (change) out[n++] = 'c';
        if (parent_writable) out[n++] = 'd';
        if (enter) out[n++] = 'e';
        if (parent_writable) out[n++] = 'f';
        if (enter && can(dfd, name, R_OK)) out[n++] = 'l';
        if (change) out[n++] = 'm';
        if (change) out[n++] = 'p';
    } else {
        bool write = can(dfd, name, W_OK);
        if (write) out[n++] = 'a';
        if (parent_writable) out[n++] = 'd';
        if (parent_writable) out[n++] = 'f';
        if (can(dfd, name, R_OK)) out[n++] = 'r';
        if (write) out[n++] = 'w';
    }
    out[n] = '\0';
}

// The facts of one entry, each ended by ';', and the space before the name.
void format_facts(int dfd, const char* name, const struct stat& st, const char* type,
                  bool parent_writable, char* out, size_t cap) {
    bool dir = S_ISDIR(st.st_mode);
    char modify[CONN_MDTM_CAP] = "19700101000000";
    struct tm tm;
    if (gmtime_r(&st.st_mtime, &tm) != nullptr)
        strftime(modify, sizeof modify, "%Y%m%d%H%M%S", &tm);
    char perm[PERM_CAP];
    format_perm(dfd, name, dir, parent_writable, perm);
    // A directory's size is 0, as in LIST; stat would give its block size.
    unsigned long long size = dir ? 0 : static_cast<unsigned long long>(st.st_size);
    text_format(out, cap, "type=%s;size=%llu;modify=%s;perm=%s;unix.mode=%04o; ",
                type != nullptr ? type : dir ? "dir" : "file", size, modify, perm,
                static_cast<unsigned>(st.st_mode & 07777));
}

// The one way a listing line leaves: into the batch. Returns false when the
// listing failed (after logging a send error).
bool put_line(conn_batch* out, const char* line) {
    if (!conn_batch_add(out, line, strlen(line))) {
        if (out->result == CONN_XFER_CUT)
            log_printf(LOG_SOURCE, "listdir", __LINE__, "send error: ret=%d", -1);
        return false;
    }
    return true;
}

// Builds the line of one entry in msg_buf and adds it to the batch. name is
// the entry's name in its directory dfd (for MLSD's access checks); shown is
// what an NLST line says after the prefix.
bool send_entry(conn* c, conn_batch* out, const listdir_request* req, int dfd, const char* name,
                const char* shown, const struct stat& st, bool parent_writable) {
    bool dir = S_ISDIR(st.st_mode);
    switch (req->style) {
    case LISTDIR_LONG: {
        char date[DATE_CAP];
        unsigned long long size = dir ? 0 : static_cast<unsigned long long>(st.st_size);
        if (conn_extended(c)) {
            time_t now = time(nullptr);
            format_date(st.st_mtime, date, st.st_mtime <= now && now - st.st_mtime < SIX_MONTHS);
            format_real_line(st, size, date, name, c->msg_buf, sizeof c->msg_buf);
        } else {
            format_date(st.st_mtime, date);
            format_long_line(dir, size, date, name, c->msg_buf, sizeof c->msg_buf);
        }
        break;
    }
    case LISTDIR_NAMES:
        text_format(c->msg_buf, sizeof c->msg_buf, "%.*s%s%s\r\n", static_cast<int>(req->prefix_len),
                    req->prefix, req->add_slash ? "/" : "", shown);
        break;
    case LISTDIR_FACTS: {
        char facts[LISTDIR_FACTS_CAP];
        format_facts(dfd, name, st, nullptr, parent_writable, facts, sizeof facts);
        text_format(c->msg_buf, sizeof c->msg_buf, "%s%s\r\n", facts, name);
        break;
    }
    }
    if (conn_converts(c))
        local_to_utf8(c->msg_buf, c->msg_buf, sizeof c->msg_buf);
    return put_line(out, c->msg_buf);
}

bool has_wildcard(const char* s) {
    return strpbrk(s, "*?[") != nullptr;
}

}  // namespace

int listdir_resolve(conn* c, char* arg, listdir_style style, listdir_request* out) {
    *out = listdir_request{style, c->real_cwd, nullptr, "", 0, false, false};
    // A cut argument is refused even when what survived holds only
    // options: the path it named is gone.
    if (c->arg_cut)
        return conn_compose_path(c, arg);
    char* p = arg;
    if (style != LISTDIR_FACTS) {
        // "LIST -la sub": words that begin with '-' are options and are
        // skipped; what remains names the file or directory to list.
        for (;;) {
            while (*p == ' ')
                ++p;
            if (*p != '-')
                break;
            while (*p && *p != ' ')
                out->all |= *p++ == 'a';
        }
    }
    if (*p == '\0')
        return 0;

    char* last = p;
    for (char* q = p; *q; ++q)
        if (*q == '/' || *q == '\\')
            last = q + 1;
    if (style != LISTDIR_FACTS && conn_extended(c) && has_wildcard(last)) {
        // The directory part alone is composed (the home's "." when there
        // is none), so a pattern can never reach outside the home.
        char kept = *last;
        *last = '\0';
        int rc = conn_compose_path(c, last == p ? "." : p);
        *last = kept;
        if (rc != 0)
            return rc;
        out->real_dir = c->real_path;
        out->pattern = last;
        out->prefix = p;
        out->prefix_len = static_cast<size_t>(last - p);
        return 0;
    }
    int rc = conn_compose_path(c, p);
    if (rc != 0)
        return rc;
    out->real_dir = c->real_path;
    out->prefix = p;
    out->prefix_len = strlen(p);
    out->add_slash = *last != '\0';
    return 0;
}

namespace {

// Whether the directory dfd is the user's home, whose ".dovra" holds the
// password file. Compared by identity, so any path to it counts.
bool is_home(const conn* c, int dfd) {
    struct stat dir, home;
    return fstat(dfd, &dir) == 0 && fstat(c->home_fd, &home) == 0 && dir.st_dev == home.st_dev &&
           dir.st_ino == home.st_ino;
}

// A name with CR or LF would end its line early and add a line of its own,
// which a client reads as one more entry: such names are never listed.
bool breaks_lines(const char* name) {
    return strpbrk(name, "\r\n") != nullptr;
}

void log_left_out(const char* real_dir, unsigned long n) {
    char shown[LOG_SHOWN_CAP];
    log_printf(LOG_SOURCE, "listdir", __LINE__, "left %lu names with line breaks out of the listing of %s", n,
               log_shown(shown, real_dir));
}

// How often the enumeration looks at the connections: a directory of many
// entries that a pattern mostly rejects sends nothing for a long time.
constexpr unsigned CHECK_EVERY = 64;

// The stat of the entry name in the listed directory dfd (rel_dir below the
// home). A link is followed only as far as the home reaches. Returns false
// for an entry to leave out: one gone since readdir, or a link that leads
// out of the home, which is as missing here as everywhere else. A link
// inside that leads nowhere is listed as the link it is. Out of line: its
// path buffer takes stack only for the call.
__attribute__((noinline)) bool entry_stat(const conn* c, int dfd, const char* rel_dir, const char* name,
                                          struct stat* st) {
    if (fstatat(dfd, name, st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;  // vanished since readdir
    if (!S_ISLNK(st->st_mode))
        return true;
    char rel[RESOLVE_PATH_CAP];
    size_t dir_len = strlen(rel_dir), name_len = strlen(name);
    if (dir_len + 1 + name_len >= sizeof rel)
        return false;
    memcpy(rel, rel_dir, dir_len);
    size_t n = dir_len;
    if (n > 0)
        rel[n++] = '/';
    memcpy(rel + n, name, name_len + 1);
    struct stat target;
    if (c->home_fd >= 0 && resolve_stat(c->home_fd, rel, &target) == 0) {
        *st = target;
        return true;
    }
    return errno != EXDEV;
}

int list_into(conn* c, const listdir_request* req, conn_batch* out) {
    char shown[LOG_SHOWN_CAP];
    // The listing lines keep the name they have always been logged under.
    log_printf(LOG_SOURCE, "listdir", __LINE__, "listing %s", log_shown(shown, req->real_dir));
    // Opened beneath the home, as every path (conn_files.h).
    const char* rel_dir = conn_home_rel(c, req->real_dir);
    int fd = conn_open_path(c, req->real_dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr && fd >= 0) {
        int err = errno;
        close(fd);
        errno = err;
    }
    if (d == nullptr) {
        // A file is listed as its one line, as "ls -l file" does.
        struct stat st;
        if (errno != ENOTDIR || req->pattern != nullptr || req->style == LISTDIR_FACTS ||
            conn_stat_path(c, req->real_dir, &st) != 0)
            return 1;
        const char* base = strrchr(req->real_dir, '/');
        base = base ? base + 1 : req->real_dir;
        if (breaks_lines(base)) {
            log_left_out(req->real_dir, 1);
            return 0;
        }
        listdir_request whole = *req;
        whole.add_slash = false;
        send_entry(c, out, &whole, AT_FDCWD, base, "", st, false);
        return 0;
    }
    // The pattern is compiled once for the whole directory; the record is
    // a few KiB, too much for a connection thread's stack.
    wildmatch* match = nullptr;
    if (req->pattern != nullptr) {
        match = static_cast<wildmatch*>(malloc(sizeof *match));
        if (match == nullptr) {
            LOG("out of memory for the pattern of %s", shown);
            closedir(d);
            return 1;
        }
        wildmatch_compile(match, req->pattern, WILDMATCH_PERIOD);
    }
    int dfd = dirfd(d);
    bool parent_writable = req->style == LISTDIR_FACTS && can(dfd, ".", W_OK | X_OK);
    // Without the extended command set every dot name is hidden, .dovra
    // among them. With it, MLSD and "-a" show them, and a pattern that
    // begins with a dot matches them, as a shell's does.
    bool dots = conn_extended(c) && (req->pattern != nullptr ? req->pattern[0] == '.'
                                                              : req->style == LISTDIR_FACTS || req->all);
    unsigned long left_out = 0;
    unsigned seen = 0;
    // A pattern that can match no name (one longer than any name) lists
    // nothing, without reading the directory.
    while (struct dirent* e = match != nullptr && match->never ? nullptr : readdir(d)) {
        if (++seen % CHECK_EVERY == 0 && !conn_batch_check(out))
            break;
        if (e->d_name[0] == '.' && (!dots || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
                                    (strcmp(e->d_name, ".dovra") == 0 && is_home(c, dfd))))
            continue;
        if (match != nullptr && !wildmatch_match(match, e->d_name, strlen(e->d_name)))
            continue;
        if (breaks_lines(e->d_name)) {
            ++left_out;
            continue;
        }
        struct stat st;
        if (!entry_stat(c, dfd, rel_dir, e->d_name, &st))
            continue;
        if (!send_entry(c, out, req, dfd, e->d_name, e->d_name, st, parent_writable))
            break;
    }
    closedir(d);
    free(match);
    if (left_out > 0)
        log_left_out(req->real_dir, left_out);
    return 0;
}

}  // namespace

int listdir_send(conn* c, const listdir_request* req, conn_batch* out) {
    if (out != nullptr)
        return list_into(c, req, out);
    conn_batch b;
    conn_batch_begin(&b, c);
    int rc = list_into(c, req, &b);
    conn_batch_end(&b);
    return rc;
}

int listdir(conn* c, const char* real_dir, conn_batch* out) {
    listdir_request req{LISTDIR_LONG, real_dir, nullptr, "", 0, false, false};
    return listdir_send(c, &req, out);
}

int listdir_facts(const conn* c, const char* real_path, const char* type, bool home, char* out) {
    struct stat st;
    if (conn_stat_path(c, real_path, &st) != 0)
        return 1;
    // The directory holding the entry decides delete and rename; the home
    // itself can be neither.
    bool parent_writable = false;
    if (!home) {
        char parent[CONN_PATH_CAP];
        size_t n = text_copy(parent, sizeof parent, real_path);
        while (n > 1 && parent[n - 1] == '/')
            parent[--n] = '\0';
        char* slash = strrchr(parent, '/');
        if (slash != nullptr) {
            slash[slash == parent ? 1 : 0] = '\0';
            parent_writable = can(AT_FDCWD, parent, W_OK | X_OK);
        }
    }
    format_facts(AT_FDCWD, real_path, st, type, parent_writable, out, LISTDIR_FACTS_CAP);
    return 0;
}
