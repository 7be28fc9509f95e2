// server_admit.cpp - the accept thread: takes every incoming control
// connection and admits or refuses it by the three limits.
//
// Runs on the accept thread (server_listen), which creates every conn
// record and every ip_record but one kind; the reaper (server_reaper.cpp)
// is the only remover. A refused client gets no reply and no log line: it
// just sees its connection closed.
//
// A connection from a balancer of proxy_from is counted in the total at
// once, under no address, and its thread started; that thread reads the
// PROXY line (server_proxy.cpp) and then admits the address the line names
// (server_admit_proxied), finding or creating its ip_record, so that a slow
// balancer never holds up the accept thread. One without a valid line is
// closed with a log line, since that means a misconfigured balancer or
// someone else on its address.
#define LOG_SOURCE "server"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "ftp/conn.h"
#include "server/server.h"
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

// Body of every connection thread: the rest of admission (a balancer's
// PROXY line, the busy test), then the protocol until the connection is
// finished.
// Names the connection c in the log lines of the calling thread, when
// log_conn_ids is on; with null, names none again.
void log_as(const conn* c) {
    if (c == nullptr || c->srv->log_conn_ids) log_set_conn_id(c != nullptr ? c->id : 0);
}

void* connection_thread(void* arg) {
    conn* c = static_cast<conn*>(arg);
    log_as(c);
    if (c->proxied && server_admit_proxied(c) != 0) {
        // Refused as admission refuses: closed without a reply.
        c->closed = true;
        conn_close_ctrl(c);
    } else {
        conn_thread(c, server_busy_verdict(c->srv, c->ip_rec));
    }
    // The reaper may free the record as soon as it sees this flag: the
    // server is taken first, and the reaper woken to count this one out.
    server* srv = c->srv;
    c->thread_done = true;
    server_wake_reaper(srv);
    return nullptr;
}

}  // namespace

void* server_listen(void* arg) {
    server* srv = static_cast<server*>(arg);
    while (!srv->stop_flag) {
        sockaddr_in peer;
        socklen_t peer_len = sizeof peer;
        memset(&peer, 0, sizeof peer);
        int fd = accept4(srv->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                         SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            LOG("accept failed. fd=%d", fd);
            if (accept_should_back_off(err)) sys_sleep_ms(100);
            continue;
        }
        uint32_t addr = ntohl(peer.sin_addr.s_addr);
        // A balancer's connection is counted under the address of its
        // PROXY line, which its own thread reads: none until then.
        bool proxied = server_is_balancer(srv, addr) != 0;

        // Lock order: ips before conns (see server.h). The ips mutex is held
        // from the lookup of the address record until its count is raised,
        // so the reaper never frees a record a new connection is counted on.
        loop_lock(&srv->ips);
        ip_record* ip = proxied ? nullptr : find_or_add_ip(srv, addr);
        conn* c = nullptr;
        int ips_now = 0, conns_now = 0;     // the counts for the log line
        if (proxied || (ip != nullptr && ip->conn_count < srv->max_conns_per_ip)) {
            loop_lock(&srv->conns);
            if (srv->conn_count < srv->max_conns) c = conn_alloc();
            if (c != nullptr) {
                time_t now = time(nullptr);
                c->ctrl_fd = fd;
                c->last_active = now;
                c->start_time = now;
                c->ip_rec = ip;
                c->proxied = proxied;
                c->srv = srv;
                c->id = ++srv->last_conn_id;
                c->settings = &srv->settings;
                c->utf8 = 1;
                loop_push_front_locked(&srv->conns, c);
                if (ip != nullptr) ip->conn_count = static_cast<uint16_t>(ip->conn_count + 1);
                srv->conn_count = static_cast<uint16_t>(srv->conn_count + 1);
                ips_now = srv->ip_count;
                conns_now = srv->conn_count;
            }
            loop_unlock(&srv->ips);
            if (c == nullptr) loop_unlock(&srv->conns);
        } else {
            loop_unlock(&srv->ips);
        }
        if (c == nullptr) {
            // A new address record without connections stays until the
            // reaper's next pass removes it.
            refuse(fd);
            continue;
        }

        // Still under the conns mutex: the reaper cannot look at the record
        // until its thread has been started (or has failed to start), so it
        // never frees a record the accept thread is still handing over.
        int one = 1;
        // Urgent data (ftplib sends ABOR so) stays in the byte stream.
        if (setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) != 0) {
            LOG("setsockopt(SO_OOBINLINE) failed for %d: %s", fd, strerror(errno));
        }
        // Replies go out at once. With Nagle's algorithm the 226 that follows
        // a 150 waits for the client's delayed ACK of the 150, about 40 ms
        // per transfer, which caps small downloads near 25 a second.
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            LOG("setsockopt(TCP_NODELAY) failed for %d: %s", fd, strerror(errno));
        }
        if (!proxied) {
            log_as(c);
            LOG("new connection %d from %s, ips:%d conns:%d", fd, ip->ip_text, ips_now, conns_now);
            log_as(nullptr);
        }
        int rc = pthread_create(&c->tid, &srv->thread_attr, connection_thread, c);
        if (rc == 0) {
            c->thread_started = true;
        } else {
            LOG("pthread_create failed for connection %d: %s", fd, strerror(rc));
            conn_close_ctrl(c);
            c->closed = true;
        }
        loop_unlock(&srv->conns);
        // A record that never got its thread is counted out at once too.
        if (rc != 0) server_wake_reaper(srv);
    }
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

    // As admission does for a direct client. The total was counted when
    // the connection was accepted; the reaper reads ip_rec only after the
    // join.
    loop_lock(&srv->ips);
    ip_record* ip = find_or_add_ip(srv, addr);
    bool admitted = ip != nullptr && ip->conn_count < srv->max_conns_per_ip;
    if (admitted) {
        ip->conn_count = static_cast<uint16_t>(ip->conn_count + 1);
        c->ip_rec = ip;
    }
    int ips_now = srv->ip_count, conns_now = srv->conn_count;
    loop_unlock(&srv->ips);
    if (!admitted) return 1;
    LOG("new connection %d from %s, ips:%d conns:%d", fd, ip->ip_text, ips_now, conns_now);
    return 0;
}
