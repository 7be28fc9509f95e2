// server_reaper.cpp - the reaper thread: closes idle connections, and joins,
// counts out and frees every connection that has ended and every address
// record left without connections.
//
// Runs on the reaper thread (server_reaper): a pass once a second, which
// closes idle connections, and a pass as soon as a connection thread ends
// (server_wake_reaper, through an eventfd), so that the limits stop counting
// it within milliseconds. It is the only place where conn and ip_record
// records end.
//
// A connection is reaped only after its thread has returned (or never
// started): the reaper never waits in a join on a live thread, so one thread
// stuck in a long call holds up nobody else's time-out or reaping. A timed
// out connection has its sockets shut down, which wakes its thread; they are
// closed only after the join, so no thread ever works on a descriptor number
// that has been closed and reused by another connection.
#define LOG_SOURCE "server"

#include <assert.h>
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ftp/conn.h"
#include "server/server.h"
#include "support/clock.h"
#include "support/log.h"

namespace {

constexpr long k_pass_ms = 1000;    // the time-out pass

// Waits up to ms for a wake-up (or just sleeps, without a wake descriptor)
// and takes the wake-ups that came, however many.
void wait_for_wake(server* srv, long long ms) {
    int fd = srv->reaper_wake_fd;
    pollfd p{fd > 0 ? fd : -1, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(ms)) > 0 && (p.revents & POLLIN)) {
        uint64_t count;
        ssize_t n = read(fd, &count, sizeof count);
        (void)n;    // nothing to take: another pass found it already
    }
}

// Shuts down both directions of a socket field; the caller holds the
// connection's sock_lock. The owning thread closes it (or the reaper, after
// the join).
void shutdown_socket(const std::atomic<int>& field) {
    int fd = field;
    if (fd != 0) shutdown(fd, SHUT_RDWR);
}

// Predicate of loop_find on conns, run with the conns mutex held: closes a
// connection idle for conn_timeout seconds or more, or not logged in within
// login_timeout seconds of its arrival, and answers whether the
// record can be reaped now (ended, and its thread returned or never run).
int loop_conns_iterator(void* item, long long now) {
    conn* c = static_cast<conn*>(item);
    long long idle = now - static_cast<long long>(c->last_active);
    // A client that has not logged in within login_timeout goes as an idle
    // one does, however busy it keeps its connection with guesses.
    int login_timeout = c->srv->login_timeout;
    bool login_late = login_timeout > 0 && !c->has_logged_in &&
                      now - static_cast<long long>(c->start_time) >= login_timeout;
    if ((idle >= static_cast<long long>(c->srv->conn_timeout) || login_late) && !c->closed) {
        pthread_mutex_lock(&c->sock_lock);
        if (c->srv->log_conn_ids) log_set_conn_id(c->id);
        LOG("timeout connection of user: %s", c->username);
        log_set_conn_id(0);
        c->closed = true;
        shutdown_socket(c->data_fd);
        shutdown_socket(c->ctrl_fd);
        pthread_mutex_unlock(&c->sock_lock);
    }
    if (!c->closed) return 0;
    return !c->thread_started || c->thread_done ? 1 : 0;
}

// Predicate of loop_find on ips; the caller value is ignored.
int ip_has_no_conns(void* item, long long) {
    return static_cast<ip_record*>(item)->conn_count == 0 ? 1 : 0;
}

}  // namespace

void server_wake_reaper(server* srv) {
    int fd = srv->reaper_wake_fd;
    if (fd <= 0) return;
    uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

void* server_reaper(void* arg) {
    server* srv = static_cast<server*>(arg);
    long long next_pass = clock_ms() + k_pass_ms;
    while (!srv->stop_flag) {
        // Every pass tests the time-out too: a wake-up only makes one early.
        time_t now = time(nullptr);

        bool reaped = false;
        for (;;) {
            conn* c = static_cast<conn*>(loop_find(&srv->conns, now, loop_conns_iterator));
            if (c == nullptr) break;
            reaped = true;
            // No registry lock is held here; the thread has returned already,
            // so the join does not wait.
            if (c->thread_started) pthread_join(c->tid, nullptr);
            conn_close_data(c);
            conn_close_ctrl(c);

            // Lock order: ips before conns (see server.h). Both counts drop
            // under both locks, so admission never sees the total lowered
            // while this address's count is not.
            ip_record* ip = c->ip_rec;
            loop_lock(&srv->ips);
            loop_lock(&srv->conns);
            loop_remove_locked(&srv->conns, c);
            assert(srv->conn_count > 0 && "reaped a connection that was never counted");
            srv->conn_count = static_cast<uint16_t>(srv->conn_count - 1);
            // A balancer's connection refused before its address was known
            // was counted under none.
            if (ip != nullptr) {
                assert(ip->conn_count > 0 && "address count out of step with its connections");
                ip->conn_count = static_cast<uint16_t>(ip->conn_count - 1);
            }
            loop_unlock(&srv->conns);
            loop_unlock(&srv->ips);
            conn_free(c);
        }
        // A burst of sessions leaves the allocator's arenas (one per thread
        // that allocated) full of free pages it keeps for reuse; once the
        // last connection is gone, the process gives them back.
        if (reaped && srv->conn_count == 0) malloc_trim(0);

        for (;;) {
            loop_lock(&srv->ips);
            ip_record* ip = static_cast<ip_record*>(loop_find_locked(&srv->ips, 0, ip_has_no_conns));
            if (ip != nullptr) {
                loop_remove_locked(&srv->ips, ip);
                assert(srv->ip_count > 0 && "freed an address record that was never counted");
                srv->ip_count = static_cast<uint16_t>(srv->ip_count - 1);
            }
            loop_unlock(&srv->ips);
            if (ip == nullptr) break;
            delete ip;
        }

        long long left = next_pass - clock_ms();
        if (left <= 0) {
            next_pass = clock_ms() + k_pass_ms;
            left = k_pass_ms;
        }
        wait_for_wake(srv, left);
    }
    return nullptr;
}
