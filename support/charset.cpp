// charset.cpp - UTF-8 <-> local encoding through UTF-16, with replacement.
//
// Each call opens its own iconv descriptors, so no descriptor is shared
// between threads. Pure ASCII text in an ASCII-compatible local encoding is
// copied without iconv: that is every command of an ASCII client.
#include "support/charset.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "support/text.h"

namespace {

enum { CODESET_CAP = 64 };

const char kWide[] = "UTF-16LE";   // explicit byte order: no BOM in the middle

pthread_mutex_t charset_mutex = PTHREAD_MUTEX_INITIALIZER;
// Guarded by charset_mutex.
bool charset_ready = false;
char local_codeset[CODESET_CAP];
bool local_ascii_compatible = true;

bool is_ascii_name(const char* cs)
{
    static const char* const names[] = {"ANSI_X3.4-1968", "ASCII", "US-ASCII", "646"};
    for (const char* n : names)
        if (strcasecmp(cs, n) == 0)
            return true;
    return false;
}

// The codeset of the environment's LC_CTYPE, read without touching the
// process's global locale.
void process_codeset(char* out, size_t cap)
{
    const char* cs = "";
    locale_t loc = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
    if (loc != (locale_t)0) {
        cs = nl_langinfo_l(CODESET, loc);
        text_copy(out, cap, cs ? cs : "");
        freelocale(loc);
    } else {
        out[0] = '\0';
    }
    if (out[0] == '\0' || is_ascii_name(out))
        text_copy(out, cap, "UTF-8");
}

// Whether the ASCII range maps to itself in cs, tried on all of it.
bool ascii_compatible(const char* cs)
{
    iconv_t cd = iconv_open(cs, "UTF-8");
    if (cd == (iconv_t)-1)
        return false;
    char ascii[127];
    for (int i = 0; i < 127; i++)
        ascii[i] = (char)(i + 1);
    char out[256];
    char* in = ascii;
    size_t in_left = sizeof ascii;
    char* op = out;
    size_t out_left = sizeof out;
    size_t r = iconv(cd, &in, &in_left, &op, &out_left);
    iconv_close(cd);
    return r != (size_t)-1 && in_left == 0 && (size_t)(op - out) == sizeof ascii &&
           memcmp(out, ascii, sizeof ascii) == 0;
}

// Requires charset_mutex.
void ensure_ready_locked()
{
    if (charset_ready)
        return;
    process_codeset(local_codeset, sizeof local_codeset);
    local_ascii_compatible = ascii_compatible(local_codeset);
    charset_ready = true;
}

struct byte_buf {
    char* p = nullptr;
    size_t len = 0;
    size_t cap = 0;
    ~byte_buf() { free(p); }
    bool reserve(size_t more)
    {
        if (len + more <= cap)
            return true;
        size_t want = cap ? cap * 2 : 256;
        while (want < len + more)
            want *= 2;
        char* n = static_cast<char*>(realloc(p, want));
        if (!n)
            return false;
        p = n;
        cap = want;
        return true;
    }
};

// Converts in_len bytes with cd into out, replacing each unconvertible or
// malformed input unit (skip bytes long) by the bytes of repl. Returns false
// on allocation failure or an unexpected iconv error.
bool convert(iconv_t cd, const char* in, size_t in_len, size_t skip, const char* repl,
             size_t repl_len, byte_buf& out, bool* replaced = nullptr)
{
    char* ip = const_cast<char*>(in);
    size_t in_left = in_len;
    while (in_left > 0) {
        if (!out.reserve(in_left * 4 + 16))
            return false;
        char* op = out.p + out.len;
        size_t out_left = out.cap - out.len;
        size_t r = iconv(cd, &ip, &in_left, &op, &out_left);
        out.len = (size_t)(op - out.p);
        if (r != (size_t)-1)
            break;
        if (errno == E2BIG)
            continue;
        if (errno != EILSEQ && errno != EINVAL)
            return false;
        if (replaced) {
            *replaced = true;
            return false;
        }
        // Malformed or unrepresentable: one unit out, a replacement in.
        size_t n = skip < in_left ? skip : in_left;
        // A UTF-16 character outside the BMP is one pair: replace it once.
        if (skip == 2 && in_left >= 4 && ((unsigned char)ip[1] & 0xfc) == 0xd8)
            n = 4;
        ip += n;
        in_left -= n;
        if (!out.reserve(repl_len))
            return false;
        memcpy(out.p + out.len, repl, repl_len);
        out.len += repl_len;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return true;
}

// The replacement character in cs: U+FFFD where cs has it, else '?'.
void replacement_for(const char* cs, char* out, size_t* len)
{
    iconv_t cd = iconv_open(cs, kWide);
    if (cd != (iconv_t)-1) {
        char fffd[2] = {(char)0xfd, (char)0xff};
        char* ip = fffd;
        size_t in_left = 2;
        char* op = out;
        size_t out_left = 8;
        size_t r = iconv(cd, &ip, &in_left, &op, &out_left);
        iconv_close(cd);
        if (r == 0 && in_left == 0) {
            *len = (size_t)(op - out);
            return;
        }
    }
    out[0] = '?';
    *len = 1;
}

// Returns -1 when exact is set and a byte of src could not be converted
// (dst untouched), else 0.
int convert_text(const char* from, const char* to, const char* src, char* dst, int capacity,
                 bool exact = false)
{
    if (!src || !dst || capacity <= 0)
        return 0;
    size_t src_len = strlen(src);

    bool fast;
    {
        pthread_mutex_lock(&charset_mutex);
        ensure_ready_locked();
        fast = local_ascii_compatible;
        pthread_mutex_unlock(&charset_mutex);
    }
    if (fast) {
        size_t i = 0;
        while (i < src_len && !(src[i] & 0x80))
            i++;
        if (i == src_len) {
            if (src_len + 1 <= (size_t)capacity)
                memmove(dst, src, src_len + 1);
            return 0;
        }
    }

    iconv_t to_wide = iconv_open(kWide, from);
    if (to_wide == (iconv_t)-1)
        return exact ? -1 : 0;
    iconv_t from_wide = iconv_open(to, kWide);
    if (from_wide == (iconv_t)-1) {
        iconv_close(to_wide);
        return exact ? -1 : 0;
    }

    // The source, terminator included, into UTF-16; from here on src is not
    // read, which makes in-place use safe.
    byte_buf wide;
    byte_buf out;
    static const char wide_fffd[2] = {(char)0xfd, (char)0xff};
    char repl[8];
    size_t repl_len = 0;
    replacement_for(to, repl, &repl_len);
    bool replaced = false;
    bool* stop = exact ? &replaced : nullptr;
    bool ok = convert(to_wide, src, src_len + 1, 1, wide_fffd, 2, wide, stop) &&
              convert(from_wide, wide.p, wide.len, 2, repl, repl_len, out, stop);
    iconv_close(to_wide);
    iconv_close(from_wide);
    if (replaced)
        return -1;

    // The terminator travelled through the conversion; the count includes it.
    if (ok && out.len > 0 && out.len <= (size_t)capacity && out.p[out.len - 1] == '\0')
        memcpy(dst, out.p, out.len);
    return 0;
}

}  // namespace

void utf8_to_local(const char* src, char* dst, int capacity)
{
    char local[CODESET_CAP];
    text_copy(local, sizeof local, charset_local());
    convert_text("UTF-8", local, src, dst, capacity);
}

void local_to_utf8(const char* src, char* dst, int capacity)
{
    char local[CODESET_CAP];
    text_copy(local, sizeof local, charset_local());
    convert_text(local, "UTF-8", src, dst, capacity);
}

int utf8_to_local_exact(const char* src, char* dst, int capacity)
{
    char local[CODESET_CAP];
    text_copy(local, sizeof local, charset_local());
    return convert_text("UTF-8", local, src, dst, capacity, true);
}

int charset_local_is_utf8(void)
{
    const char* cs = charset_local();
    return strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0;
}

int charset_set_local(const char* codeset)
{
    char chosen[CODESET_CAP];
    if (!codeset || codeset[0] == '\0') {
        process_codeset(chosen, sizeof chosen);
    } else {
        iconv_t cd = iconv_open(codeset, kWide);
        if (cd == (iconv_t)-1)
            return -1;
        iconv_close(cd);
        text_copy(chosen, sizeof chosen, codeset);
    }
    bool compatible = ascii_compatible(chosen);
    pthread_mutex_lock(&charset_mutex);
    text_copy(local_codeset, sizeof local_codeset, chosen);
    local_ascii_compatible = compatible;
    charset_ready = true;
    pthread_mutex_unlock(&charset_mutex);
    return 0;
}

const char* charset_local(void)
{
    // The returned text lives in a per-thread copy, so a concurrent
    // charset_set_local cannot change it under the caller.
    static thread_local char copy[CODESET_CAP];
    pthread_mutex_lock(&charset_mutex);
    ensure_ready_locked();
    text_copy(copy, sizeof copy, local_codeset);
    pthread_mutex_unlock(&charset_mutex);
    return copy;
}
