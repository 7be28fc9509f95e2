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

size_t text_escape(char* dst, size_t cap, const char* src, bool keep_line_ends)
{
    static const char digits[] = "0123456789abcdef";
    if (cap == 0)
        return 0;
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)(src ? src : ""); *p; ++p) {
        bool control = *p < 0x20 || *p == 0x7f;
        if (control && keep_line_ends && (*p == '\r' || *p == '\n'))
            control = false;
        size_t need = control ? TEXT_ESCAPE_WIDTH : 1;
        if (n + need > cap - 1)
            break;
        if (control) {
            dst[n++] = '\\';
            dst[n++] = 'x';
            dst[n++] = digits[*p >> 4];
            dst[n++] = digits[*p & 0x0f];
        } else {
            dst[n++] = (char)*p;
        }
    }
    dst[n] = '\0';
    return n;
}
