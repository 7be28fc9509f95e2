// sys.cpp - the platform's moods in one place (see sys.h).
#include "support/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Returns len once everything is sent. On failure it returns send's own result, so bytes already
// sent are not reported. MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE.
ssize_t sys_send_all(int fd, const void* data, size_t len, int flags) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, p + sent, len - sent, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

bool sys_write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return false;
        // A zero return sets no errno, so one is supplied; retrying instead could loop forever.
        if (k == 0) {
            errno = EIO;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

ssize_t sys_read(int fd, void* buf, size_t len) {
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t sys_recv(int fd, void* buf, size_t len, int flags) {
    for (;;) {
        ssize_t n = recv(fd, buf, len, flags);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void sys_sleep_ms(long long ms) {
    if (ms <= 0) return;
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the unslept time back in ts, so a signal does not restart the full wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int sys_open_small_file(const char* path, struct stat* st) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is then checked
    // on the descriptor itself.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Accepts digits only, leading zeros included; *out is written only on success.
bool sys_parse_decimal(const char* s, uint64_t max, uint64_t* out) {
    if (*s == '\0') return false;
    uint64_t v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
        uint64_t d = static_cast<uint64_t>(*s - '0');
        // Checks before multiplying, so v cannot overflow. With max 255 and v = 25, digit 5 passes
        // (250 / 10 = 25) but 6 fails (249 / 10 = 24). Testing d > max first keeps max - d from
        // wrapping.
        if (d > max || v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}
