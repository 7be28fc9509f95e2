// clockshift.cpp - an LD_PRELOAD shim for the end-to-end tests that steps
// the wall clock of the process it is loaded into, as NTP at boot or a
// resumed virtual machine would, and leaves the monotonic clock alone.
//
// The offset, in whole seconds (negative steps back), is read from the file
// that DOVRA_CLOCK_SHIFT_FILE names, afresh at every call, so a test steps
// the clock of a running server by rewriting the file. No file, or no
// number in it, is an offset of 0. time(), gettimeofday() and the
// CLOCK_REALTIME clocks of clock_gettime() are shifted; every other clock
// is passed through.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

long long offset_seconds() {
    const char* path = getenv("DOVRA_CLOCK_SHIFT_FILE");
    if (path == nullptr) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return strtoll(buf, nullptr, 10);
}

// The kernel's own clock, without the C library's entry (which this shim
// replaces).
int real_clock_gettime(clockid_t id, struct timespec* ts) {
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

bool is_wall_clock(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
    int rc = real_clock_gettime(id, ts);
    if (rc == 0 && is_wall_clock(id)) ts->tv_sec += offset_seconds();
    return rc;
}

extern "C" time_t time(time_t* out) {
    struct timespec ts;
    real_clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec + offset_seconds();
    if (out != nullptr) *out = now;
    return now;
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    struct timespec ts;
    int rc = real_clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {
        tv->tv_sec = ts.tv_sec + offset_seconds();
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return rc;
}
