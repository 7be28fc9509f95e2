// conn_files.cpp - virtual paths and the commands that work on names alone:
// PWD/XPWD, CWD/CDUP, MKD/XMKD, RMD/XRMD, DELE, RNFR, RNTO, SIZE, MDTM.
//
// The confinement of a client to its home rests on three things here: every
// path argument goes through path_normalize, which can never produce a path
// above the home; a path that had to be cut to fit its buffer is never
// acted on (a cut could turn "a/../../x" into something else entirely); and
// the file system is asked only beneath the home's descriptor, so a link in
// the home cannot lead a command out of it.
#define LOG_SOURCE "conn"

#include "ftp/conn_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ftp/conn.h"
#include "ftp/listdir.h"
#include "support/log.h"
#include "support/resolve.h"
#include "support/text.h"

namespace {

// Longest virtual or real path a command may act on, terminator excluded.
constexpr size_t PATH_LIMIT = CONN_PATH_MAX - 1;

// Cuts s (of length w) back over one ".." component: drops one trailing
// "/", then everything after the previous "/" (or everything). Returns the
// new length.
size_t cut_parent(char* s, size_t w) {
    if (w > 0 && s[w - 1] == '/')
        --w;
    while (w > 0 && s[w - 1] != '/')
        --w;
    return w;
}

size_t trim_trailing(const char* s, size_t w) {
    while (w > 0 && (s[w - 1] == '/' || s[w - 1] == '.' || s[w - 1] == ' '))
        --w;
    return w;
}

// Renames without ever replacing an existing target. rename(2) replaces, so
// ask the kernel not to; file systems that do not know the flag get a check
// first (which a concurrent client could race, as on any such system).
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat st;
    if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(from_dir, from, to_dir, to);
}

// The commands that act on an entry itself (DELE, RNTO's source) never
// follow its last component; one that is a link leading out of the home
// still answers as missing, as it does everywhere else.
bool leads_out(const conn* c, const char* real) {
    struct stat st;
    return conn_stat_path(c, real, &st) != 0 && errno == EXDEV;
}

// mkdirat, unlinkat and the like on the entry real names, in its directory
// resolved beneath the home. Returns the call's result, or -1.
template <typename F>
int at_parent(const conn* c, const char* real, F call) {
    const char* name = nullptr;
    int dir = conn_parent_path(c, real, &name);
    if (dir < 0)
        return -1;
    int rc = call(dir, name);
    int err = errno;
    close(dir);
    errno = err;
    return rc;
}

// utimensat on the entry fd (O_PATH) stands for.
int set_times(int fd, const struct timespec times[2]) {
    if (utimensat(fd, "", times, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != EINVAL)
        return -1;
    // Kernels before 5.8 take no empty path here; the descriptor's name in
    // /proc is the same entry.
    char self[40];
    text_format(self, sizeof self, "/proc/self/fd/%d", fd);
    return utimensat(AT_FDCWD, self, times, 0);
}

int format_mdtm(time_t when, char* out) {
    // UTC, as every client reads MDTM (RFC 3659, section 2.3).
    struct tm tm;
    if (gmtime_r(&when, &tm) == nullptr)
        return 1;
    if (strftime(out, CONN_MDTM_CAP, "%Y%m%d%H%M%S", &tm) == 0)
        return 1;
    return 0;
}

// True when the normalised virtual path names the top-level ".dovra" or
// anything below it. "." components name the directory they stand in, so
// "./.dovra" is the same directory.
bool names_password_dir(const char* vpath) {
    while (vpath[0] == '.' && vpath[1] == '/')
        vpath += 2;
    return strncmp(vpath, ".dovra", 6) == 0 && (vpath[6] == '\0' || vpath[6] == '/');
}

void reply_result(conn* c, int ok) {
    if (ok)
        conn_sendmsg(c, FTP_FILE_OK, "ok.");
    else
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
}

}  // namespace

int path_normalize(char* s) {
    for (char* p = s; *p; ++p)
        if (*p == '\\')
            *p = '/';

    size_t r = 0, w = 0;
    while (s[r]) {
        // Reads of s[r - 1] see the input: the output only overwrites
        // positions below w, and w <= r, with equal bytes when w == r.
        bool parent = s[r] == '.' && s[r + 1] == '.' && (r == 0 || s[r - 1] == '/') &&
                      (s[r + 2] == '/' || s[r + 2] == '\0');
        if (parent) {
            w = cut_parent(s, w);
            r += 2;
            if (s[r] == '/')
                ++r;
            continue;
        }
        if (s[r] == '/' && (w == 0 || s[w - 1] == '/')) {
            ++r;
            continue;
        }
        s[w++] = s[r++];
    }

    // Trailing dots and blanks go, as other systems strip them from names.
    // The whole run goes, so a final ".. ." or ".. " can never survive as a
    // "..".
    w = trim_trailing(s, w);
    s[w] = '\0';
    return static_cast<int>(w);
}

int path_normalize_names(char* s) {
    for (char* p = s; *p; ++p)
        if (*p == '\\')
            *p = '/';

    size_t r = 0, w = 0;
    while (s[r]) {
        // As in path_normalize, s[r - 1] is still the input's byte.
        bool start = r == 0 || s[r - 1] == '/';
        if (start && s[r] == '.' && (s[r + 1] == '/' || s[r + 1] == '\0')) {
            r += s[r + 1] == '/' ? 2 : 1;
            continue;
        }
        if (start && s[r] == '.' && s[r + 1] == '.' && (s[r + 2] == '/' || s[r + 2] == '\0')) {
            w = cut_parent(s, w);
            r += s[r + 2] == '/' ? 3 : 2;
            continue;
        }
        if (s[r] == '/' && (w == 0 || s[w - 1] == '/')) {
            ++r;
            continue;
        }
        s[w++] = s[r++];
    }
    while (w > 0 && s[w - 1] == '/')
        --w;
    s[w] = '\0';
    return static_cast<int>(w);
}

int mdtm_string(const char* path, char* out) {
    struct stat st;
    if (stat(path, &st) != 0)
        return 1;
    return format_mdtm(st.st_mtime, out);
}

const char* conn_home_rel(const conn* c, const char* real) {
    size_t n = strlen(c->home_dir);
    if (n == 0 || strncmp(real, c->home_dir, n) != 0)
        return nullptr;
    if (real[n] == '\0')
        return real + n;
    return real[n] == '/' ? real + n + 1 : nullptr;
}

int conn_open_path(const conn* c, const char* real, int flags, mode_t mode) {
    const char* rel = conn_home_rel(c, real);
    if (rel == nullptr || c->home_fd < 0) {
        errno = rel == nullptr ? ENOENT : EBADF;
        return -1;
    }
    return resolve_open(c->home_fd, rel, flags, mode);
}

int conn_stat_path(const conn* c, const char* real, struct stat* st) {
    int fd = conn_open_path(c, real, O_PATH);
    if (fd < 0)
        return -1;
    int rc = fstat(fd, st);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

int conn_chmod_path(const conn* c, const char* real, mode_t mode) {
    int fd = conn_open_path(c, real, O_PATH);
    if (fd < 0)
        return -1;
    // fchmod refuses an O_PATH descriptor; its name in /proc is the entry it
    // opened, links already followed inside the home.
    char self[40];
    text_format(self, sizeof self, "/proc/self/fd/%d", fd);
    int rc = chmod(self, mode);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

int conn_parent_path(const conn* c, const char* real, const char** name) {
    const char* rel = conn_home_rel(c, real);
    if (rel == nullptr || c->home_fd < 0) {
        errno = rel == nullptr ? ENOENT : EBADF;
        return -1;
    }
    return resolve_parent(c->home_fd, rel, name);
}

int conn_compose_path(conn* c, const char* arg) {
    // An argument the line reader had to cut names some other file: "dir/
    // important.txt" cut after "dir/imp" would act on "imp".
    if (c->arg_cut) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return 1;
    }
    if (arg[0] == '/') {
        text_copy(c->work_buf, sizeof c->work_buf, arg);
    } else {
        // The test for "relative" looks at the argument as sent: a leading
        // backslash counts as relative, though it becomes "/" below.
        if (strlen(c->cwd) + 1 + strlen(arg) > PATH_LIMIT) {
            conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
            return 1;
        }
        text_format(c->work_buf, sizeof c->work_buf, "%s/%s", c->cwd, arg);
    }
    if (conn_extended(c))
        path_normalize_names(c->work_buf);
    else
        path_normalize(c->work_buf);
    if (strlen(c->home_dir) + 1 + strlen(c->work_buf) > PATH_LIMIT) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return 1;
    }
    text_format(c->real_path, sizeof c->real_path, "%s/%s", c->home_dir, c->work_buf);
    return 0;
}

void conn_cmd_cwd(conn* c, char* arg) {
    (void)arg;
    struct stat st;
    if (conn_stat_path(c, c->real_path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    // work_buf holds the normalised virtual path; it fits cwd, since the real
    // path built from it fitted.
    text_format(c->cwd, sizeof c->cwd, "/%s", c->work_buf);
    text_copy(c->real_cwd, sizeof c->real_cwd, c->real_path);
    text_format(c->work_buf, sizeof c->work_buf, "\"%s\" ok.", c->cwd);
    conn_sendmsg(c, FTP_FILE_OK, c->work_buf);
}

void conn_cmd_pwd(conn* c, char* arg) {
    (void)arg;
    // A quotation mark inside the name is sent as it is, not doubled.
    text_format(c->work_buf, sizeof c->work_buf, "\"%s\"", c->cwd);
    conn_sendmsg(c, FTP_PATH_CREATED, c->work_buf);
}

int conn_password_guarded(conn* c) {
    if (!names_password_dir(c->work_buf))
        return 0;
    return conn_password_required(c) ? 0 : 1;
}

void conn_cmd_mkd(conn* c, char* arg) {
    (void)arg;
    if (conn_password_guarded(c) ||
        at_parent(c, c->real_path, [](int dir, const char* name) { return mkdirat(dir, name, 0777); }) != 0) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    // 257 with the new directory, quoted as PWD quotes (RFC 959, section
    // 4.2): clients read the created path from it.
    char text[CONN_PATH_CAP + 16];
    text_format(text, sizeof text, "\"/%s\" created.", c->work_buf);
    conn_sendmsg(c, FTP_PATH_CREATED, text);
}

void conn_cmd_rmd(conn* c, char* arg) {
    (void)arg;
    // The home itself (an empty normalised path) is the account: an empty
    // one would go, and the user with it.
    reply_result(c, c->work_buf[0] != '\0' && !conn_password_guarded(c) &&
                        at_parent(c, c->real_path, [](int dir, const char* name) {
                            return unlinkat(dir, name, AT_REMOVEDIR);
                        }) == 0);
}

void conn_cmd_dele(conn* c, char* arg) {
    (void)arg;
    // unlink refuses directories, so DELE never removes one.
    reply_result(c, !conn_password_guarded(c) && !leads_out(c, c->real_path) &&
                        at_parent(c, c->real_path, [](int dir, const char* name) {
                            return unlinkat(dir, name, 0);
                        }) == 0);
}

void conn_cmd_rnfr(conn* c, char* arg) {
    (void)arg;
    // Nothing else is checked here; RNTO finds out whether the source exists.
    // A refused RNFR forgets the last source: the RNTO that follows it was
    // meant for this one, and must not move the one before.
    if (conn_password_guarded(c)) {
        c->rename_from[0] = '\0';
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    text_copy(c->rename_from, CONN_PATH_MAX, c->real_path);
    text_format(c->work_buf, sizeof c->work_buf, "rename from %s.", c->rename_from);
    conn_sendmsg(c, FTP_PENDING, c->work_buf);
}

void conn_cmd_rnto(conn* c, char* arg) {
    (void)arg;
    // rename_from outlives a new USER; a source outside the current home
    // (another user's tree) is refused so RNTO cannot move files between
    // users.
    size_t home_len = strlen(c->home_dir);
    bool in_home = c->rename_from[0] != '\0' && strncmp(c->rename_from, c->home_dir, home_len) == 0 &&
                   c->rename_from[home_len] == '/';
    bool ok = in_home && !conn_password_guarded(c) && !leads_out(c, c->rename_from);
    const char* from = nullptr;
    const char* to = nullptr;
    int from_dir = ok ? conn_parent_path(c, c->rename_from, &from) : -1;
    int to_dir = from_dir >= 0 ? conn_parent_path(c, c->real_path, &to) : -1;
    ok = to_dir >= 0 && rename_noreplace(from_dir, from, to_dir, to) == 0;
    if (from_dir >= 0)
        close(from_dir);
    if (to_dir >= 0)
        close(to_dir);
    if (!ok) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    conn_sendmsg(c, FTP_FILE_OK, "RNTO ok.");
}

void conn_cmd_size(conn* c, char* arg) {
    (void)arg;
    // O_NONBLOCK: opening a FIFO someone left in the tree must not hang the
    // connection. A directory opens on this platform, but has no file size.
    int fd = conn_open_path(c, c->real_path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    struct stat st;
    int ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    close(fd);
    if (!ok) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    text_format(c->work_buf, sizeof c->work_buf, "%lld", static_cast<long long>(st.st_size));
    conn_sendmsg(c, FTP_FILE_STATUS, c->work_buf);
}

void conn_cmd_mdtm(conn* c, char* arg) {
    (void)arg;
    char when[CONN_MDTM_CAP];
    struct stat st;
    if (conn_stat_path(c, c->real_path, &st) != 0 || format_mdtm(st.st_mtime, when) != 0) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    conn_sendmsg(c, FTP_FILE_STATUS, when);
}

void conn_cmd_mlst(conn* c, char* arg) {
    const char* vpath = c->cwd;
    const char* real = c->real_cwd;
    bool current = true;
    bool home = c->cwd[1] == '\0';
    if (arg[0] != '\0') {
        if (conn_compose_path(c, arg) != 0)
            return;
        current = strcmp(c->cwd + 1, c->work_buf) == 0;
        home = c->work_buf[0] == '\0';
        // work_buf holds the normalised path without its leading "/".
        memmove(c->work_buf + 1, c->work_buf, strlen(c->work_buf) + 1);
        c->work_buf[0] = '/';
        vpath = c->work_buf;
        real = c->real_path;
    }
    char facts[LISTDIR_FACTS_CAP];
    if (listdir_facts(c, real, current ? "cdir" : nullptr, home, facts) != 0) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    // The entry line begins with a space instead of the code (RFC 3659,
    // section 7.2), so the reply cannot go through format_reply.
    char shown[LOG_SHOWN_CAP];
    LOG(">> %d %s%s", FTP_FILE_OK, facts, log_shown(shown, vpath));
    text_format(c->msg_buf, CONN_MSG_MAX, "%d-Listing %s\r\n %s%s\r\n%d End\r\n", FTP_FILE_OK, vpath,
                facts, vpath, FTP_FILE_OK);
    conn_send_prepared(c);
}

void conn_cmd_mfmt(conn* c, char* arg) {
    // "MFMT YYYYMMDDHHMMSS path", the time in UTC; a fraction of a second
    // after the digits is accepted and dropped.
    struct tm tm {};
    const char* p = arg;
    size_t digits = strspn(p, "0123456789");
    bool ok = digits == 14;
    if (ok) {
        sscanf(p, "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec);
        p += 14;
        if (*p == '.')
            p += 1 + strspn(p + 1, "0123456789");
        ok = *p == ' ' && p[1] != '\0';
    }
    time_t when = 0;
    if (ok) {
        struct tm want = tm;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        when = timegm(&tm);
        // timegm folds 30 February into March: the fields must survive.
        struct tm back;
        ok = gmtime_r(&when, &back) != nullptr && back.tm_year + 1900 == want.tm_year &&
             back.tm_mon + 1 == want.tm_mon && back.tm_mday == want.tm_mday &&
             back.tm_hour == want.tm_hour && back.tm_min == want.tm_min && back.tm_sec == want.tm_sec;
    }
    // Times before 1970 are beyond what the protocol's clients mean and
    // what most file systems keep.
    if (!ok || tm.tm_year < 70) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    const char* path = p + 1;
    if (conn_compose_path(c, path) != 0)
        return;
    // Opened beneath the home: a link that leads out is not there.
    int fd = conn_open_path(c, c->real_path, O_PATH);
    struct stat old;
    if (fd < 0 || fstat(fd, &old) != 0) {
        if (fd >= 0)
            close(fd);
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = when;
    times[1].tv_nsec = 0;
    // A file system clamps a time it cannot store (ext4 keeps 1901 to
    // 2446): the time is read back, and one that did not stick is undone,
    // so the reply never names a time the file does not have.
    struct stat now;
    if (set_times(fd, times) != 0 || fstat(fd, &now) != 0 || now.st_mtim.tv_sec != when) {
        times[1] = old.st_mtim;
        set_times(fd, times);
        close(fd);
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    close(fd);
    text_format(c->work_buf, sizeof c->work_buf, "Modify=%.14s; %s", arg, path);
    conn_sendmsg(c, FTP_FILE_STATUS, c->work_buf);
}
