// The bounded copy, format and append helpers at their capacity edges.
#include <gtest/gtest.h>

#include <string.h>

#include "support/text.h"

namespace {

TEST(Text, CopyAtCapacityEdges)
{
    struct {
        const char* src;
        size_t cap;
        const char* want;
    } cases[] = {
        {"abcd", 6, "abcd"},   // cap - 1 > length
        {"abcd", 5, "abcd"},   // length == cap - 1: fits exactly
        {"abcd", 4, "abc"},    // one byte short
        {"abcd", 1, ""},
        {"", 3, ""},
        {nullptr, 3, ""},
    };
    for (const auto& c : cases) {
        char buf[8];
        memset(buf, 'Z', sizeof buf);
        size_t n = text_copy(buf, c.cap, c.src);
        EXPECT_STREQ(buf, c.want) << "cap " << c.cap;
        EXPECT_EQ(n, strlen(c.want));
        EXPECT_EQ(buf[c.cap], 'Z') << "wrote past cap " << c.cap;
    }
    char untouched = 'Z';
    EXPECT_EQ(text_copy(&untouched, 0, "abc"), 0u);
    EXPECT_EQ(untouched, 'Z');
}

TEST(Text, FormatTruncatesAndReportsStoredLength)
{
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(text_format(buf, 6, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(buf, "12-ab");
    EXPECT_EQ(text_format(buf, 6, "%d-%s", 123, "abcdef"), 5);
    EXPECT_STREQ(buf, "123-a");
    EXPECT_EQ(buf[6], 'Z');
    EXPECT_EQ(text_format(buf, 1, "%s", "abc"), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(text_format(buf, 0, "%s", "abc"), 0);
}

TEST(Text, AppendStaysWithinCapacity)
{
    char buf[8] = "ab";
    EXPECT_EQ(text_append(buf, 6, "cd"), 4u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(text_append(buf, 6, "efgh"), 5u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(text_append(buf, 6, "x"), 5u);
    EXPECT_STREQ(buf, "abcde");

    // A destination without a terminator inside cap is cut, not overrun.
    char raw[5] = {'1', '2', '3', '4', '5'};
    EXPECT_EQ(text_append(raw, 4, "x"), 3u);
    EXPECT_STREQ(raw, "123");
}

TEST(Text, EscapeWritesControlBytesAsHex)
{
    struct {
        const char* src;
        size_t cap;
        const char* want;
    } cases[] = {
        {"USER \x1b[1A\x1b[2K", 64, "USER \\x1b[1A\\x1b[2K"},  // cursor up, erase line
        {"a\bb\x7f\tc\r\n", 64, "a\\x08b\\x7f\\x09c\\x0d\\x0a"},
        {"gr\xc3\xbc\xc3\x9f" "e \\ ~", 64, "gr\xc3\xbc\xc3\x9f" "e \\ ~"},  // UTF-8, backslash kept
        {"ab\x01", 7, "ab\\x01"},     // the escape fits exactly (cap - 1)
        {"ab\x01", 6, "ab"},          // one byte short: the escape is left out whole
        {"ab\x01z", 6, "ab"},         // and so is what follows it
        {"abc", 3, "ab"},
        {nullptr, 4, ""},
    };
    for (const auto& c : cases) {
        char buf[80];
        memset(buf, 'Z', sizeof buf);
        size_t n = text_escape(buf, c.cap, c.src);
        EXPECT_STREQ(buf, c.want) << "cap " << c.cap;
        EXPECT_EQ(n, strlen(c.want));
        EXPECT_EQ(buf[c.cap], 'Z') << "wrote past cap " << c.cap;
    }
}

// Bytes that are not valid UTF-8 would make the daily file binary to grep
// and less: each such byte is escaped on its own, and the valid sequences
// around it stay as they are.
TEST(Text, EscapeWritesBytesThatAreNotUtf8AsHex)
{
    struct {
        const char* src;
        const char* want;
    } cases[] = {
        {"\xff\xf4\xff\xf2" "ABOR", "\\xff\\xf4\\xff\\xf2" "ABOR"},   // Telnet IAC IP IAC DM
        {"bad\xfe", "bad\\xfe"},
        {"caf\xe9", "caf\\xe9"},                         // Latin-1
        {"\xc3\xa9t\xc3", "\xc3\xa9t\\xc3"},             // cut short at the end
        {"\xc3" "a", "\\xc3" "a"},                         // lead without continuation
        {"\xc0\xaf", "\\xc0\\xaf"},                       // overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},             // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},   // above U+10FFFF
        {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},       // U+1F600 is fine
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},                 // U+FFFD itself is fine
        {"\x80x", "\\x80x"},                               // a lone continuation byte
    };
    for (const auto& c : cases) {
        char buf[80];
        size_t n = text_escape(buf, sizeof buf, c.src);
        EXPECT_STREQ(buf, c.want) << c.src;
        EXPECT_EQ(n, strlen(c.want));
    }
    // A valid sequence that does not fit whole is left out, as an escape is.
    char buf[6];
    EXPECT_EQ(text_escape(buf, sizeof buf, "ab\xf0\x9f\x98\x80"), 2u);
    EXPECT_STREQ(buf, "ab");
    char fits[7];
    EXPECT_EQ(text_escape(fits, sizeof fits, "ab\xf0\x9f\x98\x80"), 6u);
}

TEST(Text, EscapeCanKeepLineEnds)
{
    char buf[64];
    EXPECT_EQ(text_escape(buf, sizeof buf, "one\r\ntwo\x1b\tthree\n", true), 22u);
    EXPECT_STREQ(buf, "one\r\ntwo\\x1b\\x09three\n");
    char untouched = 'Z';
    EXPECT_EQ(text_escape(&untouched, 0, "\x1b"), 0u);
    EXPECT_EQ(untouched, 'Z');
}

}  // namespace
