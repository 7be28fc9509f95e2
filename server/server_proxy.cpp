// server_proxy.cpp - the PROXY protocol, version 1: the one text line with
// which a TCP load balancer names the client a connection stands for.
//
// Runs on the connection's own thread, before the connection is counted
// under an address (server_admit_proxied): the address from the line is the
// one the limits, the busy test, the PORT and passive-peer checks and the
// log see. A balancer writes its line right after the handshake, so the
// wait is normally nil; the bound frees the slot of a broken one.
#define LOG_SOURCE "server"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "server/server.h"
#include "support/clock.h"
#include "support/sys.h"

namespace {

// Takes the next word of [*p, end) that ends at a blank (or at end when
// last): copies it into out (cap bytes) and moves *p past it and its blank.
bool next_word(const char** p, const char* end, char* out, size_t cap, bool last) {
    const char* s = *p;
    const char* e = s;
    while (e < end && *e != ' ') ++e;
    if (e == s || static_cast<size_t>(e - s) >= cap) return false;
    if (last ? e != end : e == end) return false;
    memcpy(out, s, static_cast<size_t>(e - s));
    out[e - s] = '\0';
    *p = last ? e : e + 1;
    return true;
}

bool parse_port(const char* s) {
    uint64_t v;
    return strlen(s) <= 5 && sys_parse_decimal(s, 65535, &v);
}

}  // namespace

int server_is_balancer(const server* srv, uint32_t addr) {
    for (int i = 0; i < srv->proxy_count; ++i) {
        if (srv->proxy_ips[i] == addr) return 1;
    }
    return 0;
}

proxy_result server_parse_proxy_line(const char* line, size_t len, uint32_t* client) {
    if (len < 2 || len > SERVER_PROXY_LINE_MAX || line[len - 2] != '\r' || line[len - 1] != '\n')
        return PROXY_REFUSED;
    const char* p = line;
    const char* end = line + len - 2;
    if (memchr(p, '\r', static_cast<size_t>(end - p)) != nullptr ||
        memchr(p, '\n', static_cast<size_t>(end - p)) != nullptr)
        return PROXY_REFUSED;
    static const char k_unknown[] = "PROXY UNKNOWN";
    // "UNKNOWN" may be followed by anything up to the line end.
    size_t n = sizeof k_unknown - 1;
    if (static_cast<size_t>(end - p) >= n && memcmp(p, k_unknown, n) == 0 &&
        (p + n == end || p[n] == ' '))
        return PROXY_OWN;
    static const char k_tcp4[] = "PROXY TCP4 ";
    n = sizeof k_tcp4 - 1;
    if (static_cast<size_t>(end - p) < n || memcmp(p, k_tcp4, n) != 0) return PROXY_REFUSED;
    p += n;
    char src[16], dst[16], sport[8], dport[8];
    in_addr a{}, b{};
    if (!next_word(&p, end, src, sizeof src, false) || !next_word(&p, end, dst, sizeof dst, false) ||
        !next_word(&p, end, sport, sizeof sport, false) ||
        !next_word(&p, end, dport, sizeof dport, true))
        return PROXY_REFUSED;
    if (inet_pton(AF_INET, src, &a) != 1 || inet_pton(AF_INET, dst, &b) != 1 || !parse_port(sport) ||
        !parse_port(dport))
        return PROXY_REFUSED;
    *client = ntohl(a.s_addr);
    return PROXY_CLIENT;
}

proxy_result server_read_proxy_line(int fd, int wait_ms, uint32_t* client) {
    char line[SERVER_PROXY_LINE_MAX];
    size_t len = 0;
    long long deadline = clock_ms() + wait_ms;
    // One byte at a time, so nothing the client sends after the line is
    // taken from the control connection.
    while (len < sizeof line) {
        char ch;
        ssize_t n = sys_recv(fd, &ch, 1, MSG_DONTWAIT);
        if (n == 1) {
            line[len++] = ch;
            if (ch == '\n') return server_parse_proxy_line(line, len, client);
            continue;
        }
        if (n == 0) return PROXY_REFUSED;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return PROXY_REFUSED;
        long long left = deadline - clock_ms();
        if (left <= 0) return PROXY_REFUSED;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return PROXY_REFUSED;
    }
    return PROXY_REFUSED;
}
