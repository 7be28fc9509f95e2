// Listing batches over a socketpair standing in for the data connection:
// the bytes that arrive are exactly the pieces, in order, whatever their
// sizes against the capacity of work_buf.
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ftp/conn.h"
#include "ftp/conn_xfer.h"
#include "ftp/settings.h"

namespace {

class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        c = conn_alloc();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c->data_fd = sv[0];
    }
    void TearDown() override {
        conn_close_data(c);
        if (sv[1] >= 0) close(sv[1]);
        conn_free(c);
    }
    // Reads the peer's end until the server side closes.
    std::string drain() {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        return all;
    }
    conn* c = nullptr;
    int sv[2] = {-1, -1};
};

TEST_F(Batch, PiecesArriveWholeAndInOrderAroundTheCapacity) {
    const size_t cap = sizeof c->work_buf;
    // Pieces that fill the buffer exactly, overflow it by one, exceed it
    // alone, and are empty; each one's bytes tell its place.
    const size_t sizes[] = {1, cap - 1, 1, cap, cap + 1, 0, 3 * cap + 7, 10, cap - 10, 11};
    std::string want;
    std::string reader_got;
    std::thread reader([&] { reader_got = drain(); });
    conn_batch b;
    conn_batch_begin(&b, c);
    char tag = 'a';
    for (size_t n : sizes) {
        std::string piece(n, tag++);
        want += piece;
        ASSERT_TRUE(conn_batch_add(&b, piece.data(), piece.size()));
    }
    EXPECT_EQ(conn_batch_end(&b), CONN_XFER_DONE);
    conn_close_data(c);
    reader.join();
    EXPECT_EQ(reader_got.size(), want.size());
    EXPECT_TRUE(reader_got == want);
}

TEST_F(Batch, AFailedSendEndsTheBatch) {
    close(sv[1]);
    sv[1] = -1;
    conn_batch b;
    conn_batch_begin(&b, c);
    std::string line(100, 'x');
    int accepted = 0;
    while (accepted < 1000 && conn_batch_add(&b, line.data(), line.size())) ++accepted;
    // The first full buffer goes out and fails; nothing is taken after it.
    EXPECT_EQ(accepted, static_cast<int>(sizeof c->work_buf / line.size()));
    EXPECT_EQ(b.result, CONN_XFER_CUT);
    EXPECT_FALSE(conn_batch_add(&b, "y", 1));
    EXPECT_EQ(conn_batch_end(&b), CONN_XFER_CUT);
}

TEST_F(Batch, NothingGatheredSendsNothing) {
    conn_batch b;
    conn_batch_begin(&b, c);
    EXPECT_EQ(conn_batch_end(&b), CONN_XFER_DONE);
    conn_close_data(c);
    EXPECT_EQ(drain(), "");
}

// ---------------------------------------------------------------------------
// A listing that sends nothing for a while (a pattern that rejects most
// names) looks at its connections between entries.

class BatchCheck : public Batch {
protected:
    void SetUp() override {
        Batch::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctrl), 0);
        c->ctrl_fd = ctrl[0];
        c->settings = &settings;
    }
    void TearDown() override {
        conn_close_ctrl(c);
        close(ctrl[1]);
        c->settings = nullptr;
        Batch::TearDown();
    }
    int ctrl[2] = {-1, -1};
    ftp_settings settings{};
};

TEST_F(BatchCheck, GoesOnWhileNothingHappens) {
    conn_batch b;
    conn_batch_begin(&b, c);
    EXPECT_TRUE(conn_batch_check(&b));
    EXPECT_EQ(b.result, CONN_XFER_DONE);
}

TEST_F(BatchCheck, StopsWhenTheClientHangsUpTheDataConnection) {
    conn_batch b;
    conn_batch_begin(&b, c);
    close(sv[1]);
    sv[1] = -1;
    EXPECT_FALSE(conn_batch_check(&b));
    EXPECT_EQ(b.result, CONN_XFER_CUT);
    EXPECT_FALSE(conn_batch_add(&b, "x", 1));
}

TEST_F(BatchCheck, StopsOnceTheReaperHasClosedTheConnection) {
    conn_batch b;
    conn_batch_begin(&b, c);
    c->closed = true;
    EXPECT_FALSE(conn_batch_check(&b));
    EXPECT_EQ(b.result, CONN_XFER_CUT);
}

// STAT's lines go out on the control connection: no data socket (or one a
// PASV prepared meanwhile) is any sign of the client's leaving.
TEST_F(BatchCheck, AControlBatchIgnoresTheDataConnection) {
    conn_batch b;
    conn_batch_begin_control(&b, c);
    close(sv[1]);
    sv[1] = -1;
    EXPECT_TRUE(conn_batch_check(&b));
    conn_close_data(c);
    EXPECT_TRUE(conn_batch_check(&b));
    c->closed = true;
    EXPECT_FALSE(conn_batch_check(&b));
}

TEST_F(BatchCheck, AborEndsItOnlyWithTheExtendedCommands) {
    ASSERT_EQ(write(ctrl[1], "ABOR\r\n", 6), 6);
    conn_batch b;
    conn_batch_begin(&b, c);
    EXPECT_TRUE(conn_batch_check(&b));      // basic set: ABOR waits its turn
    EXPECT_EQ(conn_input_pending(c), 0);

    settings.extended_commands = 1;
    EXPECT_FALSE(conn_batch_check(&b));
    EXPECT_EQ(b.result, CONN_XFER_ABORTED);
    EXPECT_EQ(conn_input_pending(c), 0);    // ABOR is consumed
}

// ---------------------------------------------------------------------------
// ABOR on the control connection, as clients send it.

TEST(AborLine, CompleteIncompleteAndOther) {
    const struct {
        const char* bytes;
        int want;
    } cases[] = {
        {"ABOR\r\n", 6},
        {"abor\n", 5},
        {"\xff\xf4\xff\xf2" "ABOR\r\n", 10},   // lftp: IAC IP IAC DM first
        {"\xf2" "ABOR\r\n", 7},                 // the Synch byte alone
        {"ABOR  \r\nNOOP\r\n", 8},             // only the first line counts
        {"", 0},
        {"\xff\xf4", 0},
        {"AB", 0},
        {"ABOR", 0},
        {"ABOR\r", 0},                          // the LF is urgent and comes apart
        {"ABOR x\r\n", -1},
        {"ABORT\r\n", -1},
        {"NOOP\r\n", -1},
        {"N", -1},
        {" ABOR\r\n", -1},
        {"\r\n", -1},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(conn_abor_line(t.bytes, static_cast<int>(strlen(t.bytes))), t.want) << t.bytes;
    }
    EXPECT_STREQ(conn_skip_telnet("\xff\xf4\xff\xf2" "ABOR"), "ABOR");
    EXPECT_STREQ(conn_skip_telnet("NOOP"), "NOOP");
}

}  // namespace
