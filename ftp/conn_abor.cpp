// conn_abor.cpp - the watch for ABOR on the control connection while a
// transfer runs, and the parsing of an ABOR line.
#define LOG_SOURCE "conn"

#include "ftp/conn_abor.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "ftp/conn.h"
#include "support/clock.h"
#include "support/log.h"

bool conn_abor_watching(const conn* c, const conn_abor_watch* w) {
    return !w->quiet && conn_extended(c) && c->ctrl_fd != 0;
}

namespace {

// What stands in for a line too long for the read-ahead: an empty command
// word, which the reader answers 500 "syntax error. command  unrecognized.".
const char k_long_line[] = " \n";

}  // namespace

bool conn_abor_scan(conn* c, conn_abor_watch* w) {
    for (;;) {
        int pending = conn_input_pending(c);
        if (w->scanned > pending) w->scanned = pending;
        const char* rest = conn_input_peek(c) + w->scanned;
        int m = pending - w->scanned;
        int k = conn_abor_line(rest, m);
        if (k > 0) {
            conn_input_cut(c, w->scanned, k, nullptr, 0);
            LOG("<< ABOR");
            c->last_active = clock_ms();
            return true;
        }
        const char* lf = static_cast<const char*>(memchr(rest, '\n', static_cast<size_t>(m)));
        if (lf != nullptr) {
            // Another command: it waits in its place for the reader.
            w->scanned += static_cast<int>(lf - rest) + 1;
            continue;
        }
        if (pending < CONN_INPUT_CAP) return false;   // the line goes on
        if (w->scanned > 0) {
            // Full of lines the reader must take first: nothing more fits.
            w->quiet = true;
            return false;
        }
        LOG("a command line longer than %d bytes came during a transfer; it is answered as unrecognized",
            CONN_INPUT_CAP);
        conn_input_cut(c, 0, m, k_long_line, static_cast<int>(sizeof k_long_line - 1));
        c->in_skip_line = true;
        w->scanned = static_cast<int>(sizeof k_long_line - 1);
        return false;
    }
}

bool conn_abor_read(conn* c, conn_abor_watch* w) {
    int n = conn_input_fill(c, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        w->quiet = true;    // closed or broken: the reader sees it after the transfer
    return conn_abor_scan(c, w);
}

namespace {

// IAC, and the two commands that lead ABOR: Interrupt Process and Data Mark.
bool telnet_byte(unsigned char b) { return b == 0xff || b == 0xf4 || b == 0xf2; }

}  // namespace

const char* conn_skip_telnet(const char* word) {
    while (telnet_byte(static_cast<unsigned char>(*word))) ++word;
    return word;
}

int conn_abor_line(const char* p, int n) {
    int i = 0;
    while (i < n && telnet_byte(static_cast<unsigned char>(p[i]))) ++i;
    for (const char* w = "ABOR"; *w != '\0'; ++w, ++i) {
        if (i == n) return 0;
        char ch = p[i];
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (ch != *w) return -1;
    }
    for (; i < n; ++i) {
        if (p[i] == '\n') return i + 1;
        if (p[i] != ' ' && p[i] != '\r') return -1;
    }
    return 0;
}

