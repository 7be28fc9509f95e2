// conn.h - one client's control connection, from greeting to goodbye.
//
// A conn record is created zero-filled by admission on the accept thread,
// handed to conn_thread() as its only argument, worked on by that thread for
// the life of the connection, and freed by the reaper after the thread has
// been joined. Modules read and write the fields directly.
//
// Thread safety
// -------------
// Fields under "owned by the connection thread" are touched only by that
// thread once it runs (admission writes them all before starting it). The
// fields under "shared with the reaper" are atomic. Closing a socket field
// (by the connection thread) and shutting it down (by the reaper on time-out)
// both happen under sock_lock, so the reaper never shuts down a descriptor
// number that has just been closed and handed to another connection.
//
// Buffers
// -------
// Every text field is zero-terminated within its capacity; the capacities
// below are part of the wire behaviour (truncation rules) and must not grow.
#ifndef DOVRA_FTP_CONN_H
#define DOVRA_FTP_CONN_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

struct server;
struct ip_record;

enum {
    CONN_PATH_CAP = 1028,     // home_dir, cwd, real_cwd, rename_from, real_path
    CONN_PATH_MAX = 1024,     // bytes of a path copied into those fields
    CONN_USER_CAP = 68,       // username; at most 63 characters stored
    CONN_USER_MAX = 63,
    CONN_MSG_CAP = 4100,      // msg_buf; replies use at most 4,096 bytes
    CONN_MSG_MAX = 4096,
    CONN_DATA_IP_CAP = 32,    // data_ip; at most 29 characters written
    CONN_WORK_CAP = 2052,     // work_buf
    CONN_CHUNK = 2048,        // transfer chunk size, through work_buf
    CONN_WORD_MAX = 16,       // command word, without terminator
    CONN_ARG_MAX = 1024,      // argument, without terminator
};

struct conn {
    // --- control connection (shared with the reaper, atomic) ---
    std::atomic<int> ctrl_fd;           // 0: no socket
    time_t start_time;
    std::atomic<time_t> last_active;    // drives the idle time-out
    pthread_t tid;

    // --- data connection ---
    std::atomic<int> data_fd;           // 0: no socket; shared with the reaper

    // --- owners (set by admission) ---
    server* srv;
    ip_record* ip_rec;

    // --- login and directories (owned by the connection thread) ---
    char home_dir[CONN_PATH_CAP];
    char cwd[CONN_PATH_CAP];
    char real_cwd[CONN_PATH_CAP];
    char rename_from[CONN_PATH_CAP];
    char username[CONN_USER_CAP];       // read by the reaper for its log line

    std::atomic<bool> closed;           // shared with the reaper

    // --- replies ---
    char msg_buf[CONN_MSG_CAP];

    char logged_in;

    // --- transfer state ---
    int64_t rest_offset;                // 64-bit: files of 4 GiB and more
    char utf8;
    char passive;
    char data_ip[CONN_DATA_IP_CAP];
    uint16_t data_port;

    // --- scratch of the current command ---
    char work_buf[CONN_WORK_CAP];
    char real_path[CONN_PATH_CAP];

    // --- lifecycle bookkeeping shared with the reaper ---
    pthread_mutex_t sock_lock;          // see "Thread safety" above
    std::atomic<bool> thread_started;   // tid is valid and must be joined
    std::atomic<bool> thread_done;      // conn_thread has returned
};

#endif
