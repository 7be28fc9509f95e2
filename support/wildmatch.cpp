// wildmatch.cpp - compiles a wildcard pattern into one byte set per item and
// runs names through the automaton of the items (see wildmatch.h).
//
// State j of the automaton means "items 0 .. j-1 have matched". A byte c
// moves state j to j + 1 when item j takes c, and keeps state j when item j
// is a "*"; a "*" also lets state j pass to j + 1 without a byte. Runs of
// "*" are one item, so that pass is one step. All states move at once, as
// bits of WILDMATCH_WORDS words: the work per byte does not depend on what
// the pattern looks like, only on how many items it has.
//
// The byte sets of "[...]" follow fnmatch's reading of a list item by item,
// its odd corners included: a range whose end is missing, a "\" at the end,
// or an unknown class stops the list there, and the bytes listed before it
// still match (a negated list then matches nothing); a list without its "]"
// is a "[" of its own.
#include "support/wildmatch.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

struct byte_set {
    uint64_t bits[4];
};

void set_add(byte_set* s, unsigned char c) { s->bits[c >> 6] |= uint64_t{1} << (c & 63); }

bool set_has(const byte_set& s, unsigned char c) { return (s.bits[c >> 6] >> (c & 63)) & 1; }

void set_range(byte_set* s, unsigned char lo, unsigned char hi) {
    for (unsigned c = lo; c <= hi; ++c) set_add(s, static_cast<unsigned char>(c));
}

void set_all(byte_set* s) { memset(s->bits, 0xff, sizeof s->bits); }

bool set_empty(const byte_set& s) { return (s.bits[0] | s.bits[1] | s.bits[2] | s.bits[3]) == 0; }

// The classes of "[:name:]", in the C locale.
bool add_class(byte_set* s, const char* name, size_t len) {
    static const struct {
        const char* name;
        int (*test)(int);
    } k_classes[] = {
        {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
        {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
        {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
    };
    for (const auto& k : k_classes) {
        if (strlen(k.name) != len || memcmp(k.name, name, len) != 0) continue;
        for (int c = 0; c < 128; ++c)
            if (k.test(c)) set_add(s, static_cast<unsigned char>(c));
        return true;
    }
    return false;
}

// How a "[" reads, as fnmatch reads it.
struct list_item {
    byte_set set;       // the bytes the item takes
    size_t end;         // pattern position after the item
};

enum list_outcome {
    LIST_READ,          // a list: out holds it
    LIST_UNENDED,       // no "]": the "[" stands for itself (see read_list)
    LIST_NEVER,         // a "[." without its ".]": nothing can match
};

constexpr size_t SKIP_NEVER = static_cast<size_t>(-1);

// A well-formed "[=c=]" at p[q] (q on the '='): one byte between.
bool is_equivalence(const char* p, size_t q) {
    return p[q + 1] != '\0' && p[q + 2] == '=' && p[q + 3] == ']';
}

// Skips the rest of a list after the item that stopped it (the place fnmatch
// goes on from once a byte has matched). Returns the position after "]", 0
// when the pattern ends first, or SKIP_NEVER at a "[." without ".]" or a
// "[=" that is not "[=c=]", where fnmatch gives up on the bytes that matched
// before it.
size_t skip_list_rest(const char* p, size_t q) {
    for (;;) {
        unsigned char c = static_cast<unsigned char>(p[q++]);
        if (c == ']') return q;
        if (c == '\0') return 0;
        if (c == '\\') {
            if (p[q] == '\0') return 0;
            ++q;
        } else if (c == '[' && p[q] == '.') {
            size_t r = q + 1;
            while (p[r] != '\0' && !(p[r] == '.' && p[r + 1] == ']')) ++r;
            if (p[r] == '\0') return SKIP_NEVER;
            q = r + 2;
        } else if (c == '[' && p[q] == '=') {
            if (!is_equivalence(p, q)) return SKIP_NEVER;
            q += 4;
        } else if (c == '[' && p[q] == ':') {
            size_t r = q + 1;
            while (p[r] >= 'a' && p[r] < 'z') ++r;
            if (p[r] == ':' && p[r + 1] == ']') q = r + 2;
        }
    }
}

enum symbol_outcome { SYMBOL_READ, SYMBOL_LONG, SYMBOL_UNENDED };

// Reads a "[.c.]" at p[q] (q on the '.'): *sym gets the byte and *q moves
// past "]". A symbol of more bytes than one is SYMBOL_LONG (the C locale has
// none); one without ".]" is SYMBOL_UNENDED.
symbol_outcome read_symbol(const char* p, size_t* q, unsigned char* sym) {
    size_t r = *q + 1;
    size_t start = r;
    while (p[r] != '\0' && !(p[r] == '.' && p[r + 1] == ']')) ++r;
    if (p[r] == '\0') return SYMBOL_UNENDED;
    if (r - start != 1) return SYMBOL_LONG;
    *sym = static_cast<unsigned char>(p[start]);
    *q = r + 2;
    return SYMBOL_READ;
}

// Reads the list that begins with the "[" at p[at]. LIST_UNENDED when the
// list has no "]": the "[" then stands for itself, and *stop_has_bracket
// says whether the bytes read before a stop (if any, *stopped) included "[".
list_outcome read_list(const char* p, size_t at, list_item* out, bool* stopped, bool* stop_has_bracket) {
    byte_set s{};
    // Bytes that matched before a "[=" that is not "[=c=]": fnmatch reads
    // that one as a "[" while it looks for a match, but gives up when it
    // skips it after one, so those bytes never match.
    byte_set lost{};
    size_t q = at + 1;
    bool negated = p[q] == '!' || p[q] == '^';
    if (negated) ++q;
    *stopped = false;
    unsigned char c = static_cast<unsigned char>(p[q++]);
    size_t item_at = q - 1;     // where the skip after a stop begins
    for (;;) {
        item_at = q - 1;
        bool literal = false;
        unsigned char lit = 0;
        if (c == '\\') {
            if (p[q] == '\0') break;  // stop
            lit = static_cast<unsigned char>(p[q++]);
            literal = true;
        } else if (c == '[' && p[q] == ':') {
            // A class name holds only letters a to y; anything else makes
            // the "[" an item of its own.
            size_t r = q + 1;
            while (p[r] >= 'a' && p[r] < 'z') ++r;
            if (p[r] == ':' && p[r + 1] == ']') {
                if (!add_class(&s, p + q + 1, r - q - 1)) break;  // stop
                q = r + 2;
                c = static_cast<unsigned char>(p[q++]);
                if (c == ']') {
                    out->end = q;
                    goto done;
                }
                continue;
            }
            lit = '[';
            literal = true;
        } else if (c == '\0') {
            return LIST_UNENDED;
        } else if (c == '[' && p[q] == '=' && is_equivalence(p, q)) {
            set_add(&s, static_cast<unsigned char>(p[q + 1]));
            q += 4;
            c = static_cast<unsigned char>(p[q++]);
            if (c == ']') {
                out->end = q;
                goto done;
            }
            continue;
        } else if (c == '[' && p[q] == '.') {
            symbol_outcome o = read_symbol(p, &q, &lit);
            if (o == SYMBOL_UNENDED) return LIST_NEVER;
            if (o == SYMBOL_LONG) break;  // stop
            literal = true;
        } else {
            if (c == '[' && p[q] == '=')
                for (int k = 0; k < 4; ++k) lost.bits[k] |= s.bits[k];
            // Also a "[=" that is not "[=c=]": a "[" of its own.
            lit = c;
            literal = true;
        }
        if (literal) {
            bool range = p[q] == '-' && p[q + 1] != '\0' && p[q + 1] != ']';
            if (!range) set_add(&s, lit);
            unsigned char lo = lit;
            c = static_cast<unsigned char>(p[q++]);
            if (c == '-' && p[q] != ']') {
                // A byte that matched lit is skipped from here on, after it:
                // a "]" first in the list must not end the skip.
                item_at = q - 1;
                unsigned char hi = static_cast<unsigned char>(p[q++]);
                if (hi == '\\') hi = static_cast<unsigned char>(p[q++]);
                if (hi == '\0') break;  // stop
                if (hi == '[' && p[q] == '.') {
                    symbol_outcome o = read_symbol(p, &q, &hi);
                    if (o == SYMBOL_UNENDED) return LIST_NEVER;
                    if (o == SYMBOL_LONG) break;  // stop
                }
                if (lo <= hi) set_range(&s, lo, hi);
                c = static_cast<unsigned char>(p[q++]);
            }
        }
        if (c == ']') {
            out->end = q;
            goto done;
        }
    }
    // Stopped: the bytes read so far still match, past the rest of the list.
    *stopped = true;
    *stop_has_bracket = set_has(s, '[');
    {
        // The rest is skipped from the item that stopped the list, read as
        // one piece ("[:foo:]" and its "]" together).
        size_t end = skip_list_rest(p, item_at);
        if (end == SKIP_NEVER) return LIST_NEVER;
        if (end == 0) return LIST_UNENDED;
        out->end = end;
        if (negated) memset(&s, 0, sizeof s);
        for (int k = 0; k < 4; ++k) s.bits[k] &= ~lost.bits[k];
        out->set = s;
        return LIST_READ;
    }
done:
    if (negated) {
        for (uint64_t& w : s.bits) w = ~w;
    } else {
        for (int k = 0; k < 4; ++k) s.bits[k] &= ~lost.bits[k];
    }
    out->set = s;
    return LIST_READ;
}

void add_item(wildmatch* w, const byte_set& s, bool dot) {
    int i = w->items++;
    uint64_t bit = uint64_t{1} << (i & 63);
    for (int c = 0; c < 256; ++c)
        if (set_has(s, static_cast<unsigned char>(c))) w->takes[c][i >> 6] |= bit;
    if (dot) w->dots[i >> 6] |= bit;
    if (set_empty(s)) w->never = true;
}

// a = a << 1 over n words.
void shift_up(uint64_t* a, int n) {
    for (int k = n - 1; k > 0; --k) a[k] = (a[k] << 1) | (a[k - 1] >> 63);
    a[0] <<= 1;
}

}  // namespace

void wildmatch_compile(wildmatch* w, const char* pattern, int flags) {
    memset(w, 0, sizeof *w);
    w->flags = flags;
    size_t len = strlen(pattern);
    if (len > WILDMATCH_PATTERN_MAX) {
        w->never = true;
        return;
    }
    size_t i = 0;
    while (i < len) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        byte_set s{};
        if (c == '*') {
            while (pattern[i] == '*') ++i;
            int k = w->items++;
            w->stars[k >> 6] |= uint64_t{1} << (k & 63);
            continue;
        }
        if (c == '?') {
            set_all(&s);
            add_item(w, s, false);
            ++i;
            continue;
        }
        if (c == '\\') {
            // A "\" at the end matches nothing.
            if (pattern[i + 1] != '\0') set_add(&s, static_cast<unsigned char>(pattern[i + 1]));
            add_item(w, s, pattern[i + 1] == '.');
            i += pattern[i + 1] != '\0' ? 2 : 1;
            continue;
        }
        if (c == '[') {
            list_item item{};
            bool stopped = false, stop_has_bracket = false;
            list_outcome o = read_list(pattern, i, &item, &stopped, &stop_has_bracket);
            if (o == LIST_NEVER) {
                w->never = true;
                return;
            }
            if (o == LIST_READ) {
                add_item(w, item.set, false);
                i = item.end;
                continue;
            }
            // No "]": a "[" of its own, unless a stop came before the end
            // without "[" among the bytes read.
            if (!stopped || stop_has_bracket) set_add(&s, '[');
            add_item(w, s, false);
            ++i;
            continue;
        }
        set_add(&s, c);
        add_item(w, s, c == '.');
        ++i;
    }
}

int wildmatch_match(const wildmatch* w, const char* name, size_t len, uint64_t* steps) {
    if (w->never) return 0;
    const int n = w->items / 64 + 1;  // words that hold states 0 .. items
    uint64_t state[WILDMATCH_WORDS] = {1};
    uint64_t pass[WILDMATCH_WORDS] = {};  // zeroed only to quiet -Wmaybe-uninitialized at -O2
    size_t at = 0;
    auto close_stars = [&] {
        for (int k = 0; k < n; ++k) pass[k] = state[k] & w->stars[k];
        shift_up(pass, n);
        for (int k = 0; k < n; ++k) state[k] |= pass[k];
    };
    if (len > 0 && name[0] == '.' && (w->flags & WILDMATCH_PERIOD)) {
        // Only a literal "." takes it; a "*" cannot even match nothing here.
        for (int k = 0; k < n; ++k) state[k] &= w->dots[k];
        shift_up(state, n);
        at = 1;
        if (steps) *steps += static_cast<uint64_t>(n);
    }
    close_stars();
    for (; at < len; ++at) {
        const uint64_t* takes = w->takes[static_cast<unsigned char>(name[at])];
        uint64_t any = 0;
        for (int k = 0; k < n; ++k) {
            pass[k] = state[k] & takes[k];
            state[k] &= w->stars[k];
        }
        shift_up(pass, n);
        for (int k = 0; k < n; ++k) {
            state[k] |= pass[k];
            any |= state[k];
        }
        if (steps) *steps += static_cast<uint64_t>(n);
        if (any == 0) return 0;
        close_stars();
    }
    return (state[w->items >> 6] >> (w->items & 63)) & 1;
}

int wildmatch_text(const char* pattern, const char* name, int flags) {
    wildmatch* w = new (std::nothrow) wildmatch;
    if (w == nullptr) return 0;
    wildmatch_compile(w, pattern, flags);
    int r = wildmatch_match(w, name, strlen(name));
    delete w;
    return r;
}
