// server_admit.cpp - the accept thread: takes every incoming control
// connection and admits or refuses it by the three limits.
//
// Runs on the accept thread (server_listen). It is the only creator of
// ip_record and conn records; the reaper (server_reaper.cpp) is the only
// remover. A refused client gets no reply and no log line: it just sees its
// connection closed. A connection from a balancer of proxy_from is counted
// under the client address its PROXY line names (server_proxy.cpp); one
// without a valid line is closed, with a log line, since that means a
// misconfigured balancer or someone else on its address.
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

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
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
            if (accept_should_back_off(err)) sleep_ms(100);
            continue;
        }
        uint32_t addr = ntohl(peer.sin_addr.s_addr);
        if (server_is_balancer(srv, addr)) {
            // The balancer's line names the client; from here on that
            // address is the client's for every limit and check.
            uint32_t client = addr;
            proxy_result pr = server_read_proxy_line(fd, SERVER_PROXY_WAIT_MS, &client);
            if (pr == PROXY_REFUSED) {
                char from[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
                LOG("no valid PROXY line from balancer %s; closed", from);
                refuse(fd);
                continue;
            }
            if (pr == PROXY_CLIENT) addr = client;
        }
        in_addr client_addr{};
        client_addr.s_addr = htonl(addr);

        // Lock order: ips before conns (see server.h). The ips mutex is held
        // from the lookup of the address record until its count is raised,
        // so the reaper never frees a record a new connection is counted on.
        loop_lock(&srv->ips);
        ip_record* ip = static_cast<ip_record*>(loop_find_locked(&srv->ips, addr, ip_matches));
        if (ip == nullptr && srv->ip_count < srv->max_ips) {
            ip = new (std::nothrow) ip_record();
            if (ip != nullptr) {
                ip->client_ip = addr;
                inet_ntop(AF_INET, &client_addr, ip->ip_text, sizeof ip->ip_text);
                ip->conn_count = 0;
                ip->srv = srv;
                loop_push_front_locked(&srv->ips, ip);
                srv->ip_count = static_cast<uint16_t>(srv->ip_count + 1);
            }
        }
        conn* c = nullptr;
        int ips_now = 0, conns_now = 0;     // the counts for the log line
        if (ip != nullptr && ip->conn_count < srv->max_conns_per_ip) {
            loop_lock(&srv->conns);
            if (srv->conn_count < srv->max_conns) c = conn_alloc();
            if (c != nullptr) {
                time_t now = time(nullptr);
                c->ctrl_fd = fd;
                c->last_active = now;
                c->start_time = now;
                c->ip_rec = ip;
                c->srv = srv;
                c->utf8 = 1;
                loop_push_front_locked(&srv->conns, c);
                ip->conn_count = static_cast<uint16_t>(ip->conn_count + 1);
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
        LOG("new connection %d from %s, ips:%d conns:%d", fd, ip->ip_text, ips_now, conns_now);
        int rc = pthread_create(&c->tid, &srv->thread_attr, conn_thread, c);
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
