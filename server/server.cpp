// server.cpp - the server record's lifecycle: creation from config.xml,
// start (bind, listen, registries, threads) and stop.
//
// Runs on the main thread. Admission (the accept thread) lives in
// server_admit.cpp, the reaper thread in server_reaper.cpp.
#define LOG_SOURCE "server"

#include "server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "support/tls.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// Every thread the server starts runs on 128 KiB. The deepest connection
// thread measured (release build, the stack's high-water mark when the
// thread ends, thread descriptor and TLS blocks included) used 21.4 KiB,
// for a TLS handshake with an RSA-2048 key; wildcard listings, MLSD of odd
// names, the longest log lines and code-page conversions stay below
// 16.7 KiB. That is a margin of about six. Sanitizers keep shadow frames and
// reports on the thread's stack, so their builds get 1 MiB.
// DOVRA_STACK_KIB (a CMake cache variable) overrides both, for a build that
// checks the deepest paths on a small stack.
#if defined(DOVRA_STACK_KIB)
constexpr size_t k_stack_size = static_cast<size_t>(DOVRA_STACK_KIB) * 1024;
#elif defined(DOVRA_SANITIZED)
constexpr size_t k_stack_size = 1024 * 1024;
#else
constexpr size_t k_stack_size = 128 * 1024;
#endif

// Writes the dotted text of the first IPv4 address of host into out.
// Returns 0, or the getaddrinfo error (EAI_NONAME for an empty result).
int first_address(const char* host, char* out, size_t cap) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) return rc;
    rc = EAI_NONAME;
    if (res != nullptr) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        char text[INET_ADDRSTRLEN] = "";
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) {
            text_copy(out, cap, text);
            rc = 0;
        }
        freeaddrinfo(res);
    }
    return rc;
}

// Whether this process may bind ports below 1024: the effective
// capability CAP_NET_BIND_SERVICE (bit 10 of CapEff in /proc/self/status),
// which root has too. A process that cannot tell says yes, so that no hint
// is given on a guess.
bool may_bind_low_ports() {
    FILE* f = fopen("/proc/self/status", "re");
    if (f == nullptr) return true;
    char line[256];
    bool may = true;
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long long caps = 0;
        if (sscanf(line, "CapEff: %llx", &caps) == 1) {
            may = (caps >> 10) & 1;
            break;
        }
    }
    fclose(f);
    return may;
}

}  // namespace

size_t server_stack_size() { return k_stack_size; }

void server_fill_settings(const server* srv, ftp_settings* out) {
    text_copy(out->server_root, sizeof out->server_root, srv->server_root);
    text_copy(out->server_ip, sizeof out->server_ip, srv->server_ip);
    out->extended_commands = srv->extended_commands;
    text_copy(out->pasv_address, sizeof out->pasv_address, srv->pasv_address);
    out->pasv_min_port = srv->pasv_min_port;
    out->pasv_max_port = srv->pasv_max_port;
    out->login_fail_delay = srv->login_fail_delay;
    out->max_login_fails = srv->max_login_fails;
    out->audit_log = srv->audit_log;
    out->uniform_user_reply = srv->uniform_user_reply;
    text_copy(out->read_only_users, sizeof out->read_only_users, srv->read_only_users);
    out->tls = srv->tls;
    out->tls_required = srv->tls_required;
}

int server_load_tls(server* srv, char* why, size_t cap) {
    why[0] = '\0';
    bool cert = srv->tls_cert_file[0] != '\0', key = srv->tls_key_file[0] != '\0';
    if (!cert && !key) {
        if (srv->tls_required == 0 && srv->tls_implicit_port == 0) return 0;
        text_format(why, cap, "%s is set, but TLS needs tls_cert_file and tls_key_file",
                    srv->tls_required != 0 ? "tls_required" : "tls_implicit_port");
        return 1;
    }
    if (!cert || !key) {
        text_format(why, cap, "%s is set without %s; TLS needs both", cert ? "tls_cert_file" : "tls_key_file",
                    cert ? "tls_key_file" : "tls_cert_file");
        return 1;
    }
    srv->tls = tls_context_load(srv->tls_cert_file, srv->tls_key_file, why, cap);
    return srv->tls != nullptr ? 0 : 1;
}

int server_create(server* srv) {
    // The record holds atomics and a pthread attribute block; all of them
    // start as zero bytes, as a static server record does.
    memset(static_cast<void*>(srv), 0, sizeof *srv);
    text_copy(srv->daemon_name, sizeof srv->daemon_name, "dovrad");
    server_load_config(srv);
    char why[TLS_REASON_CAP + SERVER_FILE_CAP];
    if (server_load_tls(srv, why, sizeof why) != 0) {
        // Also where no log sink is on: the server does not start.
        LOG("TLS cannot be offered: %s", why);
        fprintf(stderr, "dovrad: TLS cannot be offered: %s\n", why);
        return 2;
    }
    if (srv->tls != nullptr) LOG("TLS offered with %s", srv->tls_cert_file);
    if (srv->server_ip[0] == '\0') {
        char host[128] = "";
        if (gethostname(host, 127) != 0) {
            LOG("gethostname failed: %s", strerror(errno));
            host[0] = '\0';
        }
        host[127] = '\0';
        LOG("hostname: %s", host);
        int rc = first_address(host, srv->server_ip, sizeof srv->server_ip);
        if (rc != 0) {
            LOG("getaddrinfo(%s) found no IPv4 address: %s; using 127.0.0.1", host,
                gai_strerror(rc));
            text_copy(srv->server_ip, sizeof srv->server_ip, "127.0.0.1");
        }
    }
    server_fill_settings(srv, &srv->settings);
    return 0;
}

namespace {

// What listen_on says of a failure, for server_start to log.
struct listen_failure {
    const char* first;          // "Bind Socket Error." or "Listen Socket Error."
    char detail[160];           // the call, the address and the reason
    const char* hint;           // a line more, or nullptr
};

// Binds a listening socket to server_ip:port and stores it in *field.
// Returns 0, or 1 with *why filled (bind_failed set when the bind was what
// failed); the socket is then left for undo_start to close.
int listen_on(server* srv, uint16_t port, std::atomic<int>* field, listen_failure* why) {
    why->first = "Bind Socket Error.";
    why->hint = nullptr;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        srv->bind_failed = true;
        text_format(why->detail, sizeof why->detail, "socket failed: %s", strerror(errno));
        return 1;
    }
    *field = fd;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (srv->server_ip[0] != '\0' && inet_pton(AF_INET, srv->server_ip, &addr.sin_addr) != 1) {
        srv->bind_failed = true;
        text_format(why->detail, sizeof why->detail, "bind %s:%d failed: not a dotted IPv4 address", srv->server_ip,
                    static_cast<int>(port));
        return 1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        srv->bind_failed = true;
        text_format(why->detail, sizeof why->detail, "bind %s:%d failed: %s", srv->server_ip, static_cast<int>(port),
                    strerror(err));
        if (err == EACCES && port != 0 && port < 1024 && !may_bind_low_ports()) {
            why->hint = "ports below 1024 need root or the capability CAP_NET_BIND_SERVICE "
                        "(AmbientCapabilities=CAP_NET_BIND_SERVICE in a systemd unit)";
        }
        return 1;
    }
    if (listen(fd, srv->max_conns) != 0) {
        why->first = "Listen Socket Error.";
        text_format(why->detail, sizeof why->detail, "listen on %s:%d failed: %s", srv->server_ip,
                    static_cast<int>(port), strerror(errno));
        return 1;
    }
    return 0;
}

// Undoes what server_start built, in reverse order, and returns rc.
int undo_start(server* srv, int rc) {
    int fd = srv->listen_fd.exchange(0);
    if (fd > 0) close(fd);
    fd = srv->implicit_fd.exchange(0);
    if (fd > 0) close(fd);
    int wake = srv->reaper_wake_fd.exchange(0);
    if (wake > 0) close(wake);
    pthread_attr_destroy(&srv->thread_attr);
    return rc;
}

}  // namespace

int server_start(server* srv) {
    pthread_attr_init(&srv->thread_attr);
    pthread_attr_setstacksize(&srv->thread_attr, k_stack_size);
    pthread_attr_setdetachstate(&srv->thread_attr, PTHREAD_CREATE_JOINABLE);
    srv->bind_failed = false;

    // The implicit TLS port (only with a TLS context: server_load_tls
    // refuses the port without one) fails as the main port does.
    listen_failure why{};
    if (listen_on(srv, srv->server_port, &srv->listen_fd, &why) != 0 ||
        (srv->tls_implicit_port != 0 && srv->tls != nullptr &&
         listen_on(srv, static_cast<uint16_t>(srv->tls_implicit_port), &srv->implicit_fd, &why) != 0)) {
        LOG("%s", why.first);
        LOG("%s", why.detail);
        if (why.hint != nullptr) LOG("%s", why.hint);
        return undo_start(srv, 1);
    }
    srv->start_time = time(nullptr);
    LOG("listening on %s:%d", srv->server_ip, static_cast<int>(srv->server_port));
    if (srv->implicit_fd != 0)
        LOG("listening on %s:%d with implicit TLS", srv->server_ip, srv->tls_implicit_port);

    // One slot more than the limit: a loop of n slots holds n - 1 items, so
    // a push never drops a registered record.
    if (loop_init(&srv->ips, srv->max_ips + 1, nullptr) != 0) return undo_start(srv, -1);
    if (loop_init(&srv->conns, srv->max_conns + 1, nullptr) != 0) {
        loop_free(&srv->ips);
        return undo_start(srv, -1);
    }

    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) LOG("eventfd failed: %s; the reaper only wakes once a second", strerror(errno));
    srv->reaper_wake_fd = wake > 0 ? wake : 0;

    int rc = server_start_thread(srv, "reaper", &srv->reaper_thread, server_reaper, srv);
    if (rc == 0) {
        rc = server_start_thread(srv, "accept", &srv->listen_thread, server_listen, srv);
        if (rc == 0 && srv->implicit_fd != 0) {
            rc = server_start_thread(srv, "implicit", &srv->implicit_thread, server_listen_implicit, srv);
            srv->implicit_thread_started = rc == 0;
            if (rc != 0) {
                // The first accept thread ends at the flag and its socket's shutdown.
                srv->stop_flag = 1;
                int lfd = srv->listen_fd;
                shutdown(lfd, SHUT_RD);
                pthread_join(srv->listen_thread, nullptr);
            }
        }
        if (rc != 0) {
            // The reaper sees the flag at its next wake-up, at once.
            srv->stop_flag = 1;
            server_wake_reaper(srv);
            pthread_join(srv->reaper_thread, nullptr);
            srv->stop_flag = 0;
        }
    }
    if (rc != 0) {
        LOG("pthread_create failed: %s", strerror(rc));
        loop_free(&srv->conns);
        loop_free(&srv->ips);
        return undo_start(srv, rc);
    }
    return 0;
}

int server_start_thread(server* srv, const char* role, pthread_t* tid, void* (*body)(void*), void* arg) {
#ifdef DOVRA_TEST_HOOKS
    static const char* fail = getenv("DOVRA_TEST_FAIL_THREAD");
    if (fail != nullptr && strstr(fail, role) != nullptr) return EAGAIN;
#else
    (void)role;
#endif
    return pthread_create(tid, &srv->thread_attr, body, arg);
}

void server_stop(server* srv) {
    srv->stop_flag = 1;
    int fd = srv->listen_fd.exchange(0);
    if (fd > 0) {
        // Wakes the accept thread's pending accept; it then sees the flag.
        shutdown(fd, SHUT_RD);
        close(fd);
    }
    fd = srv->implicit_fd.exchange(0);
    if (fd > 0) {
        shutdown(fd, SHUT_RD);
        close(fd);
    }
    server_wake_reaper(srv);    // it sees the flag at once
    pthread_join(srv->listen_thread, nullptr);
    if (srv->implicit_thread_started) pthread_join(srv->implicit_thread, nullptr);
    pthread_join(srv->reaper_thread, nullptr);
    pthread_attr_destroy(&srv->thread_attr);
}
