// Listing lines, read from the far end of a socketpair standing in for the
// data connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ftp/conn.h"
#include "ftp/listdir.h"
#include "support/charset.h"

namespace {

// Runs listdir against a fresh scratch directory and checks the exact text it sends. The
// connection record holds one end of a socketpair as its data socket, and the test reads the other
// end. A test fills the directory with make, calls listdir on its own thread, then collects the
// output with lines. The data socket stays open between calls, so one test can list several times.
class Listdir : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        // mkdtemp fills in the X's of dir in place, so it has to run before dir is copied or
        // opened below.
        ASSERT_NE(mkdtemp(dir), nullptr);
        c = conn_alloc();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c->data_fd = sv[0];
        // The listed directory is the home, as USER would have opened it.
        strcpy(c->home_dir, dir);
        c->home_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(c->home_fd, 0);
    }
    void TearDown() override {
        conn_close_data(c);
        close(sv[1]);
        conn_free(c);
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
        // The local charset is set without naming a connection, so it would outlast c and reach
        // later tests.
        charset_set_local(nullptr);
    }
    // size counts only for files; a directory ignores it.
    std::string make(const char* name, off_t size, time_t when, bool is_dir = false) {
        std::string p = std::string(dir) + "/" + name;
        if (is_dir) {
            EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
        } else {
            int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(ftruncate(fd, size), 0);  // sparse: big sizes cost nothing
            close(fd);
        }
        // The times are set last, because creating or resizing the file would stamp it with the
        // current time.
        struct utimbuf t = {when, when};
        EXPECT_EQ(utime(p.c_str(), &t), 0);
        return p;
    }
    // Everything sent so far, as sorted lines (the listing is unsorted).
    std::vector<std::string> lines() {
        std::string all;
        char buf[4096];
        ssize_t n;
        // The server's end is still open, so a blocking read would hang once the socket is
        // drained. Reading also empties it, so a later call returns only newer lines.
        while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            all.append(buf, static_cast<size_t>(n));
        std::vector<std::string> out;
        size_t start = 0, end;
        // Each line keeps its CR LF: for "ab\r\n", end is 2, four bytes are taken and start moves
        // to 4.
        while ((end = all.find("\r\n", start)) != std::string::npos) {
            out.push_back(all.substr(start, end + 2 - start));
            start = end + 2;
        }
        EXPECT_EQ(start, all.size()) << "a line without CR LF";
        std::sort(out.begin(), out.end());
        return out;
    }
    char dir[32] = "/tmp/dovra-list-XXXXXX";
    conn* c = nullptr;
    int sv[2] = {-1, -1};
};

const time_t JAN_05_2024 = 1704456000;  // 12:00 UTC
const time_t DEC_31_1999 = 946641600;

TEST_F(Listdir, LineFormat) {
    make("readme.txt", 812, JAN_05_2024);
    make("sub", 0, DEC_31_1999, true);
    make("big.iso", 5000000000LL, JAN_05_2024);  // beyond 32 bits, wider than 8 columns
    make("empty", 0, JAN_05_2024);
    // Neither dot name appears in the expected lines, whether file or directory.
    make(".hidden", 1, JAN_05_2024);
    make(".dovra", 0, JAN_05_2024, true);

    EXPECT_EQ(listdir(c, dir), 0);
    std::vector<std::string> want = {
        "-rwxrwxrwx 0001        0        0 5000000000 Jan 05  2024 big.iso\r\n",
        "-rwxrwxrwx 0001        0        0        0 Jan 05  2024 empty\r\n",
        "-rwxrwxrwx 0001        0        0      812 Jan 05  2024 readme.txt\r\n",
        "drwxrwxrwx 0001        0        0        0 Dec 31  1999 sub\r\n",
    };
    // Byte order differs from name order here: the 5 of big.iso's size sorts after the padding
    // spaces of the others, which moves it from first to third.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines(), want);
}

TEST_F(Listdir, EmptyMissingAndSingleFile) {
    EXPECT_EQ(listdir(c, dir), 0);
    EXPECT_TRUE(lines().empty());

    std::string missing = std::string(dir) + "/nope";
    // A missing path returns 1, while an empty directory returns 0; both send nothing.
    EXPECT_EQ(listdir(c, missing.c_str()), 1);
    EXPECT_TRUE(lines().empty());

    std::string file = make("one.txt", 3, JAN_05_2024);
    EXPECT_EQ(listdir(c, file.c_str()), 0);
    std::vector<std::string> want = {"-rwxrwxrwx 0001        0        0        3 Jan 05  2024 one.txt\r\n"};
    EXPECT_EQ(lines(), want);
}

// A CR or LF in a name would end its line early and forge an entry.
TEST_F(Listdir, NamesWithLineBreaksAreLeftOut) {
    make("plain", 1, JAN_05_2024);
    // Sent as it stands, this name would be split by lines() into two entries, the second looking
    // genuine.
    make("evil\r\n-rwxrwxrwx 0001 0 0 1 Jan 01  2024 forged", 1, JAN_05_2024);
    make("lf\nonly", 1, JAN_05_2024);
    make("cr\ronly", 1, JAN_05_2024);
    EXPECT_EQ(listdir(c, dir), 0);
    std::vector<std::string> want = {"-rwxrwxrwx 0001        0        0        1 Jan 05  2024 plain\r\n"};
    EXPECT_EQ(lines(), want);

    // Listed as a file of its own, it is left out too.
    std::string one = std::string(dir) + "/lf\nonly";
    EXPECT_EQ(listdir(c, one.c_str()), 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(Listdir, MonthNamesStayEnglish) {
    // Whatever the locale says, clients parse English abbreviations.
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; ++m) {
        struct tm tm {};
        tm.tm_year = 2023 - 1900;
        tm.tm_mon = m;
        tm.tm_mday = 9;
        tm.tm_hour = 12;
        char name[8];
        snprintf(name, sizeof name, "m%02d", m);
        // timegm reads the fields as UTC, and day 9 also shows that the day is padded to 09.
        make(name, 1, timegm(&tm));
    }
    EXPECT_EQ(listdir(c, dir), 0);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 12u);
    for (int m = 0; m < 12; ++m) {
        char tail[32];
        snprintf(tail, sizeof tail, "%s 09  2023 m%02d\r\n", months[m], m);
        // The tail ties each month to its own file, such as "Jan 09  2023 m00", so swapped names
        // would fail.
        EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                [&](const std::string& l) { return l.find(tail) != std::string::npos; }),
                  1)
            << tail;
    }
}

TEST_F(Listdir, NamesGoOutInUtf8WhenAsked) {
    ASSERT_EQ(charset_set_local("ISO-8859-1"), 0);
    make("\xe9t\xe9", 1, JAN_05_2024);  // "été" in Latin-1

    c->utf8 = 0;
    EXPECT_EQ(listdir(c, dir), 0);
    std::vector<std::string> local = lines();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_NE(local[0].find(" \xe9t\xe9\r\n"), std::string::npos);

    c->utf8 = 1;
    EXPECT_EQ(listdir(c, dir), 0);
    std::vector<std::string> utf8 = lines();
    ASSERT_EQ(utf8.size(), 1u);
    // In UTF-8 the single byte e9 becomes the pair c3 a9. The leading space and the CR LF pin the
    // whole name.
    EXPECT_NE(utf8[0].find(" \xc3\xa9t\xc3\xa9\r\n"), std::string::npos);
}

TEST_F(Listdir, SendErrorEndsTheListing) {
    for (int i = 0; i < 5; ++i) {
        char name[8];
        snprintf(name, sizeof name, "f%d", i);
        make(name, 1, JAN_05_2024);
    }
    close(sv[1]);
    // With -1 here, TearDown's close cannot hit a descriptor that has since reused the number.
    sv[1] = -1;
    EXPECT_EQ(listdir(c, dir), 0);  // no SIGPIPE, no crash, still 0
}

}  // namespace
