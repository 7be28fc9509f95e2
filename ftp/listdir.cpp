// listdir.cpp - long-listing lines for LIST, gathered into batches for the
// data connection of the connection whose thread runs this.
//
// The fields are fixed for every entry except type, size, date and name:
// there are no per-user owners or permissions to show. The date always
// shows the year, never a time of day, so a line's width does not depend
// on the age of the entry.
#define LOG_SOURCE "listdir"

#include "ftp/listdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include "ftp/conn.h"
#include "ftp/conn_xfer.h"
#include "support/charset.h"
#include "support/log.h"
#include "support/text.h"

namespace {

enum { DATE_CAP = 13 };  // "Jan 05  2024" and its terminator

// English whatever the locale: clients parse these names.
const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void format_date(time_t when, char* out) {
    struct tm tm;
    if (localtime_r(&when, &tm) == nullptr) {
        text_copy(out, DATE_CAP, "Jan 01  1970");
        return;
    }
    text_format(out, DATE_CAP, "%s %02d  %04d", MONTHS[tm.tm_mon % 12], tm.tm_mday, tm.tm_year + 1900);
}

// Builds the line of one entry in msg_buf and adds it to the batch. Returns
// false when the listing failed (after logging it).
bool send_line(conn* c, conn_batch* out, const char* name, const struct stat& st) {
    bool dir = S_ISDIR(st.st_mode);
    char date[DATE_CAP];
    format_date(st.st_mtime, date);
    // A directory's size is 0; stat would give its block size.
    unsigned long long size = dir ? 0 : static_cast<unsigned long long>(st.st_size);
    text_format(c->msg_buf, sizeof c->msg_buf, "%s %04u %8s %8s %8llu %s %s\r\n",
                dir ? "drwxrwxrwx" : "-rwxrwxrwx", 1u, "0", "0", size, date, name);
    if (c->utf8)
        local_to_utf8(c->msg_buf, c->msg_buf, sizeof c->msg_buf);

    if (!conn_batch_add(out, c->msg_buf, strlen(c->msg_buf))) {
        if (out->result == CONN_XFER_CUT) LOG("send error: ret=%d", -1);
        return false;
    }
    return true;
}

int list_into(conn* c, const char* real_dir, conn_batch* out) {
    LOG("listing %s", real_dir);
    DIR* d = opendir(real_dir);
    if (d == nullptr) {
        // A file is listed as its one line, as "ls -l file" does.
        struct stat st;
        if (errno != ENOTDIR || stat(real_dir, &st) != 0)
            return 1;
        const char* base = strrchr(real_dir, '/');
        send_line(c, out, base ? base + 1 : real_dir, st);
        return 0;
    }
    int dfd = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        // Hides ".", ".." and every other dot file (.dovra among them).
        if (e->d_name[0] == '.')
            continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, 0) != 0 && fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // vanished since readdir
        if (!send_line(c, out, e->d_name, st))
            break;
    }
    closedir(d);
    return 0;
}

}  // namespace

int listdir(conn* c, const char* real_dir, conn_batch* out) {
    if (out != nullptr)
        return list_into(c, real_dir, out);
    conn_batch b;
    conn_batch_begin(&b, c);
    int rc = list_into(c, real_dir, &b);
    conn_batch_end(&b);
    return rc;
}
