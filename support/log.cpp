// log.cpp - terminal and daily-file logging, hexadecimal text, make_dir_path.
//
// The file state (log_day, log_file, log_dir, log_path) is touched only under
// log_mutex. The switches and the clock hook are atomics so that tests may
// flip them while other threads log; in the server they are set during
// start-up and only read afterwards.
#include "support/log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "support/text.h"

namespace {

enum { LOG_PATH_CAP = LOG_DIR_CAP + 64 };

std::atomic<bool> terminal_switch{false};
std::atomic<bool> file_switch{false};
std::atomic<time_t (*)(void)> clock_hook{nullptr};

// The connection this thread logs for (log_set_conn_id); 0: none.
thread_local unsigned long long conn_id = 0;

pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
// State below is guarded by log_mutex.
int log_day = 0;                   // day of the month of the open file; 0: never opened
FILE* log_file = nullptr;
char log_dir[LOG_DIR_CAP] = "";
char log_path[LOG_PATH_CAP] = "";

// The terminal never holds a thread up: a line goes out only when standard
// output takes it at once, else it is counted here, under term_mutex, and
// the count is reported before the next line that goes out.
pthread_mutex_t term_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned long term_dropped = 0;
bool term_cut = false;      // the last write left a line without its end

// Where terminal lines go, for the standard output seen last (by device and
// inode, so a redirection of descriptor 1 is noticed). A terminal or a pipe
// gets a description of its own, opened non-blocking: poll() may say "room"
// an instant before a Ctrl-S, and O_NONBLOCK on descriptor 1 itself would
// change the file description the shell shares. A socket (the journal) is
// written with MSG_DONTWAIT. Guarded by term_mutex.
struct terminal_sink {
    bool known;
    dev_t dev;
    ino_t ino;
    int fd;         // STDOUT_FILENO, or the description of our own
    bool socket;
} term_sink = {false, 0, 0, STDOUT_FILENO, false};

// Requires term_mutex. Returns the descriptor to write, or -1.
int terminal_fd()
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return -1;
    if (!term_sink.known || st.st_dev != term_sink.dev || st.st_ino != term_sink.ino) {
        if (term_sink.fd != STDOUT_FILENO)
            close(term_sink.fd);
        term_sink = {true, st.st_dev, st.st_ino, STDOUT_FILENO, S_ISSOCK(st.st_mode)};
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            // A FIFO without a reader refuses this (ENXIO): descriptor 1 then.
            int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0)
                term_sink.fd = fd;
        }
    }
    return term_sink.fd;
}

// Requires term_mutex. Writes text when the terminal takes it now (poll()
// with a zero time-out first). A line is far below PIPE_BUF, so a pipe with
// room takes it whole; a terminal or a socket may take a part of it.
bool terminal_write_now(const char* text, size_t len)
{
    int fd = terminal_fd();
    if (fd < 0)
        return false;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1 || !(p.revents & POLLOUT) || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        return false;
    ssize_t n;
    do {
        n = term_sink.socket ? send(fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, text, len);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && (size_t)n < len)
        term_cut = true;
    return n == (ssize_t)len;
}

// Writes one whole line (ending in LF) to the terminal, or counts it.
void terminal_line(const char* text, size_t len)
{
    pthread_mutex_lock(&term_mutex);
    if (term_dropped > 0) {
        char note[96];
        // After a line cut short, the note starts a line of its own.
        int n = text_format(note, sizeof note, "%s%s(%d): %lu terminal log lines dropped\n",
                            term_cut ? "\n" : "", __func__, __LINE__, term_dropped);
        term_cut = false;
        if (terminal_write_now(note, (size_t)n))
            term_dropped = 0;
    }
    if (term_dropped > 0 || !terminal_write_now(text, len))
        term_dropped++;
    pthread_mutex_unlock(&term_mutex);
}

time_t log_now()
{
    time_t (*hook)(void) = clock_hook.load(std::memory_order_acquire);
    return hook ? hook() : time(nullptr);
}

bool path_exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Requires log_mutex.
FILE* open_daily_file_locked()
{
    time_t now = log_now();
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        fprintf(stderr, "log.c init_file_path: ERROR GETTING SYSTEM TIME. %s\n", strerror(errno));
        return nullptr;
    }
    // Set before the open, so a failed open is retried at the next day change
    // and not on every line.
    log_day = tm.tm_mday;

    char name[64];
    // Digits only: the name does not depend on the locale.
    strftime(name, sizeof name, "/%Y-%m-%d.txt", &tm);

    if (log_dir[0] != '\0') {
        if (!path_exists(log_dir))
            make_dir_path(log_dir);
        text_format(log_path, sizeof log_path, "%s%s", log_dir, name);
    } else {
        // An empty directory is the working directory, never the root.
        text_format(log_path, sizeof log_path, ".%s", name);
    }

    if (log_file) {
        fclose(log_file);
        log_file = nullptr;
    }
    log_file = fopen(log_path, "a");
    if (!log_file)
        fprintf(stderr, "log: fopen %s: %s\n", log_path, strerror(errno));
    return log_file;
}

}  // namespace

int log_printf(const char* source, const char* func, int line, const char* fmt, ...)
{
    bool to_terminal = terminal_switch.load(std::memory_order_relaxed);
    bool to_file = file_switch.load(std::memory_order_relaxed);
    if (!to_terminal && !to_file)
        return 0;

    char msg[LOG_MSG_CAP];
    va_list ap;
    va_start(ap, fmt);
    text_vformat(msg, sizeof msg, fmt, ap);
    va_end(ap);

    char id[32] = "";
    if (conn_id != 0)
        text_format(id, sizeof id, "[#%llu]", conn_id);

    if (to_terminal) {
        // One write per line keeps it whole and visible at once, also when
        // stdout is a pipe or a file (and keeps it when the process is killed).
        char text[LOG_MSG_CAP + 128];
        int n = text_format(text, sizeof text, "%s%s(%d): %s\n", id, func, line, msg);
        if (n > 0 && text[n - 1] != '\n')
            text[n - 1] = '\n';    // cut: the line still ends
        terminal_line(text, (size_t)n);
    }
    if (!to_file)
        return 0;

    // The clock is read under the lock too: two threads around midnight then
    // see the days in order and never switch back to the old day's file.
    pthread_mutex_lock(&log_mutex);
    time_t now = log_now();
    struct tm tm;
    if (localtime_r(&now, &tm)) {
        if (tm.tm_mday != log_day)
            open_daily_file_locked();
        if (log_file) {
            char when[15];
            // %H:%M:%S is what %X gives in the C locale, whatever the user's.
            strftime(when, sizeof when, "%H:%M:%S", &tm);
            fprintf(log_file, "%s [%s]%s%s(%d): %s\n", when, source, id, func, line, msg);
            fflush(log_file);
        }
    }
    pthread_mutex_unlock(&log_mutex);
    return 0;
}

bool log_enabled(void)
{
    return terminal_switch.load(std::memory_order_relaxed) || file_switch.load(std::memory_order_relaxed);
}

const char* log_shown(char* out, const char* s)
{
    text_escape(out, LOG_SHOWN_CAP, s);
    return out;
}

char* hex_encode(const void* data, int len, char* out)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len > LOG_HEX_MAX)
        len = LOG_HEX_MAX;
    int n = 0;
    for (int i = 0; i < len; i++) {
        out[n++] = digits[p[i] >> 4];
        out[n++] = digits[p[i] & 0x0f];
    }
    out[n] = '\0';
    return out;
}

int log_hex(const void* data, int len)
{
    bool to_terminal = terminal_switch.load(std::memory_order_relaxed);
    bool to_file = file_switch.load(std::memory_order_relaxed);
    if (!to_terminal && !to_file)
        return 0;
    char text[4096];
    hex_encode(data, len, text);
    if (to_terminal) {
        size_t n = strlen(text);
        text[n] = '\n';
        terminal_line(text, n + 1);
        text[n] = '\0';
    }
    if (to_file) {
        pthread_mutex_lock(&log_mutex);
        if (log_file) {
            fprintf(log_file, "%s\n", text);
            fflush(log_file);
        }
        pthread_mutex_unlock(&log_mutex);
    }
    return 0;
}

void log_set_conn_id(unsigned long long id) { conn_id = id; }

void log_terminal_on(void) { terminal_switch.store(true); }
void log_terminal_off(void) { terminal_switch.store(false); }

void log_file_on(void)
{
    pthread_mutex_lock(&log_mutex);
    if (!file_switch.load()) {
        open_daily_file_locked();
        file_switch.store(true);
    }
    pthread_mutex_unlock(&log_mutex);
}

void log_file_off(void)
{
    pthread_mutex_lock(&log_mutex);
    if (file_switch.load()) {
        file_switch.store(false);
        if (log_file) {
            fclose(log_file);
            log_file = nullptr;
        }
        log_path[0] = '\0';
    }
    pthread_mutex_unlock(&log_mutex);
}

void log_set_directory(const char* dir)
{
    pthread_mutex_lock(&log_mutex);
    text_copy(log_dir, sizeof log_dir, dir);
    pthread_mutex_unlock(&log_mutex);
}

FILE* init_file_path(void)
{
    pthread_mutex_lock(&log_mutex);
    FILE* f = open_daily_file_locked();
    pthread_mutex_unlock(&log_mutex);
    return f;
}

int make_dir_path(char* path)
{
    if (path_exists(path))
        return 0;
    if (path[0] != '\0') {
        for (char* p = path + 1; *p; p++) {
            if (*p != '/')
                continue;
            *p = '\0';
            if (!path_exists(path))
                mkdir(path, 0777);  // a failure shows in the final mkdir
            *p = '/';
        }
    }
    if (mkdir(path, 0777) == 0)
        return 0;
    // "a/b/" exists once the walk has made "a/b"; that is success too.
    struct stat st;
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

void log_set_clock(time_t (*now)(void))
{
    clock_hook.store(now, std::memory_order_release);
}

char* log_current_path(char* out, int cap)
{
    pthread_mutex_lock(&log_mutex);
    text_copy(out, cap > 0 ? (size_t)cap : 0, log_file ? log_path : "");
    pthread_mutex_unlock(&log_mutex);
    return out;
}
