// conn_access.cpp - login outcomes, read-only accounts and audit lines (see
// conn_access.h).
//
// The wait after a wrong password slows guessing on one connection to one
// try per login_fail_delay seconds; max_login_fails and login_timeout (the
// reaper) stop a client from simply guessing on for ever.
#define LOG_SOURCE "conn"

#include "ftp/conn_access.h"

#include <string.h>

#include "ftp/conn.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/sys.h"

// An audit line: fixed source and function name (see conn_access.h).
#define AUDIT(...) log_printf("audit", "audit", __LINE__, __VA_ARGS__)

namespace {

const char* client_ip(const conn* c) {
    return c->ip_rec != nullptr ? c->ip_rec->ip_text : "?";
}

// Sleeps ms milliseconds in short steps, ending early once the connection
// is closed (the reaper's time-out), so a closed connection is reaped soon.
void wait_unless_closed(conn* c, long long ms) {
    long long end = clock_ms() + ms;
    while (!c->closed) {
        long long left = end - clock_ms();
        if (left <= 0) break;
        sys_sleep_ms(left < 100 ? left : 100);
    }
}

}  // namespace

int conn_user_listed(const char* list, const char* name) {
    const char* p = list;
    while (*p != '\0') {
        while (*p == ' ') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ',') ++p;
        const char* end = p;
        while (end > start && end[-1] == ' ') --end;
        size_t len = static_cast<size_t>(end - start);
        if ((len == 1 && *start == '*') || (len > 0 && strncmp(start, name, len) == 0 && name[len] == '\0'))
            return 1;
        if (*p == ',') ++p;
    }
    return 0;
}

void conn_logged_out(conn* c) {
    c->logged_out_at = clock_ms();
    c->has_logged_in = false;
}

void conn_login_succeeded(conn* c) {
    c->logged_in = 1;
    c->has_logged_in = true;
    c->quiet_lines = 0;     // the next logged-out stretch may log its lines again
    c->read_only = conn_user_listed(c->settings->read_only_users, c->username) ? 1 : 0;
    // username holds only letters, digits and "_": nothing to escape.
    if (c->settings->audit_log) AUDIT("login %s from %s", c->username, client_ip(c));
}

const char* conn_audit_shown(char* out, const char* s) {
    log_shown(out, s);
    if (strlen(out) > CONN_AUDIT_TEXT_MAX) memcpy(out + CONN_AUDIT_TEXT_MAX, "...", 4);
    return out;
}

void conn_login_failed(conn* c) {
    const ftp_settings* set = c->settings;
    if (set->login_fail_delay > 0) wait_unless_closed(c, set->login_fail_delay * 1000LL);
    conn_sendmsg(c, FTP_NOT_LOGGED_IN, "not identified.");
    if (set->audit_log) {
        char name[LOG_SHOWN_CAP];
        AUDIT("login failed for %s from %s", conn_audit_shown(name, c->login_name), client_ip(c));
    }
    ++c->login_fails;
    if (set->max_login_fails > 0 && c->login_fails >= set->max_login_fails && !c->closed) {
        LOG("closing connection from %s after %d wrong passwords", client_ip(c), c->login_fails);
        c->closed = true;
        conn_close_ctrl(c);
    }
}

int conn_refuse_write(conn* c, const char* refusal) {
    if (!c->read_only || refusal == nullptr) return 0;
    conn_sendmsg(c, FTP_FILE_ERROR, refusal);
    return 1;
}

void conn_audit_transfer(conn* c, bool sent, int64_t bytes, long long start_ms, bool complete) {
    if (!c->settings->audit_log) return;
    // real_path is home_dir, "/" and the normalised path: the virtual path
    // is what follows home_dir.
    size_t home = strlen(c->home_dir);
    const char* vpath = strlen(c->real_path) > home ? c->real_path + home : "/";
    char path[LOG_SHOWN_CAP];
    long long ms = clock_ms() - start_ms;
    AUDIT("%s %s %lld bytes in %lld ms %s %s at %s: %s", sent ? "sent" : "received",
        conn_audit_shown(path, vpath), static_cast<long long>(bytes), ms, sent ? "to" : "from",
        c->username, client_ip(c), complete ? "complete" : "incomplete");
}
