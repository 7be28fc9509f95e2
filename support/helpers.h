// helpers.h - small text and socket helpers that complete the support
// library: percent-decoding, a test for percent-escaped UTF-8, a line cutter,
// an HTTP-style date, HTTP status texts, a name:number list parser, host-name
// resolution, a send-everything loop and a switch to non-blocking sockets.
//
// The server itself calls none of them. Each is independent of the others;
// none keeps state, so all may be called from any thread.
#ifndef DOVRA_SUPPORT_HELPERS_H
#define DOVRA_SUPPORT_HELPERS_H

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

enum {
    HOST_NAME_CAP = 32,     // host_entry name: 31 characters kept
    HOST_NUMBER_MAX = 9,    // digits of a number field that are read
    HTTP_DATE_CAP = 64,
};

struct host_entry {
    char name[HOST_NAME_CAP];
    uint16_t number;
};

// Decodes "%XY" escapes of the text in place ("a%20b" -> "a b"); every other
// byte is copied unchanged, and so is a '%' that is not followed by two
// hexadecimal digits (the terminator is never read past). Returns the
// position of the new terminator.
char* percent_decode(char* text);

// 1 when the text holds percent-escaped three-byte UTF-8 sequences
// ("%E4%B8%AD") by the heuristic in helpers.cpp, else 0.
int has_utf8_escapes(const char* text);

// Cuts the next line out of src[*pos .. bound - 1] (bound is the number of
// bytes available). A line feed ends the line, carriage returns are dropped,
// other bytes are stored in dst. Returns the line's length, dst terminated and
// *pos just past the last byte examined; or -1, *pos unchanged, when no line
// feed came before the bytes ran out. When dst is full (capacity - 1 bytes)
// the line ends there and the rest becomes the next line. A capacity below 2
// holds no byte: the result is -1.
int next_line(const char* src, int bound, int* pos, char* dst, int capacity);

// The time (0: now) as "Tue, 05 Mar 2024 14:30:12" in UTC, English names
// whatever the locale, into out (HTTP_DATE_CAP bytes); "[Incorrect time]"
// when the time cannot be broken down.
void http_date(time_t when, char out[HTTP_DATE_CAP]);

// The status text of an HTTP code ("404 Not Found"). For a code not in the
// table, writes "Error in http_code_string(%d)." to stdout and returns
// "0 NULL".
const char* http_code_string(int code);

// Parses "name:number|name:number..." into at most capacity entries and sets
// *count to the number filled. Blanks are skipped; a name keeps 31
// characters, a number 9 digits taken as decimal and kept to 16 bits. An entry
// without ':' has the number 0; an empty entry (nothing between separators,
// or an empty text) gives no entry.
void parse_host_list(host_entry* entries, const char* list, int* count, int capacity);

// Fills addr's IPv4 address (and family) from a dotted address, without a
// lookup, or from the first IPv4 address the resolver gives for a host name.
// The port is left as it was. Returns 0, or -1 when the name cannot be
// resolved.
int resolve_host(const char* host, struct sockaddr_in* addr);

// Sends all len bytes, in pieces of at most 64 KiB. Returns len; the negative
// result of a failed send; or, when a send reports 0 bytes, the count sent so
// far. SIGPIPE is not raised for a closed peer.
int send_all(int fd, const void* data, int len);

// Switches the socket to non-blocking mode. Returns 0 whatever the outcome.
int set_nonblocking(int fd);

#endif
