// server_admit.cpp - admission: the accept thread takes every incoming
// control connection and admits or refuses it by the three limits; the
// connection thread's body finishes the admission and runs the protocol.
//
// Runs on the accept thread (server_listen) and at the start of every
// connection thread (connection_thread). The accept thread creates every
// conn record and every ip_record but one kind; the reaper
// (server_reaper.cpp) is the only remover. A refused client gets no reply
// and no log line: it just sees its connection closed.
//
// Admission is written once (admit): direct clients and balancers' clients
// go through the same tests, and the busy test runs with the counts it
// raised, under the same locks. The accept thread holds a registry lock
// only for the tests and the counts: the record is built before, and the
// socket options, the log line and the thread come after.
//
// A connection from a balancer of proxy_from is counted in the total at
// once, under no address, and its thread started; that thread reads the
// PROXY line (server_proxy.cpp) and then admits the address the line names
// (server_admit_proxied), so that a slow balancer never holds up the
// accept thread. One without a valid line is closed with a log line, since
// that means a misconfigured balancer or someone else on its address.
#define LOG_SOURCE "server"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "ftp/conn.h"
#include "server/server.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/sys.h"
#include "support/text.h"

namespace {

// Predicate of loop_find on ips: the record of one client address.
int ip_matches(void* item, long long addr) {
    return static_cast<ip_record*>(item)->client_ip == static_cast<uint32_t>(addr) ? 1 : 0;
}

// Best effort: the client is refused and nothing is reported to it.
void refuse(int fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// Failures an immediate retry cannot cure: the descriptor table or memory
// is full until some connection ends.
bool accept_should_back_off(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Finds the record of addr, or creates and registers one when the address
// limit allows. Returns nullptr when it does not (or memory is short). The
// caller holds the ips mutex.
ip_record* find_or_add_ip(server* srv, uint32_t addr) {
    ip_record* ip = static_cast<ip_record*>(loop_find_locked(&srv->ips, addr, ip_matches));
    if (ip != nullptr || srv->ip_count >= srv->max_ips) return ip;
    ip = new (std::nothrow) ip_record();
    if (ip == nullptr) return nullptr;
    in_addr a{};
    a.s_addr = htonl(addr);
    ip->client_ip = addr;
    inet_ntop(AF_INET, &a, ip->ip_text, sizeof ip->ip_text);
    ip->conn_count = 0;
    ip->srv = srv;
    loop_push_front_locked(&srv->ips, ip);
    srv->ip_count = static_cast<uint16_t>(srv->ip_count + 1);
    return ip;
}

// What admit counts a connection under.
enum admit_scope {
    ADMIT_DIRECT,       // its address and the total: a direct client
    ADMIT_TOTAL,        // the total alone: a balancer's, before its line
    ADMIT_ADDRESS,      // its address alone: a balancer's, after its line
};

// The counts after an admission, for the "new connection" line.
struct admit_counts {
    int ips;
    int conns;
};

// Admits c by the limits of its scope: the address record of addr (found,
// or created while max_ips allows) below max_conns_per_ip, and the total
// below max_conns. On success raises the counts, registers c in conns
// (unless ADMIT_ADDRESS: it is there already), sets c->ip_rec, decides
// c->busy with the counts raised, fills *counts and returns true. Returns
// false, nothing counted, when a limit refuses; a new address record then
// stays until the reaper's next pass. Takes ips, then conns (see server.h);
// logs nothing.
bool admit(server* srv, conn* c, uint32_t addr, admit_scope scope, admit_counts* counts) {
    bool by_address = scope != ADMIT_TOTAL;
    ip_record* ip = nullptr;
    bool ok = true;
    // The ips mutex is held from the lookup of the address record until its
    // count is raised, so the reaper never frees a record a new connection
    // is counted on.
    if (by_address) {
        loop_lock(&srv->ips);
        ip = find_or_add_ip(srv, addr);
        ok = ip != nullptr && ip->conn_count < srv->max_conns_per_ip;
    }
    if (ok && scope != ADMIT_ADDRESS) {
        loop_lock(&srv->conns);
        ok = srv->conn_count < srv->max_conns;
        if (ok) {
            loop_push_front_locked(&srv->conns, static_cast<session*>(c));
            srv->conn_count = static_cast<uint16_t>(srv->conn_count + 1);
        }
        loop_unlock(&srv->conns);
    }
    if (ok && by_address) {
        ip->conn_count = static_cast<uint16_t>(ip->conn_count + 1);
        c->ip_rec = ip;
    }
    if (ok) {
        c->busy = scope != ADMIT_TOTAL && server_busy_verdict(srv, ip) == CONN_BUSY;
        counts->ips = srv->ip_count;
        counts->conns = srv->conn_count;
    }
    if (by_address) loop_unlock(&srv->ips);
    return ok;
}

// Names the connection c in the log lines of the calling thread, when
// log_conn_ids is on; with null, names none again.
void log_as(const conn* c) {
    if (c == nullptr || c->srv->log_conn_ids) log_set_conn_id(c != nullptr ? c->id : 0);
}

// Body of every connection thread: the rest of admission (a balancer's
// PROXY line), then the protocol with admission's verdict until the
// connection is finished, then the thread's release of the session.
void* connection_thread(void* arg) {
    conn* c = static_cast<conn*>(arg);
    log_as(c);
    if (c->proxied && server_admit_proxied(c) != 0) {
        // Refused as admission refuses: closed without a reply.
        c->closed = true;
        conn_close_ctrl(c);
    } else {
        conn_thread(c, c->busy ? CONN_BUSY : CONN_SERVE);
    }
    server_release_session(c);
    return nullptr;
}

// The accept thread's lines carry the name of its body, server_listen, as
// they always have, from either listener's loop.
#define LISTEN_LOG(...) log_printf(LOG_SOURCE, "server_listen", __LINE__, __VA_ARGS__)

// The accept loop of one listening socket, the main port's or the
// implicit TLS port's (implicit): both admit by the same limits into the
// same registries.
void accept_loop(server* srv, const std::atomic<int>& listen_fd, bool implicit) {
    conn* spare = nullptr;
    while (!srv->stop_flag) {
        sockaddr_in peer;
        socklen_t peer_len = sizeof peer;
        memset(&peer, 0, sizeof peer);
        int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                         SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            LISTEN_LOG("accept failed. fd=%d", fd);
            if (accept_should_back_off(err)) sys_sleep_ms(100);
            continue;
        }
        uint32_t addr = ntohl(peer.sin_addr.s_addr);
        // A balancer's connection is counted under the address of its
        // PROXY line, which its own thread reads: none until then.
        bool proxied = server_is_balancer(srv, addr) != 0;

        // The record is complete before it is registered: the reaper may
        // look at it from then on. The record of a refused client is kept
        // for the next one, so that a flood of refusals costs no allocation.
        conn* c = spare != nullptr ? spare : conn_alloc();
        spare = nullptr;
        if (c == nullptr) {
            refuse(fd);
            continue;
        }
        long long now = clock_ms();
        c->ctrl_fd = fd;
        c->last_active = now;
        c->start_time = now;
        c->proxied = proxied;
        c->srv = srv;
        c->id = srv->last_conn_id + 1;     // taken only when admitted
        c->settings = &srv->settings;
        c->utf8 = 1;
        c->tls_implicit = implicit;
        admit_counts counts{};
        if (!admit(srv, c, addr, proxied ? ADMIT_TOTAL : ADMIT_DIRECT, &counts)) {
            // Nothing but the fields above was written: the next accept
            // overwrites them all.
            spare = c;
            refuse(fd);
            continue;
        }
        srv->last_conn_id = c->id;

        // Registered: from here on only the reaper frees the record, and
        // only once both releases are in (this thread's, below, and the
        // connection thread's).
        int one = 1;
        // Urgent data (ftplib sends ABOR so) stays in the byte stream.
        if (setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) != 0) {
            LISTEN_LOG("setsockopt(SO_OOBINLINE) failed for %d: %s", fd, strerror(errno));
        }
        // Replies go out at once. With Nagle's algorithm the 226 that follows
        // a 150 waits for the client's delayed ACK of the 150, about 40 ms
        // per transfer, which caps small downloads near 25 a second.
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            LISTEN_LOG("setsockopt(TCP_NODELAY) failed for %d: %s", fd, strerror(errno));
        }
        if (!proxied) {
            log_as(c);
            LISTEN_LOG("new connection %d from %s, ips:%d conns:%d", fd, c->ip_rec->ip_text, counts.ips,
                       counts.conns);
            log_as(nullptr);
        }
        int rc = server_start_thread(srv, "connection", &c->tid, connection_thread, c);
        c->thread_started = rc == 0;
        if (rc != 0) {
            LISTEN_LOG("pthread_create failed for connection %d: %s", fd, strerror(rc));
            // Counted out at once: the thread's release, too, is this one's.
            c->closed = true;
            server_release_session(c);
        }
        server_release_session(c);
    }
    conn_free(spare);
}

}  // namespace

void* server_listen(void* arg) {
    server* srv = static_cast<server*>(arg);
    accept_loop(srv, srv->listen_fd, false);
    return nullptr;
}

void* server_listen_implicit(void* arg) {
    server* srv = static_cast<server*>(arg);
    accept_loop(srv, srv->implicit_fd, true);
    return nullptr;
}

conn_verdict server_busy_verdict(const server* srv, const ip_record* ip) {
    // Limits and counts are 16-bit; the differences are signed.
    int reserve = srv->reserved_ips;
    int per_ip = ip != nullptr ? static_cast<int>(ip->conn_count) : 0;
    bool busy = static_cast<int>(srv->ip_count) > srv->max_ips - reserve ||
                per_ip > srv->max_conns_per_ip - reserve ||
                static_cast<int>(srv->conn_count) > srv->max_conns - reserve;
    return busy ? CONN_BUSY : CONN_SERVE;
}

int server_admit_proxied(conn* c) {
    server* srv = c->srv;
    int fd = c->ctrl_fd;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 1;
    uint32_t addr = ntohl(peer.sin_addr.s_addr);
    uint32_t client = addr;
    proxy_result pr = server_read_proxy_line(fd, SERVER_PROXY_WAIT_MS, &client);
    if (pr == PROXY_REFUSED) {
        char from[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
        LOG("no valid PROXY line from balancer %s; closed", from);
        return 1;
    }
    // From here on the line's address is the client's for every limit and
    // check; UNKNOWN (the balancer's own health check) keeps its own.
    if (pr == PROXY_CLIENT) addr = client;
    admit_counts counts{};
    if (!admit(srv, c, addr, ADMIT_ADDRESS, &counts)) return 1;
    LOG("new connection %d from %s, ips:%d conns:%d", fd, c->ip_rec->ip_text, counts.ips, counts.conns);
    return 0;
}
