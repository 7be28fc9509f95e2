// The PROXY protocol v1 line: what counts as a valid line, and the bounded
// read that takes exactly one line from the socket.
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "server/server.h"

namespace {

TEST(ProxyLine, Parse) {
    const struct {
        const char* line;
        proxy_result want;
        uint32_t client;
    } cases[] = {
        {"PROXY TCP4 192.0.2.7 127.0.0.2 51000 2121\r\n", PROXY_CLIENT, 0xc0000207u},
        {"PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n", PROXY_CLIENT, 0xffffffffu},
        {"PROXY UNKNOWN\r\n", PROXY_OWN, 0},
        {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", PROXY_OWN, 0},
        {"PROXY TCP6 ::1 ::1 51000 2121\r\n", PROXY_REFUSED, 0},
        {"PROXY TCP4 192.0.2.7 127.0.0.2 51000 2121\n", PROXY_REFUSED, 0},     // LF alone
        {"PROXY TCP4 192.0.2.7 127.0.0.2 51000\r\n", PROXY_REFUSED, 0},        // a port short
        {"PROXY TCP4 192.0.2.7 127.0.0.2 51000 2121 x\r\n", PROXY_REFUSED, 0},
        {"PROXY TCP4 192.0.2.7  127.0.0.2 51000 2121\r\n", PROXY_REFUSED, 0},  // two blanks
        {"PROXY TCP4 192.0.2.7 127.0.0.2 65536 2121\r\n", PROXY_REFUSED, 0},
        {"PROXY TCP4 192.0.2 127.0.0.2 51000 2121\r\n", PROXY_REFUSED, 0},
        {"PROXY TCP4 192.0.2.7 127.0.0.2 5x 2121\r\n", PROXY_REFUSED, 0},
        {"PROXY UNKNOWNX\r\n", PROXY_REFUSED, 0},
        {"proxy TCP4 192.0.2.7 127.0.0.2 51000 2121\r\n", PROXY_REFUSED, 0},
        {"USER alice\r\n", PROXY_REFUSED, 0},
        {"\r\n", PROXY_REFUSED, 0},
    };
    for (const auto& k : cases) {
        // Compared for refused lines too, so a line that gives no client must leave the 0 in
        // place.
        uint32_t client = 0;
        EXPECT_EQ(server_parse_proxy_line(k.line, strlen(k.line), &client), k.want) << k.line;
        EXPECT_EQ(client, k.client) << k.line;
    }
    // 107 bytes is the longest line; one more is refused.
    std::string longest = "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n";
    // The opening text takes 14 characters and CR LF 2, hence the 16: 91 fill characters make 107,
    // 92 make 108.
    ASSERT_EQ(longest.size(), 107u);
    uint32_t client = 0;
    EXPECT_EQ(server_parse_proxy_line(longest.data(), longest.size(), &client), PROXY_OWN);
    std::string over = "PROXY UNKNOWN " + std::string(108 - 16, 'x') + "\r\n";
    EXPECT_EQ(server_parse_proxy_line(over.data(), over.size(), &client), PROXY_REFUSED);
}

class ProxyRead : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0); }
    void TearDown() override {
        close(sv_[0]);
        // -1 marks a peer end that the test has closed itself.
        if (sv_[1] >= 0) close(sv_[1]);
    }
    void Send(const std::string& s) {
        ASSERT_EQ(send(sv_[1], s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    int sv_[2];
};

TEST_F(ProxyRead, TakesTheLineAndNothingAfterIt) {
    Send("PROXY TCP4 192.0.2.7 127.0.0.2 51000 2121\r\nUSER alice\r\n");
    uint32_t client = 0;
    EXPECT_EQ(server_read_proxy_line(sv_[0], 1000, &client), PROXY_CLIENT);
    EXPECT_EQ(client, 0xc0000207u);
    char rest[32] = {};
    // The 12 bytes of the USER line must still be in the socket for whoever reads next.
    EXPECT_EQ(recv(sv_[0], rest, sizeof rest - 1, 0), 12);
    EXPECT_STREQ(rest, "USER alice\r\n");
}

TEST_F(ProxyRead, RefusesASilentPeerWithinTheBound) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    uint32_t client = 0;
    Send("PROXY TCP4 192.0.2.7");  // half a line, then nothing
    EXPECT_EQ(server_read_proxy_line(sv_[0], 200, &client), PROXY_REFUSED);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double waited = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    // Just under the 200 ms bound: the call must wait for the rest of the line. The upper limit is
    // wide, for busy machines.
    EXPECT_GE(waited, 0.19);
    EXPECT_LT(waited, 5.0);
}

TEST_F(ProxyRead, RefusesALineWithoutEndAndAClosedPeer) {
    Send(std::string(200, 'P'));
    uint32_t client = 0;
    EXPECT_EQ(server_read_proxy_line(sv_[0], 1000, &client), PROXY_REFUSED);
    char rest[256];
    // Without a line end the reader gives up after 107 of the 200 bytes, leaving 93. Taking those
    // out empties the socket for the closed-peer check below.
    EXPECT_EQ(recv(sv_[0], rest, sizeof rest, 0), 200 - SERVER_PROXY_LINE_MAX) << "read past 107 bytes";

    close(sv_[1]);
    sv_[1] = -1;
    EXPECT_EQ(server_read_proxy_line(sv_[0], 1000, &client), PROXY_REFUSED);
}

}  // namespace
