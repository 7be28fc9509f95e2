// conn_site.cpp - MODE, STRU, ALLO, STAT, REIN, ACCT, SMNT and SITE (see
// conn_site.h).
//
// RFC 959, section 5.1, names the minimum every server serves: TYPE, MODE
// S, STRU F and the commands around them. The server has one mode and one
// structure, so only those are accepted; storage need not be allocated on
// this file system, so ALLO is superfluous (202).
#define LOG_SOURCE "conn"

#include "ftp/conn_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "ftp/conn.h"
#include "ftp/conn_access.h"
#include "ftp/conn_files.h"
#include "ftp/conn_xfer.h"
#include "ftp/listdir.h"
#include "support/charset.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// The one-letter argument of MODE and STRU, blanks around it ignored.
bool is_letter(const char* arg, char want) {
    while (*arg == ' ') ++arg;
    if ((*arg | 0x20) != (want | 0x20)) return false;
    ++arg;
    while (*arg == ' ') ++arg;
    return *arg == '\0';
}

void unserved(conn* c, const char* word) {
    text_format(c->work_buf, sizeof c->work_buf, "%s not implemented.", word);
    conn_sendmsg(c, FTP_NOT_IMPLEMENTED, c->work_buf);
}

// What the data connection of the next transfer will be, for STAT.
void describe_data(const conn* c, char* out, size_t cap) {
    int fd = c->data_fd.load();
    if (fd == 0) {
        text_copy(out, cap, "no data connection prepared");
        return;
    }
    if (!c->passive) {
        text_format(out, cap, "active data connection to %s:%u prepared", c->data_ip,
                    static_cast<unsigned>(c->data_port));
        return;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        text_format(out, cap, "passive data connection listening on port %u",
                    static_cast<unsigned>(ntohs(a.sin_port)));
    else
        text_copy(out, cap, "passive data connection prepared");
}

// STAT with a path: the LIST lines of the path inside the 213 reply, on the
// control connection (RFC 959, section 4.1.3).
void stat_path(conn* c, char* arg) {
    listdir_request req;
    if (listdir_resolve(c, arg, LISTDIR_LONG, &req) != 0)
        return;
    char shown[LOG_SHOWN_CAP];
    LOG(">> %d status of %s", FTP_FILE_STATUS, log_shown(shown, arg));
    // The reply's lines are put together here: the listing lines between
    // them carry no code, so the reply cannot go through format_reply.
    text_format(c->msg_buf, CONN_MSG_MAX, "%d-status of %s:\r\n", FTP_FILE_STATUS, arg);
    if (conn_converts(c)) local_to_utf8(c->msg_buf, c->msg_buf, CONN_MSG_MAX);
    conn_batch b;
    conn_batch_begin_control(&b, c);
    if (conn_batch_add(&b, c->msg_buf, strlen(c->msg_buf))) {
        listdir_send(c, &req, &b);
        text_format(c->msg_buf, CONN_MSG_MAX, "%d end of status.\r\n", FTP_FILE_STATUS);
        conn_batch_add(&b, c->msg_buf, strlen(c->msg_buf));
    }
    if (conn_batch_end(&b) != CONN_XFER_DONE) c->closed = true;
}

// SITE CHMOD mode path: octal digits, then the path.
void site_chmod(conn* c, const char* args) {
    // Like every command that writes, refused to a read-only account.
    if (conn_refuse_write(c, "failed."))
        return;
    const char* p = args;
    while (*p == ' ') ++p;
    size_t digits = strspn(p, "01234567");
    unsigned mode = 0;
    for (size_t i = 0; i < digits; ++i) mode = mode * 8 + static_cast<unsigned>(p[i] - '0');
    p += digits;
    if (digits == 0 || digits > 4 || *p != ' ') {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    while (*p == ' ') ++p;
    if (*p == '\0') {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    if (conn_compose_path(c, p) != 0)
        return;
    // The home is the account itself, and the open account's .dovra must
    // stay as the operator left it, as for every other write. Set-id and
    // sticky bits are never a client's to set.
    if (c->work_buf[0] == '\0' || conn_password_guarded(c) || conn_chmod_path(c, c->real_path, mode & 0777) != 0) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    conn_sendmsg(c, FTP_OK, "SITE CHMOD ok.");
}

}  // namespace

void conn_cmd_mode(conn* c, char* arg) {
    if (is_letter(arg, 'S'))
        conn_sendmsg(c, FTP_OK, "mode set to S.");
    else
        conn_sendmsg(c, FTP_BAD_PARAMETER, "only mode S is served.");
}

void conn_cmd_stru(conn* c, char* arg) {
    if (is_letter(arg, 'F'))
        conn_sendmsg(c, FTP_OK, "structure set to F.");
    else
        conn_sendmsg(c, FTP_BAD_PARAMETER, "only structure F is served.");
}

void conn_cmd_allo(conn* c, char*) {
    conn_sendmsg(c, FTP_NOT_NEEDED, "no storage allocation is needed.");
}

void conn_cmd_rein(conn* c, char*) { unserved(c, "REIN"); }
void conn_cmd_acct(conn* c, char*) { unserved(c, "ACCT"); }
void conn_cmd_smnt(conn* c, char*) { unserved(c, "SMNT"); }

void conn_cmd_stat(conn* c, char* arg) {
    const char* p = arg;
    while (*p == ' ') ++p;
    if (*p != '\0') {
        stat_path(c, arg);
        return;
    }
    char data[96];
    describe_data(c, data, sizeof data);
    const char* tls = c->ctrl_tls == nullptr ? ""
                      : c->tls_prot == 'P' ? " TLS on the control and the data connections\r\n"
                                           : " TLS on the control connection, data connections in the clear\r\n";
    text_format(c->work_buf, sizeof c->work_buf,
                "dovra status:\r\n logged in as %s\r\n data type binary: every transfer is byte for byte\r\n"
                " %s\r\n%s UTF-8 names %s\r\nend of status.",
                c->username, data, tls, c->utf8 ? "on" : "off");
    conn_sendmsg(c, FTP_STATUS, c->work_buf);
}

void conn_cmd_site(conn* c, char* arg) {
    const char* p = arg;
    while (*p == ' ') ++p;
    const char* word = p;
    while (*p != '\0' && *p != ' ') ++p;
    size_t len = static_cast<size_t>(p - word);
    if (len == 4 && strncasecmp(word, "HELP", 4) == 0) {
        conn_sendmsg(c, FTP_HELP, "SITE commands served:\r\n CHMOD HELP\r\nSITE HELP ok.");
        return;
    }
    if (len == 5 && strncasecmp(word, "CHMOD", 5) == 0) {
        site_chmod(c, p);
        return;
    }
    text_format(c->work_buf, sizeof c->work_buf, "SITE %.*s%snot implemented.", static_cast<int>(len), word,
                len > 0 ? " " : "");
    conn_sendmsg(c, FTP_NOT_IMPLEMENTED, c->work_buf);
}
