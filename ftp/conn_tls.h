// conn_tls.h - FTP over TLS (RFC 4217) on one connection: the commands
// AUTH, PBSZ, PROT and CCC, the handshakes of the control and data
// connections, the control connection's TLS reads and writes, and the
// refusals that tls_required asks for.
//
// All of it is served only while the server offers TLS (both tls_cert_file
// and tls_key_file set, so srv->tls holds a context); otherwise the four
// words are unknown commands and nothing here changes a reply.
//
// A session's state: the control connection is clear until AUTH TLS
// succeeds (or TLS from the first byte on the implicit port), and then
// stays TLS until the end (CCC is not offered). PBSZ 0 may follow once the
// control connection is TLS, PROT after PBSZ; PROT P protects every later
// data connection, PROT C ends that. Sessions of the implicit port start
// with PBSZ done and PROT P. A new USER changes none of this.
//
// Replies:
//   AUTH TLS | SSL | TLS-C  234 "AUTH TLS ok; start the TLS handshake.", then
//                           the handshake; 503 "TLS is already on." for a
//                           second one; 504 for another mechanism
//   PBSZ n                  200 "PBSZ=0"; 503 "AUTH TLS first." on a clear
//                           connection; 501 for an argument that is no number
//   PROT C | P              200; 503 "PBSZ first." before PBSZ; 536 for S and
//                           E; 504 for anything else
//   CCC                     502 "CCC is not offered."
// With tls_required 1, USER of an account with a password file and every
// PASS are refused on a clear control connection with 530 "TLS first:
// send AUTH TLS before you log in."; with 2, every USER and PASS as well,
// and every data command without PROT P with 521 "data connections need
// TLS: send PROT P first.".
//
// Everything here runs on the connection's own thread; the waits poll for
// at most a second at a time and end when closed is set or the reaper
// shuts the socket down, so a stalled handshake ends with the time-outs of
// any silent client.
#ifndef DOVRA_FTP_CONN_TLS_H
#define DOVRA_FTP_CONN_TLS_H

#include <stddef.h>
#include <sys/types.h>

struct conn;
struct tls_session;

// 1 while the server offers TLS, else 0.
int conn_tls_offered(const conn* c);

void conn_cmd_auth(conn* c, char* arg);
void conn_cmd_pbsz(conn* c, char* arg);
void conn_cmd_prot(conn* c, char* arg);
void conn_cmd_ccc(conn* c, char* arg);

// The handshake of a session of the implicit port, before the greeting;
// afterwards data connections are protected. Returns 0, or non-zero after
// logging why it failed.
int conn_tls_start_implicit(conn* c);

// Makes fd non-blocking and runs the server side of a handshake on it.
// what names the connection for the log line of a failure ("control",
// "data"). Returns the session, or nullptr after logging why.
tls_session* conn_tls_accept(conn* c, int fd, bool data, const char* what);

// The control connection's TLS reads and writes, for conn_input_fill and
// conn_ctrl_send (which call them once ctrl_tls is set).
int conn_tls_fill(conn* c, char* buf, int room, int flags);
ssize_t conn_tls_send(conn* c, const char* data, size_t len);

// tls_required: USER (has_password: of an account with a password file;
// PASS counts as one) on a clear control connection. Replies 530 and
// returns 1 when refused, else 0 without a reply.
int conn_tls_refuse_login(conn* c, bool has_password);

// tls_required 2: a data command without PROT P. Replies 521 and returns 1
// when refused, else 0.
int conn_tls_refuse_data(conn* c);

#endif
