// sys.h - the platform's moods, handled in one place: interrupted calls,
// partial sends and writes, sleeps, opening a small file that a user may
// control, and strict decimal numbers.
//
// What these calls are for is written several times over the server
// otherwise, each copy with its own small difference: one forgets EINTR,
// another raises SIGPIPE, a third blocks on a FIFO. A caller that needs a
// variant the calls below do not offer writes it next to them.
//
// No state; any thread. Every call leaves errno as the failing system call
// set it.
#ifndef DOVRA_SUPPORT_SYS_H
#define DOVRA_SUPPORT_SYS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// Sends all len bytes on socket fd, continuing where the socket took only a
// part and after EINTR. flags go to every send, with MSG_NOSIGNAL added: a
// peer that has gone away makes the call fail, never the process die.
// Returns len when everything went out, otherwise the result of the send
// that failed (0, or -1 with errno set). Meant for blocking sockets: on a
// non-blocking one EAGAIN is a failure.
ssize_t sys_send_all(int fd, const void* data, size_t len, int flags = 0);

// Writes all n bytes to fd, continuing after a partial write and EINTR.
// Returns true when everything was written; false with errno set otherwise
// (EFBIG past the file size limit, ENOSPC, EIO; a write of 0 bytes gives
// EIO).
bool sys_write_all(int fd, const void* data, size_t n);

// read(2) and recv(2), retried while they fail with EINTR.
ssize_t sys_read(int fd, void* buf, size_t len);
ssize_t sys_recv(int fd, void* buf, size_t len, int flags);

// Sleeps ms milliseconds (nothing for ms <= 0), sleeping on after a signal
// for the time that is left.
void sys_sleep_ms(long long ms);

// Opens path for reading as a small file that a user may have placed there
// (a message file, a password file): without blocking on a FIFO or a device
// (O_NONBLOCK), never inherited by a child (O_CLOEXEC). Returns the
// descriptor of a regular file, with *st filled, or -1: the open or the
// fstat failed (errno set), or the path names anything but a regular file
// (errno EINVAL; nothing stays open). The caller closes the descriptor.
int sys_open_small_file(const char* path, struct stat* st);

// Reads s as a plain unsigned decimal number: one or more digits '0'..'9'
// and nothing else (no blank, no sign, no base prefix), at most max. Sets
// *out and returns true; returns false, *out untouched, for anything else,
// an overflowing number included.
bool sys_parse_decimal(const char* s, uint64_t max, uint64_t* out);

#endif
