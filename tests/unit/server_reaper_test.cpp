// The reaper beside a connection thread that does not return: a real server
// (accept and reaper threads) on 127.0.0.1, plus one connection registered
// by hand whose thread the test holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ftp/conn.h"
#include "server/server.h"
#include "server_scratch.h"
#include "support/clock.h"

namespace {

bool eventually(const std::function<bool()>& cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// True when the peer of fd has shut the connection down: reads what is
// there and finds the end of the stream behind it.
bool sees_end(int fd) {
    char buf[512];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

std::atomic<bool> g_release{false};

void* held_thread(void* arg) {
    conn* c = static_cast<conn*>(arg);
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server_release_session(c);
    return nullptr;
}

class ReaperTest : public ScratchDirTest {
protected:
    void SetUp() override {
        EnterScratch("dovra-reaper");
        FILE* f = fopen("config.xml", "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "<config><server_root>%s</server_root><server_ip>127.0.0.1</server_ip>"
                   "<server_port>0</server_port><max_ips>10</max_ips><max_conns>10</max_conns>"
                   "<max_conns_per_ip>10</max_conns_per_ip><conn_timeout>2</conn_timeout>"
                   "</config>", dir_.c_str());
        fclose(f);
        srv_ = new server();
        ASSERT_EQ(server_create(srv_), 0);
        ASSERT_EQ(server_start(srv_), 0);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(srv_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        g_release = false;
    }

    void TearDown() override {
        g_release = true;
        // Let the reaper finish what is left, then stop the threads.
        eventually([this] { return srv_->conn_count == 0 && srv_->ip_count == 0; });
        server_stop(srv_);
        while (void* s = loop_pop_front(&srv_->conns)) conn_free(static_cast<conn*>(static_cast<session*>(s)));
        while (void* ip = loop_pop_front(&srv_->ips)) delete static_cast<ip_record*>(ip);
        loop_free(&srv_->conns);
        loop_free(&srv_->ips);
        delete srv_;
        LeaveScratch();
    }

    // Registers a connection from 10.0.0.1 as admission does, with a thread
    // that returns only when g_release is set. Returns the test's socket end.
    int register_held(conn** out) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ip_record* ip = new ip_record();
        ip->client_ip = 0x0a000001;
        ip->srv = srv_;
        conn* c = conn_alloc();
        c->ctrl_fd = sv[0];
        c->srv = srv_;
        c->ip_rec = ip;
        c->last_active = clock_ms();
        loop_lock(&srv_->ips);
        loop_push_front_locked(&srv_->ips, ip);
        srv_->ip_count = static_cast<uint16_t>(srv_->ip_count + 1);
        loop_lock(&srv_->conns);
        loop_push_front_locked(&srv_->conns, static_cast<session*>(c));
        ip->conn_count = 1;
        srv_->conn_count = static_cast<uint16_t>(srv_->conn_count + 1);
        loop_unlock(&srv_->conns);
        loop_unlock(&srv_->ips);
        EXPECT_EQ(pthread_create(&c->tid, nullptr, held_thread, c), 0);
        c->thread_started = true;
        server_release_session(c);     // the accept thread's hand-over
        *out = c;
        return sv[1];
    }

    int connect_client() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }

    server* srv_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(ReaperTest, TimedOutConnectionIsShutDownAndClosedOnlyAfterItsThreadReturns) {
    conn* held = nullptr;
    int peer = register_held(&held);
    int held_fd = held->ctrl_fd;
    held->last_active = clock_ms() - 100 * 1000;

    // The time-out shuts the socket down (the peer sees the end) and marks
    // the record closed, but the descriptor stays open and in its field
    // while the thread may still use it.
    ASSERT_TRUE(eventually([&] { return sees_end(peer); }));
    EXPECT_TRUE(held->closed);
    EXPECT_EQ(held->ctrl_fd, held_fd);
    EXPECT_NE(fcntl(held_fd, F_GETFD), -1);

    // Meanwhile every other connection is still timed out and reaped.
    int client = connect_client();
    ASSERT_TRUE(eventually([this] { return srv_->conn_count == 2; }));
    ASSERT_TRUE(eventually([&] { return sees_end(client); }, 6000));
    ASSERT_TRUE(eventually([this] { return srv_->conn_count == 1 && srv_->ip_count == 1; }));
    close(client);
    EXPECT_EQ(held->ctrl_fd, held_fd);

    // Once its thread has returned, the held record goes too.
    g_release = true;
    ASSERT_TRUE(eventually([this] { return srv_->conn_count == 0 && srv_->ip_count == 0; }));
    EXPECT_EQ(fcntl(held_fd, F_GETFD), -1);
    close(peer);
}

TEST_F(ReaperTest, EndedConnectionWaitsForItsThreadWithoutHoldingUpOthers) {
    conn* held = nullptr;
    int peer = register_held(&held);
    held->closed = true;    // ended on its own, thread not yet returned

    int client = connect_client();
    ASSERT_TRUE(eventually([this] { return srv_->conn_count == 2; }));
    ASSERT_EQ(send(client, "QUIT\r\n", 6, MSG_NOSIGNAL), 6);
    ASSERT_TRUE(eventually([this] { return srv_->conn_count == 1; }, 3000));
    close(client);
    EXPECT_FALSE(sees_end(peer));   // no time-out for an ended connection

    g_release = true;
    ASSERT_TRUE(eventually([this] { return srv_->conn_count == 0 && srv_->ip_count == 0; }));
    EXPECT_TRUE(sees_end(peer));    // closed after the join
    close(peer);
}

}  // namespace

namespace {

// The time-out test alone, against hand-set times. It counts whole seconds
// of the monotonic clock, as the settings are given: a session last active
// in second L is due from second L + conn_timeout on, wherever in those
// seconds the activity and the pass fall (here: at the end of one, at the
// start of the other). login_timeout counts from the admission likewise,
// for a session that is not logged in.
TEST(SessionTimedOut, DecidesByWholeSecondsOfIdleAndLoginTime) {
    server* srv = new server();
    const long long now_s = 1000;
    const struct {
        int conn_timeout, login_timeout;
        long long idle_s, since_start_s;
        bool logged_in;
        bool due;
    } cases[] = {
        {3, 0, 3, 3, true, true},       // conn_timeout seconds
        {3, 0, 2, 9, true, false},      // a second less
        {0, 0, 0, 0, true, true},       // 0 closes at the first pass
        {30, 5, 1, 5, false, true},     // not logged in within 5 s
        {30, 5, 1, 4, false, false},
        {30, 5, 1, 9, true, false},     // logged in: only conn_timeout
        {30, 0, 1, 99, false, false},   // no login_timeout
    };
    for (const auto& k : cases) {
        srv->conn_timeout = static_cast<uint16_t>(k.conn_timeout);
        srv->login_timeout = k.login_timeout;
        conn* c = conn_alloc();
        c->srv = srv;
        long long now = now_s * 1000;
        c->last_active = (now_s - k.idle_s) * 1000 + 999;
        c->start_time = (now_s - k.since_start_s) * 1000 + 999;
        c->has_logged_in = k.logged_in;
        EXPECT_EQ(session_timed_out(c, now), k.due)
            << k.conn_timeout << "/" << k.login_timeout << " idle " << k.idle_s << " s, since "
            << k.since_start_s << " s, " << (k.logged_in ? "logged in" : "not logged in");
        conn_free(c);
    }
    delete srv;
}

// A session that logged in long ago and was logged out again by a USER has
// login_timeout seconds from that USER, not from its admission (which would
// give a guesser no time at all, or, counted from nothing, for ever).
TEST(SessionTimedOut, LoginTimeoutCountsFromTheLastLogout) {
    server* srv = new server();
    srv->conn_timeout = 300;
    srv->login_timeout = 5;
    const long long now_s = 1000;
    const struct {
        long long since_logout_s;   // 0: never logged out
        bool due;
    } cases[] = {
        {0, true},      // admitted 99 s ago, never logged in
        {4, false},
        {5, true},
        {99, true},
    };
    for (const auto& k : cases) {
        conn* c = conn_alloc();
        c->srv = srv;
        c->last_active = now_s * 1000;
        c->start_time = (now_s - 99) * 1000;
        c->has_logged_in = false;
        c->logged_out_at = k.since_logout_s != 0 ? (now_s - k.since_logout_s) * 1000 + 999 : 0;
        EXPECT_EQ(session_timed_out(c, now_s * 1000), k.due) << "logged out " << k.since_logout_s << " s ago";
        conn_free(c);
    }
    delete srv;
}

}  // namespace
