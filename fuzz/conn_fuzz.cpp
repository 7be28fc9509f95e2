// conn_fuzz.cpp - libFuzzer target for the control connection: the line
// reader and the dispatcher of a logged-in connection, fed arbitrary bytes.
//
// Each input runs one connection through conn_thread over a socketpair, as
// user "u" whose home is a scratch directory (the input is preceded by
// "USER u"). The driver plays the client's side: it writes the input, reads
// every reply, connects to each passive port a 227/229 reply names, accepts
// the server's active connections on its own listener and, on every data
// connection, sends a few bytes and reads whatever comes. When the server
// stops making progress, the driver does what the reaper's idle time-out
// does (closed, shut both sockets down).
//
// After every input it checks:
//   - nothing outside the home changed: the server root around it (message
//     files, a file that is not a user) and a sentinel tree beside the root
//     are compared with their first snapshot;
//   - the connection thread ended once its sockets were shut down;
//   - no descriptor outlives the connection.
// Any violation aborts, which libFuzzer reports as a crash.
//
// The server runs with the extended command set (NLST, MLSD, MLST, MFMT,
// EPRT, wildcards), which is a superset of the basic one.
//
// PORT and EPRT connect wherever the client says, as long as it is the
// client's own address (127.0.0.1 here). So that no input can reach a real service on this
// machine, the driver first moves into a network namespace of its own (only
// its own loopback); where that is not allowed, it rewrites the argument of
// every PORT and EPRT line to name its own listener.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ftp/conn.h"
#include "support/clock.h"
#include "support/log.h"

namespace {

// The driver's own listener for active (PORT) data connections. Inside the
// private namespace it has a fixed port, so seeds can name it.
constexpr uint16_t ACTIVE_PORT = 2020;   // PORT 127,0,0,1,7,228
const char PAYLOAD[] = "fuzz data\r\n";
constexpr int QUIET_MS = 200;            // no progress for this long: time out
constexpr int INPUT_MS = 1000;           // at most this long per input
constexpr int STUCK_MS = 5000;           // after the time-out: a hang

std::string g_base;      // scratch tree: root/ (server root), outside/
std::string g_root;
std::string g_home;
bool g_private_net = false;
int g_listener = -1;
uint16_t g_listener_port = 0;
ftp_settings g_set;
ip_record g_ip;

struct Entry {
    mode_t mode;
    off_t size;
    long long mtime_ns;
    std::string content;     // regular files only
};
std::map<std::string, Entry> g_outside;

void die(const char* what) {
    fprintf(stderr, "conn_fuzz: %s: %s\n", what, strerror(errno));
    abort();
}

void write_file(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) die(path.c_str());
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Every entry below dir except the home, keyed by path.
void snapshot(const std::string& dir, std::map<std::string, Entry>* out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string p = dir + "/" + e->d_name;
        if (p == g_home) continue;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        Entry en{st.st_mode, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, ""};
        if (S_ISREG(st.st_mode)) en.content = read_file(p);
        (*out)[p] = en;
        if (S_ISDIR(st.st_mode)) snapshot(p, out);
    }
    closedir(d);
}

void check_outside() {
    std::map<std::string, Entry> now;
    snapshot(g_base, &now);
    bool same = now.size() == g_outside.size();
    for (auto& kv : now) {
        auto it = g_outside.find(kv.first);
        if (it == g_outside.end()) {
            fprintf(stderr, "conn_fuzz: created outside the home: %s\n", kv.first.c_str());
            same = false;
        } else if (it->second.mode != kv.second.mode || it->second.size != kv.second.size ||
                   it->second.mtime_ns != kv.second.mtime_ns || it->second.content != kv.second.content) {
            fprintf(stderr, "conn_fuzz: changed outside the home: %s\n", kv.first.c_str());
            same = false;
        }
    }
    for (auto& kv : g_outside)
        if (!now.count(kv.first)) {
            fprintf(stderr, "conn_fuzz: removed outside the home: %s\n", kv.first.c_str());
            same = false;
        }
    if (!same) abort();
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void remove_tree(const std::string& path) {
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A fresh home for every input: a few files and directories to work on.
// The home directory itself stays, so the root around it does not change.
void reset_home() {
    if (DIR* d = opendir(g_home.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                remove_tree(g_home + "/" + e->d_name);
        closedir(d);
    }
    if (mkdir(g_home.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir home");
    mkdir((g_home + "/sub").c_str(), 0755);
    mkdir((g_home + "/sub/deeper").c_str(), 0755);
    mkdir((g_home + "/empty").c_str(), 0755);
    write_file(g_home + "/a.txt", "alpha\r\nbeta\n");
    write_file(g_home + "/sub/b.bin", std::string(5000, 'b'));
    write_file(g_home + "/sub/deeper/.hidden", "h");
    write_file(g_home + "/\xe9t\xe9.txt", "latin-1 name");
}

int count_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;   // the directory stream itself
}

bool enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void open_listener() {
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_listener < 0) die("socket");
    int one = 1;
    setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(g_private_net ? ACTIVE_PORT : 0);
    if (bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    if (listen(g_listener, 16) != 0) die("listen");
    socklen_t len = sizeof a;
    getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len);
    g_listener_port = ntohs(a.sin_port);
    set_nonblocking(g_listener);
}

// Without a private network: every PORT and EPRT line names the driver's
// listener, whatever the input said. The line is cut as the server's reader cuts it.
std::string defuse_port(const std::string& in) {
    std::string out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t nl = in.find('\n', pos);
        size_t end = nl == std::string::npos ? in.size() : nl + 1;
        std::string line = in.substr(pos, end - pos);
        std::string word;
        for (char ch : line) {
            if (ch == ' ' || ch == '\n') break;
            if (ch != '\r' && word.size() < 16) word += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        }
        // As the dispatcher compares, up to a zero byte.
        if (strcmp(word.c_str(), "PORT") == 0 && nl != std::string::npos) {
            char buf[64];
            snprintf(buf, sizeof buf, "PORT 127,0,0,1,%u,%u\r\n", g_listener_port >> 8, g_listener_port & 255);
            out += buf;
        } else if (strcmp(word.c_str(), "EPRT") == 0 && nl != std::string::npos) {
            char buf[64];
            snprintf(buf, sizeof buf, "EPRT |1|127.0.0.1|%u|\r\n", g_listener_port);
            out += buf;
        } else {
            out += line;
        }
        pos = end;
    }
    return out;
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

struct DataPeer {
    int fd;
    bool sent;
};

// The port named by a 227 or 229 reply line, or 0.
unsigned passive_port(const std::string& line) {
    unsigned h[6];
    unsigned p;
    size_t open = line.find('(');
    if (open == std::string::npos) return 0;
    const char* s = line.c_str() + open;
    if (line.compare(0, 4, "227 ") == 0 &&
        sscanf(s, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) == 6)
        return (h[4] * 256 + h[5]) & 0xffff;
    if (line.compare(0, 4, "229 ") == 0 && sscanf(s, "(|||%u|)", &p) == 1) return p & 0xffff;
    return 0;
}

void connect_passive(unsigned port, std::vector<DataPeer>* peers) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return;
    }
    peers->push_back({fd, false});
}

// What the reaper does to a connection that timed out.
void time_out(conn* c) {
    pthread_mutex_lock(&c->sock_lock);
    c->closed = true;
    if (int fd = c->data_fd.load()) shutdown(fd, SHUT_RDWR);
    if (int fd = c->ctrl_fd.load()) shutdown(fd, SHUT_RDWR);
    pthread_mutex_unlock(&c->sock_lock);
}

struct Run {
    conn* c;
    int done_fd;     // eventfd, written when conn_thread has returned
};

void* run_conn(void* arg) {
    Run* r = static_cast<Run*>(arg);
    conn_thread(r->c, CONN_SERVE);
    uint64_t one = 1;
    if (write(r->done_fd, &one, sizeof one) != sizeof one) abort();
    return nullptr;
}

// Plays the client until the connection thread has ended.
void drive(conn* c, int done_fd, int client, const std::string& input) {
    std::vector<DataPeer> peers;
    std::string line;
    size_t written = 0;
    bool input_done = false;
    bool ctrl_open = true;
    long long start = now_ms(), progress = start, fired = 0;
    set_nonblocking(client);

    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({done_fd, POLLIN, 0});
        if (ctrl_open)
            fds.push_back({client, static_cast<short>(POLLIN | (input_done ? 0 : POLLOUT)), 0});
        fds.push_back({g_listener, POLLIN, 0});
        for (auto& p : peers) fds.push_back({p.fd, static_cast<short>(POLLIN | (p.sent ? 0 : POLLOUT)), 0});
        size_t polled = peers.size();   // peers added below wait for the next poll
        poll(fds.data(), fds.size(), 10);
        long long t = now_ms();
        if (fds[0].revents & POLLIN)
            break;

        size_t k = 1;
        if (ctrl_open) {
            short re = fds[k++].revents;
            if ((re & POLLOUT) && !input_done) {
                ssize_t n = send(client, input.data() + written, input.size() - written, MSG_NOSIGNAL);
                if (n > 0) written += static_cast<size_t>(n), progress = t;
                if (n < 0 && errno != EAGAIN) written = input.size();
                if (written == input.size()) {
                    shutdown(client, SHUT_WR);
                    input_done = true;
                }
            }
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                char buf[8192];
                ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n > 0) {
                    progress = t;
                    for (ssize_t i = 0; i < n; ++i) {
                        if (buf[i] != '\n') {
                            if (line.size() < 8192) line += buf[i];
                            continue;
                        }
                        if (unsigned port = passive_port(line)) connect_passive(port, &peers);
                        line.clear();
                    }
                } else if (n == 0 || errno != EAGAIN) {
                    ctrl_open = false;
                    input_done = true;
                }
            }
        }
        if (fds[k++].revents & POLLIN) {
            int fd;
            while ((fd = accept4(g_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
                peers.push_back({fd, false});
        }
        for (size_t i = 0; i < polled; ++i) {
            DataPeer& p = peers[i];
            short re = fds[k + i].revents;
            if ((re & POLLOUT) && !p.sent) {
                send(p.fd, PAYLOAD, sizeof PAYLOAD - 1, MSG_NOSIGNAL);
                shutdown(p.fd, SHUT_WR);
                p.sent = true;
                progress = t;
            }
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                char buf[8192];
                ssize_t n = recv(p.fd, buf, sizeof buf, 0);
                if (n > 0) {
                    progress = t;
                } else if (n == 0 || errno != EAGAIN) {
                    close(p.fd);
                    p.fd = -1;
                }
            }
        }
        for (size_t i = peers.size(); i-- > 0;)
            if (peers[i].fd < 0) peers.erase(peers.begin() + static_cast<long>(i));

        if (!fired && ((input_done && t - progress > QUIET_MS) || t - start > INPUT_MS)) {
            time_out(c);
            fired = t;
        }
        if (fired && t - fired > STUCK_MS) {
            fprintf(stderr, "conn_fuzz: the connection thread did not end after its sockets were shut down\n");
            abort();
        }
    }
    for (auto& p : peers) close(p.fd);
    // Connections the server never took, still waiting in the listener.
    int fd;
    while ((fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) close(fd);
}

// libFuzzer ends without running exit handlers, so each run removes the
// scratch trees of earlier runs whose process is gone.
void remove_stale_scratch() {
    DIR* d = opendir("/tmp");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        int pid;
        char tail;
        if (sscanf(e->d_name, "dovra-connfuzz-%d%c", &pid, &tail) == 1 && pid > 0 &&
            kill(pid, 0) != 0 && errno == ESRCH)
            remove_tree(std::string("/tmp/") + e->d_name);
    }
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    // REST with a huge offset and STOR make a sparse file of that size, and
    // a RETR of it then streams zeros for as long as the driver lets it. A
    // cap on file sizes turns that into a failed write and keeps every input
    // quick (SIGXFSZ is ignored at the first input, once libFuzzer has set
    // its own handlers, so the writes fail with EFBIG instead).
    rlimit fsize{16 << 20, 16 << 20};
    setrlimit(RLIMIT_FSIZE, &fsize);
    // DOVRA_FUZZ_LOG=1 shows the server's log lines, for replaying one input.
    if (getenv("DOVRA_FUZZ_LOG"))
        log_terminal_on();
    else
        log_terminal_off();
    log_file_off();
    g_private_net = enter_private_network();
    open_listener();

    remove_stale_scratch();
    g_base = "/tmp/dovra-connfuzz-" + std::to_string(getpid());
    remove_tree(g_base);
    if (mkdir(g_base.c_str(), 0700) != 0) die("mkdir scratch");
    g_root = g_base + "/root";
    g_home = g_root + "/u";
    mkdir(g_root.c_str(), 0755);
    mkdir((g_base + "/outside").c_str(), 0755);
    mkdir((g_base + "/outside/dir").c_str(), 0755);
    write_file(g_base + "/outside/keep.txt", "must stay");
    write_file(g_base + "/outside/dir/inner.txt", "must stay too");
    write_file(g_base + "/a.txt", "a file beside the root, named like one in the home");
    write_file(g_root + "/dovra.welcome", "welcome\r\nto the fuzzer");
    write_file(g_root + "/dovra.goodbye", "bye");
    write_file(g_root + "/notauser", "a file in the root is not a user");
    reset_home();
    snapshot(g_base, &g_outside);

    snprintf(g_set.server_ip, sizeof g_set.server_ip, "127.0.0.1");
    snprintf(g_set.server_root, sizeof g_set.server_root, "%s", g_root.c_str());
    g_set.extended_commands = 1;
    g_ip.client_ip = INADDR_LOOPBACK;
    snprintf(g_ip.ip_text, sizeof g_ip.ip_text, "127.0.0.1");
    g_ip.conn_count = 1;
    fprintf(stderr, "conn_fuzz: scratch tree %s, %s network\n", g_base.c_str(),
            g_private_net ? "private" : "shared (PORT lines rewritten)");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool xfsz_ignored = false;
    if (!xfsz_ignored) {
        signal(SIGXFSZ, SIG_IGN);
        xfsz_ignored = true;
    }
    reset_home();
    int fds_before = count_fds();
    std::string input = "USER u\r\n" + std::string(reinterpret_cast<const char*>(data), size);
    if (!g_private_net) input = defuse_port(input);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");

    conn* c = conn_alloc();
    if (!c) die("conn_alloc");
    c->ctrl_fd = sv[0];
    c->settings = &g_set;
    c->ip_rec = &g_ip;
    c->utf8 = 1;
    c->start_time = clock_ms();
    c->last_active = c->start_time;

    Run run{c, eventfd(0, EFD_CLOEXEC)};
    if (run.done_fd < 0) die("eventfd");
    pthread_t tid;
    if (pthread_create(&tid, nullptr, run_conn, &run) != 0) die("pthread_create");
    drive(c, run.done_fd, sv[1], input);
    pthread_join(tid, nullptr);
    close(run.done_fd);

    // What the reaper closes after the join.
    if (int fd = c->data_fd.exchange(0)) close(fd);
    if (int fd = c->ctrl_fd.exchange(0)) close(fd);
    conn_free(c);
    close(sv[1]);

    int fds = count_fds();
    if (fds != fds_before) {
        fprintf(stderr, "conn_fuzz: %d descriptors open after the connection, %d before\n", fds, fds_before);
        abort();
    }
    check_outside();
    return 0;
}
