// conn.h - one client's control connection, from greeting to goodbye.
//
// A conn record is created zero-filled by admission on the accept thread
// (conn_alloc), worked on by its connection thread for the life of the
// connection (conn_thread, which the server's thread body calls once
// admission has decided), and freed by the reaper (conn_free) after the
// thread has been joined. Modules read and write the fields directly.
//
// The record begins with the session (server/session.h): the part that
// admission and the reaper share with the connection thread. The settings
// come from the read-only ftp_settings record (ftp/settings.h). The protocol
// calls nothing of the server.
//
// This module owns the record, the connection thread with its line reader
// and dispatcher, the login (USER, PASS, BYE, QUIT) and the small informational commands (TYPE, SYST, NOOP, OPTS, FEAT).
// Replies and message files live in reply, paths and file commands in
// conn_files, data connections and the
// transfer commands in conn_data, the loops that move a transfer's bytes in
// conn_xfer, listings in listdir.
//
// Thread safety
// -------------
// The fields of conn itself are the connection thread's alone once it runs
// (admission leaves them zero). The session's fields are shared with the
// reaper as session.h says: closing a socket field (conn_close_ctrl,
// conn_close_data) happens under sock_lock, and so does writing username.
// The protocol takes no registry lock (only admission, before it, does).
//
// Buffers
// -------
// Every text field is zero-terminated within its capacity; the capacities
// below are part of the wire behaviour (truncation rules) and must not grow.
#ifndef DOVRA_FTP_CONN_H
#define DOVRA_FTP_CONN_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "ftp/reply.h"
#include "ftp/settings.h"
#include "server/session.h"

struct tls_session;

enum {
    CONN_PATH_CAP = 1028,     // home_dir, cwd, real_cwd, rename_from, real_path
    CONN_PATH_MAX = 1024,     // bytes of a path copied into those fields
    CONN_USER_CAP = SESSION_NAME_CAP,   // username; at most 63 characters stored
    CONN_USER_MAX = SESSION_NAME_MAX,
    CONN_MSG_CAP = 4100,      // msg_buf; replies use at most 4,096 bytes
    CONN_MSG_MAX = 4096,
    CONN_DATA_IP_CAP = 32,    // data_ip; at most 29 characters written
    CONN_WORK_CAP = 2052,     // work_buf
    CONN_CHUNK = 2048,        // transfer chunk size, through work_buf
    CONN_WORD_MAX = 16,       // command word, without terminator
    CONN_ARG_MAX = 1024,      // argument, without terminator
    CONN_INPUT_CAP = 512,     // control read-ahead: most bytes one receive takes
};

struct conn : session {
    // The settings every connection reads; never written once threads run.
    const ftp_settings* settings;

    // --- login and directories ---
    char home_dir[CONN_PATH_CAP];
    // The home opened by USER (O_PATH), -1 without one: every path a
    // command acts on is resolved beneath it (conn_files.h). conn_free
    // closes it.
    int home_fd = -1;
    char cwd[CONN_PATH_CAP];
    char real_cwd[CONN_PATH_CAP];
    char rename_from[CONN_PATH_CAP];

    // --- replies ---
    char msg_buf[CONN_MSG_CAP];

    char logged_in;

    // --- login accounting (conn_access) ---
    char login_name[CONN_ARG_MAX + 1];  // the last USER name as sent
    int login_fails;                    // wrong passwords; never reset
    char read_only;                     // the logged-in account may not write
    bool user_refused;                  // the last USER named no account: PASS fails
    int quiet_lines;                    // command lines logged since the last login

    // --- data connection and transfer state ---
    int64_t rest_offset;                // 64-bit: files of 4 GiB and more
    int64_t xfer_bytes;                 // bytes the last transfer moved (conn_xfer)
    char utf8;
    char passive;
    char data_ip[CONN_DATA_IP_CAP];
    uint16_t data_port;

    // --- scratch of the current command ---
    char work_buf[CONN_WORK_CAP];
    char real_path[CONN_PATH_CAP];
    bool arg_cut;                       // the argument lost bytes past CONN_ARG_MAX

    // --- control read-ahead ---
    // Bytes received on ctrl_fd and not yet consumed are in_buf[in_start ..
    // in_end). Use the conn_input_* calls below, not the fields.
    char in_buf[CONN_INPUT_CAP];
    int in_start;
    int in_end;
    // The bytes that arrive next are the rest of a line too long for the
    // read-ahead, which a transfer's ABOR watch has put aside: every fill
    // drops them up to and including the line's LF.
    bool in_skip_line;

    // --- TLS (conn_tls.h; owned by the connection thread) ---
    // ctrl_tls is set once the control connection speaks TLS (AUTH TLS, or
    // from the start on the implicit port) and stays until conn_free;
    // data_tls lives for one protected transfer and goes with data_fd
    // (conn_close_data). The reaper frees either only after the join.
    tls_session* ctrl_tls;
    tls_session* data_tls;
    char tls_pbsz;                      // PBSZ was sent
    char tls_prot;                      // 'P': data connections under TLS
    bool tls_implicit;                  // admitted on the implicit TLS port
};

// --- Record ---------------------------------------------------------------

// Allocates a zero-filled record with sock_lock initialised, or returns
// nullptr when memory is short. A test or fuzz driver may build a working
// connection by hand: conn_alloc(), then set ctrl_fd (one end of a
// socketpair), settings (a record with server_root set), ip_rec, utf8 and
// last_active, and call conn_thread() or conn_read_commands().
conn* conn_alloc();

// Releases a record from conn_alloc, with its TLS sessions. Closes no
// socket: those are the caller's business (the reaper closes them first).
// Closes home_fd.
void conn_free(conn* c);

// Close the control or data socket under sock_lock when the field is not 0,
// and set the field to 0; the data connection's TLS session goes with it. Every close of a connection's socket by its own
// thread goes through these two.
void conn_close_ctrl(conn* c);
void conn_close_data(conn* c);

// --- Control read-ahead -----------------------------------------------------
//
// The line reader receives up to CONN_INPUT_CAP bytes at a time into the
// record and takes them one by one; what it has not taken yet (pipelined
// commands) stays there. It consumes a line's bytes, LF included, before it
// dispatches the line, so a handler that watches the control connection
// while it works (a transfer waiting for ABOR) sees the bytes that follow in
// the buffer first, and must consume only what it acts on. Connection
// thread only.

// Bytes received and not yet consumed, and where they start.
int conn_input_pending(const conn* c);
const char* conn_input_peek(const conn* c);

// Marks the first n pending bytes consumed (n is capped at the pending count).
void conn_input_consume(conn* c, int n);

// Replaces the n pending bytes from offset at with the len bytes of with
// (len <= n; none when with is null); the bytes after them move up and
// keep their order. For the ABOR watch, which takes ABOR out from among
// lines that wait for the reader.
void conn_input_cut(conn* c, int at, int n, const char* with, int len);

// One receive on ctrl_fd into the free space after the pending bytes, which
// move to the front first; while in_skip_line is set, the received bytes up
// to the end of the skipped line are dropped at once (the result still
// counts them). flags go to recv (MSG_DONTWAIT for a poll that
// must not block). Returns the bytes received (> 0); 0 when the client has
// closed the connection; -1 on failure with errno set (EAGAIN with
// MSG_DONTWAIT and nothing to read; ENOBUFS when the buffer holds
// CONN_INPUT_CAP pending bytes already). Retries EINTR itself. Once the
// control connection speaks TLS the bytes come through its session, and a
// wait without MSG_DONTWAIT polls for at most a second at a time until
// bytes come or closed is set; a TLS failure is logged here.
int conn_input_fill(conn* c, int flags);

// --- Connection thread and dispatch ---------------------------------------

// Command lines a connection that has not logged in gets logged; the next
// one writes a line saying that further ones are not, and from then on
// neither its commands nor the replies to them are logged, until a login
// succeeds.
enum { CONN_QUIET_AFTER = 32 };

// 1 while a connection's lines are not logged (see CONN_QUIET_AFTER).
int conn_log_muted(const conn* c);

// What admission decided for a connection that it hands to the protocol.
enum conn_verdict {
    CONN_SERVE,     // greet and serve
    CONN_BUSY,      // a count is above its limit less reserved_ips
};

// The protocol's part of a connection thread, once admission has decided:
// for CONN_BUSY the two-line 500 busy reply, then closed set and the
// control socket closed; for CONN_SERVE the greeting and then the command
// lines until the connection is finished. The server's thread body calls
// it and hands the record to the reaper when it returns.
void conn_thread(conn* c, conn_verdict verdict);

// The line reader alone (no busy test, no greeting): takes c->ctrl_fd's
// bytes through the read-ahead and dispatches each line until closed is
// set, the client closes the connection (ctrl_fd is then closed and 0) or a
// receive fails. The word keeps its first CONN_WORD_MAX bytes and the
// argument its first CONN_ARG_MAX; CR bytes are left out. Sets c->arg_cut
// for a line whose argument lost bytes.
void conn_read_commands(conn* c);

// Dispatches one command line. word is the uppercased command word (at most
// CONN_WORD_MAX characters), arg a writable text of CONN_ARG_MAX + 1 bytes
// (converted in place from UTF-8 when conn_converts; PASS overwrites it).
// With the extended command set an argument that does not convert exactly
// (bytes that are not UTF-8, characters the local code page lacks) is
// answered 553 "file name not allowed." past the login gate, and nothing
// is done with it; USER and PASS take the replaced form as before. When
// c->arg_cut is set, no command acts on arg as a path: path composition
// answers it as a path that does not fit (conn_compose_path). Other
// commands take the cut argument (PASS hashes the first CONN_ARG_MAX bytes).
void conn_command(conn* c, const char* word, char* arg);

// Sends all len bytes on the control connection, through its TLS session
// once it has one, waiting while the socket is full (the reaper's shutdown
// ends the wait). Returns len, or -1 (0 from a plain send that took nothing).
ssize_t conn_ctrl_send(conn* c, const char* data, size_t len);

// --- Command set ------------------------------------------------------------

// Non-zero when the server serves the extended command set (NLST, MLSD,
// MLST, MFMT, EPRT, wildcards and dot names in listings, names kept as
// sent, RFC 959's minimum and SITE, FEAT before login, the longer feature
// list, the busy reply 421).
int conn_extended(const conn* c);

// Non-zero when names travel converted between UTF-8 on the wire and the
// local code page on disk: in UTF-8 mode, unless the extended command set
// is on and the local code page is UTF-8 itself, where names are kept
// byte for byte as the client sent them (none is "repaired").
int conn_converts(const conn* c);

// --- Login ------------------------------------------------------------------

// Returns 1 when path exists and sets *is_dir to 1 for a directory, 0 for
// anything else; returns 0 with *is_dir 0 when path does not exist.
int is_directory(const char* path, int* is_dir);

// Returns 1 when the account of c's home (home_fd) needs a password: its
// ".dovra/password" exists, or cannot be told not to exist (any failure to
// look but ENOENT and ENOTDIR: a file the server may not see, a link that
// leads out of the home, no home descriptor). 0 only when the file is not
// there. PASS then fails for a file it cannot read.
int conn_password_required(const conn* c);

// Handlers of the pre-login group and the informational commands, entered
// from conn_command with the (converted) argument.
void conn_cmd_user(conn* c, char* arg);
void conn_cmd_pass(conn* c, char* arg);  // overwrites arg with the digest
void conn_cmd_quit(conn* c, char* arg);  // BYE and QUIT
void conn_cmd_type(conn* c, char* arg);
void conn_cmd_syst(conn* c, char* arg);
void conn_cmd_noop(conn* c, char* arg);
void conn_cmd_opts(conn* c, char* arg);
void conn_cmd_feat(conn* c, char* arg);

#endif
