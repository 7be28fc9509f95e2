// conn_data.cpp - data connections (PORT, PASV, EPSV, EPRT), the restart
// offset (REST) and the transfers RETR, STOR, APPE and LIST.
//
// A transfer command establishes the prepared connection (conn_connect),
// replies 150, moves the bytes, closes the data socket and replies 226. The
// socket field is closed only through conn_close_data or under sock_lock, so
// the reaper, which may shut the socket down on an idle time-out, never
// touches a descriptor number that has been reused.
#define LOG_SOURCE "conn"

#include "ftp/conn_data.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ftp/conn.h"
#include "ftp/conn_access.h"
#include "ftp/conn_files.h"
#include "ftp/conn_tls.h"
#include "ftp/conn_xfer.h"
#include "ftp/listdir.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/sys.h"
#include "support/text.h"

namespace {


const char* const TEXT_NO_DATA = "PASV or PORT first.";
const char* const TEXT_DATA_FAILED = "data connection failed.";
const char* const TEXT_OPENING = "Opening BINARY mode data connection for file transfer.";
const char* const TEXT_OPEN_FAILED = "failed to open file.";

// The client's own address, host byte order, as admission recorded it.
bool client_address(conn* c, uint32_t* out) {
    if (c->ip_rec) {
        *out = c->ip_rec->client_ip;
        return true;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(c->ctrl_fd.load(), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return false;
    *out = ntohl(a.sin_addr.s_addr);
    return true;
}

// The restart offset applies to the one transfer that follows REST, however
// that transfer ends; a kept offset would cut the start off later downloads.
int64_t take_offset(conn* c) {
    int64_t off = c->rest_offset;
    c->rest_offset = 0;
    return off;
}

// First step of PORT, PASV and EPSV: an existing data socket goes.
void prepare_data(conn* c, char passive) {
    conn_close_data(c);
    c->passive = passive;
}

// Creates the new data socket and stores it; returns its descriptor or -1
// (data_fd stays 0).
int new_data_socket(conn* c) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG("socket: %s", strerror(errno));
        return -1;
    }
    c->data_fd = fd;
    return fd;
}

// Parses "h1,h2,h3,h4,p1,p2": six unsigned decimal numbers of 16 bits each,
// blanks allowed around the whole. Returns false for anything else.
bool parse_port_arg(const char* s, unsigned v[6]) {
    while (*s == ' ')
        ++s;
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *s++ != ',')
            return false;
        if (*s < '0' || *s > '9')
            return false;
        unsigned n = 0;
        while (*s >= '0' && *s <= '9') {
            n = n * 10 + static_cast<unsigned>(*s++ - '0');
            if (n > 65535)
                return false;
        }
        v[i] = n;
    }
    while (*s == ' ')
        ++s;
    return *s == '\0';
}

// A listening socket at address a (port included), or -1 with errno kept and
// *call naming the call that failed.
int listen_at(const sockaddr_in& a, bool reuse, const char** call) {
    *call = "socket";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    *call = "setsockopt(SO_REUSEADDR)";
    if (!reuse || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
        *call = "bind";
        if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            *call = "listen";
            if (listen(fd, 1) == 0)
                return fd;
        }
    }
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// A listening socket within pasv_min_port..pasv_max_port: from a random
// port of the range on, the next one until one is free. Every passive
// connection leaves its port in TIME_WAIT, which SO_REUSEADDR lets a new
// socket bind over; the kernel still refuses a bind or a listen on a port
// where another socket listens (two sockets may both bind before either
// listens: the second listen then fails, and the next port is tried).
int listen_in_range(sockaddr_in a, int lo, int hi, const char** call) {
    unsigned span = static_cast<unsigned>(hi - lo + 1);
    unsigned first = 0;
    if (getrandom(&first, sizeof first, GRND_NONBLOCK) != sizeof first)
        first = static_cast<unsigned>(clock_ms());
    first %= span;
    for (unsigned i = 0; i < span; ++i) {
        a.sin_port = htons(static_cast<uint16_t>(lo + (first + i) % span));
        int fd = listen_at(a, true, call);
        if (fd >= 0 || errno != EADDRINUSE)
            return fd;
    }
    *call = "every port of the passive range is in use";
    errno = EADDRINUSE;
    return -1;
}

// Opens a passive socket bound to the listen address, at a port of the
// configured range or of the system's choice. Returns the bound address or
// false, with data_fd 0, on failure.
bool open_passive(conn* c, sockaddr_in* bound) {
    prepare_data(c, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!c->settings || inet_pton(AF_INET, c->settings->server_ip, &a.sin_addr) != 1 || a.sin_addr.s_addr == INADDR_ANY) {
        // Listening on every address: offer the one the client reached us on.
        socklen_t len = sizeof a;
        if (getsockname(c->ctrl_fd.load(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            LOG("getsockname: %s", strerror(errno));
            return false;
        }
    }
    a.sin_port = 0;
    const char* call = "";
    int lo = c->settings ? c->settings->pasv_min_port : 0, hi = c->settings ? c->settings->pasv_max_port : 0;
    int fd = lo > 0 ? listen_in_range(a, lo, hi, &call) : listen_at(a, false, &call);
    char ip[INET_ADDRSTRLEN];
    if (fd < 0) {
        LOG("%s %s: %s", call, inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip), strerror(errno));
        return false;
    }
    c->data_fd = fd;
    socklen_t len = sizeof *bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len) != 0) {
        LOG("getsockname: %s", strerror(errno));
        conn_close_data(c);
        return false;
    }
    return true;
}

// With the extended command set, waits for the data socket to become ready
// while watching for ABOR (conn_xfer_wait_ready). Returns false when the
// wait ended otherwise, after closing the data socket; *aborted then says
// whether ABOR ended it. Without the extended set there is nothing to
// watch: the blocking call itself waits.
bool wait_data_ready(conn* c, int fd, short events, bool* aborted) {
    if (!conn_extended(c))
        return true;
    conn_xfer_result r = conn_xfer_wait_ready(c, fd, events);
    if (r == CONN_XFER_DONE)
        return true;
    *aborted = r == CONN_XFER_ABORTED;
    conn_close_data(c);
    return false;
}

void accept_passive(conn* c, bool* aborted) {
    int lfd = c->data_fd.load();
    uint32_t client = 0;
    if (!client_address(c, &client)) {
        conn_close_data(c);
        return;
    }
    for (;;) {
        if (c->closed) {
            conn_close_data(c);
            return;
        }
        if (!wait_data_ready(c, lfd, POLLIN, aborted))
            return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Also the way out when the reaper shuts the socket down.
            LOG("accept: %s", strerror(errno));
            conn_close_data(c);
            return;
        }
        // Only the control client may connect, or another host could steal
        // the transfer. A stranger is dropped and the wait goes on; the idle
        // time-out still bounds it.
        if (peer.sin_family != AF_INET || ntohl(peer.sin_addr.s_addr) != client) {
            char ip[INET_ADDRSTRLEN];
            LOG("refused data connection from %s", inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip));
            close(fd);
            continue;
        }
        pthread_mutex_lock(&c->sock_lock);
        if (c->data_fd == lfd) {
            close(lfd);
            c->data_fd = fd;
            fd = -1;
        }
        pthread_mutex_unlock(&c->sock_lock);
        if (fd >= 0)  // the reaper closed the listening socket meanwhile
            close(fd);
        return;
    }
}

void connect_active(conn* c, bool* aborted) {
    LOG("connecting to %s:%d", c->data_ip, c->data_port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(c->data_port);
    int fd = c->data_fd.load();
    if (inet_pton(AF_INET, c->data_ip, &a.sin_addr) != 1) {
        LOG("connect %s:%d: %s", c->data_ip, c->data_port, "not an address");
        conn_close_data(c);
        return;
    }
    // With the extended command set the connect runs in the background
    // while ABOR is watched; the socket is blocking again afterwards.
    int fl = conn_extended(c) ? fcntl(fd, F_GETFL) : -1;
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno == EINPROGRESS && fl >= 0) {
        if (!wait_data_ready(c, fd, POLLOUT, aborted))
            return;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        rc = err == 0 ? 0 : -1;
        errno = err;
    }
    if (rc != 0) {
        LOG("connect %s:%d: %s", c->data_ip, c->data_port, strerror(errno));
        conn_close_data(c);
        return;
    }
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl);
}

// The common head of RETR, STOR, APPE and LIST: a prepared data socket, then
// the connection. Replies and returns false when either is missing.
bool open_data(conn* c) {
    if (conn_tls_refuse_data(c))
        return false;
    if (c->data_fd == 0) {
        conn_sendmsg(c, FTP_ERROR, TEXT_NO_DATA);
        return false;
    }
    bool aborted = conn_connect(c) != 0;
    if (c->data_fd == 0) {
        conn_sendmsg(c, FTP_CANT_OPEN_DATA, TEXT_DATA_FAILED);
        // ABOR during the wait: the command's reply, then ABOR's own
        // (RFC 959, section 4.1.3), the data connection being closed.
        if (aborted)
            conn_sendmsg(c, FTP_TRANSFER_OK, "abort ok.");
        return false;
    }
    return true;
}

// Opens the file of a transfer and takes its advisory lock without waiting:
// shared for a download, exclusive for an upload, so that two uploads never
// interleave their bytes and a download never reads a file while it is
// rewritten. Replies 550 or 450 and returns -1 when either fails; the data
// connection is then left as it is.
int open_locked(conn* c, int flags, int lock) {
    // Beneath the home: a link that leads out opens nothing (conn_files.h).
    int fd = conn_open_path(c, c->real_path, flags | O_NONBLOCK, 0666);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        // The next PORT, PASV or EPSV replaces the data connection.
        conn_sendmsg(c, FTP_FILE_ERROR, TEXT_OPEN_FAILED);
        return -1;
    }
    if (flock(fd, lock | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            close(fd);
            conn_sendmsg(c, FTP_FILE_BUSY, "file busy.");
            return -1;
        }
        // A file system without locks still serves the transfer.
        char shown[LOG_SHOWN_CAP];
        LOG("flock %s: %s", log_shown(shown, c->real_path), strerror(errno));
    }
    return fd;
}

// STOU's file: a new name in the current directory, created empty with
// O_EXCL so that no existing file is ever chosen, and composed into
// real_path. Its name goes into name (cap bytes). Returns false after a
// reply when none can be made.
bool create_unique(conn* c, char* name, size_t cap) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned long long r = 0;
        if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
            r = static_cast<unsigned long long>(clock_ms()) * 2654435761u + static_cast<unsigned>(attempt);
        text_format(name, cap, "stou.%012llx", r & 0xffffffffffffULL);
        if (conn_compose_path(c, name) != 0)
            return false;
        if (conn_password_guarded(c))
            break;
        int fd = conn_open_path(c, c->real_path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    conn_sendmsg(c, FTP_FILE_ERROR, TEXT_OPEN_FAILED);
    return false;
}

// STOR, APPE and (unique) STOU.
void store(conn* c, bool append, bool unique = false) {
    int64_t offset = take_offset(c);  // consumed, but APPE always appends
    if (unique)
        offset = 0;                   // a new file has nothing to resume
    if (!unique && conn_password_guarded(c)) {
        conn_sendmsg(c, FTP_FILE_ERROR, TEXT_OPEN_FAILED);
        return;
    }
    if (!open_data(c))
        return;
    // RFC 1123, section 4.1.2.9: "150 FILE: name".
    char opening[64];
    text_copy(opening, sizeof opening, TEXT_OPENING);
    if (unique) {
        char name[32];
        if (!create_unique(c, name, sizeof name))
            return;
        text_format(opening, sizeof opening, "FILE: %s", name);
    }
    // REST saturates at the largest offset, which lies past the end of any
    // file the system can hold: refused before a file is created.
    if (!append && offset == INT64_MAX) {
        conn_sendmsg(c, FTP_FILE_ERROR, TEXT_OPEN_FAILED);
        return;
    }
    // Nothing is truncated before the lock is held. No O_APPEND either: the
    // kernel does not splice into such files, and the exclusive lock keeps
    // every other upload away from the end meanwhile.
    int fd = open_locked(c, O_WRONLY | O_CREAT, LOCK_EX);
    if (fd < 0)
        return;
    // STOR after REST n keeps the first n bytes and writes from there; the
    // file then ends where the new data ends.
    if (!append && offset < 0)
        offset = 0;
    struct stat st;
    const char* call = nullptr;
    if (append) {
        if (lseek(fd, 0, SEEK_END) < 0 && errno != ESPIPE)
            call = "lseek";
    } else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A file that already ends at the offset (a new one, a resume at its
        // end) is not truncated: on ext4 a truncate makes the close after the
        // upload write the whole file back before 226 goes out. Its
        // modification time still moves, as the truncate would move it.
        const timespec touch[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        if (st.st_size != offset ? ftruncate(fd, offset) != 0 : futimens(fd, touch) != 0)
            call = st.st_size != offset ? "ftruncate" : "futimens";
        else if (lseek(fd, offset, SEEK_SET) != offset)
            call = "lseek";
    }
    if (call) {
        char shown[LOG_SHOWN_CAP];
        LOG("%s %s: %s", call, log_shown(shown, c->real_path), strerror(errno));
        close(fd);
        conn_sendmsg(c, FTP_FILE_ERROR, TEXT_OPEN_FAILED);
        return;
    }
    long long start = clock_ms();
    conn_sendmsg(c, FTP_DATA_OPENING, opening);
    conn_xfer_result r = conn_xfer_protect(c);
    if (r == CONN_XFER_DONE)
        r = conn_xfer_upload(c, fd);
    if (close(fd) != 0 && r == CONN_XFER_DONE) {
        char shown[LOG_SHOWN_CAP];
        LOG("close %s: %s", log_shown(shown, c->real_path), strerror(errno));
        r = CONN_XFER_WRITE_FAILED;
    }
    conn_xfer_finish(c, r, "ok.");
    conn_audit_transfer(c, false, c->xfer_bytes, start, r == CONN_XFER_DONE);
}

// The common end of PORT and EPRT, once data_ip and data_port are set.
void prepare_active(conn* c, const char* word) {
    // Connecting to a third host on the client's behalf ("FTP bounce") is
    // refused: the address must be the client's own.
    in_addr named{};
    uint32_t client = 0;
    if (inet_pton(AF_INET, c->data_ip, &named) != 1 || !client_address(c, &client) ||
        ntohl(named.s_addr) != client) {
        text_format(c->work_buf, sizeof c->work_buf, "%s must name your own address.", word);
        conn_sendmsg(c, FTP_ERROR, c->work_buf);
        return;
    }
    if (new_data_socket(c) < 0) {
        conn_sendmsg(c, FTP_CANT_OPEN_DATA, TEXT_DATA_FAILED);
        return;
    }
    text_format(c->work_buf, sizeof c->work_buf, "%s command successful.", word);
    conn_sendmsg(c, FTP_OK, c->work_buf);
}

// Reads one field of an EPRT argument up to the delimiter d into out (cap
// bytes); returns the position after the delimiter, or nullptr.
const char* eprt_field(const char* s, char d, char* out, size_t cap) {
    size_t n = 0;
    for (; *s != '\0' && *s != d; ++s) {
        if (n + 1 >= cap)
            return nullptr;
        out[n++] = *s;
    }
    out[n] = '\0';
    return *s == d ? s + 1 : nullptr;
}

// LIST, NLST and MLSD: what to list, then the data connection, the lines
// and the replies.
void send_listing(conn* c, char* arg, listdir_style style) {
    if (conn_tls_refuse_data(c))
        return;
    if (c->data_fd == 0) {
        conn_sendmsg(c, FTP_ERROR, TEXT_NO_DATA);
        return;
    }
    listdir_request req;
    if (listdir_resolve(c, arg, style, &req) != 0)
        return;
    // MLSD lists directories only (RFC 3659, section 7.1); LIST and NLST
    // of a missing name just list nothing.
    struct stat st;
    if (style == LISTDIR_FACTS && (conn_stat_path(c, req.real_dir, &st) != 0 || !S_ISDIR(st.st_mode))) {
        conn_sendmsg(c, FTP_FILE_ERROR, "failed.");
        return;
    }
    if (!open_data(c))
        return;
    conn_sendmsg(c, FTP_DATA_OPENING, "here comes the directory listing.");
    conn_xfer_result r = conn_xfer_protect(c);
    if (r != CONN_XFER_DONE) {
        conn_xfer_finish(c, r, "list ok.");
        return;
    }
    conn_batch b;
    conn_batch_begin(&b, c);
    listdir_send(c, &req, &b);
    conn_xfer_finish(c, conn_batch_end(&b), "list ok.");
}

}  // namespace

int conn_connect(conn* c) {
    if (c->data_fd == 0)
        return 0;
    bool aborted = false;
    if (c->passive)
        accept_passive(c, &aborted);
    else
        connect_active(c, &aborted);
    return aborted ? 1 : 0;
}

// The lowest port an active data connection may go to: below it lie the
// client host's own services, which a PORT must not make the server speak
// to (RFC 2577, section 3).
constexpr unsigned LOWEST_ACTIVE_PORT = 1024;

void conn_cmd_port(conn* c, char* arg) {
    prepare_data(c, 0);
    unsigned v[6];
    // Each field is one byte: 256 must not wrap into a port of its choice.
    bool ok = parse_port_arg(arg, v);
    for (int i = 0; ok && i < 6; ++i)
        ok = v[i] <= 255;
    if (!ok || v[4] * 256 + v[5] < LOWEST_ACTIVE_PORT) {
        conn_sendmsg(c, FTP_ERROR, "bad PORT argument.");
        return;
    }
    text_format(c->data_ip, 30, "%hu.%hu.%hu.%hu", static_cast<unsigned short>(v[0]),
                static_cast<unsigned short>(v[1]), static_cast<unsigned short>(v[2]),
                static_cast<unsigned short>(v[3]));
    c->data_port = static_cast<uint16_t>(v[4] * 256 + v[5]);
    prepare_active(c, "PORT");
}

void conn_cmd_pasv(conn* c, char* arg) {
    (void)arg;
    sockaddr_in a{};
    if (!open_passive(c, &a)) {
        conn_sendmsg(c, FTP_CANT_OPEN_DATA, TEXT_DATA_FAILED);
        return;
    }
    // Behind NAT the address the socket is bound to is not the one clients
    // reach; pasv_address (checked at start) names that one instead.
    in_addr named{};
    if (c->settings && c->settings->pasv_address[0] != '\0' && inet_pton(AF_INET, c->settings->pasv_address, &named) == 1)
        a.sin_addr = named;
    uint32_t ip = ntohl(a.sin_addr.s_addr);
    unsigned port = ntohs(a.sin_port);
    text_format(c->work_buf, sizeof c->work_buf, "Entering Passive Mode (%u,%u,%u,%u,%u,%u).", ip >> 24,
                (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, port / 256, port % 256);
    conn_sendmsg(c, FTP_PASV_OK, c->work_buf);
}

void conn_cmd_epsv(conn* c, char* arg) {
    (void)arg;  // "EPSV ALL" is served like EPSV
    sockaddr_in a{};
    if (!open_passive(c, &a)) {
        conn_sendmsg(c, FTP_CANT_OPEN_DATA, TEXT_DATA_FAILED);
        return;
    }
    text_format(c->work_buf, sizeof c->work_buf, "Entering Extended Passive Mode (|||%hu|)",
                static_cast<unsigned short>(ntohs(a.sin_port)));
    conn_sendmsg(c, FTP_EPSV_OK, c->work_buf);
}

void conn_cmd_eprt(conn* c, char* arg) {
    if (!conn_extended(c)) {
        // Clients fall back to PORT on this reply; the data socket is left
        // alone.
        conn_sendmsg(c, FTP_ERROR, "implement EPRT later...");
        return;
    }
    // "<d>proto<d>address<d>port<d>" with any printable delimiter d
    // (RFC 2428, section 2).
    prepare_data(c, 0);
    char d = arg[0];
    char proto[8], addr[64], port[8];
    const char* s = d >= 33 && d <= 126 ? eprt_field(arg + 1, d, proto, sizeof proto) : nullptr;
    if (s != nullptr && strcmp(proto, "1") != 0 && proto[0] >= '0' && proto[0] <= '9' &&
        strspn(proto, "0123456789") == strlen(proto)) {
        conn_sendmsg(c, FTP_BAD_PROTOCOL, "network protocol not supported, use (1).");
        return;
    }
    if (s != nullptr)
        s = eprt_field(s, d, addr, sizeof addr);
    if (s != nullptr)
        s = eprt_field(s, d, port, sizeof port);
    in_addr a{};
    uint64_t p = 0;
    bool port_ok = s != nullptr && *s == '\0' && sys_parse_decimal(port, 65535, &p);
    if (!port_ok || p < LOWEST_ACTIVE_PORT || inet_pton(AF_INET, addr, &a) != 1) {
        conn_sendmsg(c, FTP_ERROR, "bad EPRT argument.");
        return;
    }
    inet_ntop(AF_INET, &a, c->data_ip, sizeof c->data_ip);
    c->data_port = static_cast<uint16_t>(p);
    prepare_active(c, "EPRT");
}

void conn_cmd_rest(conn* c, char* arg) {
    // Signed decimal: leading blanks and a sign allowed, reading stops at the
    // first other character, no digits give 0. Saturates instead of
    // overflowing.
    const char* s = arg;
    while (*s == ' ' || *s == '\t')
        ++s;
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        int d = *s - '0';
        if (v > (INT64_MAX - d) / 10) {
            v = INT64_MAX;
            break;
        }
        v = v * 10 + d;
    }
    c->rest_offset = neg ? -v : v;
    // 350: the standard meaning of REST STREAM (RFC 3659, section 5.3).
    conn_sendmsg(c, FTP_PENDING, "ok.");
}

void conn_cmd_retr(conn* c, char* arg) {
    (void)arg;
    int64_t offset = take_offset(c);
    if (!open_data(c))
        return;

    int fd = open_locked(c, O_RDONLY, LOCK_SH);
    if (fd < 0)
        return;
    long long start = clock_ms();
    conn_sendmsg(c, FTP_DATA_OPENING, TEXT_OPENING);
    conn_xfer_result r = conn_xfer_protect(c);
    if (r == CONN_XFER_DONE)
        r = conn_xfer_download(c, fd, offset);
    close(fd);
    conn_xfer_finish(c, r, "ok.");
    conn_audit_transfer(c, true, c->xfer_bytes, start, r == CONN_XFER_DONE);
}

void conn_cmd_stor(conn* c, char* arg) {
    (void)arg;
    store(c, false);
}

void conn_cmd_appe(conn* c, char* arg) {
    (void)arg;
    store(c, true);
}

void conn_cmd_stou(conn* c, char* arg) {
    (void)arg;  // the server chooses the name (RFC 959, section 4.1.3)
    store(c, false, true);
}

void conn_cmd_list(conn* c, char* arg) {
    send_listing(c, arg, LISTDIR_LONG);
}

void conn_cmd_nlst(conn* c, char* arg) {
    send_listing(c, arg, LISTDIR_NAMES);
}

void conn_cmd_mlsd(conn* c, char* arg) {
    send_listing(c, arg, LISTDIR_FACTS);
}

void conn_cmd_abor(conn* c, char* arg) {
    (void)arg;
    conn_sendmsg(c, FTP_NO_TRANSFER, "no transfer to abort.");
}
