// conn_access.h - what a client may do, and the audit trail of what it did:
// the outcome of a login (the wait after a wrong password, the limit on
// wrong passwords, the read-only accounts) and the audit lines for logins
// and finished transfers.
//
// Everything here runs on the connection's own thread and touches only the
// fields that thread owns, except has_logged_in, which the reaper reads for
// the login time-out (atomic). The settings come from ftp_settings and are
// read-only once the threads run. The audit lines go through AUDIT, to
// whichever sinks are on, only when the server's audit_log is non-zero;
// they never carry a password, and every byte a client chose (names, paths)
// is escaped and cut to 64 bytes (conn_audit_shown). Their source and
// function are both "audit", whichever code writes them, so that a log
// filter (fail2ban's) depends on no function's name:
//   daily file:  10:11:12 [audit]audit(67): login failed for alice from 192.0.2.7
//   terminal:    audit(67): login failed for alice from 192.0.2.7
//
// Audit lines:
//   login alice from 192.0.2.7
//   login failed for alice from 192.0.2.7
//   sent /pub/a.iso 1048576 bytes in 12 ms to alice at 192.0.2.7: complete
//   received /in/b.bin 5000 bytes in 3 ms from alice at 192.0.2.7: incomplete
#ifndef DOVRA_FTP_CONN_ACCESS_H
#define DOVRA_FTP_CONN_ACCESS_H

#include <stdint.h>

struct conn;

// The account is logged in (the caller has sent its 230): sets logged_in
// and has_logged_in, decides read_only from the server's read_only_users,
// and writes the login audit line.
void conn_login_succeeded(conn* c);

// A USER has logged the logged-in session out: login_timeout counts again,
// from now.
void conn_logged_out(conn* c);

// A wrong password (any PASS that is refused): waits login_fail_delay
// seconds (less when the connection is closed meanwhile; only this thread
// waits), replies 530 "not identified.", writes the failed-login audit line
// with login_name, counts the failure, and closes the control connection at
// once when the count reaches max_login_fails (0: never).
void conn_login_failed(conn* c);

// 1 when name is in list: user names separated by commas (blanks around a
// name are ignored), or "*" for every name. Exact, case-sensitive match.
int conn_user_listed(const char* list, const char* name);

// For a read-only account and a command that writes (refusal is the text
// the command table gives it; nullptr for a command that only reads):
// replies 550 with refusal and returns 1; the caller then does nothing
// more. Returns 0 otherwise, without a reply.
int conn_refuse_write(conn* c, const char* refusal);

// Bytes a client chose (a name, a path) as an audit line shows them: escaped
// as log_shown escapes them, then cut to CONN_AUDIT_TEXT_MAX bytes with
// "..." after a cut, into out (LOG_SHOWN_CAP bytes). Returns out. Short
// enough that the client address always ends the line, which is what a
// log watcher such as fail2ban takes as the address to ban: a name cannot
// push it past the logger's cut, or end the line with an address of its
// own.
enum { CONN_AUDIT_TEXT_MAX = 64 };
const char* conn_audit_shown(char* out, const char* s);

// The audit line of a finished RETR (sent true) or STOR/APPE (sent false)
// of c->real_path: bytes moved, the time since start_ms (clock_ms),
// and whether the transfer ran to its end.
void conn_audit_transfer(conn* c, bool sent, int64_t bytes, long long start_ms, bool complete);

#endif
