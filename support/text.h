// text.h - the one bounded copy and format helper for fixed-capacity texts.
//
// Every fixed buffer in dovrad (reply buffer, paths, user name, log message)
// is filled through these calls, so the truncation rule is written
// once: at most cap - 1 bytes are stored and the text is always terminated
// when cap > 0. A cut may fall inside a multi-byte UTF-8 sequence; callers
// that care about that check the length before copying.
//
// No state; safe to call from any thread.
#ifndef DOVRA_SUPPORT_TEXT_H
#define DOVRA_SUPPORT_TEXT_H

#include <stdarg.h>
#include <stddef.h>

// Copies src into dst, at most cap - 1 bytes, and terminates dst when
// cap > 0. A null src copies the empty text. Returns the length stored
// (strlen(dst) afterwards; 0 when cap is 0).
size_t text_copy(char* dst, size_t cap, const char* src);

// snprintf into dst, always terminated when cap > 0. Returns the length
// stored, never more than cap - 1 (so not the untruncated length), and 0
// with dst empty on an encoding error.
int text_format(char* dst, size_t cap, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int text_vformat(char* dst, size_t cap, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Appends src to the text in dst, keeping the whole within cap - 1 bytes.
// A dst without a terminator inside cap is first cut to cap - 1 bytes.
// Returns the length of the text in dst afterwards.
size_t text_append(char* dst, size_t cap, const char* src);

// Bytes that text_escape writes for one byte at most ("\xNN").
enum { TEXT_ESCAPE_WIDTH = 4 };

// Copies src into dst like text_copy, but writes every byte below 0x20, the
// byte 0x7f and every byte that is not part of a valid UTF-8 sequence (a
// Telnet IAC 0xff, a Latin-1 name, a sequence cut short) as "\xNN" (two
// lower-case hexadecimal digits), so that bytes a client sent can neither
// move a terminal's cursor, start a forged log line nor make the log binary
// to text tools. Valid multi-byte UTF-8 is copied as it is. An escape or a
// sequence that does not fit whole is left out, and so is the rest of src.
// With keep_line_ends, CR and LF are copied as they are too (the line
// breaks of a multi-line reply). Returns the length stored.
size_t text_escape(char* dst, size_t cap, const char* src, bool keep_line_ends = false);

#endif
