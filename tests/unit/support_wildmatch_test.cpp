// The wildcard matcher: the same answers as fnmatch(3) in the C locale, and
// a bound on its work that no pattern can break.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <string.h>

#include <random>
#include <string>

#include "support/wildmatch.h"

namespace {

bool libc_match(const std::string& pattern, const std::string& name, int flags) {
    return fnmatch(pattern.c_str(), name.c_str(), flags & WILDMATCH_PERIOD ? FNM_PERIOD : 0) == 0;
}

// Known answers, each checked against fnmatch too, so a wrong expectation
// here cannot hide a difference.
TEST(Wildmatch, AgreesWithFnmatchOnTable)
{
    struct {
        const char* pattern;
        const char* name;
        int flags;
        bool match;
    } cases[] = {
        {"*", "a", 0, true},
        {"*", "", 0, true},
        {"?", "", 0, false},
        {"a*b", "ab", 0, true},
        {"a*b", "axxb", 0, true},
        {"a*b", "axxbc", 0, false},
        {"*.txt", "notes.txt", 0, true},
        {"*.txt", "notes.txt.gz", 0, false},
        {"??", "ab", 0, true},
        {"??", "abc", 0, false},
        {"[abc]", "b", 0, true},
        {"[abc]", "d", 0, false},
        {"[a-c]x", "bx", 0, true},
        {"[!a-c]x", "bx", 0, false},
        {"[^a-c]x", "dx", 0, true},
        {"[]]", "]", 0, true},
        {"[!]]", "]", 0, false},
        {"[]a]", "a", 0, true},
        {"[a-]", "-", 0, true},
        {"[z-a]", "m", 0, false},
        {"[a\\-z]", "-", 0, true},
        {"[a\\-z]", "m", 0, false},
        {"\\*", "*", 0, true},
        {"\\*", "a", 0, false},
        {"a\\", "a\\", 0, false},         // a "\" at the end matches nothing
        {"[", "[", 0, true},              // a "[" without "]" is itself
        {"[ab", "[ab", 0, true},
        {"[x[", "[x[", 0, true},
        {"[a-", "[a-", 0, false},         // a range without its end stops
        {"[]-", "]-", 0, false},          // ... also for a byte that matched before
        {"a[]-", "a]-", 0, false},        //     it: the first "]" does not end the list
        {"[]-", "[]-", 0, false},
        {"[[:digit:]]", "7", 0, true},
        {"[[:digit:]]", "x", 0, false},
        {"[![:alpha:]]", "7", 0, true},
        {"[[:alpha:]-z]", "-", 0, true},
        {"[[:alpha]", ":", 0, true},      // not a class: "[" and ":" are items
        {"[[:foo:]]", "a", 0, false},     // unknown class
        {"[a[:foo:]]", "a", 0, true},     // ... after a byte that matched
        {"[!a[:foo:]]", "b", 0, false},
        {"[[.a.]]", "a", 0, true},
        {"[[.a.]-c]", "b", 0, true},
        {"[[.ab.]]", "a", 0, false},
        {"[[=a=]]", "a", 0, true},
        {"[]", "[]", 0, true},
        {"[a[=b=]]", "b", 0, true},
        {"[a[=b]", "[", 0, true},         // not "[=c=]": a "[" of its own ...
        {"[a[=b]", "a", 0, false},        // ... that loses the bytes before it
        {"[a[.b]", "a", 0, false},        // "[." without ".]" matches nothing
        {"[a[.b]", "[", 0, false},
        {"*", ".hidden", 0, true},
        {"*", ".hidden", WILDMATCH_PERIOD, false},
        {"?hidden", ".hidden", WILDMATCH_PERIOD, false},
        {"[.]hidden", ".hidden", WILDMATCH_PERIOD, false},
        {".*", ".hidden", WILDMATCH_PERIOD, true},
        {"\\.*", ".hidden", WILDMATCH_PERIOD, true},
        {"*.txt", "a.txt", WILDMATCH_PERIOD, true},   // only a leading dot
        {"*.txt", ".txt", WILDMATCH_PERIOD, false},
        {"\xe0*", "\xe0\xe1", 0, true},
        {"[\xe0-\xf0]", "\xe9", 0, true},
        {"[!a]", "\xe9", 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildmatch_text(c.pattern, c.name, c.flags) == 1, c.match)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\" flags " << c.flags;
        EXPECT_EQ(libc_match(c.pattern, c.name, c.flags), c.match)
            << "fnmatch disagrees with the table: \"" << c.pattern << "\" \"" << c.name << "\"";
    }
}

// Random patterns over the bytes that carry meaning, and names over the
// bytes those patterns name, compared with fnmatch both ways. Forms that
// fnmatch's locale machinery reads ("[:", "[=", "[.") are in the table
// above instead: malformed ones inside a range (such as "[x-[:digit:]")
// are read by fnmatch in ways that depend on the byte being matched.
TEST(Wildmatch, AgreesWithFnmatchOnRandomPatterns)
{
    std::mt19937 rng(20261226);
    const char pattern_bytes[] = "ab.*?*[]!^-\\x\xe9";
    const char name_bytes[] = "ab.x-]![^\\\xe9";
    auto pick = [&](const char* set) { return set[rng() % strlen(set)]; };
    int compared = 0, matched = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string pattern, name;
        int plen = static_cast<int>(rng() % 9);
        for (int i = 0; i < plen; ++i) pattern += pick(pattern_bytes);
        if (pattern.find("[:") != std::string::npos || pattern.find("[=") != std::string::npos ||
            pattern.find("[.") != std::string::npos)
            continue;
        int nlen = static_cast<int>(rng() % 7);
        for (int i = 0; i < nlen; ++i) name += pick(name_bytes);
        int flags = rng() % 2 ? WILDMATCH_PERIOD : 0;
        bool want = libc_match(pattern, name, flags);
        ASSERT_EQ(wildmatch_text(pattern.c_str(), name.c_str(), flags) == 1, want)
            << "pattern \"" << pattern << "\" name \"" << name << "\" flags " << flags;
        ++compared;
        matched += want;
    }
    // The generator must reach both answers often, or it compares nothing.
    EXPECT_GT(compared, 100000);
    EXPECT_GT(matched, compared / 50);
}

// Whole lists with classes, equivalence classes and collating symbols as
// pieces among the random bytes, so that they meet "[", "!" and ranges
// around them.
TEST(Wildmatch, AgreesWithFnmatchOnListsWithClasses)
{
    std::mt19937 rng(12345);
    const char pattern_bytes[] = "ab.*?[]!^-\\x";
    const char* const pieces[] = {"[[:alpha:]]", "[![:digit:]]", "[x[:punct:]]", "[[=a=]b]",
                                  "[[.a.]-c]", "[a-[.c.]]", "[![.-.]]", "[[:space:][:upper:]]",
                                  "[a[:digit:]-]", "[]-[:alpha:]]", "[[=]=]]", "[[.].]]"};
    const char name_bytes[] = "ab.x-]![^\\:=19 ";
    for (int round = 0; round < 200000; ++round) {
        std::string pattern, name;
        int plen = static_cast<int>(rng() % 10);
        for (int i = 0; i < plen; ++i) {
            if (rng() % 4 == 0)
                pattern += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            else
                pattern += pattern_bytes[rng() % strlen(pattern_bytes)];
        }
        int nlen = static_cast<int>(rng() % 6);
        for (int i = 0; i < nlen; ++i) name += name_bytes[rng() % strlen(name_bytes)];
        int flags = rng() % 2 ? WILDMATCH_PERIOD : 0;
        ASSERT_EQ(wildmatch_text(pattern.c_str(), name.c_str(), flags) == 1, libc_match(pattern, name, flags))
            << "pattern \"" << pattern << "\" name \"" << name << "\" flags " << flags;
    }
}

// A name that matches a pattern drawn from its own bytes with some replaced
// by wildcards: long inputs where matches are common.
TEST(Wildmatch, AgreesWithFnmatchOnDerivedPatterns)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        std::string name;
        int nlen = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < nlen; ++i) name += "abc."[rng() % 4];
        std::string pattern;
        for (size_t i = 0; i < name.size(); ++i) {
            switch (rng() % 6) {
            case 0: pattern += '*'; i += rng() % 3; break;
            case 1: pattern += '?'; break;
            case 2: pattern += "[a-b]"; break;
            default: pattern += name[i]; break;
            }
        }
        if (rng() % 4 == 0) name[rng() % name.size()] = 'z';
        int flags = rng() % 2 ? WILDMATCH_PERIOD : 0;
        ASSERT_EQ(wildmatch_text(pattern.c_str(), name.c_str(), flags) == 1, libc_match(pattern, name, flags))
            << "pattern \"" << pattern << "\" name \"" << name << "\"";
    }
}

// Patterns that make a backtracking matcher take exponential or quadratic
// time: the automaton takes one step per byte and state word, whatever the
// pattern, and stops at the first byte after which no state is left.
TEST(Wildmatch, WorkIsBoundedByNameTimesPatternWords)
{
    std::string nested;
    while (nested.size() + 2 <= WILDMATCH_PATTERN_MAX) nested += "*[";
    std::string stars;
    while (stars.size() + 2 <= WILDMATCH_PATTERN_MAX - 1) stars += "*a";
    stars += "b";
    std::string questions;
    while (questions.size() + 2 <= WILDMATCH_PATTERN_MAX) questions += "*?";
    const std::string name(255, 'a');
    for (const std::string& pattern : {nested, stars, questions}) {
        wildmatch w;
        wildmatch_compile(&w, pattern.c_str(), 0);
        uint64_t steps = 0;
        int got = wildmatch_match(&w, name.data(), name.size(), &steps);
        EXPECT_EQ(got == 1, libc_match(pattern, name, 0)) << pattern;
        EXPECT_LE(steps, name.size() * WILDMATCH_WORDS) << pattern;
    }
}

TEST(Wildmatch, PatternLongerThanANameMatchesNothing)
{
    std::string fits(WILDMATCH_PATTERN_MAX, '*');
    std::string longer(WILDMATCH_PATTERN_MAX + 1, '*');
    EXPECT_EQ(wildmatch_text(fits.c_str(), "a", 0), 1);
    EXPECT_EQ(wildmatch_text(longer.c_str(), "a", 0), 0);
}

}  // namespace
