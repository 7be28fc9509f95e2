// reply.cpp - the replies on the control connection and the message files
// (see reply.h).
#define LOG_SOURCE "conn"

#include "ftp/reply.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ftp/conn.h"
#include "support/charset.h"
#include "support/log.h"
#include "support/sys.h"
#include "support/text.h"

namespace {

__attribute__((noinline)) void log_reply(const char* func, int line, int code, const char* text) {
    // Replies echo client bytes (words, paths); line breaks are the reply's own.
    char shown[LOG_MSG_CAP];
    text_escape(shown, sizeof shown, text, true);
    log_printf(LOG_SOURCE, func, line, ">> %d %s", code, shown);
}

// A message file is sent as one reply, which holds less than CONN_MSG_MAX
// bytes: format_reply drops every line that does not fit and still tries
// the lines after it. read_reply_text keeps, while it reads, only what can
// still go out, so that a file of any size costs one allocation of
// CONN_MSG_MAX + 1 bytes of text and its read buffer, and gives the same
// reply as its whole text would:
//  - a continuation line is kept when it fits after the kept ones, and
//    dropped (never stored past what shows that it cannot fit) otherwise;
//  - the last line keeps at most one byte more than could still fit, so it
//    fits exactly when the whole line would;
//  - once no line at all can fit, reading stops.
// Replies of message files have three-digit codes: a continuation line
// takes its length + 5 bytes ("%d-" and LF).
struct reply_text {
    char* text;         // CONN_MSG_MAX + 1 bytes
    size_t len;         // bytes kept
    size_t line_start;  // where the current line starts in text
    size_t line_len;    // length of the current line in the file
    size_t wire;        // bytes format_reply writes for the kept lines
};

// Room left for a line after the kept ones: a line of length L fits when
// wire + L + 10 < CONN_MSG_MAX.
size_t reply_room(const reply_text& r) {
    return r.wire + 10 < CONN_MSG_MAX ? CONN_MSG_MAX - 10 - r.wire : 0;
}

// Takes bytes of the current line up to (not including) the next LF.
void reply_take(reply_text& r, const char* p, size_t n) {
    size_t kept = r.len - r.line_start;
    size_t limit = reply_room(r);     // one more than fits
    size_t take = kept < limit ? limit - kept : 0;
    if (take > n) take = n;
    memcpy(r.text + r.len, p, take);
    r.len += take;
    r.line_len += n;
}

// Ends the current line at an LF. Returns false when no further line can fit.
bool reply_end_line(reply_text& r) {
    if (r.line_len < reply_room(r)) {
        r.text[r.len++] = '\n';
        r.wire += r.line_len + 5;
    } else {
        r.len = r.line_start;
    }
    r.line_start = r.len;
    r.line_len = 0;
    return reply_room(r) > 0;
}

// The read buffer of a message file. It follows the text in the text's own
// allocation rather than on the stack: the greeting runs on every
// connection thread, and a stack buffer there would keep one more page of
// every thread's stack resident for the connection's whole life.
constexpr size_t MESSAGE_CHUNK = 4096;

// Reads size bytes of fd into text (CONN_MSG_MAX + 1 bytes, followed by
// MESSAGE_CHUNK bytes to read into) as above; the text ends at the file's
// first zero byte. Returns false when the file cannot be read whole (a read
// error, or it ended early).
bool read_reply_text(int fd, uint64_t size, char* text) {
    reply_text r{text, 0, 0, 0, 0};
    char* chunk = text + CONN_MSG_MAX + 1;
    uint64_t got = 0;
    bool more = true;
    while (more && got < size) {
        size_t want = size - got < MESSAGE_CHUNK ? static_cast<size_t>(size - got) : MESSAGE_CHUNK;
        ssize_t n = sys_read(fd, chunk, want);
        if (n <= 0) return false;
        got += static_cast<uint64_t>(n);
        const char* p = chunk;
        const char* end = chunk + n;
        while (more && p < end) {
            const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = lf != nullptr ? lf : end;
            const char* zero = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(stop - p)));
            if (zero != nullptr) {
                reply_take(r, p, static_cast<size_t>(zero - p));
                more = false;
                break;
            }
            reply_take(r, p, static_cast<size_t>(stop - p));
            if (lf == nullptr) break;
            more = reply_end_line(r);
            p = lf + 1;
        }
    }
    text[r.len] = '\0';
    return true;
}


// Adds len bytes of s at out + *n, as many as fit before the last byte of
// out's capacity, and terminates.
void reply_put(char* out, int capacity, int* n, const char* s, size_t len) {
    size_t room = static_cast<size_t>(capacity - 1 - *n);
    if (len > room) len = room;
    memcpy(out + *n, s, len);
    *n += static_cast<int>(len);
    out[*n] = '\0';
}

// One reply line, "%d<sep>%.*s<end>" cut as text_format would cut it, put
// together without printf: every reply passes here, and printf's own stack
// would be the deepest point of an idle connection's thread.
void reply_line(char* out, int capacity, int* n, int code, char sep, const char* p, int len, const char* end) {
    char digits[12];
    size_t k = sizeof digits;
    unsigned u = code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
    do {
        digits[--k] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (code < 0) digits[--k] = '-';
    reply_put(out, capacity, n, digits + k, sizeof digits - k);
    reply_put(out, capacity, n, &sep, 1);
    reply_put(out, capacity, n, p, static_cast<size_t>(len));
    reply_put(out, capacity, n, end, strlen(end));
}

}  // namespace

int format_reply(int code, const char* text, char* out, int capacity) {
    if (capacity <= 0) return 0;
    out[0] = '\0';
    int n = 0;
    const char* p = text;
    for (const char* lf = strchr(p, '\n'); lf != nullptr; lf = strchr(p, '\n')) {
        int len = static_cast<int>(lf - p);
        if (n + len + 10 < capacity) reply_line(out, capacity, &n, code, '-', p, len, "\n");
        p = lf + 1;
    }
    int len = static_cast<int>(strlen(p));
    if (n + len + 10 < capacity) reply_line(out, capacity, &n, code, ' ', p, len, "\r\n");
    return n;
}


int conn_sendmsg(conn* c, int code, const char* text) {
    if (log_enabled() && !conn_log_muted(c)) log_reply(__func__, __LINE__, code, text);
    if (text == nullptr) return 0;
    format_reply(code, text, c->msg_buf, CONN_MSG_MAX);
    return conn_send_prepared(c);
}

int conn_send_prepared(conn* c) {
    if (conn_converts(c)) local_to_utf8(c->msg_buf, c->msg_buf, CONN_MSG_MAX);
    // An empty wire text (no line fitted) counts as a failed send.
    size_t len = strlen(c->msg_buf);
    if (len > 0 && conn_ctrl_send(c, c->msg_buf, len) == static_cast<ssize_t>(len)) return 0;
    c->closed = true;
    return 1;
}

char* conn_read_message(const char* dir, const char* name, const char* default_text) {
    // Without printf, whose stack would lie below this frame's buffer.
    char path[CONN_PATH_MAX];
    text_copy(path, sizeof path, dir);
    text_append(path, sizeof path, "/");
    text_append(path, sizeof path, name);
    struct stat st;
    int fd = sys_open_small_file(path, &st);
    if (fd < 0) return strdup(default_text);
    char* text = nullptr;
    if (st.st_size > 0) {
        text = static_cast<char*>(malloc(CONN_MSG_MAX + 1 + MESSAGE_CHUNK));
        if (text != nullptr && !read_reply_text(fd, static_cast<uint64_t>(st.st_size), text)) {
            free(text);
            text = nullptr;
        }
    }
    close(fd);
    return text != nullptr ? text : strdup(default_text);
}
