// server.h - the one server record of the process, its lifecycle, the
// admission of clients and the reaping of ended connections.
//
// Threads: main runs server_create/server_start and then waits; the accept
// thread runs server_listen (server_admit.cpp); the reaper thread runs
// server_reaper (server_reaper.cpp); every admitted client has a connection
// thread, whose body (server_admit.cpp) finishes its admission and then
// runs the protocol (conn_thread, ftp/conn.h). What admission and the
// reaper share with a connection is its session (server/session.h). Configuration comes from ./config.xml through
// server_load_config (config.cpp). A connection from a balancer of
// proxy_from has its PROXY line read by its own thread (server_proxy.cpp),
// with a bound of SERVER_PROXY_WAIT_MS, before it is counted under an
// address.
//
// Ownership
// ---------
// The accept thread allocates every conn and registers it at the front of
// conns; ip_records it allocates and registers at the front of ips too,
// except the record of an address that a balancer's PROXY line names, which
// that connection's own thread finds or creates (server_admit_proxied, under
// the ips mutex). The reaper alone removes and frees them, a conn only after
// its thread has ended and been joined.
//
// Locks
// -----
// ips.mutex guards ip_count and every ip_record's conn_count changes;
// conns.mutex guards conn_count changes and the registry of sessions. Lock
// order: ips before conns, wherever both are held, and a session's
// sock_lock after either (session.h). The counts are atomic as well, so
// that they can be read without a lock. The ended list is lock-free:
// sessions are pushed onto it by their last release and taken off all at
// once by the reaper.
#ifndef DOVRA_SERVER_SERVER_H
#define DOVRA_SERVER_SERVER_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "ftp/conn.h"
#include "loop/loop.h"
#include "server/session.h"

enum {
    SERVER_NAME_CAP = 64,       // daemon_name
    SERVER_IP_CAP = 32,         // server_ip, ip_text; at most 31 characters
    SERVER_ROOT_CAP = 256,      // server_root; at most 255 characters
    SERVER_LIST_CAP = 1024,     // read_only_users, proxy_from; at most 1,023
    SERVER_FILE_CAP = 1024,     // tls_cert_file, tls_key_file; at most 1,023
    SERVER_PROXY_MAX = 64,      // balancer addresses kept from proxy_from
    SERVER_PROXY_LINE_MAX = 107,    // PROXY protocol v1 line, CR LF included
    SERVER_PROXY_WAIT_MS = 1000,    // how long a connection waits for that line
};

struct tls_context;

struct server {
    std::atomic<uint8_t> stop_flag;     // set only by server_stop

    // --- settings: written before the threads start, then read-only ---
    char daemon_name[SERVER_NAME_CAP];
    char server_ip[SERVER_IP_CAP];
    uint16_t server_port;
    char server_root[SERVER_ROOT_CAP];

    std::atomic<int> listen_fd;         // closed by server_stop
    // The implicit TLS port's listening socket (tls_implicit_port), 0 when
    // there is none; its own accept thread (server_listen_implicit) admits
    // as the main one does. Closed by server_stop.
    std::atomic<int> implicit_fd;
    pthread_t implicit_thread;
    bool implicit_thread_started;
    // eventfd that wakes the reaper before its next one-second pass (a
    // connection thread has ended); 0 when there is none. Created by
    // server_start before the threads, closed by nobody (lives as long as
    // the process).
    std::atomic<int> reaper_wake_fd;
    // Sessions whose both releases are in, waiting for the reaper
    // (server_release_session); linked through next_ended.
    std::atomic<session*> ended;
    time_t start_time;                  // wall clock, when it began to listen
    bool bind_failed;                   // server_start's failure was the bind
    pthread_t reaper_thread;
    pthread_t listen_thread;

    // --- address registry ---
    loop ips;
    uint16_t max_ips;                   // setting
    std::atomic<uint16_t> ip_count;     // changes under ips.mutex

    // --- connection registry ---
    loop conns;
    uint16_t max_conns;                 // setting; also the listen backlog
    std::atomic<uint16_t> conn_count;   // changes under conns.mutex

    // --- more settings ---
    uint16_t max_conns_per_ip;
    uint16_t conn_timeout;              // seconds
    uint16_t reserved_ips;              // busy margin below every limit

    // --- optional settings (config.cpp's table gives each its default) ---
    int extended_commands;              // non-zero: NLST, MLSD, MLST, MFMT, EPRT, ABOR
    char pasv_address[SERVER_IP_CAP];   // address named by 227; "" = server_ip
    int pasv_min_port;                  // passive port range; 0 = system's choice
    int pasv_max_port;
    int login_fail_delay;               // seconds before a 530 for PASS; 1 when absent
    int login_timeout;                  // seconds to log in; 0 = only conn_timeout
    int max_login_fails;                // close after that many 530s for PASS; 0 never
    int audit_log;                      // non-zero: login and transfer lines
    int log_conn_ids;                   // non-zero: "[#id]" in a connection's log lines
    int uniform_user_reply;             // non-zero: refused USER names get 331 too
    char read_only_users[SERVER_LIST_CAP];  // comma-separated names, or "*"
    char proxy_from[SERVER_LIST_CAP];   // comma-separated balancer addresses
    int exit_on_bind_error;             // non-zero: a failed bind ends the process
    char tls_cert_file[SERVER_FILE_CAP];    // PEM certificate (and chain); "" = no TLS
    char tls_key_file[SERVER_FILE_CAP];     // PEM key of that certificate
    int tls_required;                   // 1: logins with a password need TLS; 2: everything
    int tls_implicit_port;              // a second port with TLS from the first byte; 0 = none

    // --- derived from the settings by server_load_config ---
    uint32_t proxy_ips[SERVER_PROXY_MAX];   // proxy_from, host byte order
    int proxy_count;
    // The TLS context of both tls_*_file keys (server_load_tls); nullptr
    // when TLS is not offered. Made before the threads start, then shared.
    tls_context* tls;

    // What the protocol reads of the settings, filled by server_create
    // (server_fill_settings) once the settings are final; every connection
    // points at it.
    ftp_settings settings;

    pthread_attr_t thread_attr;         // joinable, 128 KiB stacks

    // The id of the last connection record (session::id); atomic, since
    // both accept threads (the main port's, the implicit TLS port's) count.
    std::atomic<unsigned long long> last_conn_id;
};

// Zeroes srv, names it "dovrad", loads ./config.xml and its TLS files
// (server_load_tls) and, when no server_ip is configured, takes the first
// address of the host name (127.0.0.1 when it has none); then fills
// srv->settings. Returns 0; 2 when the TLS settings cannot be served
// (logged, and written to standard error, with the reason).
int server_create(server* srv);

// Copies what the protocol reads of srv's settings into out.
void server_fill_settings(const server* srv, ftp_settings* out);

// Fills the settings of srv from ./config.xml and sets the logger's switches
// and directory. Main thread only, before any other thread exists.
void server_load_config(server* srv);

// Checks the optional settings and calls report(ctx, line) once for each
// that cannot be used as written, with a line that says why and what is
// done instead: a pasv_address that is not dotted IPv4 is cleared; a
// passive port range with only one end, or with its minimum above its
// maximum, is cleared (the system then chooses), and one of fewer ports
// than max_conns is only reported; each proxy_from entry that
// is not dotted IPv4 is left out; a server_root that is not a directory
// (the server still starts, and every USER gets 530) is only reported. Fills proxy_ips. server_load_config logs
// the lines, `dovrad --check` lists them as warnings. Main thread only.
void server_check_settings(server* srv, void (*report)(void* ctx, const char* line), void* ctx);

// Makes srv->tls from tls_cert_file and tls_key_file when both are set.
// Returns 0 when that worked or TLS is not asked for at all; otherwise
// non-zero with the reason in why (cap bytes): only one of the two files
// set, tls_required or tls_implicit_port set without them, a file that
// cannot be read, a key that does not belong to the certificate, a build
// without TLS. The server must then not start: what was configured to be
// encrypted is never served in the clear. Main thread only.
int server_load_tls(server* srv, char* why, size_t cap);

// Binds and listens, creates the registries and starts the reaper and the
// accept thread. Returns 0; 1 when bind or listen fails (bind_failed tells
// which), after a line with the address, the port and the reason; -1 when
// a registry cannot be allocated; else the error of starting a thread. On
// every failure it first undoes what it built: no socket, registry or
// thread of it is left.
int server_start(server* srv);

// Starts a thread of the server (joinable, server_stack_size()) running
// body(arg) into *tid. Returns 0 or the error of pthread_create. A test
// build fails the start of the threads that DOVRA_TEST_FAIL_THREAD names
// ("reaper", "accept", "connection") with EAGAIN.
int server_start_thread(server* srv, const char* role, pthread_t* tid, void* (*body)(void*), void* arg);

// Sets stop_flag, closes the listening socket and joins the accept and the
// reaper thread. Connection threads and records are left alone.
void server_stop(server* srv);

// --- PROXY protocol v1 (server_proxy.cpp), used by admission ---
//
// A balancer listed in proxy_from starts each connection with one text line,
// "PROXY TCP4 <src> <dst> <sport> <dport>\r\n" (at most 107 bytes), that
// names the client it stands for.

enum proxy_result {
    PROXY_REFUSED,      // no valid line: close without a reply
    PROXY_CLIENT,       // TCP4: the client's address is the line's source
    PROXY_OWN,          // UNKNOWN (the balancer's own check): its address
};

// 1 when addr (host byte order) is one of srv's proxy_ips, else 0.
int server_is_balancer(const server* srv, uint32_t addr);

// Parses one whole line (len bytes, CR LF included). On PROXY_CLIENT sets
// *client to the source address in host byte order. TCP6 and anything
// malformed give PROXY_REFUSED.
proxy_result server_parse_proxy_line(const char* line, size_t len, uint32_t* client);

// For a connection from a balancer (c->proxied), on its own thread before
// anything is sent: reads the PROXY line and admits the address it names
// (the balancer's own for UNKNOWN) by the address limits, as the accept
// thread admits a direct client, setting c->ip_rec and logging "new
// connection". Returns 0 when admitted; non-zero (nothing counted under an
// address) when the line is missing or invalid (with a log line) or a limit
// refuses the address. Takes the ips mutex; the caller holds no lock.
int server_admit_proxied(conn* c);

// The busy test of an admitted connection from address record ip (none
// for a balancer's connection not yet counted under an address): CONN_BUSY
// when the address count, ip's count or the connection count is above its
// limit less reserved_ips, else CONN_SERVE. The counts already include the
// connection; a reserve larger than a limit makes every connection busy.
conn_verdict server_busy_verdict(const server* srv, const ip_record* ip);

// Reads the line from the socket fd before anything is sent on it: at most
// SERVER_PROXY_LINE_MAX bytes within wait_ms milliseconds, never a byte past
// its line feed. Returns the outcome of server_parse_proxy_line, or
// PROXY_REFUSED when no line came in time. Any thread.
proxy_result server_read_proxy_line(int fd, int wait_ms, uint32_t* client);

// Thread bodies; arg is the server record. server_listen_implicit accepts
// on implicit_fd: its sessions speak TLS from the first byte. Each returns
// nullptr once it sees stop_flag. Admission holds a registry lock only for its tests and
// counts, the reaper only to collect what is due and to count a session
// out: neither logs, starts a thread or waits with one held.
void* server_listen(void* arg);
void* server_listen_implicit(void* arg);
void* server_reaper(void* arg);

// One of the two releases that end a session (session.h): the accept
// thread's once it has started the session's thread or failed to, and the
// thread's own as it returns. The second one puts s on the ended list and
// wakes the reaper; the caller must not touch s afterwards. Any thread.
void server_release_session(session* s);

// Whether s's time is up at now (clock_ms): idle for conn_timeout seconds
// or more, or not logged in within login_timeout seconds of its admission
// or of the USER that last logged it out (when login_timeout is set). A pure test; the reaper ends such sessions.
bool session_timed_out(const session* s, long long now);

// Wakes the reaper for a pass now, so that an ended connection stops
// counting against the limits within milliseconds. The reaper still makes
// its time-out pass once a second. Any thread; does nothing when srv has no
// wake descriptor (a record built by hand).
void server_wake_reaper(server* srv);

// Stack size of every thread the server starts.
size_t server_stack_size();

#endif
