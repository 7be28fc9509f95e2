// helpers.cpp - see helpers.h.
#include "support/helpers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "support/text.h"

namespace {

// Gives -1 for a character that is not a hexadecimal digit, so the caller can tell it from the
// valid value 0. Both cases are accepted: 'b' and 'B' give 11.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool is_one_to_three(char c) { return c == '1' || c == '2' || c == '3'; }

struct http_status {
    int code;
    const char* text;
};

// http_code_string falls back to the first entry for unknown codes, so code 0 has to stay at the
// front; the order of the rest does not matter.
const http_status kHttpStatus[] = {
    {0, "0 NULL"},
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {204, "204 No Content"},
    {206, "206 Partial Content"},
    {301, "301 Moved Permanently"},
    {302, "302 Moved Temporarily"},
    {304, "304 Not Modified"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
};

const char* const kWeekday[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Decoding in place works because three bytes read become one written, so out never gets ahead of
// in. "%00" puts a zero byte inside the text; the returned end still gives the full decoded length
// then.
char* percent_decode(char* text)
{
    char* out = text;
    const char* in = text;
    while (*in) {
        // The tests run left to right, so in[2] is read only once in[1] is known not to be the
        // terminator.
        if (in[0] == '%' && in[1] != '\0' && in[2] != '\0') {
            int hi = hex_value(in[1]);
            int lo = hex_value(in[2]);
            if (hi >= 0 && lo >= 0) {
                *out++ = (char)(hi << 4 | lo);
                in += 3;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = '\0';
    return out;
}

// The heuristic looks at the escaped lead byte "%E" of a three-byte UTF-8
// sequence, which spans 9 characters ("%Ex%xx%xx"), and at its neighbours.
int has_utf8_escapes(const char* text)
{
    size_t len = strlen(text);
    const char* first = strstr(text, "%E");
    if (!first)
        return 0;
    size_t cur = (size_t)(first - text);
    // In "%E4%B8%AD" the third '%' is at offset 6 and the last digit at offset 8, hence the 9
    // characters needed.
    if (len - cur < 9 || text[cur + 6] != '%')
        return 0;
    // An escape just before the lead byte must start with 1, 2 or 3, as "%20" does;
    // "x%B8%E4%B8%AD" is turned down here.
    if (cur > 3 && text[cur - 3] == '%' && !is_one_to_three(text[cur - 2]))
        return 0;

    for (;;) {
        // At least 9 characters follow cur, so the search starts at the terminator at the latest.
        const char* nxt = strstr(text + cur + 9, "%E");
        if (!nxt)
            break;
        size_t n = (size_t)(nxt - text);
        if (len - n < 9 || text[n + 6] != '%' || is_one_to_three(text[n + 7]))
            return 0;
        cur = n;
    }
    // len - cur >= 9 holds for the last occurrence from the checks above.
    if (text[cur + 9] == '%' && text[cur + 10] >= 'A' && text[cur + 10] <= 'F')
        return 0;
    if (is_one_to_three(text[cur + 7]))
        return 0;
    return 1;
}

// After -1 dst may hold part of a line without a terminator. As *pos has not moved, the caller can
// try again from the same place once more bytes have arrived.
int next_line(const char* src, int bound, int* pos, char* dst, int capacity)
{
    if (capacity < 2 || *pos < 0)
        return -1;
    int stored = 0;
    for (int i = *pos; i < bound; i++) {
        char c = src[i];
        if (c == '\n') {
            dst[stored] = '\0';
            *pos = i + 1;
            return stored;
        }
        if (c == '\r')
            continue;
        // Tested after the line feed, so a line that fills dst exactly is not followed by an empty
        // one. With capacity 4, "abc\n" is one line, while "abcd\n" gives "abc" and then "d".
        if (stored == capacity - 1) {
            // Full: this byte starts the next line.
            dst[stored] = '\0';
            *pos = i;
            return stored;
        }
        dst[stored++] = c;
    }
    return -1;
}

void http_date(time_t when, char out[HTTP_DATE_CAP])
{
    if (when == 0)
        when = time(nullptr);
    struct tm tm;
    // The range tests protect the two name tables, which are indexed with these fields below.
    if (!gmtime_r(&when, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        text_copy(out, HTTP_DATE_CAP, "[Incorrect time]");
        return;
    }
    // The year is widened before 1900 is added, so a huge tm_year cannot overflow an int.
    text_format(out, HTTP_DATE_CAP, "%s, %02d %s %04lld %02d:%02d:%02d", kWeekday[tm.tm_wday],
                tm.tm_mday, kMonth[tm.tm_mon], (long long)tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
}

const char* http_code_string(int code)
{
    for (const http_status& s : kHttpStatus)
        if (s.code == code)
            return s.text;
    printf("Error in http_code_string(%d).", code);
    return kHttpStatus[0].text;
}

void parse_host_list(host_entry* entries, const char* list, int* count, int capacity)
{
    *count = 0;
    char name[HOST_NAME_CAP];
    char number[HOST_NUMBER_MAX + 1];
    size_t name_len = 0, number_len = 0;
    bool in_number = false;
    // The terminator is handled like a separator, so the last entry is stored before the return.
    // Once the array is full, further entries are still scanned but dropped.
    for (const char* p = list;; p++) {
        char c = *p;
        if (c == '|' || c == '\0') {
            // A lone ":" is not empty: it gives an entry with an empty name and the number 0.
            bool empty = name_len == 0 && number_len == 0 && !in_number;
            if (!empty && *count < capacity) {
                host_entry* e = &entries[*count];
                name[name_len] = '\0';
                text_copy(e->name, sizeof e->name, name);
                unsigned long v = 0;
                // Stops at the first character that is not a digit, so "80x1" gives 80. Nine
                // digits at most fit an unsigned long; the cast then keeps the low 16 bits,
                // turning 70000 into 4464.
                for (size_t i = 0; i < number_len && number[i] >= '0' && number[i] <= '9'; i++)
                    v = v * 10 + (unsigned long)(number[i] - '0');
                e->number = (uint16_t)v;
                (*count)++;
            }
            if (c == '\0')
                return;
            name_len = number_len = 0;
            in_number = false;
        } else if (is_blank(c)) {
            continue;
        } else if (c == ':' && !in_number) {
            in_number = true;
        } else if (!in_number) {
            if (name_len < HOST_NAME_CAP - 1)
                name[name_len++] = c;
        } else {
            if (number_len < HOST_NUMBER_MAX)
                number[number_len++] = c;
        }
    }
}

// A failed lookup leaves addr untouched. The resolver call may block the calling thread.
int resolve_host(const char* host, struct sockaddr_in* addr)
{
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1) {
        addr->sin_family = AF_INET;
        addr->sin_addr = a;
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Asking for IPv4 only is what makes the cast of ai_addr to sockaddr_in valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return -1;
    const struct sockaddr_in* found = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
    addr->sin_family = AF_INET;
    addr->sin_addr = found->sin_addr;
    freeaddrinfo(res);
    return 0;
}

// After a failure the bytes already sent are not reported, so the caller cannot resume from the
// result. On a non-blocking socket a full send buffer counts as such a failure, with errno telling
// the cause.
int send_all(int fd, const void* data, int len)
{
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    while (sent < len) {
        int piece = len - sent;
        if (piece > 65536)
            piece = 65536;
        ssize_t n = send(fd, p + sent, (size_t)piece, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return (int)n;
        }
        if (n == 0)
            break;  // no progress: report what went out
        sent += (int)n;
    }
    return sent;
}

int set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    // The old flags are read first so that the others survive; after a failed read, -1 would stand
    // for every bit set, so nothing is written.
    if (flags != -1)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return 0;
}
