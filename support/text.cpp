// text.cpp - bounded copy, format and append (see text.h).
#include "support/text.h"

#include <stdio.h>
#include <string.h>

size_t text_copy(char* dst, size_t cap, const char* src)
{
    if (cap == 0)
        return 0;
    size_t n = src ? strnlen(src, cap - 1) : 0;
    // memmove: callers sometimes shift a text within its own buffer.
    memmove(dst, src ? src : "", n);
    dst[n] = '\0';
    return n;
}

int text_vformat(char* dst, size_t cap, const char* fmt, va_list ap)
{
    if (cap == 0)
        return 0;
    int n = vsnprintf(dst, cap, fmt, ap);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    if ((size_t)n >= cap)
        n = (int)(cap - 1);
    return n;
}

int text_format(char* dst, size_t cap, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = text_vformat(dst, cap, fmt, ap);
    va_end(ap);
    return n;
}

size_t text_append(char* dst, size_t cap, const char* src)
{
    if (cap == 0)
        return 0;
    size_t len = strnlen(dst, cap);
    if (len == cap) {
        len = cap - 1;
        dst[len] = '\0';
    }
    return len + text_copy(dst + len, cap - len, src);
}

namespace {

// Length of the valid UTF-8 sequence at p (2 to 4 bytes; RFC 3629, section
// 4: no overlong forms, no surrogates, nothing above U+10FFFF), or 0 when
// the bytes there do not form one.
size_t utf8_sequence(const unsigned char* p)
{
    unsigned char b = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;     // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (p[1] < lo || p[1] > hi)
        return 0;
    // A terminator is below 0x80, so the scan never runs past it.
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return len;
}

}  // namespace

size_t text_escape(char* dst, size_t cap, const char* src, bool keep_line_ends)
{
    static const char digits[] = "0123456789abcdef";
    if (cap == 0)
        return 0;
    size_t n = 0;
    const unsigned char* p = (const unsigned char*)(src ? src : "");
    while (*p) {
        size_t seq = *p >= 0x80 ? utf8_sequence(p) : 1;
        bool escape = seq == 0 || *p < 0x20 || *p == 0x7f;
        if (escape && keep_line_ends && (*p == '\r' || *p == '\n'))
            escape = false;
        size_t need = escape ? size_t{TEXT_ESCAPE_WIDTH} : seq;
        if (n + need > cap - 1)
            break;
        if (escape) {
            dst[n++] = '\\';
            dst[n++] = 'x';
            dst[n++] = digits[*p >> 4];
            dst[n++] = digits[*p & 0x0f];
            ++p;
        } else {
            memcpy(dst + n, p, seq);
            n += seq;
            p += seq;
        }
    }
    dst[n] = '\0';
    return n;
}
