// resolve.cpp - confined opens: openat2 with RESOLVE_BENEATH, and the walk
// that takes its place on kernels without it.
#define LOG_SOURCE "resolve"

#include "support/resolve.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "support/log.h"

namespace {

// Set once openat2 has answered ENOSYS: the kernel will not learn it later.
std::atomic<bool> g_no_openat2{false};
// Set once a harmless openat2 has worked. Until then an EPERM counts as
// ENOSYS when the probe fails too: older container runtimes filter
// system calls they do not know with EPERM, which a real open of a file
// may also give (an immutable file opened for writing).
std::atomic<bool> g_openat2_seen{false};

// A test build can be told to act as a kernel without openat2,
// DOVRA_TEST_REFUSE="openat2" (as the transfer paths, ftp/conn_xfer.cpp),
// or as a container that filters it with EPERM, "openat2-eperm". Returns
// the errno to fail with, or 0.
int openat2_refused() {
#ifdef DOVRA_TEST_HOOKS
    static const int refused = [] {
        const char* s = getenv("DOVRA_TEST_REFUSE");
        if (s == nullptr || strstr(s, "openat2") == nullptr) return 0;
        return strstr(s, "openat2-eperm") != nullptr ? EPERM : ENOSYS;
    }();
    return refused;
#else
    return 0;
#endif
}

// Whether openat2 works at all: O_PATH of top itself never fails for a
// reason of its own.
bool openat2_works(int top) {
    if (openat2_refused() != 0) return false;
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, top, ".", &how, sizeof how);
    if (fd < 0) return false;
    close(static_cast<int>(fd));
    return true;
}

// openat2 beneath top. The kernel answers EAGAIN when a rename elsewhere
// raced the walk; it is safe to try again.
int open_beneath(int top, const char* rel, int flags, mode_t mode) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a stray mode
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; ++tries) {
        long fd = syscall(SYS_openat2, top, rel[0] != '\0' ? rel : ".", &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if ((errno != EAGAIN && errno != EINTR) || tries >= 16) return -1;
    }
}

int fail(int err) {
    errno = err;
    return -1;
}

// Re-opens the directories of where (components already walked, none of
// them a link) from top, for a walk that climbs back with "..".
int open_plain(int top, const char* where) {
    int cur = openat(top, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char comp[RESOLVE_PATH_CAP];
    while (cur >= 0 && *where != '\0') {
        size_t n = strcspn(where, "/");
        memcpy(comp, where, n);
        comp[n] = '\0';
        where += n + (where[n] == '/' ? 1 : 0);
        int next = openat(cur, comp, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        close(cur);
        errno = err;
        cur = next;
    }
    return cur;
}

// The last step of a walk: rel's last component in the directory cur,
// never through a link (that one the walk has already followed).
int open_last(int cur, const char* comp, int flags, mode_t mode) {
    int fd = openat(cur, comp, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 || (flags & O_PATH) == 0 || (flags & O_NOFOLLOW) != 0) return fd;
    // With O_PATH, O_NOFOLLOW opens a link instead of failing: one that was
    // swapped in after the walk looked must not pass for its target.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        close(fd);
        return fail(ELOOP);
    }
    return fd;
}

// open_last, then the directory cur is closed, with open_last's errno kept.
int open_last_closing(int cur, const char* comp, int flags, mode_t mode) {
    int fd = open_last(cur, comp, flags, mode);
    int err = errno;
    close(cur);
    errno = err;
    return fd;
}

struct walk_buffers {
    char todo[2 * RESOLVE_PATH_CAP];   // what is left to walk
    char where[RESOLVE_PATH_CAP];      // the components walked, from top
    char link[RESOLVE_PATH_CAP];       // one link's target
    char comp[RESOLVE_PATH_CAP];       // the component at hand
};

int walk(int top, const char* rel, int flags, mode_t mode, walk_buffers* b) {
    if (rel[0] == '/') return fail(EXDEV);
    strcpy(b->todo, rel);  // fits: the caller checked the length
    b->where[0] = '\0';
    int cur = openat(top, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0) return -1;
    int links = 0;
    const char* p = b->todo;
    for (;;) {
        while (*p == '/') ++p;
        size_t n = strcspn(p, "/");
        const char* rest = p + n;
        while (*rest == '/') ++rest;
        bool last = *rest == '\0';
        memcpy(b->comp, p, n);
        b->comp[n] = '\0';
        int err = 0;
        if (n == 0 || strcmp(b->comp, ".") == 0) {
            if (last) {
                return open_last_closing(cur, ".", flags, mode);
            }
            p = rest;
            continue;
        }
        if (strcmp(b->comp, "..") == 0) {
            char* slash = strrchr(b->where, '/');
            if (b->where[0] == '\0') {
                close(cur);
                return fail(EXDEV);
            }
            if (slash != nullptr) *slash = '\0';
            else b->where[0] = '\0';
            close(cur);
            cur = open_plain(top, b->where);
            if (cur < 0) return -1;
            p = rest;
            if (last) {
                return open_last_closing(cur, ".", flags, mode);
            }
            continue;
        }
        struct stat st;
        bool exists = fstatat(cur, b->comp, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && !(errno == ENOENT && last && (flags & O_CREAT) != 0)) {
            err = errno;
            close(cur);
            return fail(err);
        }
        if (exists && S_ISLNK(st.st_mode) && last && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
            // O_EXCL never follows a link, as the kernel's open does not.
            close(cur);
            return fail(EEXIST);
        }
        if (exists && S_ISLNK(st.st_mode) && !(last && (flags & O_NOFOLLOW) != 0)) {
            if (++links > RESOLVE_LINKS_MAX) {
                close(cur);
                return fail(ELOOP);
            }
            ssize_t len = readlinkat(cur, b->comp, b->link, sizeof b->link);
            if (len < 0 || static_cast<size_t>(len) >= sizeof b->link ||
                static_cast<size_t>(len) + 1 + strlen(rest) >= sizeof b->todo) {
                err = len < 0 ? errno : ENAMETOOLONG;
                close(cur);
                return fail(err);
            }
            b->link[len] = '\0';
            if (b->link[0] == '/') {
                close(cur);
                return fail(EXDEV);
            }
            // The target is read relative to the link's own directory, cur;
            // what followed the link follows its target.
            memmove(b->todo + len + 1, rest, strlen(rest) + 1);
            memcpy(b->todo, b->link, static_cast<size_t>(len));
            b->todo[len] = *rest != '\0' ? '/' : '\0';
            p = b->todo;
            continue;
        }
        if (last) {
            return open_last_closing(cur, b->comp, flags, mode);
        }
        int next = openat(cur, b->comp, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        err = errno;
        close(cur);
        if (next < 0) return fail(err);
        cur = next;
        if (b->where[0] != '\0') strcat(b->where, "/");
        if (strlen(b->where) + n >= sizeof b->where) {
            close(cur);
            return fail(ENAMETOOLONG);
        }
        strcat(b->where, b->comp);
        p = rest;
    }
}

}  // namespace

int resolve_walk(int top, const char* rel, int flags, mode_t mode) {
    if (strlen(rel) >= RESOLVE_PATH_CAP) return fail(ENAMETOOLONG);
    // The walk's texts would not fit a connection thread's stack; it runs
    // only on kernels without openat2.
    walk_buffers* b = static_cast<walk_buffers*>(malloc(sizeof *b));
    if (b == nullptr) return fail(ENOMEM);
    int fd = walk(top, rel, flags, mode, b);
    int err = errno;
    free(b);
    errno = err;
    return fd;
}

int resolve_open(int top, const char* rel, int flags, mode_t mode) {
    if (strlen(rel) >= RESOLVE_PATH_CAP) return fail(ENAMETOOLONG);
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        int fd = openat2_refused() != 0 ? fail(openat2_refused()) : open_beneath(top, rel, flags, mode);
        if (fd >= 0) {
            if (!g_openat2_seen.load(std::memory_order_relaxed))
                g_openat2_seen.store(true, std::memory_order_relaxed);
            return fd;
        }
        int why = errno;
        if (why == EPERM && !g_openat2_seen.load(std::memory_order_relaxed)) {
            if (openat2_works(top)) {
                g_openat2_seen.store(true, std::memory_order_relaxed);
                errno = EPERM;
                return -1;
            }
        } else if (why != ENOSYS) {
            return fd;
        }
        // Once per process, so an operator knows which walk confines paths.
        if (!g_no_openat2.exchange(true))
            LOG("openat2: %s; paths are resolved component by component", strerror(why));
    }
    return resolve_walk(top, rel, flags, mode);
}

int resolve_parent(int top, const char* rel, const char** name) {
    size_t len = strlen(rel);
    if (len >= RESOLVE_PATH_CAP) return fail(ENAMETOOLONG);
    const char* slash = strrchr(rel, '/');
    const char* base = slash != nullptr ? slash + 1 : rel;
    if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return fail(EINVAL);
    char dir[RESOLVE_PATH_CAP];
    size_t n = static_cast<size_t>(base - rel);
    memcpy(dir, rel, n);
    dir[n] = '\0';
    int fd = resolve_open(top, dir, O_PATH | O_DIRECTORY);
    if (fd >= 0) *name = base;
    return fd;
}

int resolve_stat(int top, const char* rel, struct stat* st) {
    int fd = resolve_open(top, rel, O_PATH);
    if (fd < 0) return -1;
    int rc = fstat(fd, st);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}
