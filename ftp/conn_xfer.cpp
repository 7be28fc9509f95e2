// conn_xfer.cpp - the byte-moving loops of RETR, STOR, APPE and the listings.
//
// Each loop makes the data socket non-blocking, tries its call, and on
// EAGAIN waits in poll() for at most a second before trying again, ready or
// not: Linux reports a socket writable only once a third of its send buffer
// is free, which a slow reader of a 4 MiB buffer may take a minute to drain,
// while a plain retry moves whatever fits now (a download under the unsent
// cap is writable again sooner). last_active follows the bytes,
// not the calls.
#define LOG_SOURCE "conn"

#include "ftp/conn_xfer.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "ftp/conn.h"
#include "ftp/conn_abor.h"
#include "support/clock.h"
#include "ftp/conn_tls.h"
#include "support/tls.h"
#include "support/log.h"
#include "support/sys.h"

namespace {


constexpr size_t SENDFILE_CALL = 1 << 20;   // bytes per sendfile call
// An upload's pipe is grown to 1 MiB (the largest an unprivileged process
// may ask for by default), and each splice from the socket takes up to a
// pipe's worth: against the 64 KiB a pipe starts with, that halves the CPU
// per byte.
constexpr int PIPE_WANTED = 1 << 20;
// The pipe empties into the file 512 KiB per splice at most. The page cache
// takes a write in folios up to the write's size, and large new folios are
// zeroed from memory no cache holds: with sixteen uploads at 1 MiB per write
// that zeroing took half the server's CPU. 512 KiB halved it and kept one
// and four uploads as fast as at 1 MiB; 256 KiB and below cost those more.
constexpr size_t FILE_SPLICE_CALL = 512 << 10;
constexpr int PIPE_DEFAULT = 1 << 16;       // what a pipe holds when it cannot say
constexpr int WAIT_MS = 1000;               // longest wait between two tries

// Kernel paths a test build can be told to refuse, to run the plain loops
// on any file system: DOVRA_TEST_REFUSE="sendfile,splice,pipe".
enum refusal { REFUSE_SENDFILE = 1, REFUSE_SPLICE = 2, REFUSE_PIPE = 4 };

bool refused(refusal what) {
#ifdef DOVRA_TEST_HOOKS
    static const int mask = [] {
        const char* s = getenv("DOVRA_TEST_REFUSE");
        int m = 0;
        if (s != nullptr) {
            if (strstr(s, "sendfile")) m |= REFUSE_SENDFILE;
            if (strstr(s, "splice")) m |= REFUSE_SPLICE;
            if (strstr(s, "pipe")) m |= REFUSE_PIPE;
        }
        return m;
    }();
    return (mask & what) != 0;
#else
    (void)what;
    return false;
#endif
}

// The data socket, made non-blocking for the transfer. The flag stays: the
// socket serves this one transfer and is closed after it.
int data_socket(conn* c) {
    int fd = c->data_fd.load();
    int fl = fd > 0 ? fcntl(fd, F_GETFL) : -1;
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    return fd;
}

// The ABOR watch (conn_abor.h) tells whether ABOR came; the loops end with it.
conn_xfer_result scan_control(conn* c, conn_abor_watch* w) {
    return conn_abor_scan(c, w) ? CONN_XFER_ABORTED : CONN_XFER_DONE;
}

conn_xfer_result read_control(conn* c, conn_abor_watch* w) {
    return conn_abor_read(c, w) ? CONN_XFER_ABORTED : CONN_XFER_DONE;
}

// n bytes moved: the activity time follows them, and the transfer's count
// (xfer_bytes, for the audit line) grows. A loop whose calls never block
// never waits in poll(), so the control connection gets a look of its own
// once a second.
conn_xfer_result moved(conn* c, conn_abor_watch* w, ssize_t n) {
    long long now = clock_ms();
    c->last_active = now;
    c->xfer_bytes += n;
    long long second = now / 1000;
    if (second == w->checked || !conn_abor_watching(c, w)) return CONN_XFER_DONE;
    w->checked = second;
    // A TLS session may hold decrypted control bytes that no poll shows.
    if (tls_pending(c->ctrl_tls) > 0) return read_control(c, w);
    pollfd p = {c->ctrl_fd.load(), POLLIN | POLLPRI, 0};
    return poll(&p, 1, 0) > 0 ? read_control(c, w) : scan_control(c, w);
}

// Waits until sock is ready for events or a second has passed. Returns
// CONN_XFER_DONE when the caller is to try again, otherwise how the
// transfer ends.
conn_xfer_result wait_data(conn* c, conn_abor_watch* w, int sock, short events) {
    pollfd p[2] = {{sock, events, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    if (conn_abor_watching(c, w)) {
        // An ABOR may have come in one segment with the transfer command.
        conn_xfer_result r = scan_control(c, w);
        if (r != CONN_XFER_DONE) return r;
        if (!w->quiet && tls_pending(c->ctrl_tls) > 0) return read_control(c, w);
        if (!w->quiet) {
            p[1] = {c->ctrl_fd.load(), POLLIN | POLLPRI, 0};
            n = 2;
        }
    }
    if (poll(p, n, WAIT_MS) < 0 && errno != EINTR) {
        LOG("poll: %s", strerror(errno));
        return CONN_XFER_CUT;
    }
    if (c->closed) return CONN_XFER_CUT;
    if (n == 2 && p[1].revents != 0) return read_control(c, w);
    return CONN_XFER_DONE;
}

// After a call on sock failed: whether to try it again, at once after
// EINTR, or after EAGAIN once wait_data allows. When not, *end says how the
// transfer ends; it stays CONN_XFER_DONE for any other errno, which the
// caller judges.
bool retry_data(conn* c, conn_abor_watch* w, int sock, short events, conn_xfer_result* end) {
    *end = CONN_XFER_DONE;
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    *end = wait_data(c, w, sock, events);
    return *end == CONN_XFER_DONE;
}

// Errors of sendfile that come from the socket rather than the file.
bool send_side_error(int err) {
    switch (err) {
    case EPIPE: case ECONNRESET: case ENOTCONN: case ETIMEDOUT: case ECONNABORTED:
    case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN: case ENOTSOCK: case EBADF:
        return true;
    default:
        return false;
    }
}

conn_xfer_result write_failed(conn* c) {
    char shown[LOG_SHOWN_CAP];
    LOG("write %s: %s", log_shown(shown, c->real_path), strerror(errno));
    return CONN_XFER_WRITE_FAILED;
}

// read and send through work_buf, from the file's current position.
conn_xfer_result send_all(conn* c, conn_abor_watch* w, const char* data, size_t len, int flags = 0);

conn_xfer_result download_plain(conn* c, conn_abor_watch* w, int fd) {
    for (;;) {
        if (c->closed) return CONN_XFER_CUT;
        ssize_t n = read(fd, c->work_buf, CONN_CHUNK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            char shown[LOG_SHOWN_CAP];
            LOG("read %s: %s", log_shown(shown, c->real_path), strerror(errno));
            return CONN_XFER_READ_FAILED;
        }
        if (n == 0) return CONN_XFER_DONE;
        conn_xfer_result r = send_all(c, w, c->work_buf, static_cast<size_t>(n));
        if (r != CONN_XFER_DONE) return r;
    }
}

// recv and write through work_buf.
conn_xfer_result upload_plain(conn* c, conn_abor_watch* w, int sock, int fd) {
    for (;;) {
        if (c->closed) return CONN_XFER_CUT;
        ssize_t n = recv(sock, c->work_buf, CONN_CHUNK, 0);
        if (n == 0) return CONN_XFER_DONE;
        if (n < 0) {
            conn_xfer_result end;
            if (retry_data(c, w, sock, POLLIN, &end)) continue;
            if (end != CONN_XFER_DONE) return end;
            LOG("recv: %s", strerror(errno));
            return CONN_XFER_CUT;
        }
        if (!sys_write_all(fd, c->work_buf, static_cast<size_t>(n))) return write_failed(c);
        conn_xfer_result r = moved(c, w, n);
        if (r != CONN_XFER_DONE) return r;
    }
}

// Empties the pipe into the file through work_buf: what splice took from
// the socket before the file refused splice still belongs to the upload.
bool drain_pipe(conn* c, int pipe_rd, int fd) {
    for (;;) {
        ssize_t n = read(pipe_rd, c->work_buf, CONN_CHUNK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!sys_write_all(fd, c->work_buf, static_cast<size_t>(n))) return false;
        c->xfer_bytes += n;
    }
}

enum splice_outcome { SPLICED, SPLICE_REFUSED };

// socket -> pipe -> file, up to call bytes (the pipe's size) per call.
// Returns SPLICE_REFUSED, with nothing left in the pipe, when the kernel
// cannot splice these descriptors; *result is then meaningless.
splice_outcome upload_spliced(conn* c, conn_abor_watch* w, int sock, int fd, const int pipe_fds[2],
                              size_t call, conn_xfer_result* result) {
    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
        if (c->closed) {
            *result = CONN_XFER_CUT;
            return SPLICED;
        }
        ssize_t n = splice(sock, nullptr, pipe_fds[1], nullptr, call, flags);
        if (n == 0) {
            *result = CONN_XFER_DONE;
            return SPLICED;
        }
        if (n < 0) {
            conn_xfer_result end;
            if (retry_data(c, w, sock, POLLIN, &end)) continue;
            if (end != CONN_XFER_DONE) {
                *result = end;
                return SPLICED;
            }
            if (errno == EINVAL || errno == ENOSYS) {
                LOG("splice from the data connection: %s; copying through the buffer", strerror(errno));
                return SPLICE_REFUSED;
            }
            LOG("splice: %s", strerror(errno));
            *result = CONN_XFER_CUT;
            return SPLICED;
        }
        while (n > 0) {
            size_t part = static_cast<size_t>(n) < FILE_SPLICE_CALL ? static_cast<size_t>(n) : FILE_SPLICE_CALL;
            ssize_t k = refused(REFUSE_SPLICE)
                            ? (errno = EINVAL, -1)
                            : splice(pipe_fds[0], nullptr, fd, nullptr, part, SPLICE_F_MOVE);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && (errno == EINVAL || errno == ENOSYS)) {
                char shown[LOG_SHOWN_CAP];
                LOG("splice %s: %s; copying through the buffer", log_shown(shown, c->real_path), strerror(errno));
                if (!drain_pipe(c, pipe_fds[0], fd)) {
                    *result = write_failed(c);
                    return SPLICED;
                }
                return SPLICE_REFUSED;
            }
            if (k <= 0) {
                if (k == 0) errno = EIO;
                *result = write_failed(c);
                return SPLICED;
            }
            n -= k;
            c->xfer_bytes += k;
        }
        // Only once the pipe is empty: what an ABOR ends stays on disk.
        conn_xfer_result r = moved(c, w, 0);
        if (r != CONN_XFER_DONE) {
            *result = r;
            return SPLICED;
        }
    }
}

// The caller has made the data socket non-blocking. flags go to send():
// MSG_MORE when more of the same stream follows at once.
conn_xfer_result send_all(conn* c, conn_abor_watch* w, const char* data, size_t len, int flags) {
    int sock = c->data_fd.load();
    while (len > 0) {
        if (c->closed) return CONN_XFER_CUT;
        short events = POLLOUT;
        // TLS writes all of len or nothing; after EAGAIN the same bytes again.
        ssize_t n = c->data_tls != nullptr ? tls_write(c->data_tls, data, len, &events)
                                           : send(sock, data, len, MSG_NOSIGNAL | flags);
        if (n < 0) {
            conn_xfer_result end;
            if (retry_data(c, w, sock, events, &end)) continue;
            if (end != CONN_XFER_DONE) return end;
            LOG("send: %s", strerror(errno));
            return CONN_XFER_CUT;
        }
        data += n;
        len -= static_cast<size_t>(n);
        conn_xfer_result r = moved(c, w, n);
        if (r != CONN_XFER_DONE) return r;
    }
    return CONN_XFER_DONE;
}

// --- Protected transfers -------------------------------------------------------

// The buffer of one protected transfer; nullptr (logged) when memory is short.
char* tls_buffer() {
    char* buf = static_cast<char*>(malloc(TLS_XFER_BUF));
    if (buf == nullptr) LOG("no memory for the transfer buffer");
    return buf;
}

// The download of a protected connection: the kernel's TLS sends the file
// where it has taken the session over, else read and SSL_write through a
// buffer of the transfer's own.
conn_xfer_result download_tls(conn* c, conn_abor_watch* w, int fd, off_t off) {
    int sock = c->data_fd.load();
    while (tls_kernel_send(c->data_tls)) {
        if (c->closed) return CONN_XFER_CUT;
        short events = POLLOUT;
        ssize_t n = tls_sendfile(c->data_tls, fd, off, SENDFILE_CALL, &events);
        if (n > 0) {
            off += n;
            conn_xfer_result r = moved(c, w, n);
            if (r != CONN_XFER_DONE) return r;
            continue;
        }
        if (n == 0) return CONN_XFER_DONE;
        conn_xfer_result end;
        if (retry_data(c, w, sock, events, &end)) continue;
        if (end != CONN_XFER_DONE) return end;
        if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE) {
            LOG("SSL_sendfile: %s", errno == EPROTO ? tls_failure(c->data_tls) : strerror(errno));
            return CONN_XFER_CUT;
        }
        break;  // the file cannot be sent so (a FIFO): through the buffer
    }
    if (lseek(fd, off, SEEK_SET) < 0 && off > 0) lseek(fd, 0, SEEK_SET);
    char* buf = tls_buffer();
    conn_xfer_result r = buf != nullptr ? CONN_XFER_DONE : CONN_XFER_CUT;
    while (buf != nullptr) {
        if (c->closed) {
            r = CONN_XFER_CUT;
            break;
        }
        ssize_t n = read(fd, buf, TLS_XFER_BUF);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            char shown[LOG_SHOWN_CAP];
            LOG("read %s: %s", log_shown(shown, c->real_path), strerror(errno));
            r = CONN_XFER_READ_FAILED;
            break;
        }
        if (n == 0) break;
        r = send_all(c, w, buf, static_cast<size_t>(n));
        if (r != CONN_XFER_DONE) break;
    }
    free(buf);
    return r;
}

// The upload of a protected connection, until the client's close_notify
// (or the end of the socket: not every client sends one).
conn_xfer_result upload_tls(conn* c, conn_abor_watch* w, int fd, char* buf) {
    int sock = c->data_fd.load();
    for (;;) {
        if (c->closed) return CONN_XFER_CUT;
        short events = POLLIN;
        ssize_t n = tls_read(c->data_tls, buf, TLS_XFER_BUF, &events);
        if (n == 0) return CONN_XFER_DONE;
        if (n < 0) {
            conn_xfer_result end;
            if (retry_data(c, w, sock, events, &end)) continue;
            if (end != CONN_XFER_DONE) return end;
            LOG("TLS read: %s", errno == EPROTO ? tls_failure(c->data_tls) : strerror(errno));
            return CONN_XFER_CUT;
        }
        if (!sys_write_all(fd, buf, static_cast<size_t>(n))) return write_failed(c);
        conn_xfer_result r = moved(c, w, n);
        if (r != CONN_XFER_DONE) return r;
    }
}

}  // namespace

conn_xfer_result conn_xfer_protect(conn* c) {
    if (c->tls_prot != 'P' || !conn_tls_offered(c)) return CONN_XFER_DONE;
    int fd = c->data_fd.load();
    if (fd <= 0) return CONN_XFER_TLS_FAILED;
    c->data_tls = conn_tls_accept(c, fd, true, "data");
    return c->data_tls != nullptr ? CONN_XFER_DONE : CONN_XFER_TLS_FAILED;
}

conn_xfer_result conn_xfer_send(conn* c, const char* data, size_t len) {
    data_socket(c);
    conn_abor_watch w{};
    return send_all(c, &w, data, len);
}

namespace {

// Corked, the socket sends only full segments: the end of one sendfile
// call and the start of the next go out together, never as a short
// segment between two calls. Uncorking sends the rest at once. The cork
// pays while a connection is young (a third more transfers a second at a
// quarter less CPU, downloading a 16 MiB file again and again) and costs
// on a long stream (twice the CPU per GiB with 200 sessions of 256 MiB),
// so sendfile lifts it once CORK_BYTES have gone.
constexpr off_t CORK_BYTES = 16 << 20;

void cork(int sock, int on) {
    if (sock > 0) setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// When downloads keep the CPUs busy, each holds at most UNSENT_CAP bytes
// that the kernel has not sent yet (TCP_NOTSENT_LOWAT): sendfile stops
// there and poll() waits until less is queued. Without the cap the 4 MiB
// send buffer fills with unsent pages, and every acknowledgement sends more
// of them from the kernel's soft interrupt rather than from the server's
// thread; under load that work piles onto the ksoftirqd threads. Ten
// sessions downloading a 16 MiB file again and again on eight cores gave a
// third of the CPU to ksoftirqd and ran at half the rate they run with the
// cap; 200 sessions ran a third faster with it. A download that has the
// CPUs to itself loses a fifth of its rate to the extra wake-ups, so the
// cap is on only while twice the running downloads (each has a reader)
// outnumber the CPUs, which covers the reader on the same machine too.
constexpr int UNSENT_CAP = 256 << 10;

std::atomic<int> g_downloads{0};   // plain downloads in their sendfile loop

int cpus_available() {
    static const int n = [] {
#ifdef DOVRA_TEST_HOOKS
        if (const char* s = getenv("DOVRA_TEST_CPUS")) return atoi(s) > 0 ? atoi(s) : 1;
#endif
        cpu_set_t set;
        int k = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
        if (k <= 0) k = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        return k > 0 ? k : 1;
    }();
    return n;
}

// Sets or lifts the cap as the number of running downloads asks; 0 gives
// the socket back the system's default (no cap).
void cap_unsent(int sock, bool* capped) {
    bool want = 2 * g_downloads.load(std::memory_order_relaxed) > cpus_available();
    if (want == *capped) return;
    int bytes = want ? UNSENT_CAP : 0;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0) *capped = want;
}

struct download_count {
    download_count() { g_downloads.fetch_add(1, std::memory_order_relaxed); }
    ~download_count() { g_downloads.fetch_sub(1, std::memory_order_relaxed); }
};

conn_xfer_result download(conn* c, int sock, int fd, int64_t offset);

}  // namespace

conn_xfer_result conn_xfer_download(conn* c, int fd, int64_t offset) {
    c->xfer_bytes = 0;
    int sock = data_socket(c);
    cork(sock, 1);
    conn_xfer_result r = download(c, sock, fd, offset);
    cork(sock, 0);
    return r;
}

namespace {

conn_xfer_result download(conn* c, int sock, int fd, int64_t offset) {
    // An offset at or past the end sends nothing, never the file from byte
    // 0 (REST saturates at 2^63 - 1, which no seek can reach).
    struct stat st;
    if (offset > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset >= st.st_size)
        return CONN_XFER_DONE;
    conn_abor_watch w{};
    off_t off = offset > 0 ? static_cast<off_t>(offset) : 0;
    if (c->data_tls != nullptr) return download_tls(c, &w, fd, off);
    const off_t uncork_at = off + CORK_BYTES;
    bool corked = true;
    download_count running;
    bool capped = false;
    for (;;) {
        if (c->closed) return CONN_XFER_CUT;
        cap_unsent(sock, &capped);
        ssize_t n = refused(REFUSE_SENDFILE) ? (errno = EINVAL, -1) : sendfile(sock, fd, &off, SENDFILE_CALL);
        if (n > 0) {
            if (corked && off >= uncork_at) {
                cork(sock, 0);
                corked = false;
            }
            conn_xfer_result r = moved(c, &w, n);
            if (r != CONN_XFER_DONE) return r;
            continue;
        }
        if (n == 0) return CONN_XFER_DONE;
        conn_xfer_result end;
        if (retry_data(c, &w, sock, POLLOUT, &end)) continue;
        if (end != CONN_XFER_DONE) return end;
        // ESPIPE: a FIFO or another file without positions, which read serves.
        if (errno == EINVAL || errno == ENOSYS || errno == ESPIPE) {
            char shown[LOG_SHOWN_CAP];
            LOG("sendfile %s: %s; copying through the buffer", log_shown(shown, c->real_path), strerror(errno));
            break;
        }
        if (send_side_error(errno)) {
            LOG("sendfile: %s", strerror(errno));
            return CONN_XFER_CUT;
        }
        char shown[LOG_SHOWN_CAP];
        LOG("read %s: %s", log_shown(shown, c->real_path), strerror(errno));
        return CONN_XFER_READ_FAILED;
    }
    // sendfile leaves the file position alone; the plain loop starts where
    // it stopped. A position that cannot be taken leaves the file where it is.
    if (lseek(fd, off, SEEK_SET) < 0 && off > 0) lseek(fd, 0, SEEK_SET);
    return download_plain(c, &w, fd);
}

}  // namespace

conn_xfer_result conn_xfer_upload(conn* c, int fd) {
    c->xfer_bytes = 0;
    int sock = data_socket(c);
    conn_abor_watch w{};
    if (c->data_tls != nullptr) {
        char* buf = tls_buffer();
        if (buf == nullptr) return CONN_XFER_CUT;
        conn_xfer_result r = upload_tls(c, &w, fd, buf);
        free(buf);
        return r;
    }
    int pipe_fds[2] = {-1, -1};
    bool spliced;
    if (refused(REFUSE_PIPE)) {
        errno = EMFILE;
        spliced = false;
    } else {
        spliced = pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0;
    }
    if (!spliced) LOG("pipe: %s; copying through the buffer", strerror(errno));
    conn_xfer_result result = CONN_XFER_DONE;
    if (spliced) {
        // A user past the kernel's pipe quota keeps the size it was given.
        int size = fcntl(pipe_fds[1], F_SETPIPE_SZ, PIPE_WANTED);
        if (size <= 0) size = fcntl(pipe_fds[1], F_GETPIPE_SZ);
        size_t call = static_cast<size_t>(size > 0 ? size : PIPE_DEFAULT);
        spliced = upload_spliced(c, &w, sock, fd, pipe_fds, call, &result) == SPLICED;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    return spliced ? result : upload_plain(c, &w, sock, fd);
}

void conn_xfer_finish(conn* c, conn_xfer_result result, const char* ok_text) {
    // Closed before the reply, so the end of the data is there when the
    // client reads that the transfer is complete. A protected transfer
    // that went through says so with close_notify (a client that uploads
    // waits for it); a cut one just ends.
    if (result == CONN_XFER_DONE) tls_close_notify(c->data_tls);
    conn_close_data(c);
    switch (result) {
    case CONN_XFER_DONE:
        conn_sendmsg(c, FTP_TRANSFER_OK, ok_text);
        break;
    case CONN_XFER_CUT:
        conn_sendmsg(c, FTP_TRANSFER_ABORTED, "transfer aborted.");
        break;
    case CONN_XFER_ABORTED:
        // RFC 959, section 4.1.3: the aborted transfer's reply, then ABOR's.
        conn_sendmsg(c, FTP_TRANSFER_ABORTED, "transfer aborted.");
        conn_sendmsg(c, FTP_TRANSFER_OK, "abort ok.");
        break;
    case CONN_XFER_READ_FAILED:
        conn_sendmsg(c, FTP_LOCAL_ERROR, "failed to read file.");
        break;
    case CONN_XFER_WRITE_FAILED:
        conn_sendmsg(c, FTP_LOCAL_ERROR, "failed to write file.");
        break;
    case CONN_XFER_TLS_FAILED:
        conn_sendmsg(c, FTP_CANT_OPEN_DATA, "TLS on the data connection failed.");
        break;
    }
}

// --- Listing batches --------------------------------------------------------

void conn_batch_begin(conn_batch* b, conn* c) {
    b->c = c;
    b->len = 0;
    b->result = CONN_XFER_DONE;
    b->watch = conn_abor_watch{};
    b->control = false;
    data_socket(c);
}

void conn_batch_begin_control(conn_batch* b, conn* c) {
    b->c = c;
    b->len = 0;
    b->result = CONN_XFER_DONE;
    b->watch = conn_abor_watch{};
    b->control = true;
}

namespace {

conn_xfer_result batch_send(conn_batch* b, const char* data, size_t len, int flags) {
    if (!b->control) return send_all(b->c, &b->watch, data, len, flags);
    // As replies go: through TLS once the control connection speaks it.
    return conn_ctrl_send(b->c, data, len) == static_cast<ssize_t>(len) ? CONN_XFER_DONE : CONN_XFER_CUT;
}

}  // namespace

bool conn_batch_add(conn_batch* b, const char* text, size_t n) {
    if (b->result != CONN_XFER_DONE) return false;
    conn* c = b->c;
    if (b->len + n > sizeof c->work_buf) {
        b->result = batch_send(b, c->work_buf, b->len, MSG_MORE);
        b->len = 0;
        if (b->result != CONN_XFER_DONE) return false;
    }
    if (n > sizeof c->work_buf) {
        // Longer than the whole buffer: straight out.
        b->result = batch_send(b, text, n, MSG_MORE);
        return b->result == CONN_XFER_DONE;
    }
    memcpy(c->work_buf + b->len, text, n);
    b->len += n;
    return true;
}

bool conn_batch_check(conn_batch* b) {
    if (b->result != CONN_XFER_DONE) return false;
    conn* c = b->c;
    if (b->control) {
        if (c->closed) b->result = CONN_XFER_CUT;
        return !c->closed;
    }
    int data = c->data_fd.load(), ctrl = c->ctrl_fd.load();
    if (c->closed || data == 0) {
        b->result = CONN_XFER_CUT;
        return false;
    }
    // A listing's client never writes on the data connection: anything
    // there but silence is its end. The control connection ends a listing
    // only once it is broken, since a client may half-close it and still
    // read the replies; its bytes matter only to the ABOR watch.
    bool watch = conn_abor_watching(c, &b->watch);
    pollfd p[2] = {{data, POLLRDHUP, 0}, {ctrl != 0 ? ctrl : -1, static_cast<short>(watch ? POLLIN | POLLPRI : 0), 0}};
    if (poll(p, 2, 0) < 0) return true;
    if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) || (p[1].revents & (POLLHUP | POLLERR))) {
        LOG("the client hung up during the listing");
        b->result = CONN_XFER_CUT;
        return false;
    }
    if (watch) {
        conn_xfer_result r = p[1].revents != 0 ? read_control(c, &b->watch) : scan_control(c, &b->watch);
        if (r != CONN_XFER_DONE) {
            b->result = r;
            return false;
        }
    }
    return true;
}

conn_xfer_result conn_xfer_wait_ready(conn* c, int fd, short events) {
    conn_abor_watch w{};
    for (;;) {
        if (c->closed) return CONN_XFER_CUT;
        // A data connection that is there already wins: an ABOR that came
        // with the command then ends the transfer, as it would have.
        pollfd ready = {fd, events, 0};
        if (poll(&ready, 1, 0) > 0) return CONN_XFER_DONE;
        bool watch = conn_abor_watching(c, &w);
        if (watch) {
            // A TLS session may hold decrypted control bytes no poll shows.
            conn_xfer_result r = tls_pending(c->ctrl_tls) > 0 ? read_control(c, &w) : scan_control(c, &w);
            if (r != CONN_XFER_DONE) return r;
            watch = conn_abor_watching(c, &w);
        }
        pollfd p[2] = {{fd, events, 0}, {watch ? c->ctrl_fd.load() : -1, POLLIN | POLLPRI, 0}};
        if (poll(p, 2, WAIT_MS) < 0 && errno != EINTR) {
            LOG("poll: %s", strerror(errno));
            return CONN_XFER_CUT;
        }
        if (c->closed) return CONN_XFER_CUT;
        if (p[0].revents != 0) return CONN_XFER_DONE;
        if (watch && p[1].revents != 0) {
            conn_xfer_result r = read_control(c, &w);
            if (r != CONN_XFER_DONE) return r;
        }
    }
}

conn_xfer_result conn_batch_end(conn_batch* b) {
    if (b->result == CONN_XFER_DONE && b->len > 0)
        b->result = batch_send(b, b->c->work_buf, b->len, 0);
    b->len = 0;
    return b->result;
}
