// conn_tls.cpp - AUTH, PBSZ, PROT and CCC, the handshakes, the control
// connection's TLS I/O and the tls_required refusals (see conn_tls.h).
//
// Runs on the connection's own thread. The TLS module (tls.h) does the
// protocol; this file decides when, and waits for the socket as the rest
// of the connection does: poll for at most a second, then look at closed.
#define LOG_SOURCE "conn"

#include "ftp/conn_tls.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include "ftp/conn.h"
#include "support/tls.h"
#include "support/log.h"
#include "support/stack.h"

namespace {

constexpr int WAIT_MS = 1000;

const char* const TEXT_LOGIN_NEEDS_TLS = "TLS first: send AUTH TLS before you log in.";

// Waits until fd is ready for events, a second at most per poll, while
// the connection lives. Returns false once closed is set or the socket
// reports an error or hang-up without the readiness asked for.
bool wait_socket(conn* c, int fd, short events) {
    for (;;) {
        if (c->closed) return false;
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, WAIT_MS);
        if (n < 0 && errno != EINTR) return false;
        if (c->closed) return false;
        if (n > 0) return true;     // ready, or an error the next call reports
    }
}

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool is_mechanism(const char* arg) {
    return strcasecmp(arg, "TLS") == 0 || strcasecmp(arg, "SSL") == 0 || strcasecmp(arg, "TLS-C") == 0;
}

int required(const conn* c) { return c->settings != nullptr ? c->settings->tls_required : 0; }

}  // namespace

int conn_tls_offered(const conn* c) { return c->settings != nullptr && c->settings->tls != nullptr ? 1 : 0; }

tls_session* conn_tls_accept(conn* c, int fd, bool data, const char* what) {
    set_nonblocking(fd);
    tls_session* s = tls_session_new(c->settings->tls, fd, data);
    if (s == nullptr) {
        LOG("TLS on the %s connection: out of memory", what);
        return nullptr;
    }
    char why[TLS_REASON_CAP];
    for (;;) {
        short events = 0;
        int rc = tls_handshake(s, &events, why, sizeof why);
        if (rc == 1) break;
        if (rc < 0 || !wait_socket(c, fd, events)) {
            if (rc < 0)
                LOG("TLS handshake on the %s connection failed: %s", what, why);
            else
                LOG("TLS handshake on the %s connection cut: the connection was closed", what);
            tls_session_free(s);
            return nullptr;
        }
    }
    LOG("TLS on the %s connection: %s %s%s", what, tls_protocol(s), tls_cipher(s),
        tls_resumed(s) ? ", resumed" : "");
    // The key exchange ran some twenty KiB deeper than the conversation
    // goes again, and an idle session would keep those pages for good.
    // (Not where the small-stack test reads the deepest mark at the end.)
#ifdef DOVRA_TEST_HOOKS
    if (getenv("DOVRA_TEST_STACK") == nullptr)
#endif
        stack_release_below();
    return s;
}

int conn_tls_start_implicit(conn* c) {
    c->ctrl_tls = conn_tls_accept(c, c->ctrl_fd, false, "control");
    if (c->ctrl_tls == nullptr) return 1;
    c->tls_pbsz = 1;
    c->tls_prot = 'P';
    return 0;
}

int conn_tls_fill(conn* c, char* buf, int room, int flags) {
    int fd = c->ctrl_fd;
    for (;;) {
        short events = 0;
        ssize_t n = tls_read(c->ctrl_tls, buf, static_cast<size_t>(room), &events);
        if (n > 0) c->in_end += static_cast<int>(n);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN) {
            // An alert, a bad record, a renegotiation: one line, then the end.
            if (!c->closed) LOG("TLS on the control connection failed: %s", tls_failure(c->ctrl_tls));
            return -1;
        }
        if (flags & MSG_DONTWAIT) return -1;
        if (!wait_socket(c, fd, events)) {
            errno = ECONNRESET;
            return -1;
        }
    }
}

ssize_t conn_tls_send(conn* c, const char* data, size_t len) {
    int fd = c->ctrl_fd;
    for (;;) {
        short events = 0;
        ssize_t n = tls_write(c->ctrl_tls, data, len, &events);
        if (n >= 0) return n;
        if (errno != EAGAIN || !wait_socket(c, fd, events)) return -1;
    }
}

void conn_cmd_auth(conn* c, char* arg) {
    if (c->ctrl_tls != nullptr) {
        conn_sendmsg(c, FTP_BAD_SEQUENCE, "TLS is already on.");
        return;
    }
    if (!is_mechanism(arg)) {
        conn_sendmsg(c, FTP_BAD_PARAMETER, "unknown security mechanism: use AUTH TLS.");
        return;
    }
    if (conn_sendmsg(c, FTP_AUTH_OK, "AUTH TLS ok; start the TLS handshake.") != 0) return;
    // Whatever came after the AUTH line in the clear is dropped: commands
    // slipped in before the handshake must never run as if protected.
    conn_input_consume(c, conn_input_pending(c));
    c->ctrl_tls = conn_tls_accept(c, c->ctrl_fd, false, "control");
    if (c->ctrl_tls == nullptr) c->closed = true;    // no clear text after 234
}

void conn_cmd_pbsz(conn* c, char* arg) {
    if (c->ctrl_tls == nullptr) {
        conn_sendmsg(c, FTP_BAD_SEQUENCE, "AUTH TLS first.");
        return;
    }
    if (arg[0] == '\0' || strspn(arg, "0123456789") != strlen(arg)) {
        conn_sendmsg(c, FTP_BAD_ARGUMENT, "bad PBSZ argument.");
        return;
    }
    // TLS needs no protection buffer: any size is answered with 0
    // (RFC 4217, section 8).
    c->tls_pbsz = 1;
    conn_sendmsg(c, FTP_OK, "PBSZ=0");
}

void conn_cmd_prot(conn* c, char* arg) {
    if (c->ctrl_tls == nullptr || !c->tls_pbsz) {
        conn_sendmsg(c, FTP_BAD_SEQUENCE, c->ctrl_tls == nullptr ? "AUTH TLS first." : "PBSZ first.");
        return;
    }
    if (strcasecmp(arg, "C") == 0 || strcasecmp(arg, "P") == 0) {
        c->tls_prot = arg[0] == 'p' || arg[0] == 'P' ? 'P' : 'C';
        conn_sendmsg(c, FTP_OK, c->tls_prot == 'P' ? "data protection private." : "data protection clear.");
    } else if (strcasecmp(arg, "S") == 0 || strcasecmp(arg, "E") == 0) {
        conn_sendmsg(c, FTP_PROT_UNSUPPORTED, "only PROT C and PROT P are supported.");
    } else {
        conn_sendmsg(c, FTP_BAD_PARAMETER, "unknown protection level.");
    }
}

void conn_cmd_ccc(conn* c, char*) {
    conn_sendmsg(c, FTP_NOT_IMPLEMENTED, "CCC is not offered.");
}

int conn_tls_refuse_login(conn* c, bool has_password) {
    int level = required(c);
    if (c->ctrl_tls != nullptr || level == 0 || (level == 1 && !has_password)) return 0;
    conn_sendmsg(c, FTP_NOT_LOGGED_IN, TEXT_LOGIN_NEEDS_TLS);
    return 1;
}

int conn_tls_refuse_data(conn* c) {
    if (required(c) < 2 || c->tls_prot == 'P') return 0;
    conn_sendmsg(c, FTP_PROT_REFUSED, "data connections need TLS: send PROT P first.");
    return 1;
}
