// session.h - what admission and the reaper may touch of a connection, and
// nothing else: its sockets and their lock, its life flags, its activity
// times, whether it has logged in, its log name and its address record.
//
// The protocol's connection record (struct conn, ftp/conn.h) begins with a
// session: admission (server_admit.cpp, the accept thread) allocates the
// record, fills the session and starts the thread; the reaper
// (server_reaper.cpp) watches and ends sessions and frees the record. The
// protocol reads the session's fields and writes the ones its table below
// gives it; it never touches the registries or the counts.
//
// Thread safety
// -------------
// A session is written whole by admission before its thread starts. After
// that, every field below is either constant, atomic, or under sock_lock,
// as its heading says.
//
// Lock order, everywhere: ips.mutex, then conns.mutex, then a session's
// sock_lock. sock_lock is a leaf: nothing else is taken while it is held,
// and no log line is written under it.
#ifndef DOVRA_SERVER_SESSION_H
#define DOVRA_SERVER_SESSION_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

struct server;

enum {
    SESSION_IP_CAP = 32,        // ip_text; at most 15 characters used
    SESSION_NAME_CAP = 68,      // username; at most 63 characters stored
    SESSION_NAME_MAX = 63,
};

// One per client IPv4 address that has connections. Registered in the
// server's ips; created by admission, freed by the reaper once conn_count
// is 0.
struct ip_record {
    uint32_t client_ip;                 // host byte order; the key
    char ip_text[SESSION_IP_CAP];       // dotted form
    std::atomic<uint16_t> conn_count;   // changes under ips.mutex
    server* srv;
};

struct session {
    // --- sockets: 0 means none. The connection thread closes them (and
    // sets the field to 0); the reaper shuts them down on a time-out and
    // closes them after the join. Both under sock_lock, so a shutdown never
    // hits a descriptor number that has been closed and reused. ---
    std::atomic<int> ctrl_fd;
    std::atomic<int> data_fd;
    pthread_mutex_t sock_lock = PTHREAD_MUTEX_INITIALIZER;

    // --- activity, in clock_ms() milliseconds (support/clock.h), so that
    // no step of the wall clock moves a time-out. Written by the
    // connection thread, read by the reaper. ---
    long long start_time;               // admission; constant afterwards
    std::atomic<long long> last_active; // drives the idle time-out
    std::atomic<bool> has_logged_in;    // logged in now (login_timeout)
    // When a USER last logged the session out; 0 while it never was, so
    // that login_timeout counts from start_time.
    std::atomic<long long> logged_out_at;

    // --- life ---
    std::atomic<bool> closed;           // finished; set by either thread
    // Written by the accept thread before its release (below): the thread
    // to join, when one was started.
    pthread_t tid;
    bool thread_started;
    // Two releases end a session: the accept thread's, once it has started
    // the thread (or failed to), and the thread's own as it returns.
    // Whichever comes second pushes the session onto the server's ended
    // list (server_release_session) and wakes the reaper, which alone frees
    // it from there.
    std::atomic<int> releases_left{2};
    session* next_ended;                // link of the ended list
    session* next_due;                  // the reaper's own list of time-outs

    // --- log name, under sock_lock: USER writes it, the time-out line
    // reads it ---
    char username[SESSION_NAME_CAP];

    // --- admission's, constant once the protocol runs ---
    server* srv;
    // Unique while the process runs (the first is 1); the log names the
    // connection by it when log_conn_ids is on.
    unsigned long long id;
    bool busy;                          // the verdict: told busy, then closed
    // A connection from a balancer (proxied) has none until its own thread
    // has read the PROXY line and admitted the address it names; the
    // protocol starts only after that.
    ip_record* ip_rec;
    bool proxied;
};

#endif
