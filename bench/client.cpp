// client.cpp - the benchmark's FTP client, built beside dovrad (dovra-bench-client).
//
//   dovra-bench-client [--tls] PORT USER PASS MODE ARGS...
//
//   --tls      explicit TLS: AUTH TLS and a full handshake on every control
//              connection, PBSZ 0 and PROT P after the login, and TLS on
//              every data connection, resuming the control connection's
//              session where the server allows it (built with OpenSSL only)
//
//   xfer get|put|list N TIMEOUT PATH [FILE BYTES]
//         N sessions log in, set TYPE I and open a passive data connection
//         each; then all send RETR PATH, STOR PATH-i (BYTES of FILE) or
//         LIST PATH at once.
//   loop NAME N SECONDS MAX    N sessions download NAME again and again
//         (PASV, RETR, the data to its end, 226), MAX downloads in all at most
//   sessions THREADS SECONDS MAX
//         each thread: connect, greeting, USER, PASS, QUIT, reset, again
//         (with --tls: AUTH TLS and the handshake before USER)
//   idle N                     N sessions log in and stay idle
//   flood CONNS SECONDS MAXBYTES
//         CONNS connections that never log in send 64-byte garbage lines and
//         read the replies
//
// It talks to bench.py over standard input and output, so that the script
// can read the server's CPU time exactly around the measured part: after the
// setup it prints "ready OK FAILED" and waits for a line on standard input;
// then it runs the measured part, prints "done ..." (figures per mode, below)
// and waits for another line before it quits the sessions and exits.
//
// The client must never be what is measured: downloads are discarded in the
// kernel (recv with MSG_TRUNC, no copy), uploads leave with sendfile() from
// the page cache, and every session is a thread of its own. Under TLS the
// client has to decrypt what it reads and encrypt what it sends, one core
// per session like the server; the bytes still never reach user code
// beyond one buffer per session. Every socket
// wait is bounded by SO_RCVTIMEO and SO_SNDTIMEO, every loop by a deadline
// and a count; it connects to 127.0.0.1 only.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef DOVRA_BENCH_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#else
// Without OpenSSL the client speaks plain FTP only; --tls is refused.
struct SSL;
#endif

namespace {

using Clock = std::chrono::steady_clock;

int g_port = 0;
std::string g_user, g_pass;
bool g_tls = false;

#ifdef DOVRA_BENCH_TLS
SSL_CTX* g_ctx = nullptr;   // set once in main, before any thread starts

// The servers' certificates are self-signed benchmark certificates: no
// verification. No client-side session cache either, so that every control
// connection makes a full handshake; data connections resume the session
// of their own control connection by hand (tls_start's resume).
bool tls_init() {
    g_ctx = SSL_CTX_new(TLS_client_method());
    if (!g_ctx) return false;
    SSL_CTX_set_min_proto_version(g_ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(g_ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(g_ctx, SSL_SESS_CACHE_OFF);
    return true;
}

// A TLS client on fd (whose SO_RCVTIMEO bounds every wait), resuming
// resume's session when it has one; nullptr when the handshake fails.
SSL* tls_start(int fd, SSL* resume) {
    SSL* ssl = SSL_new(g_ctx);
    if (!ssl) return nullptr;
    SSL_set_fd(ssl, fd);
    if (resume) {
        SSL_SESSION* sess = SSL_get1_session(resume);
        if (sess) {
            SSL_set_session(ssl, sess);
            SSL_SESSION_free(sess);
        }
    }
    if (SSL_connect(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

void tls_free(SSL* ssl) {
    if (ssl) SSL_free(ssl);
}

// The end of an upload: close_notify, the FIN, then whatever the server
// still sends (its close_notify, and TLS 1.3 session tickets that nobody
// read): a socket closed with unread bytes would send a reset, which can
// destroy the upload's last bytes before the server has read them.
void tls_end_upload(int fd, SSL* ssl) {
    SSL_shutdown(ssl);
    shutdown(fd, SHUT_WR);
    char tmp[4096];
    for (int i = 0; i < 1024; ++i) {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
}

ssize_t io_send(int fd, SSL* ssl, const char* p, size_t n) {
    if (!ssl) return send(fd, p, n, MSG_NOSIGNAL);
    size_t done = 0;
    int rc = SSL_write_ex(ssl, p, n, &done);
    if (rc != 1) {
        ERR_clear_error();
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// 0 at the end (close_notify, or a plain FIN, which some servers send
// without close_notify), -1 on an error or time-out.
ssize_t io_recv(int fd, SSL* ssl, char* p, size_t n) {
    if (!ssl) return recv(fd, p, n, 0);
    size_t got = 0;
    if (SSL_read_ex(ssl, p, n, &got) == 1) return static_cast<ssize_t>(got);
    int err = SSL_get_error(ssl, 0);
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
    return -1;
}
#else
bool tls_init() { return false; }
SSL* tls_start(int, SSL*) { return nullptr; }
void tls_free(SSL*) {}
void tls_end_upload(int, SSL*) {}
ssize_t io_send(int fd, SSL*, const char* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); }
ssize_t io_recv(int fd, SSL*, char* p, size_t n) { return recv(fd, p, n, 0); }
#endif

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void set_timeouts(int fd, double seconds) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connect_to(uint32_t addr, int port, double timeout) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_timeouts(fd, timeout);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Closes with a reset: no TIME_WAIT is left behind, which at thousands of
// sessions a second would use up the ephemeral ports. Only for connections
// whose data has been read.
void abort_close(int fd) {
    if (fd < 0) return;
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

bool send_text(int fd, const std::string& text, SSL* ssl = nullptr) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = io_send(fd, ssl, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// One control connection with its own read buffer.
struct Ctl {
    int fd = -1;
    SSL* ssl = nullptr;   // with --tls, after AUTH TLS
    std::string buf;
    std::string last;   // the last reply line, for error messages

    bool line(std::string* out) {
        for (;;) {
            size_t i = buf.find('\n');
            if (i != std::string::npos) {
                *out = buf.substr(0, i + 1);
                buf.erase(0, i + 1);
                return true;
            }
            char tmp[4096];
            ssize_t n = io_recv(fd, ssl, tmp, sizeof tmp);
            if (n < 0 && errno == EINTR && !ssl) continue;
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
    }

    // The code of the next reply (multi-line replies read whole), or -1.
    int reply() {
        std::string l;
        if (!line(&l) || l.size() < 4) return -1;
        last = l;
        if (l[3] == '-') {
            std::string code = l.substr(0, 3), more;
            do {
                if (!line(&more)) return -1;
            } while (more.compare(0, 3, code) != 0 || more.size() < 4 || more[3] != ' ');
        }
        return atoi(l.substr(0, 3).c_str());
    }

    int cmd(const std::string& text) { return send_text(fd, text + "\r\n", ssl) ? reply() : -1; }

    // The greeting and, with --tls, AUTH TLS and a full handshake.
    bool open(double timeout) {
        fd = connect_to(htonl(INADDR_LOOPBACK), g_port, timeout);
        if (fd < 0 || reply() != 220) return false;
        if (!g_tls) return true;
        if (cmd("AUTH TLS") != 234) return false;
        ssl = tls_start(fd, nullptr);
        if (!ssl) last = "TLS handshake failed\n";
        return ssl != nullptr;
    }

    bool login() {
        int code = cmd("USER " + g_user);
        if (code == 331) code = cmd("PASS " + g_pass);
        if (code != 230 || cmd("TYPE I") != 200) return false;
        return !g_tls || (cmd("PBSZ 0") == 200 && cmd("PROT P") == 200);
    }

    // The TLS side of a data connection, once the server has answered the
    // transfer command (a server starts its handshake after its 150):
    // *out is nullptr without --tls. False when the handshake fails.
    bool data_tls(int data, SSL** out) {
        *out = nullptr;
        if (!g_tls) return true;
        *out = tls_start(data, ssl);
        if (!*out) last = "data connection: TLS handshake failed\n";
        return *out != nullptr;
    }

    void end() {
        tls_free(ssl);
        ssl = nullptr;
        abort_close(fd);
        fd = -1;
    }

    // A data connection to the address of the 227 reply, or -1.
    int pasv(double timeout) {
        if (cmd("PASV") != 227) return -1;
        size_t p = last.find('(');
        unsigned h[6];
        if (p == std::string::npos ||
            sscanf(last.c_str() + p + 1, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &h[4],
                   &h[5]) != 6)
            return -1;
        uint32_t addr = htonl((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]);
        return connect_to(addr, static_cast<int>(h[4] * 256 + h[5]), timeout);
    }

    void quit() {
        if (fd < 0) return;
        send_text(fd, "QUIT\r\n", ssl);
        reply();
        end();
    }
};

// Reads a data connection to its end without copying (plain) or through one
// buffer (TLS); the byte count, or -1.
long long drain(int fd, Clock::time_point deadline, SSL* ssl = nullptr) {
    static thread_local std::vector<char> sink(1 << 20);
    long long total = 0;
    for (;;) {
        ssize_t n = ssl ? io_recv(fd, ssl, sink.data(), sink.size())
                        : recv(fd, sink.data(), sink.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return total;
        total += n;
        if (Clock::now() > deadline) return -1;
    }
}

bool send_file(int data, int file, long long bytes, Clock::time_point deadline, SSL* ssl = nullptr) {
    off_t off = 0;
    if (ssl) {
        // Through one buffer from the page cache; SSL_write sends it whole.
        static thread_local std::vector<char> chunk(256 << 10);
        while (off < bytes) {
            size_t want = static_cast<size_t>(std::min<long long>(bytes - off, static_cast<long long>(chunk.size())));
            ssize_t got = pread(file, chunk.data(), want, off);
            if (got <= 0) return false;
            if (io_send(data, ssl, chunk.data(), static_cast<size_t>(got)) != got) return false;
            off += got;
            if (Clock::now() > deadline) return false;
        }
        tls_end_upload(data, ssl);
        return true;
    }
    while (off < bytes) {
        size_t want = static_cast<size_t>(std::min<long long>(bytes - off, 4 << 20));
        ssize_t n = sendfile(data, file, &off, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || Clock::now() > deadline) return false;
    }
    return true;
}

// The start line between setup and measured part, and the end line. All
// fields are under mu.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int ready = 0;       // sessions whose setup has ended, well or not
    int setting_up = 0;  // sessions in their setup now
    int finished = 0;    // sessions whose measured part has ended
    bool go = false;
    bool quit = false;

    void add(int Gate::*count, int delta) {
        std::lock_guard<std::mutex> lk(mu);
        this->*count += delta;
        cv.notify_all();
    }
    void open(bool Gate::*flag) {
        std::lock_guard<std::mutex> lk(mu);
        this->*flag = true;
        cv.notify_all();
    }
    void wait_open(bool Gate::*flag) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return this->*flag; });
    }
    void wait_count(int Gate::*count, int n) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return this->*count >= n; });
    }
};

bool read_stdin_line() {
    std::string l;
    return static_cast<bool>(std::getline(std::cin, l));
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// --- xfer -------------------------------------------------------------------

int run_xfer(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string what = argv[0];
    int n = atoi(argv[1]);
    double timeout = atof(argv[2]);
    std::string path = argv[3];
    int file = -1;
    long long bytes = 0;
    if (what == "put") {
        if (argc < 6) return 2;
        file = open(argv[4], O_RDONLY | O_CLOEXEC);
        bytes = atoll(argv[5]);
        if (file < 0) {
            fprintf(stderr, "open %s: %s\n", argv[4], strerror(errno));
            return 1;
        }
    } else if (what != "get" && what != "list") {
        return 2;
    }

    Gate gate;
    std::atomic<int> setup_failed{0}, failed{0};
    std::atomic<long long> moved{0};
    std::vector<std::string> errors(static_cast<size_t>(n));
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            Ctl c;
            int data = -1;
            bool ok = false;
            {
                // Sixteen set-ups at a time: a burst of 200 connects would
                // overflow a small listen backlog, which is not what the
                // step measures.
                std::unique_lock<std::mutex> lk(gate.mu);
                gate.cv.wait(lk, [&] { return gate.setting_up < 16; });
                ++gate.setting_up;
            }
            for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
                if (attempt > 0) {
                    c.end();
                    c = Ctl();
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                ok = c.open(10) && c.login() && (data = c.pasv(10)) >= 0;
            }
            gate.add(&Gate::setting_up, -1);
            if (!ok) {
                ++setup_failed;
                errors[static_cast<size_t>(i)] = "setup: " + c.last;
            }
            gate.add(&Gate::ready, 1);
            gate.wait_open(&Gate::go);
            if (ok) {
                Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                std::chrono::duration<double>(timeout));
                std::string command = what == "get"   ? "RETR " + path
                                      : what == "put" ? "STOR " + path + "-" + std::to_string(i)
                                                      : "LIST " + path;
                int code = c.cmd(command);
                long long got = -1;
                if (code == 150 || code == 125) {
                    SSL* dssl = nullptr;
                    if (!c.data_tls(data, &dssl)) {
                        got = -1;
                    } else if (what == "put") {
                        got = send_file(data, file, bytes, deadline, dssl) ? bytes : -1;
                        tls_free(dssl);
                        close(data);   // FIN: the end of the upload
                    } else {
                        got = drain(data, deadline, dssl);
                        tls_free(dssl);
                        abort_close(data);   // before the reply, see loop_session
                    }
                    data = -1;
                    code = c.reply();
                }
                if (data >= 0) abort_close(data);
                if (got < 0 || (code != 226 && code != 250)) {
                    ++failed;
                    errors[static_cast<size_t>(i)] = command + ": " + c.last;
                } else {
                    moved += got;
                }
            }
            gate.add(&Gate::finished, 1);
            gate.wait_open(&Gate::quit);
            c.quit();
        });
    }
    gate.wait_count(&Gate::ready, n);
    printf("ready %d %d\n", n - setup_failed.load(), setup_failed.load());
    fflush(stdout);
    read_stdin_line();
    start = Clock::now();
    gate.open(&Gate::go);
    gate.wait_count(&Gate::finished, n);
    double dt = seconds_since(start);
    printf("done %lld %.6f %d\n", moved.load(), dt, failed.load() + setup_failed.load());
    fflush(stdout);
    for (const std::string& e : errors)
        if (!e.empty()) {
            fprintf(stderr, "%s", e.c_str());
            break;
        }
    read_stdin_line();
    gate.open(&Gate::quit);
    for (std::thread& t : threads) t.join();
    if (file >= 0) close(file);
    return 0;
}

// --- download loop ---------------------------------------------------------------

// One session's downloads of name until end or until it has done max; false
// at the first failure. count and bytes are the session's own.
bool loop_session(Ctl& c, const std::string& name, Clock::time_point end, long max, long* count,
                  long long* bytes) {
    while (Clock::now() < end && *count < max) {
        int data = c.pasv(10);
        if (data < 0) return false;
        int code = c.cmd("RETR " + name);
        long long got = -1;
        SSL* dssl = nullptr;
        if ((code == 150 || code == 125) && c.data_tls(data, &dssl))
            got = drain(data, Clock::now() + std::chrono::seconds(10), dssl);
        tls_free(dssl);
        // Closed before the reply is read: a server may wait for the
        // client's end of the data connection before it sends 226.
        abort_close(data);
        if (code == 150 || code == 125) code = c.reply();
        if (got <= 0 || code != 226) return false;
        ++*count;
        *bytes += got;
    }
    return true;
}

int run_loop(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string name = argv[0];
    int n = std::max(1, atoi(argv[1]));
    double seconds = atof(argv[2]);
    long max = std::max(1L, atol(argv[3]) / n);
    std::vector<Ctl> conns(static_cast<size_t>(n));
    int ready = 0;
    for (Ctl& c : conns)
        if (c.open(10) && c.login()) ++ready;
    printf("ready %d %d\n", ready, n - ready);
    fflush(stdout);
    read_stdin_line();
    std::atomic<long> count{0}, errors{0};
    std::atomic<long long> bytes{0};
    Clock::time_point t0 = Clock::now();
    Clock::time_point end = t0 + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (Ctl& c : conns) {
        threads.emplace_back([&] {
            long mine = 0;
            long long got = 0;
            if (!loop_session(c, name, end, max, &mine, &got)) ++errors;
            count += mine;
            bytes += got;
        });
    }
    for (std::thread& t : threads) t.join();
    printf("done %ld %.6f %ld %lld\n", count.load(), seconds_since(t0), errors.load(), bytes.load());
    fflush(stdout);
    read_stdin_line();
    for (Ctl& c : conns) c.quit();
    return 0;
}

// --- session rate -------------------------------------------------------------------

int run_sessions(int argc, char** argv) {
    if (argc < 3) return 2;
    int nthreads = atoi(argv[0]);
    double seconds = atof(argv[1]);
    long max = atol(argv[2]) / std::max(1, nthreads);
    printf("ready %d 0\n", nthreads);
    fflush(stdout);
    read_stdin_line();
    std::mutex mu;
    std::vector<double> lat;
    long errors = 0;
    Clock::time_point t0 = Clock::now();
    Clock::time_point end = t0 + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < nthreads; ++i) {
        threads.emplace_back([&] {
            std::vector<double> mine;
            long err = 0;
            while (Clock::now() < end && static_cast<long>(mine.size()) + err < max) {
                Clock::time_point t = Clock::now();
                Ctl c;
                bool ok = c.open(10) && c.cmd("USER " + g_user) == 331 && c.cmd("PASS " + g_pass) == 230 &&
                          c.cmd("QUIT") == 221;
                c.end();
                if (ok) {
                    mine.push_back(seconds_since(t));
                } else {
                    ++err;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            std::lock_guard<std::mutex> lk(mu);
            lat.insert(lat.end(), mine.begin(), mine.end());
            errors += err;
        });
    }
    for (std::thread& t : threads) t.join();
    double dt = seconds_since(t0);
    printf("done %zu %.6f %ld %.4f %.4f\n", lat.size(), dt, errors, percentile(lat, 0.5) * 1e3,
           percentile(lat, 0.99) * 1e3);
    fflush(stdout);
    read_stdin_line();
    return 0;
}

// --- idle sessions ------------------------------------------------------------------

int run_idle(int argc, char** argv) {
    if (argc < 1) return 2;
    int n = atoi(argv[0]);
    std::vector<Ctl> conns(static_cast<size_t>(n));
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> openers;
    // Sixteen at a time: enough to open a thousand sessions in seconds even
    // from a server whose logins are slow, few enough not to be a burst.
    for (int t = 0; t < 16; ++t) {
        openers.emplace_back([&] {
            for (int i = next++; i < n; i = next++) {
                Ctl& c = conns[static_cast<size_t>(i)];
                if (!(c.open(30) && c.login())) ++failed;
            }
        });
    }
    for (std::thread& t : openers) t.join();
    printf("ready %d %d\n", n - failed.load(), failed.load());
    fflush(stdout);
    read_stdin_line();
    printf("done 0 0 %d\n", failed.load());
    fflush(stdout);
    read_stdin_line();
    for (Ctl& c : conns) c.end();
    return 0;
}

// --- garbage flood ------------------------------------------------------------------

constexpr size_t kGarbageLine = 64;

// 1,024 lines of 64 bytes: a command word that no command begins with, then
// printable noise. Every line gets a reply before login, which is how the
// client knows how many lines the server has consumed.
std::string garbage_block() {
    std::string out;
    uint32_t x = 2463534242u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int l = 0; l < 1024; ++l) {
        std::string line = "G";
        for (int i = 0; i < 7; ++i) line += static_cast<char>('A' + next() % 26);
        line += ' ';
        while (line.size() < kGarbageLine - 2) line += static_cast<char>('!' + next() % 94);
        out += line + "\r\n";
    }
    return out;
}

int run_flood(int argc, char** argv) {
    if (argc < 3) return 2;
    int nconns = atoi(argv[0]);
    double seconds = atof(argv[1]);
    long long max_bytes = atoll(argv[2]);
    const std::string block = garbage_block();
    std::vector<int> fds(static_cast<size_t>(nconns), -1);
    int failed = 0;
    for (int& fd : fds) {
        Ctl c;
        if (c.open(10)) {
            fd = c.fd;
            // The time-out is what lets the sender see the deadline when the
            // server stops reading.
            set_timeouts(fd, 0.2);
        } else {
            abort_close(c.fd);
            ++failed;
        }
    }
    printf("ready %d %d\n", nconns - failed, failed);
    fflush(stdout);
    read_stdin_line();
    std::atomic<long long> sent{0}, replies{0};
    std::atomic<int> closed{0};
    std::atomic<bool> stop{false};
    Clock::time_point t0 = Clock::now();
    Clock::time_point end = t0 + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int fd : fds) {
        if (fd < 0) continue;
        threads.emplace_back([&, fd] {
            size_t off = 0;
            while (!stop && Clock::now() < end && sent < max_bytes) {
                ssize_t n = send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) break;
                sent += n;
                off = (off + static_cast<size_t>(n)) % block.size();
            }
        });
        threads.emplace_back([&, fd] {
            char buf[65536];
            while (!stop) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) {
                    ++closed;
                    break;
                }
                replies += std::count(buf, buf + n, '\n');
            }
        });
    }
    while (Clock::now() < end && sent < max_bytes && closed < nconns - failed)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The bytes the server has consumed are the lines it has answered.
    long long consumed = replies.load() * static_cast<long long>(kGarbageLine);
    double dt = seconds_since(t0);
    printf("done %lld %.6f %d %lld\n", consumed, dt, closed.load(), sent.load());
    fflush(stdout);
    stop = true;
    for (int fd : fds)
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads) t.join();
    read_stdin_line();
    for (int fd : fds) abort_close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--tls") == 0) {
        if (!tls_init()) {
            fprintf(stderr, "dovra-bench-client: --tls: built without OpenSSL, or no TLS context\n");
            return 2;
        }
        g_tls = true;
        --argc;
        ++argv;
    }
    if (argc < 5) {
        fprintf(stderr, "usage: dovra-bench-client [--tls] PORT USER PASS MODE ARGS... (see bench/client.cpp)\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    g_port = atoi(argv[1]);
    g_user = argv[2];
    g_pass = argv[3];
    std::string mode = argv[4];
    int rc = 2;
    if (mode == "xfer") rc = run_xfer(argc - 5, argv + 5);
    else if (mode == "loop") rc = run_loop(argc - 5, argv + 5);
    else if (mode == "sessions") rc = run_sessions(argc - 5, argv + 5);
    else if (mode == "idle") rc = run_idle(argc - 5, argv + 5);
    else if (mode == "flood") rc = run_flood(argc - 5, argv + 5);
    if (rc == 2) fprintf(stderr, "dovra-bench-client: bad arguments for %s\n", mode.c_str());
    return rc;
}
