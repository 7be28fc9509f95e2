// The small text and socket helpers, with their bad inputs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/helpers.h"

namespace {

// Runs the text helpers through tables of inputs and expected results, and the socket helpers over
// local socket pairs. The in-place and scanning helpers get a heap copy of exactly the text's
// size, so that a read past the terminator shows under ASan. Destinations and counts are filled
// with marker values beforehand where the test must tell written from untouched. The cases do not
// depend on each other, but calls of next_line within one test do, since each goes on from the
// position the last one left.
TEST(PercentDecode, Cases)
{
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"a%20b", "a b"},
        {"%41%62", "Ab"},
        {"%e4%B8%ad", "\xe4\xb8\xad"},
        {"no escapes", "no escapes"},
        {"", ""},
        // A '%' without two hexadecimal digits after it stays as it is; the
        // terminator is never read past (ASan checks the exact-size copy).
        {"end%", "end%"},
        {"end%4", "end%4"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {"100%", "100%"},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        // Decoding happens in the buffer itself and can only shorten the text: "a%20b" becomes 3
        // characters, so the returned pointer is buf + 3.
        char* end = percent_decode(buf.data());
        EXPECT_STREQ(buf.data(), c.want) << c.in;
        EXPECT_EQ(end, buf.data() + strlen(c.want)) << "returns the new terminator";
    }
}

TEST(HasUtf8Escapes, Cases)
{
    struct {
        const char* in;
        int want;
    } cases[] = {
        {"%E4%B8%AD", 1},                    // one escaped CJK character
        {"dir/%E4%B8%AD%E6%96%87.txt", 1},   // two in a row
        {"plain", 0},
        {"", 0},
        {"%E4%B8", 0},                       // fewer than 9 characters left
        {"%E4%B8-AD", 0},                    // no '%' 6 places on
        {"%E4%B8%1D", 0},                    // 7 places on is 1..3
        {"%E4%B8%AD%C3", 0},                 // followed by an escaped lead byte
        {"ab%41%E4%B8%AD", 0},               // escape before it not %1x..%3x
        {"ab%21%E4%B8%AD", 1},
        {"%E4%B8%AD%E6%96%1F", 0},           // the next one fails its check
        {"%E", 0},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);  // exact size for ASan
        // Only the yes or no is checked; the text is not decoded here. In "%E4%B8%AD" the escapes
        // start at places 0, 3 and 6, which is what the offsets in the table refer to.
        EXPECT_EQ(has_utf8_escapes(buf.data()), c.want) << c.in;
    }
}

TEST(NextLine, CutsCompleteLinesOnly)
{
    const char src[] = "USER bob\r\nPASS x\r\npartial";
    int bound = (int)strlen(src);
    int pos = 0;
    char line[64];
    // The result is the length without CR LF, while the position moves past both: 8 characters
    // read, position 10. The second line adds 6 + 2 and gives 18.
    EXPECT_EQ(next_line(src, bound, &pos, line, sizeof line), 8);
    EXPECT_STREQ(line, "USER bob");
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(next_line(src, bound, &pos, line, sizeof line), 6);
    EXPECT_STREQ(line, "PASS x");
    EXPECT_EQ(next_line(src, bound, &pos, line, sizeof line), -1) << "no line feed yet";
    EXPECT_EQ(pos, 18) << "position unchanged";

    // The bound is the number of bytes available: a line feed just past it
    // is not seen.
    const char two[] = "ab\n";
    pos = 0;
    EXPECT_EQ(next_line(two, 2, &pos, line, sizeof line), -1);
    EXPECT_EQ(next_line(two, 3, &pos, line, sizeof line), 2);

    // Empty line and bare LF.
    const char empty[] = "\r\n\nz\n";
    pos = 0;
    // The three calls end at positions 2, 3 and 5. An empty line gives 0, which callers must keep
    // apart from the -1 for no complete line.
    EXPECT_EQ(next_line(empty, 5, &pos, line, sizeof line), 0);
    EXPECT_EQ(next_line(empty, 5, &pos, line, sizeof line), 0);
    EXPECT_EQ(next_line(empty, 5, &pos, line, sizeof line), 1);
    EXPECT_EQ(pos, 5);
}

TEST(NextLine, FullDestinationEndsTheLine)
{
    const char src[] = "abcdefg\n";
    int pos = 0;
    char line[4];
    memset(line, 'Z', sizeof line);
    // Four bytes hold three characters and the terminator. The rest of the line is not lost but
    // comes out as further lines: "abc", "def", "g".
    EXPECT_EQ(next_line(src, 8, &pos, line, sizeof line), 3);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(next_line(src, 8, &pos, line, sizeof line), 3);
    EXPECT_STREQ(line, "def");
    EXPECT_EQ(next_line(src, 8, &pos, line, sizeof line), 1);
    EXPECT_STREQ(line, "g");

    // Exactly capacity - 1 bytes and then the line feed: one whole line.
    const char exact[] = "abc\r\nx";
    pos = 0;
    EXPECT_EQ(next_line(exact, 6, &pos, line, sizeof line), 3);
    // The line end is taken along with a text that just fits; otherwise the next call would report
    // an empty line that the source does not have.
    EXPECT_EQ(pos, 5);

    // No room for a byte: no line, no endless empty lines.
    char one[1];
    pos = 0;
    EXPECT_EQ(next_line(src, 8, &pos, one, 1), -1);
    EXPECT_EQ(next_line(src, 8, &pos, one, 0), -1);
    EXPECT_EQ(pos, 0);
}

TEST(HttpDate, FormatsUtcWithEnglishNames)
{
    char out[HTTP_DATE_CAP];
    http_date(1709649012, out);  // 2024-03-05 14:30:12 UTC
    EXPECT_STREQ(out, "Tue, 05 Mar 2024 14:30:12");
    // 365 days after the start of 1970, which was no leap year, is the first day of 1971.
    http_date(86400 * 365, out);
    EXPECT_STREQ(out, "Fri, 01 Jan 1971 00:00:00");

    // A time of 0 stands for the current time, so the text differs from run to run and only its
    // length and the comma after the day name can be checked.
    http_date(0, out);  // now
    EXPECT_EQ(strlen(out), 25u) << out;
    EXPECT_EQ(out[3], ',');

    // The year of this time does not fit the int of a struct tm, so there is no date to format and
    // the fixed text is returned.
    http_date((time_t)0x7fffffffffffffffLL, out);
    EXPECT_STREQ(out, "[Incorrect time]");
}

TEST(HttpCodeString, TableAndUnknownCodes)
{
    struct {
        int code;
        const char* want;
    } cases[] = {{0, "0 NULL"}, {200, "200 OK"}, {206, "206 Partial Content"},
                 {302, "302 Moved Temporarily"}, {404, "404 Not Found"},
                 {503, "503 Service Unavailable"}};
    for (const auto& c : cases)
        EXPECT_STREQ(http_code_string(c.code), c.want);

    // An unknown code falls back to the entry for 0 and also prints a message to standard output.
    // The messages carry no line feed, so the two run together.
    testing::internal::CaptureStdout();
    EXPECT_STREQ(http_code_string(418), "0 NULL");
    EXPECT_STREQ(http_code_string(-1), "0 NULL");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error in http_code_string(418).Error in http_code_string(-1).");
}

TEST(ParseHostList, Cases)
{
    struct want_entry {
        std::string name;
        int number;
    };
    struct {
        const char* list;
        int capacity;
        std::vector<want_entry> want;
    } cases[] = {
        {"a:21|b:80", 1, {{"a", 21}}},
        {"a:21|b:80", 2, {{"a", 21}, {"b", 80}}},
        {"a:21|b:80", 0, {}},
        {"", 4, {}},
        {" host one : 2 1 | two:8080 ", 4, {{"hostone", 21}, {"two", 8080}}},
        {"noport", 4, {{"noport", 0}}},
        {"a:1||b:2|", 4, {{"a", 1}, {"b", 2}}},     // empty entries give none
        {"big:70000", 4, {{"big", 70000 & 0xffff}}},  // kept to 16 bits
        {"x:1234567890123", 4, {{"x", 123456789 & 0xffff}}},  // 9 digits read
        {"p:12ab", 4, {{"p", 12}}},
        {"a:1:2", 4, {{"a", 1}}},                    // leading digits count
        {"0123456789012345678901234567890123456789:1", 4,
         {{"0123456789012345678901234567890", 1}}},  // 31 characters kept
    };
    for (const auto& c : cases) {
        host_entry entries[4];
        memset(entries, 0x55, sizeof entries);
        // A value no call would give, so the count must be written even when the list yields no
        // entry.
        int count = -7;
        parse_host_list(entries, c.list, &count, c.capacity);
        ASSERT_EQ(count, (int)c.want.size()) << c.list;
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(entries[i].name, c.want[i].name) << c.list;
            // Numbers are cut to 16 bits, not refused: 70000 becomes 4464, and the nine digits
            // 123456789 become 52501.
            EXPECT_EQ(entries[i].number, c.want[i].number) << c.list;
        }
        if (count < 4) {
            // The fill byte must survive in the first entry past the count. With all 4 entries in
            // use there is none to look at.
            EXPECT_EQ((unsigned char)entries[count].name[0], 0x55) << "wrote past count";
        }
    }
}

TEST(ResolveHost, DottedAndNamedAndBad)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_port = htons(2121);
    EXPECT_EQ(resolve_host("127.0.0.2", &a), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000002u);
    EXPECT_EQ(ntohs(a.sin_port), 2121) << "port untouched";

    sockaddr_in b;
    memset(&b, 0, sizeof b);
    EXPECT_EQ(resolve_host("localhost", &b), 0);  // /etc/hosts, no network
    // Only the first part of the address is compared, as any 127.x.x.x is a loopback address.
    EXPECT_EQ(ntohl(b.sin_addr.s_addr) >> 24, 127u);

    EXPECT_EQ(resolve_host("", &b), -1);
}

TEST(SendAll, SendsEverythingInPieces)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<char> data(300000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 31);
    std::vector<char> got;
    // The reader has to run beside the send: once the socket buffer is full, a blocking send waits
    // until someone reads.
    std::thread reader([&] {
        char buf[8192];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    });
    EXPECT_EQ(send_all(sv[0], data.data(), (int)data.size()), (int)data.size());
    EXPECT_EQ(send_all(sv[0], data.data(), 0), 0);
    // The end of the stream is what stops the reader's loop, so this close must come before the
    // join.
    close(sv[0]);
    reader.join();
    close(sv[1]);
    EXPECT_EQ(got, data);
}

TEST(SendAll, FailedSendReturnsNegativeWithoutSigpipe)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    // Would kill the test process with SIGPIPE if the flag were missing.
    EXPECT_LT(send_all(sv[0], "abc", 3), 0);
    close(sv[0]);
    EXPECT_LT(send_all(-1, "abc", 3), 0);
}

TEST(SetNonblocking, SetsTheFlagAndAlwaysReturnsZero)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(set_nonblocking(sv[0]), 0);
    // The flag is checked before the read below, which finds an empty socket with its peer still
    // open and would hang in blocking mode.
    EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
    char c;
    EXPECT_EQ(read(sv[0], &c, 1), -1) << "would block";
    // A bad descriptor gives 0 as well, so callers cannot learn of a failure from the result.
    EXPECT_EQ(set_nonblocking(-1), 0);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
