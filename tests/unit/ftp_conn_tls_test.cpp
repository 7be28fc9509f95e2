// AUTH, PBSZ and PROT as a state machine, and what ends a TLS control
// connection, over a socketpair: the test holds one end and plays the
// client, first in the clear and then through its own TLS client session;
// a hand-built connection record with a TLS context of its own holds the
// other. The certificate is made with the openssl command in a scratch
// directory. Built only with TLS (DOVRAD_TLS).
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ftp/conn.h"
#include "support/tls.h"
#include "support/clock.h"
#include "support/text.h"

namespace {

class ConnTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/dovra-conn-tls-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                          dir_ + "/k.pem' -out '" + dir_ + "/c.pem' >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
        char why[TLS_REASON_CAP];
        ctx_ = tls_context_load((dir_ + "/c.pem").c_str(), (dir_ + "/k.pem").c_str(), why, sizeof why);
        ASSERT_NE(ctx_, nullptr) << why;
    }

    static void TearDownTestSuite() {
        tls_context_free(ctx_);
        ctx_ = nullptr;
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void SetUp() override {
        set_ = new ftp_settings();
        text_copy(set_->server_root, sizeof set_->server_root, dir_.c_str());
        set_->tls = ctx_;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        c_ = conn_alloc();
        ASSERT_NE(c_, nullptr);
        c_->ctrl_fd = sv[0];
        peer_ = sv[1];
        timeval tv{5, 0};     // no read here waits longer
        setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        c_->settings = set_;
        c_->last_active = clock_ms();
        client_ctx_ = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(client_ctx_, nullptr);
        SSL_CTX_set_verify(client_ctx_, SSL_VERIFY_NONE, nullptr);
    }

    void TearDown() override {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (peer_ >= 0) close(peer_);
        if (thread_.joinable()) thread_.join();
        SSL_CTX_free(client_ctx_);
        conn_close_ctrl(c_);
        conn_free(c_);
        delete set_;
    }

    void Serve(bool implicit) {
        c_->tls_implicit = implicit;
        thread_ = std::thread([this] { conn_thread(c_, CONN_SERVE); });
    }

    // The client's TLS handshake on its end of the pair.
    void StartTls(int max_version = 0) {
        ssl_ = SSL_new(client_ctx_);
        ASSERT_NE(ssl_, nullptr);
        if (max_version != 0) SSL_set_max_proto_version(ssl_, max_version);
        SSL_set_fd(ssl_, peer_);
        ASSERT_EQ(SSL_connect(ssl_), 1);
    }

    void Send(const std::string& bytes) {
        if (ssl_ != nullptr) {
            ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())),
                      static_cast<int>(bytes.size()));
        } else {
            ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        }
    }

    // One reply line (these replies have one line each), "" when the
    // connection ends first.
    std::string Reply() {
        std::string got;
        while (got.empty() || got.back() != '\n') {
            char ch;
            int n = ssl_ != nullptr ? SSL_read(ssl_, &ch, 1) : static_cast<int>(recv(peer_, &ch, 1, 0));
            if (n <= 0) return got.empty() ? "" : got;
            got += ch;
        }
        return got;
    }

    std::string Cmd(const std::string& line) {
        Send(line + "\r\n");
        return Reply();
    }

    // The connection thread has ended: the server side went away.
    bool Ended() {
        if (thread_.joinable()) thread_.join();
        return c_->closed;
    }

    static std::string dir_;
    static tls_context* ctx_;
    ftp_settings* set_ = nullptr;
    conn* c_ = nullptr;
    int peer_ = -1;
    SSL_CTX* client_ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::thread thread_;
};

std::string ConnTlsTest::dir_;
tls_context* ConnTlsTest::ctx_ = nullptr;

TEST_F(ConnTlsTest, ExplicitSessionStepByStep) {
    Serve(false);
    ASSERT_EQ(Reply(), "220 dovra ready.\r\n");
    const struct {
        const char* line;
        const char* reply;
    } clear[] = {
        {"PBSZ 0", "503 AUTH TLS first.\r\n"},
        {"PROT P", "503 AUTH TLS first.\r\n"},
        {"CCC", "502 CCC is not offered.\r\n"},
        {"AUTH KERBEROS_V4", "504 unknown security mechanism: use AUTH TLS.\r\n"},
        {"AUTH tls-c", "234 AUTH TLS ok; start the TLS handshake.\r\n"},
    };
    for (const auto& step : clear) EXPECT_EQ(Cmd(step.line), step.reply) << step.line;
    StartTls();
    const struct {
        const char* line;
        const char* reply;
    } protected_steps[] = {
        {"AUTH TLS", "503 TLS is already on.\r\n"},
        {"PROT P", "503 PBSZ first.\r\n"},
        {"PBSZ -1", "501 bad PBSZ argument.\r\n"},
        {"PBSZ 0", "200 PBSZ=0\r\n"},
        {"PROT E", "536 only PROT C and PROT P are supported.\r\n"},
        {"PROT", "504 unknown protection level.\r\n"},
        {"PROT p", "200 data protection private.\r\n"},
        {"USER nobody_here", "530 user nobody_here does not exist.\r\n"},
        {"PROT C", "200 data protection clear.\r\n"},
    };
    for (const auto& step : protected_steps) EXPECT_EQ(Cmd(step.line), step.reply) << step.line;
    EXPECT_EQ(c_->tls_prot, 'C');
    EXPECT_EQ(Cmd("QUIT"), "221 Goodbye!\r\n");
    // The session ends in order: close_notify, not just the socket's end.
    char ch;
    EXPECT_EQ(SSL_read(ssl_, &ch, 1), 0);
    EXPECT_EQ(SSL_get_error(ssl_, 0), SSL_ERROR_ZERO_RETURN);
    EXPECT_TRUE(Ended());
}

TEST_F(ConnTlsTest, ClearBytesBehindAuthNeverRun) {
    Serve(false);
    ASSERT_EQ(Reply(), "220 dovra ready.\r\n");
    Send("AUTH TLS\r\nQUIT\r\n");
    ASSERT_EQ(Reply(), "234 AUTH TLS ok; start the TLS handshake.\r\n");
    StartTls();
    EXPECT_EQ(Cmd("PBSZ 0"), "200 PBSZ=0\r\n");
    EXPECT_FALSE(c_->closed);
}

TEST_F(ConnTlsTest, ImplicitSessionStartsProtected) {
    Serve(true);
    StartTls();
    ASSERT_EQ(Reply(), "220 dovra ready.\r\n");
    EXPECT_EQ(Cmd("AUTH TLS"), "503 TLS is already on.\r\n");
    EXPECT_EQ(Cmd("PROT P"), "200 data protection private.\r\n");    // no PBSZ needed
    EXPECT_EQ(c_->tls_prot, 'P');
}

// ---------------------------------------------------------------------------
// What ends a TLS control connection: each ends only this connection's
// thread, with the control socket left to the reaper or closed.

TEST_F(ConnTlsTest, RenegotiationEndsTheSession) {
    Serve(true);
    StartTls(TLS1_2_VERSION);
    ASSERT_EQ(Reply(), "220 dovra ready.\r\n");
    ASSERT_EQ(SSL_renegotiate(ssl_), 1);
    SSL_do_handshake(ssl_);     // sends the ClientHello; the server answers with its end
    EXPECT_EQ(Reply(), "");
    EXPECT_TRUE(Ended());
    ASSERT_NE(c_->ctrl_tls, nullptr);
    EXPECT_STREQ(tls_failure(c_->ctrl_tls), "the client asked for a renegotiation, which is refused");
}

TEST_F(ConnTlsTest, GarbageInPlaceOfARecordEndsTheSession) {
    Serve(true);
    StartTls();
    ASSERT_EQ(Reply(), "220 dovra ready.\r\n");
    const char junk[] = "\x17\x03\x03\x00\x10not a real record";
    ASSERT_GT(send(peer_, junk, sizeof junk - 1, MSG_NOSIGNAL), 0);
    EXPECT_TRUE(Ended());
    ASSERT_NE(c_->ctrl_tls, nullptr);
    EXPECT_NE(strstr(tls_failure(c_->ctrl_tls), "TLS: "), nullptr) << tls_failure(c_->ctrl_tls);
}

TEST_F(ConnTlsTest, TruncatedHandshakeEndsTheSession) {
    Serve(true);
    // The first bytes of a ClientHello record, then the client goes.
    const char partial[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    ASSERT_GT(send(peer_, partial, sizeof partial - 1, MSG_NOSIGNAL), 0);
    shutdown(peer_, SHUT_WR);
    EXPECT_TRUE(Ended());
    EXPECT_EQ(c_->ctrl_tls, nullptr);
}

}  // namespace
