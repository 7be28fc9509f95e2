// server_reaper.cpp - the reaper thread: closes idle connections, and joins,
// counts out and frees every connection that has ended and every address
// record left without connections.
//
// Runs on the reaper thread (server_reaper), the only place where conn and
// ip_record records end. Two kinds of pass:
//  - the time-out pass, once a second on the monotonic clock, tests every
//    registered session against the time (session_timed_out) and ends the
//    ones whose time is up;
//  - the ended pass, at once when a session's last release wakes it
//    (server_release_session), frees the sessions on the server's ended
//    list: whatever has ended is there, so no pass searches the registry
//    for it, and the limits stop counting a session within milliseconds.
//
// A session is freed only after its thread has returned (or never
// started): the reaper never waits in a join on a live thread, so one thread
// stuck in a long call holds up nobody else's time-out or reaping. A timed
// out session has its sockets shut down, which wakes its thread; they are
// closed only after the join, so no thread ever works on a descriptor number
// that has been closed and reused by another connection.
//
// The registry locks are held only to collect what is due and to count a
// session out; the shutdowns and the log lines come after.
#define LOG_SOURCE "server"

#include <assert.h>
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ftp/conn.h"
#include "server/server.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr long long k_pass_ms = 1000;   // the time-out pass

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

// Predicate of loop_find on conns, run with the conns mutex held: never
// matches, but puts every session whose time is up, and that has not ended
// yet, on the list at ctx (a due_list). The list's links are the reaper's
// own (next_due), and only the reaper frees sessions, so the list stays
// valid after the lock is released.
struct due_list {
    long long now;
    session* first;
};

int collect_due(void* item, long long ctx) {
    session* s = static_cast<session*>(item);
    due_list* due = reinterpret_cast<due_list*>(static_cast<intptr_t>(ctx));
    if (!s->closed && session_timed_out(s, due->now)) {
        s->next_due = due->first;
        due->first = s;
    }
    return 0;
}

// Ends a session whose time is up: logs it, then marks it closed and
// shuts down both of its sockets, which wakes its thread out of any
// receive or send. The thread (or the reaper after the join) closes them.
// The line comes first, so that a client that sees its connection end
// finds it in the log.
void time_out(session* s) {
    char name[SESSION_NAME_CAP];
    pthread_mutex_lock(&s->sock_lock);
    text_copy(name, sizeof name, s->username);
    pthread_mutex_unlock(&s->sock_lock);
    // The line keeps the function name it has always carried, which log
    // filters may match.
    if (s->srv->log_conn_ids) log_set_conn_id(s->id);
    log_printf(LOG_SOURCE, "loop_conns_iterator", __LINE__, "timeout connection of user: %s", name);
    log_set_conn_id(0);
    pthread_mutex_lock(&s->sock_lock);
    s->closed = true;
    if (int fd = s->data_fd) shutdown(fd, SHUT_RDWR);
    if (int fd = s->ctrl_fd) shutdown(fd, SHUT_RDWR);
    pthread_mutex_unlock(&s->sock_lock);
}

void time_out_pass(server* srv, long long now) {
    due_list due{now, nullptr};
    loop_find(&srv->conns, static_cast<long long>(reinterpret_cast<intptr_t>(&due)), collect_due);
    for (session* s = due.first; s != nullptr; s = s->next_due) time_out(s);
}

// The thread has returned (or never started): joins it, closes what is
// still open, counts the session out and frees the record.
void reap(server* srv, session* s) {
    if (s->thread_started) pthread_join(s->tid, nullptr);
    if (int fd = s->data_fd.exchange(0)) close(fd);
    if (int fd = s->ctrl_fd.exchange(0)) close(fd);
    // Lock order: ips before conns (see server.h). Both counts drop under
    // both locks, so admission never sees the total lowered while this
    // address's count is not.
    ip_record* ip = s->ip_rec;
    loop_lock(&srv->ips);
    loop_lock(&srv->conns);
    loop_remove_locked(&srv->conns, s);
    assert(srv->conn_count > 0 && "reaped a connection that was never counted");
    srv->conn_count = static_cast<uint16_t>(srv->conn_count - 1);
    // A balancer's connection refused before its address was known was
    // counted under none.
    if (ip != nullptr) {
        assert(ip->conn_count > 0 && "address count out of step with its connections");
        ip->conn_count = static_cast<uint16_t>(ip->conn_count - 1);
    }
    loop_unlock(&srv->conns);
    loop_unlock(&srv->ips);
    conn_free(static_cast<conn*>(s));
}

// Frees every session on the ended list. Returns whether there was one.
bool ended_pass(server* srv) {
    session* s = srv->ended.exchange(nullptr, std::memory_order_acquire);
    bool any = s != nullptr;
    while (s != nullptr) {
        session* next = s->next_ended;
        reap(srv, s);
        s = next;
    }
    return any;
}

// Predicate of loop_find on ips; the caller value is ignored.
int ip_has_no_conns(void* item, long long) {
    return static_cast<ip_record*>(item)->conn_count == 0 ? 1 : 0;
}

void address_pass(server* srv) {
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
}

}  // namespace

bool session_timed_out(const session* s, long long now) {
    const server* srv = s->srv;
    // In whole seconds of the clock, as the time-outs are set: a session
    // idle since second t is due from second t + conn_timeout on.
    long long second = now / 1000;
    long long idle = second - s->last_active / 1000;
    if (idle >= srv->conn_timeout) return true;
    // A client that has not logged in within login_timeout goes as an idle
    // one does, however busy it keeps its connection with guesses; a login
    // as one account buys no time for guessing at another after it.
    int login_timeout = srv->login_timeout;
    long long out_at = s->logged_out_at;
    long long since = out_at != 0 ? out_at : s->start_time;
    return login_timeout > 0 && !s->has_logged_in && second - since / 1000 >= login_timeout;
}

void server_wake_reaper(server* srv) {
    int fd = srv->reaper_wake_fd;
    if (fd <= 0) return;
    uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

void server_release_session(session* s) {
    if (s->releases_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last use of s: once it is on the list, the reaper may free it.
    server* srv = s->srv;
    session* head = srv->ended.load(std::memory_order_relaxed);
    do {
        s->next_ended = head;
    } while (!srv->ended.compare_exchange_weak(head, s, std::memory_order_release,
                                               std::memory_order_relaxed));
    server_wake_reaper(srv);
}

void* server_reaper(void* arg) {
    server* srv = static_cast<server*>(arg);
    long long next_pass = clock_ms();
    while (!srv->stop_flag) {
        long long now = clock_ms();
        if (now >= next_pass) {
            time_out_pass(srv, now);
            next_pass = now + k_pass_ms;
        }
        bool reaped = ended_pass(srv);
        // A burst of sessions leaves the allocator's arenas (one per thread
        // that allocated) full of free pages it keeps for reuse; once the
        // last connection is gone, the process gives them back.
        if (reaped && srv->conn_count == 0) malloc_trim(0);
        address_pass(srv);
        long long left = next_pass - clock_ms();
        wait_for_wake(srv, left > 0 ? left : 0);
    }
    return nullptr;
}
