// resolve.h - opening a path inside a directory tree so that nothing on the
// way, symbolic links included, can lead out of it.
//
// The server confines each client to its home in two steps. Lexical
// normalisation decides which virtual path a client named; these calls then
// let the kernel decide what that path may reach. A link inside the tree
// that points elsewhere inside it works as a link should; one that points
// out (an absolute target, or ".." above the top) fails with EXDEV, which
// callers answer as a missing entry. Where the kernel has openat2 (Linux
// 5.6 and later) it does the walk with RESOLVE_BENEATH; elsewhere (or where
// a container's system-call filter refuses it with EPERM) the same walk
// runs here, component by component, every step opened with O_NOFOLLOW, so
// a link swapped in behind a check is never followed.
//
// Paths are relative to top, a directory descriptor (O_PATH serves), and
// never begin with "/"; the empty path names top itself. Descriptors come
// back with O_CLOEXEC; the caller closes them. No state besides the notes
// whether openat2 works (atomic); any thread.
#ifndef DOVRA_SUPPORT_RESOLVE_H
#define DOVRA_SUPPORT_RESOLVE_H

#include <sys/types.h>

enum {
    RESOLVE_PATH_CAP = 2048,    // longest path handed in, terminator included
    RESOLVE_LINKS_MAX = 40,     // links followed on one walk, as the kernel allows
};

// openat(top, rel, flags, mode) confined to top. Returns the descriptor or
// -1 with errno: EXDEV when the path leads out of top, ELOOP after too many
// links, ENAMETOOLONG for a path of RESOLVE_PATH_CAP bytes or more, and
// whatever openat gives otherwise. flags may hold O_CREAT (the last
// component is created beneath top, also through a link that stays inside)
// and O_PATH; O_NOFOLLOW keeps its meaning for the last component.
int resolve_open(int top, const char* rel, int flags, mode_t mode = 0);

// The walk resolve_open falls back on without openat2, with the same
// contract. Public so that tests run it on any kernel.
int resolve_walk(int top, const char* rel, int flags, mode_t mode = 0);

// For the calls that act on an entry itself and never follow its last
// component (mkdirat, unlinkat, renameat2, fstatat with
// AT_SYMLINK_NOFOLLOW): opens the directory holding the last component of
// rel beneath top (O_PATH | O_DIRECTORY) and points *name at that component
// inside rel. rel must name something below top: the empty path, and a
// last component "." or "..", give EINVAL.
int resolve_parent(int top, const char* rel, const char** name);

// fstat of what rel names beneath top (links followed inside top). Returns
// 0, or -1 with errno as resolve_open sets it.
int resolve_stat(int top, const char* rel, struct stat* st);

#endif
