// log.h - the one logging call of every module, plus hexadecimal text.
//
// Every message goes through LOG(...), which passes the caller's module word
// (LOG_SOURCE, defined by each .cpp before it logs), __func__ and __LINE__ to
// log_printf. There are no levels; two switches decide where a line goes:
//
//   terminal line   "%s(%d): %s\n"            function, line, message
//   file line       "%s [%s]%s(%d): %s\n"     HH:MM:SS, source, function,
//                                             line, message
//
// The daily file is <dir>/YYYY-MM-DD.txt (local date; "./YYYY-MM-DD.txt" when
// the directory is empty), opened for appending and flushed after each line.
// It is changed for the next day's file at the first file line whose local
// day of the month differs from the day it was opened on. A file that cannot
// be opened makes file lines be skipped until the next day change, when the
// open is tried again. A message longer than 2047 bytes is cut to 2047.
//
// Thread safety
// -------------
// log_printf and log_hex may be called from any thread, also with other locks
// held (the reaper logs under the connection registry's lock); they take no
// lock of any other module. A terminal line is one write to standard output
// under the terminal mutex (term_mutex in log.cpp), made only when poll()
// with a zero time-out says standard output takes it, and never blocking (a
// terminal or a pipe is written through a non-blocking description of its
// own, a socket with MSG_DONTWAIT): a terminal paused with Ctrl-S, or a pipe
// nobody reads, never holds a thread up. A line it
// does not take is dropped and counted, and the next line that goes out is
// preceded by the terminal line "terminal_line(N): %lu terminal log lines
// dropped" with the count. The day check, reopening and
// writing of a file line happen under the logger's own mutex (log_mutex),
// so every line comes out whole in both places; the daily file, on a local
// disk, gets every line. The switches are atomic. The directory and the
// file are guarded by the logger's mutex.
//
// Typical use:
//     #define LOG_SOURCE "conn"
//     #include "support/log.h"
//     LOG("new connection %d from %s", id, ip);
#ifndef DOVRA_SUPPORT_LOG_H
#define DOVRA_SUPPORT_LOG_H

#include <stdio.h>
#include <time.h>

enum {
    LOG_MSG_CAP = 2048,     // message text of one call; 2047 bytes kept
    LOG_DIR_CAP = 128,      // log directory; 127 bytes kept
    LOG_HEX_MAX = 1024,     // bytes that hex_encode and log_hex turn to text
    LOG_HEX_CAP = 2 * LOG_HEX_MAX + 1,
};

#define LOG(...) log_printf(LOG_SOURCE, __func__, __LINE__, __VA_ARGS__)

// Capacity of a log_shown buffer: as much as one message can hold.
enum { LOG_SHOWN_CAP = LOG_MSG_CAP };

// Bytes that came from a client (a path, a name), made fit for a log line:
// s with every control byte and every byte that is not valid UTF-8 written
// as "\xNN" (text_escape) in
// out, which holds LOG_SHOWN_CAP bytes. Returns out. Leaves errno alone.
//     char shown[LOG_SHOWN_CAP];
//     LOG("read %s: %s", log_shown(shown, c->real_path), strerror(errno));
const char* log_shown(char* out, const char* s);

// Names the connection the calling thread now works for in its lines, as
// "[#id]" right after the source in a file line and at the start of a
// terminal line:
//   14:03:07 [conn][#42]conn_command(318): << USER alice
//   [#42]conn_command(318): << USER alice
// 0 (the start of every thread) names none. Per thread: no lock.
void log_set_conn_id(unsigned long long id);

// Whether a message would go anywhere: a switch is on. A caller that
// prepares text for a message alone (escaping client bytes) asks first.
bool log_enabled(void);

// Formats and writes one message where the switches say. Returns at once,
// without formatting, when both switches are off. Always returns 0.
int log_printf(const char* source, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Writes the hexadecimal text of the first 1024 bytes of data (len <= 0:
// the empty text) as a line of its own, without time, source or function,
// to the terminal and to the open daily file, by the switches. Does not
// check the day. Returns 0.
int log_hex(const void* data, int len);

// Writes the lowercase hexadecimal text of data, two digits per byte with the
// high half first, into out and returns out. len is capped at 1024; len <= 0
// gives the empty text. out must hold 2 * min(len, 1024) + 1 bytes.
char* hex_encode(const void* data, int len, char* out);

// The two switches. Both are off at process start.
void log_terminal_on(void);
void log_terminal_off(void);
// log_file_on opens the daily file (init_file_path) unless the switch is
// already on, in which case the open file is kept, even after a change of
// directory. log_file_off closes the file and forgets it.
void log_file_on(void);
void log_file_off(void);

// Sets the log directory (cut to 127 bytes). Neither closes nor reopens the
// daily file; the new directory is used at the next opening.
void log_set_directory(const char* dir);

// Closes the daily file, if one is open, and opens today's file in the log
// directory, creating the directory with its missing parents first. Returns
// the new stream, or NULL when the local time is unavailable (after a line on
// stderr) or the file cannot be opened (after a line on stderr naming the
// path). The stream stays owned by the logger: do not close it.
FILE* init_file_path(void);

// Creates the directory path with its missing parents ("/" separates
// components; a leading "/" is not one). path is changed while the call runs
// and restored before it returns. Returns 0 when the directory exists or was
// created, -1 when the final directory cannot be created.
int make_dir_path(char* path);

// Test hook: the clock the logger reads for the day check, the daily file
// name and the time text. NULL restores time(). Set it while no other thread
// logs.
void log_set_clock(time_t (*now)(void));

// Test hook: the path of the daily file currently open ("" when none).
// Copies it into out (cap bytes) and returns out.
char* log_current_path(char* out, int cap);

#endif
