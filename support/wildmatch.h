// wildmatch.h - shell wildcards ("*", "?", "[...]") matched against names in
// time linear in the name, whatever the pattern.
//
// A listing with a pattern tests every entry of a directory against it. A
// backtracking matcher such as fnmatch(3) can spend milliseconds on one
// entry for a pattern like "*[*[*[..." and a client chooses the pattern, so
// the listing module compiles its pattern once here and then runs every
// name through a bit-parallel automaton: one step per byte of the name,
// each step a handful of word operations over the pattern's items. A name
// of n bytes against a pattern of m items costs n * (m / 64 + 1) steps at
// worst, never more.
//
// The pattern language is fnmatch(3)'s without flags, in the C locale, byte
// by byte:
//   *          any run of bytes, also none
//   ?          one byte
//   [abc]      one of the bytes listed; [a-z] a range; [!...] or [^...] any
//              byte not listed; a "]" right after "[" (or "[!") is listed
//              itself; [:alpha:] and the other classes of ctype(3),
//              [=c=] and [.c.] for one byte c are items of a list too
//   \c         the byte c itself, also inside a list
// A "[" without its "]" stands for itself, as fnmatch takes it; so do
// fnmatch's other readings of malformed lists (an unknown class, a "[=" that
// is not "[=c=]", a "[." without ".]"), except where a range ends in a
// "[:", "[=" or "[." that fnmatch then reads differently for different
// bytes. With
// WILDMATCH_PERIOD a "." that begins the name is matched only by a "." in the
// pattern (FNM_PERIOD): "*", "?" and lists never take it.
//
// Patterns longer than WILDMATCH_PATTERN_MAX bytes match nothing: no name of
// a Linux file system can be longer, and the bound keeps the compiled form
// at a fixed size.
//
// A wildmatch record is plain data of fixed size (a few KiB, so callers on
// small thread stacks allocate it). No state outside the record; any
// thread.
#ifndef DOVRA_SUPPORT_WILDMATCH_H
#define DOVRA_SUPPORT_WILDMATCH_H

#include <stddef.h>
#include <stdint.h>

enum {
    WILDMATCH_PATTERN_MAX = 255,    // longest pattern that can match
    WILDMATCH_WORDS = 4,            // 64-bit words of automaton state
    WILDMATCH_PERIOD = 1,           // flag: a leading "." only matches "."
};

// A compiled pattern. Items are numbered from 0; bit i of a mask is item i.
struct wildmatch {
    uint64_t takes[256][WILDMATCH_WORDS];   // items that take that byte
    uint64_t stars[WILDMATCH_WORDS];        // items that are "*"
    uint64_t dots[WILDMATCH_WORDS];         // items that take a leading "."
    int items;                              // items in the pattern
    int flags;
    bool never;                             // nothing can match
};

// Compiles the zero-terminated pattern with flags (0 or WILDMATCH_PERIOD)
// into *w.
void wildmatch_compile(wildmatch* w, const char* pattern, int flags);

// 1 when the len bytes of name match the compiled pattern, else 0. When
// steps is not null, *steps grows by the automaton steps taken (one per
// byte of the name and state word), for tests that bound the work.
int wildmatch_match(const wildmatch* w, const char* name, size_t len, uint64_t* steps = nullptr);

// 1 when the zero-terminated name matches the pattern, as fnmatch(pattern,
// name, flags ? FNM_PERIOD : 0) == 0 says in the C locale; 0 otherwise,
// also when memory for the compiled pattern is short.
int wildmatch_text(const char* pattern, const char* name, int flags);

#endif
