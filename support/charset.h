// charset.h - in-place conversion between UTF-8 and the local encoding.
//
// File names live in the file system in the local encoding; a client in
// UTF-8 mode speaks UTF-8. The local encoding is the codeset of the process
// locale (LC_CTYPE from the environment). Where that is plain ASCII (the C or
// POSIX locale) UTF-8 is taken instead, so that file names are never mangled
// on a server started without a locale. Conversion goes through UTF-16 with
// iconv.
//
// Capacity rule: the converted text, terminator included, is written only if
// it fits in capacity bytes; otherwise dst is left untouched and the caller
// goes on with the text in its source encoding. src and dst may be the same
// buffer. What the target cannot represent, and malformed sequences in the
// source, are replaced: U+FFFD where the target has it (UTF-8), else '?'.
//
// Thread safety: no state besides the chosen local encoding, which is read
// under a mutex of this module; connection threads convert at the same time.
#ifndef DOVRA_SUPPORT_CHARSET_H
#define DOVRA_SUPPORT_CHARSET_H

void utf8_to_local(const char* src, char* dst, int capacity);
void local_to_utf8(const char* src, char* dst, int capacity);

// As utf8_to_local, but nothing is replaced: returns -1, with dst
// untouched, when src is not valid UTF-8 or holds a character the local
// encoding lacks; 0 otherwise (converted, or left as it was because the
// result did not fit). For names, which must reach the file system exactly
// as the client meant them or not at all.
int utf8_to_local_exact(const char* src, char* dst, int capacity);

// 1 when the local encoding is UTF-8: names need no conversion at all.
int charset_local_is_utf8(void);

// Chooses the local encoding by its iconv name ("ISO-8859-1", "UTF-8", ...);
// NULL or "" goes back to the codeset of the process locale. Meant for
// tests; not a configuration key. Returns 0, or -1 when iconv does not know
// the name (the choice is then unchanged).
int charset_set_local(const char* codeset);

// The iconv name of the local encoding in use.
const char* charset_local(void);

#endif
