// conn_login.cpp - login: USER, PASS, BYE and QUIT.
//
// Users are directories: a user exists when the server root holds a
// directory of that name, which becomes the user's home and the client's
// "/". A home holding ".dovra/password" needs a password whose MD5 digest,
// as 32 lowercase hexadecimal digits, is the file's first token. These
// handlers run before the dispatcher's login gate, on the connection's own
// thread, and none of them counts as activity. What follows a login, right
// or wrong, is conn_access's: the flags, the wait, the limit, the audit.
#define LOG_SOURCE "conn"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ftp/conn.h"
#include "ftp/conn_access.h"
#include "ftp/conn_tls.h"
#include "support/tls.h"
#include "support/log.h"
#include "support/md5.h"
#include "support/resolve.h"
#include "support/sys.h"
#include "support/text.h"

namespace {

const char PASSWORD_FILE[] = ".dovra/password";

bool is_name_byte(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

// Compares the first whitespace-delimited token of text with the digest
// digits, reading every digit whatever the outcome, so the reply time says
// nothing about how much of a guess was right.
bool token_matches(const char* text, const char* digest) {
    while (is_blank(*text)) ++text;
    size_t len = 0;
    while (text[len] != '\0' && !is_blank(text[len])) ++len;
    size_t want = strlen(digest);
    unsigned diff = len == want ? 0u : 1u;
    for (size_t i = 0; i < want; ++i) {
        char have = i < len ? text[i] : '\0';
        diff |= static_cast<unsigned char>(have ^ digest[i]);
    }
    return diff == 0;
}

// The line that tells the administrator why a login with a password file
// cannot succeed. Out of line: its buffer takes stack only when it is
// written.
__attribute__((noinline)) void log_unreadable(const char* path, const char* reason) {
    char shown[LOG_SHOWN_CAP];
    LOG("cannot read password file %s: %s", log_shown(shown, path), reason);
}

__attribute__((noinline)) void log_no_home(const char* path) {
    char shown[LOG_SHOWN_CAP];
    LOG("open %s: %s", log_shown(shown, path), strerror(errno));
}

// The first whitespace-delimited token of the password file, into out (cap
// bytes; one character more than a digest is enough to tell a longer token
// from a match). Reads the file only as far as that token, since it lies in
// the user's own tree, where an upload can make it any size. The text ends
// at the first zero byte; a file that is missing, empty, not a regular file
// or unreadable gives "-", as conn_read_message would. Every reason but a
// missing or empty file is logged: such an account can never log in.
void read_password_token(const conn* c, char* out, size_t cap) {
    text_copy(out, cap, "-");
    if (c->home_fd < 0) return;  // no home, so no file
    // Without printf (see conn_cmd_user).
    char path[CONN_PATH_MAX];
    text_copy(path, sizeof path, c->home_dir);
    text_append(path, sizeof path, "/");
    text_append(path, sizeof path, PASSWORD_FILE);
    struct stat st;
    // Non-blocking, as sys_open_small_file opens: a FIFO of that name must
    // not stall the thread.
    int fd = resolve_open(c->home_fd, PASSWORD_FILE, O_RDONLY | O_NONBLOCK);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        int err = errno;
        if (fstat(fd, &st) == 0) err = EINVAL;  // not a regular file
        close(fd);
        fd = -1;
        errno = err;
    }
    if (fd < 0) {
        // No file: the account has no password, and PASS simply fails.
        if (errno == EINVAL)
            log_unreadable(path, "not a regular file");
        else if (errno == EXDEV)
            log_unreadable(path, "a link that leads out of the home");
        else if (errno != ENOENT && errno != ENOTDIR)
            log_unreadable(path, strerror(errno));
        return;
    }
    size_t len = 0;
    bool in_token = false, done = false, failed = false;
    if (st.st_size <= 0) done = failed = true;
    char buf[128];
    while (!done) {
        ssize_t n = sys_read(fd, buf, sizeof buf);
        if (n < 0) {
            log_unreadable(path, strerror(errno));
            failed = true;
        }
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !done; ++i) {
            if (buf[i] == '\0' || (in_token && is_blank(buf[i]))) {
                done = true;
            } else if (!is_blank(buf[i])) {
                in_token = true;
                if (len + 1 < cap) out[len++] = buf[i];
                else done = true;
            }
        }
    }
    close(fd);
    if (failed)
        text_copy(out, cap, "-");
    else
        out[len] = '\0';
}

}  // namespace

int conn_password_required(const conn* c) {
    if (c->home_fd < 0) return 1;
    struct stat st;
    if (resolve_stat(c->home_fd, PASSWORD_FILE, &st) == 0) return 1;
    // Only a file that is not there opens the account. One the server may
    // not see (a .dovra of another owner gives EACCES, a link out of the
    // home EXDEV) still holds a password: treating it as absent would let
    // anyone in.
    return errno == ENOENT || errno == ENOTDIR ? 0 : 1;
}

int is_directory(const char* path, int* is_dir) {
    struct stat st;
    if (stat(path, &st) != 0) {
        *is_dir = 0;
        return 0;
    }
    *is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
    return 1;
}

namespace {

// A USER that names no account (a refused name, a missing home): the next
// PASS fails without a look at any password file, so it can never be taken
// for the account named before. With uniform_user_reply the reply is the
// one an account with a password gets, and the session is logged out as
// such a USER logs it out: a client learns nothing of which names exist.
void refuse_user(conn* c, const char* name, const char* reply) {
    c->user_refused = true;
    if (!c->settings->uniform_user_reply) {
        conn_sendmsg(c, FTP_NOT_LOGGED_IN, reply);
        return;
    }
    if (c->logged_in) conn_logged_out(c);
    c->logged_in = 0;
    // Where a password login needs TLS, an account with a password is
    // refused at USER already; so is the name here.
    if (conn_tls_refuse_login(c, true)) return;
    // The name as an account's reply would show it: its first 63 bytes,
    // the bytes that would break the reply's line made harmless.
    char shown[CONN_USER_MAX + 1];
    text_copy(shown, sizeof shown, name);
    for (char* p = shown; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = '?';
    text_copy(c->work_buf, sizeof c->work_buf, "password required for ");
    text_append(c->work_buf, sizeof c->work_buf, shown);
    text_append(c->work_buf, sizeof c->work_buf, ".");
    conn_sendmsg(c, FTP_NEED_PASSWORD, c->work_buf);
}

}  // namespace

void conn_cmd_user(conn* c, char* arg) {
    const char* name = arg[0] != '\0' ? arg : "anonymous";
    // Kept as sent, refused or not: a failed login is logged under it.
    text_copy(c->login_name, sizeof c->login_name, name);
    for (const char* p = name; *p != '\0'; ++p) {
        if (!is_name_byte(static_cast<unsigned char>(*p))) {
            refuse_user(c, name, "incorrect username.");
            return;
        }
    }
    // A new USER starts a new login.
    if (c->logged_in) conn_logged_out(c);
    c->logged_in = 0;
    c->user_refused = false;
    pthread_mutex_lock(&c->sock_lock);     // the reaper's time-out line reads it
    text_copy(c->username, CONN_USER_MAX + 1, name);
    pthread_mutex_unlock(&c->sock_lock);
    // The texts of a login are put together without printf: its stack,
    // below the command reader's buffers, would be the deepest point of
    // every connection thread.
    text_copy(c->home_dir, sizeof c->home_dir, c->settings->server_root);
    text_append(c->home_dir, sizeof c->home_dir, "/");
    text_append(c->home_dir, sizeof c->home_dir, c->username);
    text_copy(c->cwd, sizeof c->cwd, "/");
    text_copy(c->real_cwd, sizeof c->real_cwd, c->home_dir);

    // The existence test of the home is the open of the descriptor that
    // every path of the session is resolved beneath (conn_files.h).
    if (c->home_fd >= 0) close(c->home_fd);
    c->home_fd = open(c->home_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (c->home_fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
        // The home may well exist: a process out of descriptors cannot tell.
        log_no_home(c->home_dir);
        c->user_refused = true;
        conn_sendmsg(c, FTP_NOT_LOGGED_IN, "out of resources, try again later.");
        return;
    }
    if (c->home_fd < 0) {
        text_format(c->work_buf, sizeof c->work_buf, "user %s does not exist.", c->username);
        refuse_user(c, c->username, c->work_buf);
        return;
    }
    bool has_password = conn_password_required(c) != 0;
    if (conn_tls_refuse_login(c, has_password)) {
        c->home_dir[0] = '\0';     // no PASS may complete this login
        return;
    }
    if (has_password) {
        text_copy(c->work_buf, sizeof c->work_buf, "password required for ");
        text_append(c->work_buf, sizeof c->work_buf, c->username);
        text_append(c->work_buf, sizeof c->work_buf, ".");
        conn_sendmsg(c, FTP_NEED_PASSWORD, c->work_buf);
        return;
    }
    conn_sendmsg(c, FTP_LOGGED_IN, "identified.");
    conn_login_succeeded(c);
}

void conn_cmd_pass(conn* c, char* arg) {
    // Refused before it is looked at; it has crossed in the clear already.
    if (conn_tls_refuse_login(c, true)) return;
    if (c->home_dir[0] == '\0' || (c->user_refused && !c->logged_in)) {
        conn_login_failed(c);
        return;
    }
    if (c->user_refused) {
        // Logged in, after a USER that named no account: nothing to check
        // the password against, and no guess either (see below).
        conn_sendmsg(c, FTP_NOT_LOGGED_IN, "not identified.");
        return;
    }
    md5_ctx ctx;
    unsigned char digest[MD5_DIGEST_LEN];
    md5_init(&ctx);
    md5_update(&ctx, arg, static_cast<int>(strlen(arg)));
    md5_final(&ctx, digest);
    // The password itself leaves the buffer here.
    hex_encode(digest, MD5_DIGEST_LEN, arg);

    char token[2 * MD5_DIGEST_LEN + 2];
    read_password_token(c, token, sizeof token);
    if (token_matches(token, arg)) {
        conn_sendmsg(c, FTP_LOGGED_IN, "identified.");
        conn_login_succeeded(c);
    } else if (c->logged_in) {
        // A PASS after the login (scripts send one after every USER) guesses
        // nothing: no wait, no count toward the limit and no failed-login
        // line, which fail2ban would ban the client's own address for.
        conn_sendmsg(c, FTP_NOT_LOGGED_IN, "not identified.");
    } else {
        conn_login_failed(c);
    }
}

void conn_cmd_quit(conn* c, char*) {
    char* text = conn_read_message(c->settings->server_root, "dovra.goodbye", "Goodbye!");
    conn_sendmsg(c, FTP_GOODBYE, text != nullptr ? text : "Goodbye!");
    free(text);
    // A TLS session ends in order, so the client can tell it from a cut.
    tls_close_notify(c->ctrl_tls);
    c->closed = true;
}
