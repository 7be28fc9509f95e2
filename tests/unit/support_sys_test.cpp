// The platform layer: strict decimal numbers, the small-file opener, and
// the send loop against a peer that takes a little at a time.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/clock.h"
#include "support/sys.h"

namespace {

// Each row runs twice through the checks: the return value, then what the call left in the output
// variable. The two twenty-digit rows sit on either side of 2^64. 18446744073709551616 would wrap
// to 0 in 64-bit arithmetic and then pass as within the limit, so overflow has to be caught while
// the digits are being added up.
TEST(SysParseDecimal, AcceptsOnlyPlainDigitsUpToTheLimit)
{
    struct {
        const char* in;
        uint64_t max;
        bool ok;
        uint64_t want;
    } cases[] = {
        {"0", 65535, true, 0},
        {"21", 65535, true, 21},
        {"00021", 65535, true, 21},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"7", 5, false, 0},     // a single digit above the limit
        {"5", 5, true, 5},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"", 65535, false, 0},
        {" 21", 65535, false, 0},
        {"21 ", 65535, false, 0},
        {"+21", 65535, false, 0},
        {"-1", 65535, false, 0},
        {"0x10", 65535, false, 0},
        {"2a", 65535, false, 0},
    };
    for (const auto& c : cases) {
        // The preset 12345 shows that a refused string leaves the output alone: "65536" with limit
        // 65535 returns false and v is still 12345.
        uint64_t v = 12345;
        EXPECT_EQ(sys_parse_decimal(c.in, c.max, &v), c.ok) << '"' << c.in << '"';
        EXPECT_EQ(v, c.ok ? c.want : 12345u) << '"' << c.in << '"';
    }
}

class SysSmallFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this must be a writable array, copied
        // to dir_ before it goes out of scope.
        char tmpl[] = "/tmp/dovra-sys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(SysSmallFile, OpensRegularFilesOnlyAndNeverBlocks)
{
    std::string file = dir_ + "/msg", fifo = dir_ + "/fifo", missing = dir_ + "/none";
    int w = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "hello", 5), 5);
    close(w);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    struct stat st;
    int fd = sys_open_small_file(file.c_str(), &st);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);

    // A FIFO without a writer would block a plain open for ever.
    errno = 0;
    EXPECT_EQ(sys_open_small_file(fifo.c_str(), &st), -1);
    EXPECT_EQ(errno, EINVAL);
    // The FIFO check left EINVAL in errno, which would satisfy the directory check below even if
    // that call set nothing.
    errno = 0;
    EXPECT_EQ(sys_open_small_file(dir_.c_str(), &st), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(sys_open_small_file(missing.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The sender's buffer is far smaller than the text, so the text can only
// go out in many partial sends while the peer reads.
TEST(SysSendAll, SendsEverythingThroughASmallBuffer)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string text(1 << 20, '\0');
    // Multiplying by 7 steps through all 256 byte values before repeating, so a lost or repeated
    // chunk shows up unless its size is a multiple of 256.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
    std::string got;
    // The reader must run alongside the send, since one thread doing both would block once the
    // buffers fill. Only this thread touches got until join, so no lock is needed.
    std::thread reader([&] {
        char buf[1000];
        for (;;) {
            pollfd p{sv[1], POLLIN, 0};
            // Ten seconds without data ends the loop, so a stalled sender fails the test instead
            // of hanging it.
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t n = read(sv[1], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(sys_send_all(sv[0], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing the sending end makes read return 0, which ends the reader's loop; joining first
    // would wait out the poll timeout.
    close(sv[0]);
    reader.join();
    close(sv[1]);
    // A plain comparison keeps a failure from printing the megabyte strings.
    EXPECT_TRUE(got == text);
}

TEST(SysSendAll, FailsWithoutSignalWhenThePeerHasGone)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    errno = 0;
    EXPECT_EQ(sys_send_all(sv[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
}

TEST(SysSleep, SleepsAtLeastTheTimeAskedOnTheMonotonicClock)
{
    long long start = clock_ms();
    sys_sleep_ms(30);
    EXPECT_GE(clock_ms() - start, 30);
    // Zero and negative times only have to return; a negative value taken as unsigned would sleep
    // for a very long time.
    sys_sleep_ms(0);
    sys_sleep_ms(-5);
}

}  // namespace
