// UTF-8 <-> local encoding: conversions, replacement, the capacity rule and
// in-place round trips, with the local encoding chosen per case.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "support/charset.h"

namespace {

struct Charset : ::testing::Test {
    void TearDown() override { charset_set_local(nullptr); }
};

enum direction { TO_LOCAL, TO_UTF8 };

std::string convert(direction d, const std::string& in, int capacity = 256)
{
    std::vector<char> buf(512, '\0');
    memcpy(buf.data(), in.c_str(), in.size() + 1);
    if (d == TO_LOCAL)
        utf8_to_local(buf.data(), buf.data(), capacity);
    else
        local_to_utf8(buf.data(), buf.data(), capacity);
    return buf.data();
}

TEST_F(Charset, ConversionTable)
{
    struct {
        const char* local;
        direction dir;
        std::string in;
        std::string want;
    } cases[] = {
        {"ISO-8859-1", TO_LOCAL, "", ""},
        {"ISO-8859-1", TO_LOCAL, "plain name.txt", "plain name.txt"},
        {"ISO-8859-1", TO_LOCAL, "caf\xc3\xa9 \xc3\x9c" "ber", "caf\xe9 \xdc" "ber"},
        {"ISO-8859-1", TO_UTF8, "caf\xe9 \xdc" "ber", "caf\xc3\xa9 \xc3\x9c" "ber"},
        // Not representable in Latin-1: '?' per character, a non-BMP
        // character (a UTF-16 pair) included.
        {"ISO-8859-1", TO_LOCAL, "a\xe2\x82\xac" "b", "a?b"},
        {"ISO-8859-1", TO_LOCAL, "\xe6\x97\xa5\xe6\x9c\xac", "??"},
        {"ISO-8859-1", TO_LOCAL, "x\xf0\x9f\x98\x80y", "x?y"},
        // Malformed UTF-8 is replaced, the rest kept.
        {"ISO-8859-1", TO_LOCAL, "a\xff" "b\xc3", "a?b?"},
        {"CP1252", TO_LOCAL, "\xe2\x82\xac" "5", "\x80" "5"},
        {"CP1252", TO_UTF8, "\x80" "5", "\xe2\x82\xac" "5"},
        // UTF-8 as the local encoding: valid text unchanged, malformed
        // bytes become U+FFFD.
        {"UTF-8", TO_LOCAL, "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"UTF-8", TO_LOCAL, "a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"UTF-8", TO_UTF8, "\xc3(", "\xef\xbf\xbd("},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(charset_set_local(c.local), 0) << c.local;
        EXPECT_EQ(convert(c.dir, c.in), c.want) << c.local << " " << c.in;
    }
}

TEST_F(Charset, CapacityRuleHoldsAtTheEdge)
{
    ASSERT_EQ(charset_set_local("ISO-8859-1"), 0);
    // "é" in Latin-1 grows to 2 bytes in UTF-8: "\xe9\xe9" needs 5 bytes with
    // the terminator.
    struct {
        direction dir;
        const char* in;
        int capacity;
        const char* want;
    } cases[] = {
        {TO_UTF8, "\xe9\xe9", 5, "\xc3\xa9\xc3\xa9"},
        {TO_UTF8, "\xe9\xe9", 4, "\xe9\xe9"},       // one byte short: untouched
        {TO_UTF8, "abc", 4, "abc"},                  // ASCII, exact fit
        {TO_UTF8, "abc", 3, "abc"},                  // too small: untouched too
        {TO_LOCAL, "\xc3\xa9\xc3\xa9", 3, "\xe9\xe9"},
        {TO_LOCAL, "\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {TO_LOCAL, "", 1, ""},
        {TO_LOCAL, "x", 0, "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convert(c.dir, c.in, c.capacity), c.want) << c.in << " cap " << c.capacity;

    // Separate destination: nothing written beyond the capacity, and an
    // untouched destination keeps its old bytes.
    char dst[8];
    memset(dst, 'Z', sizeof dst);
    local_to_utf8("\xe9\xe9", dst, 4);
    EXPECT_EQ(std::string(dst, 8), std::string(8, 'Z'));
    local_to_utf8("\xe9\xe9", dst, 5);
    EXPECT_EQ(std::string(dst, 5), std::string("\xc3\xa9\xc3\xa9\0", 5));
    EXPECT_EQ(dst[5], 'Z');
    // The same for pure ASCII, which takes a shorter road.
    memset(dst, 'Z', sizeof dst);
    utf8_to_local("abcd", dst, 4);
    EXPECT_EQ(std::string(dst, 8), std::string(8, 'Z'));
    utf8_to_local("abcd", dst, 5);
    EXPECT_EQ(std::string(dst, 6), std::string("abcd\0Z", 6));
}

TEST_F(Charset, InPlaceRoundTripRestoresTheUtf8Bytes)
{
    ASSERT_EQ(charset_set_local("ISO-8859-1"), 0);
    const std::string names[] = {"R\xc3\xa9sum\xc3\xa9.txt", "\xc3\x85ngstr\xc3\xb6m",
                                 "na\xc3\xafve caf\xc3\xa9", "ascii-only"};
    for (const std::string& name : names) {
        char buf[64];
        strcpy(buf, name.c_str());
        utf8_to_local(buf, buf, sizeof buf);
        EXPECT_LE(strlen(buf), name.size());
        if (name != "ascii-only") {
            EXPECT_LT(strlen(buf), name.size()) << "shorter in the local code page";
        }
        local_to_utf8(buf, buf, sizeof buf);
        EXPECT_EQ(std::string(buf), name);
    }
}

// Names must reach the file system as the client meant them or not at all:
// the exact conversion refuses what the replacing one would repair.
TEST_F(Charset, ExactConversionRefusesWhatWouldBeReplaced)
{
    struct {
        const char* local;
        const char* in;
        int result;
        const char* out;    // dst afterwards (untouched when refused)
    } cases[] = {
        {"ISO-8859-1", "caf\xc3\xa9", 0, "caf\xe9"},
        {"ISO-8859-1", "plain", 0, "plain"},
        {"ISO-8859-1", "bad\xfe", -1, "bad\xfe"},            // not UTF-8
        {"ISO-8859-1", "\xe2\x82\xac", -1, "\xe2\x82\xac"},  // the euro sign has no Latin-1 form
        {"ISO-8859-1", "a\xed\xa0\x80", -1, "a\xed\xa0\x80"},  // a surrogate
        {"ISO-8859-15", "\xe2\x82\xac", 0, "\xa4"},
        {"UTF-8", "bad\xfe", -1, "bad\xfe"},
        {"UTF-8", "caf\xc3\xa9", 0, "caf\xc3\xa9"},
    };
    for (const auto& k : cases) {
        ASSERT_EQ(charset_set_local(k.local), 0) << k.local;
        char buf[64];
        strcpy(buf, k.in);
        EXPECT_EQ(utf8_to_local_exact(buf, buf, sizeof buf), k.result) << k.local << " " << k.in;
        EXPECT_STREQ(buf, k.out) << k.local << " " << k.in;
    }
    ASSERT_EQ(charset_set_local("ISO-8859-1"), 0);
    EXPECT_EQ(charset_local_is_utf8(), 0);
    ASSERT_EQ(charset_set_local("UTF-8"), 0);
    EXPECT_EQ(charset_local_is_utf8(), 1);
}

TEST_F(Charset, ProcessLocaleWithoutCodesetMeansUtf8)
{
    const char* old = getenv("LC_ALL");
    std::string saved = old ? old : "";
    setenv("LC_ALL", "C", 1);
    ASSERT_EQ(charset_set_local(nullptr), 0);
    EXPECT_STREQ(charset_local(), "UTF-8");
    // A name with accents passes through unchanged, not as '?'.
    EXPECT_EQ(convert(TO_LOCAL, "caf\xc3\xa9"), "caf\xc3\xa9");
    if (old)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

TEST_F(Charset, UnknownEncodingIsRefusedAndKeepsTheChoice)
{
    ASSERT_EQ(charset_set_local("ISO-8859-1"), 0);
    EXPECT_EQ(charset_set_local("NO-SUCH-CHARSET-42"), -1);
    EXPECT_STREQ(charset_local(), "ISO-8859-1");
}

TEST_F(Charset, ConcurrentConversions)
{
    ASSERT_EQ(charset_set_local("ISO-8859-1"), 0);
    std::vector<std::thread> pool;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++)
        pool.emplace_back([&bad] {
            for (int i = 0; i < 300; i++) {
                char buf[32] = "caf\xc3\xa9";
                utf8_to_local(buf, buf, sizeof buf);
                local_to_utf8(buf, buf, sizeof buf);
                if (strcmp(buf, "caf\xc3\xa9") != 0)
                    bad++;
            }
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
