// Replies, message files, the line reader and the dispatcher's frame, over a
// socketpair: the test holds one end and plays the client; a hand-built
// connection record with a settings record of its own holds the other.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/conn.h"
#include "support/charset.h"
#include "support/clock.h"
#include "support/md5.h"
#include "support/text.h"

namespace {

std::string format(int code, const std::string& text, int capacity = CONN_MSG_MAX) {
    // Bytes past the capacity stay 'X': a missing terminator shows.
    std::vector<char> out(static_cast<size_t>(capacity) + 8, 'X');
    out.back() = '\0';
    int n = format_reply(code, text.c_str(), out.data(), capacity);
    std::string s(out.data());
    EXPECT_EQ(static_cast<size_t>(n), s.size());
    return s;
}

std::string repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// ---------------------------------------------------------------------------
// format_reply

TEST(FormatReply, LineShapes) {
    const struct {
        const char* text;
        const char* wire;
    } cases[] = {
        {"ok", "200 ok\r\n"},
        {"a\nb", "200-a\n200 b\r\n"},
        {"a\r\nb", "200-a\r\n200 b\r\n"},
        {"a\n", "200-a\n200 \r\n"},
        {"", "200 \r\n"},
        {"\n\n", "200-\n200-\n200 \r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format(200, c.text), c.wire) << c.text;
    EXPECT_EQ(format(500, "dovra server is busy.\r\nplease try it later..."),
              "500-dovra server is busy.\r\n500 please try it later...\r\n");
}

TEST(FormatReply, LinesThatDoNotFitAreDropped) {
    // One line of 5,000 bytes: nothing fits, the wire text is empty.
    EXPECT_EQ(format(220, std::string(5000, 'w')), "");

    // 100 lines of 60 bytes: 62 continuation lines fit, then the empty last line.
    std::string line(60, 'x');
    std::string wire = format(220, repeat(line + "\n", 100));
    EXPECT_EQ(wire, repeat("220-" + line + "\n", 62) + "220 \r\n");
    EXPECT_LE(wire.size(), 4096u);

    // Without the final LF the 100th line is the last line; it does not fit.
    EXPECT_EQ(format(220, repeat(line + "\n", 99) + line), repeat("220-" + line + "\n", 62));

    // A long line is dropped, a shorter one after it is still written.
    EXPECT_EQ(format(200, std::string(100, 'L') + "\nshort", 64), "200 short\r\n");
}

TEST(FormatReply, CapacityBoundary) {
    // "200 " + text + CRLF needs len + 6 bytes and the rule asks len + 10 < cap.
    EXPECT_EQ(format(200, std::string(53, 'a'), 64), "200 " + std::string(53, 'a') + "\r\n");
    EXPECT_EQ(format(200, std::string(54, 'a'), 64), "");
    // Any int as the code, and a code so wide that the line is cut within
    // the capacity: cut where snprintf cuts it.
    for (int code : {0, 7, 1234, -5, INT_MIN, INT_MAX}) {
        char want[16];
        snprintf(want, sizeof want, "%d %s\r\n", code, "ok");
        EXPECT_EQ(format(code, "ok", 16), want) << code;
    }
    char none[1] = {'X'};
    EXPECT_EQ(format_reply(200, "ok", none, 0), 0);
    EXPECT_EQ(none[0], 'X');
}

// ---------------------------------------------------------------------------
// Fixture: a connection over a socketpair, a server root in a scratch dir.

class ConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dovra-conn-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        set_ = new ftp_settings();
        text_copy(set_->server_root, sizeof set_->server_root, root_.c_str());
        ip_ = new ip_record();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        c_ = conn_alloc();
        ASSERT_NE(c_, nullptr);
        c_->ctrl_fd = sv[0];
        peer_ = sv[1];
        c_->settings = set_;
        c_->ip_rec = ip_;
        c_->utf8 = 1;
        c_->last_active = clock_ms();
    }

    void TearDown() override {
        StopReader();
        if (peer_ >= 0) close(peer_);
        conn_close_ctrl(c_);
        conn_close_data(c_);
        conn_free(c_);
        delete ip_;
        delete set_;
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        charset_set_local(nullptr);
    }

    void Write(const std::string& rel, const std::string& data) {
        std::string path = root_ + "/" + rel;
        std::string dir = path.substr(0, path.rfind('/'));
        std::string cmd = "mkdir -p '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }

    void Mkdir(const std::string& rel) {
        std::string cmd = "mkdir -p '" + root_ + "/" + rel + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void StartReader() {
        reader_ = std::thread([this] { conn_read_commands(c_); });
    }

    // Ends the reader by closing our end (the reader sees end of stream).
    void StopReader() {
        if (!reader_.joinable()) return;
        if (peer_ >= 0) {
            close(peer_);
            peer_ = -1;
        }
        reader_.join();
    }

    void Send(const std::string& bytes) {
        ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Reads what arrives until a complete reply line "ddd " ... CRLF ends it,
    // or nothing more comes within timeout_ms.
    std::string Reply(int timeout_ms = 3000) {
        std::string got;
        for (;;) {
            size_t end = got.size() >= 2 ? got.rfind("\r\n") : std::string::npos;
            if (end != std::string::npos && end + 2 == got.size()) {
                size_t start = got.rfind('\n', end == 0 ? 0 : end - 1);
                start = start == std::string::npos ? 0 : start + 1;
                if (got.size() - start >= 4 && got[start + 3] == ' ') return got;
            }
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return got;
            char buf[8192];
            ssize_t n = recv(peer_, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
    }

    std::string Cmd(const std::string& line) {
        Send(line + "\r\n");
        return Reply();
    }

    // Nothing arrives within timeout_ms.
    bool Silent(int timeout_ms = 200) {
        pollfd p{peer_, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 0;
    }

    std::string root_;
    ftp_settings* set_ = nullptr;
    ip_record* ip_ = nullptr;
    conn* c_ = nullptr;
    int peer_ = -1;
    std::thread reader_;
};

// ---------------------------------------------------------------------------
// conn_sendmsg

TEST_F(ConnTest, SendmsgSendsTheWireForm) {
    EXPECT_EQ(conn_sendmsg(c_, 200, "a\nb"), 0);
    EXPECT_EQ(Reply(), "200-a\n200 b\r\n");
    EXPECT_EQ(conn_sendmsg(c_, 200, nullptr), 0);
    EXPECT_TRUE(Silent());
    EXPECT_FALSE(c_->closed);
}

TEST_F(ConnTest, SendmsgConvertsToUtf8InUtf8Mode) {
    ASSERT_EQ(charset_set_local("ISO-8859-1"), 0);
    conn_sendmsg(c_, 200, "caf\xe9");
    EXPECT_EQ(Reply(), "200 caf\xc3\xa9\r\n");
    c_->utf8 = 0;
    conn_sendmsg(c_, 200, "caf\xe9");
    EXPECT_EQ(Reply(), "200 caf\xe9\r\n");
}

TEST_F(ConnTest, SendmsgFailureMarksClosedWithoutSignal) {
    close(peer_);
    peer_ = -1;
    // The test process keeps the default SIGPIPE action: a send without
    // MSG_NOSIGNAL would end it here.
    EXPECT_EQ(conn_sendmsg(c_, 200, "ok"), 1);
    EXPECT_TRUE(c_->closed);
}

TEST_F(ConnTest, SendmsgOfAnEmptyWireTextCountsAsFailed) {
    EXPECT_EQ(conn_sendmsg(c_, 220, std::string(5000, 'w').c_str()), 1);
    EXPECT_TRUE(c_->closed);
    EXPECT_TRUE(Silent());
}

TEST_F(ConnTest, SendmsgFinishesAPartialSend) {
    int small = 1024;
    setsockopt(c_->ctrl_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string text = repeat(std::string(60, 'p') + "\n", 50) + "end";
    std::string expected = format(200, text);
    ASSERT_GT(expected.size(), 3000u);
    std::thread sender([&] { EXPECT_EQ(conn_sendmsg(c_, 200, text.c_str()), 0); });
    std::string got;
    while (got.size() < expected.size()) {
        pollfd p{peer_, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) break;
        char buf[100];  // read slowly, in small pieces
        ssize_t n = recv(peer_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    sender.join();
    EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------
// conn_read_message

TEST_F(ConnTest, ReadMessageFallsBackToTheDefault) {
    Write("empty", "");
    Mkdir("adir");
    for (const char* name : {"missing", "empty", "adir"}) {
        char* text = conn_read_message(root_.c_str(), name, "dflt");
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "dflt") << name;
        free(text);
    }
}

TEST_F(ConnTest, ReadMessageTakesTheFileByteForByte) {
    Write("msg", std::string("line1\r\nline2\n\xe9", 14));
    Write("nul", std::string("before\0after", 12));
    char* text = conn_read_message(root_.c_str(), "msg", "dflt");
    EXPECT_STREQ(text, "line1\r\nline2\n\xe9");
    free(text);
    text = conn_read_message(root_.c_str(), "nul", "dflt");
    EXPECT_STREQ(text, "before");
    free(text);
}

// A message file of any size keeps a bounded text that gives the same reply
// as the whole file would.
TEST_F(ConnTest, ReadMessageKeepsOnlyWhatTheReplyCanCarry) {
    std::string line60(60, 'x');
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"one line of 5,000 bytes", std::string(5000, 'w')},
        {"one line that just fits", std::string(4085, 'f')},
        {"one line a byte too long", std::string(4086, 'f')},
        {"100 lines of 60, LF at the end", repeat(line60 + "\n", 100)},
        {"100 lines of 60, no LF at the end", repeat(line60 + "\n", 99) + line60},
        {"62 lines and a last line that just fits", repeat(line60 + "\n", 62) + std::string(55, 'e')},
        {"62 lines and a last line one byte too long", repeat(line60 + "\n", 62) + std::string(56, 'e')},
        {"a long line, then short ones", std::string(300000, 'L') + "\nshort\r\nlast"},
        {"long lines between short ones",
         repeat("s\n" + std::string(5000, 'L') + "\n", 40) + "tail"},
        {"a zero byte ends the text", repeat(line60 + "\n", 3) + std::string("ab\0cd\n", 6) + "more"},
        {"1 MiB of short lines", repeat("0123456789\r\n", 90000)},
    };
    for (const auto& c : cases) {
        Write("dovra.welcome", c.text);
        char* text = conn_read_message(root_.c_str(), "dovra.welcome", "dflt");
        ASSERT_NE(text, nullptr);
        std::string whole(c.text.c_str());  // the text ends at a zero byte
        EXPECT_EQ(format(220, text), format(220, whole)) << c.what;
        EXPECT_LE(strlen(text), static_cast<size_t>(CONN_MSG_MAX)) << c.what;
        free(text);
    }

    // Random line lengths around the room that is left.
    srand(12);
    for (int round = 0; round < 200; ++round) {
        std::string t;
        int lines = 1 + rand() % 80;
        for (int i = 0; i < lines; ++i) {
            int kind = rand() % 10;
            int len = kind == 0 ? 4000 + rand() % 200 : rand() % 120;
            t += std::string(static_cast<size_t>(len), static_cast<char>('a' + i % 26));
            if (i + 1 < lines || rand() % 2) t += rand() % 3 ? "\n" : "\r\n";
        }
        Write("dovra.goodbye", t);
        char* text = conn_read_message(root_.c_str(), "dovra.goodbye", "dflt");
        ASSERT_NE(text, nullptr);
        ASSERT_EQ(format(221, text), format(221, t)) << "round " << round;
        free(text);
    }
}

// ---------------------------------------------------------------------------
// conn_thread: busy test and greeting

TEST_F(ConnTest, GreetingComesFromTheWelcomeFile) {
    Write("dovra.welcome", "hello\r\nworld");
    std::thread t([this] { conn_thread(c_, CONN_SERVE); });
    EXPECT_EQ(Reply(), "220-hello\r\n220 world\r\n");
    close(peer_);
    peer_ = -1;
    t.join();
    EXPECT_TRUE(c_->closed);
    EXPECT_EQ(c_->ctrl_fd, 0);
}

TEST_F(ConnTest, BusyVerdictGetsTheTwoLineReplyAndTheEnd) {
    Write("dovra.welcome", "never shown");
    std::thread t([this] { conn_thread(c_, CONN_BUSY); });
    EXPECT_EQ(Reply(), "500-dovra server is busy.\r\n500 please try it later...\r\n");
    t.join();
    EXPECT_TRUE(c_->closed);
    EXPECT_EQ(c_->ctrl_fd, 0);
    char buf[16];
    EXPECT_EQ(recv(peer_, buf, sizeof buf, MSG_DONTWAIT), 0);    // closed, nothing more
}

// ---------------------------------------------------------------------------
// Line reader and dispatch frame

TEST_F(ConnTest, LineReaderCutsWordsAndArguments) {
    c_->logged_in = 1;
    StartReader();
    const struct {
        std::string bytes;
        std::string reply;
    } cases[] = {
        {"noop\r\n", "200 ok\r\n"},
        {"NOOP\n", "200 ok\r\n"},
        {"nOoP ignored args\r\n", "200 ok\r\n"},
        {" NOOP\r\n", "500 syntax error. command  unrecognized.\r\n"},
        {"\r\n", "500 syntax error. command  unrecognized.\r\n"},
        {"\n", "500 syntax error. command  unrecognized.\r\n"},
        {"ABCDEFGHIJKLMNOPQRST\r\n", "500 syntax error. command ABCDEFGHIJKLMNOP unrecognized.\r\n"},
        {"TYPE a\rb\r\n", "200 type set to ab.\r\n"},
        {"TYPE  two  spaces \r\n", "200 type set to  two  spaces .\r\n"},
        {"TYPE\r\n", "200 type set to .\r\n"},
        {"T\rY\rPE I\r\n", "200 type set to I.\r\n"},
        {"TYPE " + std::string(1030, 'z') + "\r\n",
         "200 type set to " + std::string(1024, 'z') + ".\r\n"},
        {"USER  alice\r\n", "530 incorrect username.\r\n"},
    };
    for (const auto& k : cases) {
        Send(k.bytes);
        EXPECT_EQ(Reply(), k.reply) << k.bytes.substr(0, 40);
    }
}

// The same lines sent all at once (many per receive) and one byte per
// segment give the same replies in the same order.
TEST_F(ConnTest, LineReaderServesPipelinedLinesInOrder) {
    c_->logged_in = 1;
    StartReader();
    std::string bytes, replies;
    for (int i = 0; i < 60; ++i) {
        std::string t = std::to_string(i) + std::string(static_cast<size_t>(i * 17 % 90), 'p');
        bytes += "TYPE " + t + (i % 2 ? "\r\n" : "\n");
        replies += "200 type set to " + t + ".\r\n";
    }
    bytes += "TYPE " + std::string(1500, 'z') + "\r\nNOOP\r\n";
    replies += "200 type set to " + std::string(1024, 'z') + ".\r\n200 ok\r\n";
    ASSERT_GT(bytes.size(), 3u * CONN_INPUT_CAP);

    for (bool bytewise : {false, true}) {
        std::thread sender([&] {
            if (!bytewise) {
                Send(bytes);
                return;
            }
            for (char ch : bytes) Send(std::string(1, ch));
        });
        std::string got;
        while (got.size() < replies.size()) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            char buf[8192];
            ssize_t n = recv(peer_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        sender.join();
        EXPECT_EQ(got, replies) << (bytewise ? "byte by byte" : "all at once");
    }
}

TEST_F(ConnTest, InputReadAheadKeepsWhatIsNotConsumed) {
    Send("ABOR\r\nNOOP\r\n");
    ASSERT_EQ(conn_input_fill(c_, 0), 12);
    ASSERT_EQ(conn_input_pending(c_), 12);
    EXPECT_EQ(std::string(conn_input_peek(c_), 6), "ABOR\r\n");
    conn_input_consume(c_, 6);
    EXPECT_EQ(std::string(conn_input_peek(c_), 6), "NOOP\r\n");
    errno = 0;
    EXPECT_EQ(conn_input_fill(c_, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(conn_input_pending(c_), 6);

    // A fill moves the pending bytes to the front and appends behind them,
    // up to the capacity.
    Send(std::string(1000, 'x'));
    EXPECT_EQ(conn_input_fill(c_, 0), CONN_INPUT_CAP - 6);
    EXPECT_EQ(conn_input_pending(c_), CONN_INPUT_CAP);
    EXPECT_EQ(std::string(conn_input_peek(c_), 7), "NOOP\r\nx");
    EXPECT_EQ(conn_input_fill(c_, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ENOBUFS);
    conn_input_consume(c_, CONN_INPUT_CAP + 5);     // capped at what is there
    EXPECT_EQ(conn_input_pending(c_), 0);
    EXPECT_EQ(conn_input_fill(c_, 0), 1000 - (CONN_INPUT_CAP - 6));
    close(peer_);
    peer_ = -1;
    conn_input_consume(c_, CONN_INPUT_CAP);
    EXPECT_EQ(conn_input_fill(c_, 0), 0);
}

TEST_F(ConnTest, PartialLineIsNotDispatchedWhenTheClientLeaves) {
    c_->logged_in = 1;
    StartReader();
    Send("QUIT");   // no LF: never a command
    StopReader();
    EXPECT_TRUE(c_->closed);
    EXPECT_EQ(c_->ctrl_fd, 0);
}

TEST_F(ConnTest, DispatchFrame) {
    StartReader();
    const struct {
        bool logged_in;
        const char* line;
        const char* reply;
    } cases[] = {
        {false, "NOOP", "530 please login with USER and PASS.\r\n"},
        {false, "FEAT", "530 please login with USER and PASS.\r\n"},
        {false, "ABOR", "530 please login with USER and PASS.\r\n"},
        {false, "CWD /", "530 please login with USER and PASS.\r\n"},
        {false, "XYZZY", "500 syntax error. command XYZZY unrecognized.\r\n"},
        {false, "PASS x", "530 not identified.\r\n"},
        {true, "CWD", "500 CWD not implemented.\r\n"},
        {true, "retr", "500 RETR not implemented.\r\n"},
        {true, "ABOR", "500 ABOR not implemented.\r\n"},
        {true, "ABOR now", "500 ABOR not implemented.\r\n"},
        {true, "SYST", "215 UNIX Type: L8\r\n"},
        {true, "OPTS utf8 on", "200 utf8 on.\r\n"},
        {true, "OPTS UTF8 OFF", "200 utf8 off.\r\n"},
        {true, "OPTS UTF8", "500 unrecognized option.\r\n"},
        {true, "OPTS UTF8 ON ", "500 unrecognized option.\r\n"},
        {true, "OPTS UTF8  ON", "500 unrecognized option.\r\n"},
    };
    for (const auto& k : cases) {
        c_->logged_in = k.logged_in;
        EXPECT_EQ(Cmd(k.line), k.reply) << k.line;
    }
}

TEST_F(ConnTest, OptsSwitchesUtf8Mode) {
    ASSERT_EQ(charset_set_local("ISO-8859-1"), 0);
    c_->logged_in = 1;
    StartReader();
    // In UTF-8 mode the argument is converted to the local code page and the
    // reply back to UTF-8.
    EXPECT_EQ(Cmd("TYPE caf\xc3\xa9"), "200 type set to caf\xc3\xa9.\r\n");
    EXPECT_EQ(Cmd("OPTS UTF8 OFF"), "200 utf8 off.\r\n");
    EXPECT_EQ(Cmd("TYPE caf\xe9"), "200 type set to caf\xe9.\r\n");
    EXPECT_EQ(Cmd("OPTS Utf8 On"), "200 utf8 on.\r\n");
    EXPECT_EQ(Cmd("OPTS UTF8 ON"), "200 utf8 on.\r\n");
    EXPECT_EQ(Cmd("TYPE caf\xc3\xa9"), "200 type set to caf\xc3\xa9.\r\n");
}

// With the extended command set a name that does not convert exactly is
// refused with 553 and nothing is created; with a UTF-8 code page no name
// is converted at all, so every byte reaches the file system as sent.
TEST_F(ConnTest, NamesAreKeptAsSentOrRefused) {
    Mkdir("alice");
    set_->extended_commands = 1;
    StartReader();
    EXPECT_EQ(Cmd("USER alice"), "230 identified.\r\n");
    ASSERT_EQ(charset_set_local("ISO-8859-1"), 0);
    EXPECT_EQ(Cmd("MKD caf\xc3\xa9"), "257 \"/caf\xc3\xa9\" created.\r\n");
    struct stat st;
    EXPECT_EQ(stat((root_ + "/alice/caf\xe9").c_str(), &st), 0);
    EXPECT_EQ(Cmd("MKD bad\xfe"), "553 file name not allowed.\r\n");
    EXPECT_EQ(Cmd("MKD euro\xe2\x82\xac"), "553 file name not allowed.\r\n");
    EXPECT_EQ(Cmd("RNFR caf\xc3\xa9"), "350 rename from " + root_ + "/alice/caf\xc3\xa9.\r\n");
    EXPECT_EQ(Cmd("RNTO bad\xfe"), "553 file name not allowed.\r\n");
    // A refused upload spends the restart offset as every refused one does.
    EXPECT_EQ(Cmd("REST 10"), "350 ok.\r\n");
    EXPECT_EQ(Cmd("STOR bad\xfe"), "553 file name not allowed.\r\n");
    EXPECT_EQ(c_->rest_offset, 0);
    EXPECT_EQ(system(("test $(ls -A '" + root_ + "/alice' | wc -l) = 1").c_str()), 0);

    ASSERT_EQ(charset_set_local("UTF-8"), 0);
    EXPECT_EQ(Cmd("MKD bad\xfe"), "257 \"/bad\xfe\" created.\r\n");
    EXPECT_EQ(stat((root_ + "/alice/bad\xfe").c_str(), &st), 0);
    EXPECT_EQ(Cmd("MKD x."), "257 \"/x.\" created.\r\n");
    EXPECT_EQ(Cmd("CWD x."), "250 \"/x.\" ok.\r\n");
    EXPECT_EQ(Cmd("CWD /x"), "550 failed.\r\n");

    // Without the extended command set: replaced and trimmed as before.
    set_->extended_commands = 0;
    EXPECT_EQ(Cmd("CWD /"), "250 \"/\" ok.\r\n");
    EXPECT_EQ(Cmd("MKD gone\xfe"), "257 \"/gone\xef\xbf\xbd\" created.\r\n");
    EXPECT_EQ(Cmd("MKD y. "), "257 \"/y\" created.\r\n");
    EXPECT_EQ(Cmd("CWD /y..."), "250 \"/y\" ok.\r\n");
}

TEST_F(ConnTest, FeatSendsTheExactBlock) {
    c_->logged_in = 1;
    StartReader();
    Send("FEAT\r\n");
    EXPECT_EQ(Reply(),
              "211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n"
              " UTF8\r\n211 End\r\n");
}

TEST_F(ConnTest, OnlyCommandsPastTheGateRenewActivity) {
    Mkdir("bob");
    c_->last_active = 1000;
    StartReader();
    Cmd("USER nobody");
    Cmd("PASS x");
    Cmd("HELP");
    Cmd("NOOP");    // 530: before login
    EXPECT_EQ(c_->last_active, 1000);
    EXPECT_EQ(Cmd("USER bob"), "230 identified.\r\n");
    EXPECT_EQ(c_->last_active, 1000);
    EXPECT_EQ(Cmd("NOOP"), "200 ok\r\n");
    // On the monotonic clock, never the wall clock.
    EXPECT_GE(c_->last_active, clock_ms() - 5000);
    EXPECT_LE(c_->last_active, clock_ms());
}

TEST_F(ConnTest, QuitEndsTheReader) {
    Write("dovra.goodbye", "bye\nnow");
    StartReader();
    EXPECT_EQ(Cmd("BYE"), "221-bye\n221 now\r\n");
    reader_.join();
    EXPECT_TRUE(c_->closed);
}

}  // namespace
