// tls.h - TLS for the control and data connections (RFC 4217), the one
// place that speaks to the TLS library.
//
// The server is always the TLS server side. One tls_context per process
// holds the certificate chain, the key, the protocol settings (TLS 1.2 at
// least, 1.3 preferred, no compression, no renegotiation) and the session
// cache through which a data connection resumes the control connection's
// session. One tls_session per TLS socket wraps that socket; the socket
// itself stays the caller's (freeing a session never closes it).
//
// Every call here is non-blocking: the socket must be non-blocking, and a
// call that cannot go on without the socket reports which readiness it
// waits for in *events (POLLIN or POLLOUT) with errno EAGAIN. The caller
// polls and calls again with the same arguments; the connection's time-outs
// are the caller's, as for a plain socket.
//
// Built without TLS (DOVRAD_TLS=OFF), tls_none.cpp stands in: no context
// can be made (tls_context_load says why), so no session ever exists and
// the rest of ftp/ serves in the clear as before.
//
// Thread safety
// -------------
// A context is made on the main thread before any other thread runs and
// is then shared, read-only to the caller (the library locks its session
// cache itself). A session belongs to the thread of its connection; the
// reaper frees one only after that thread has been joined. Nothing here
// logs; no key or session secret ever leaves the library.
#ifndef DOVRA_SUPPORT_TLS_H
#define DOVRA_SUPPORT_TLS_H

#include <stddef.h>
#include <sys/types.h>

struct tls_context;
struct tls_session;

enum {
    TLS_REASON_CAP = 256,   // a failure's reason, as tls_* write it
};

// 1 when the server was built with TLS, else 0.
int tls_built_in();

// Loads the PEM certificate file (the server's certificate first, then any
// chain) and the PEM key file, and checks that they belong together.
// Returns the context, or nullptr with the reason in why (cap bytes: the
// file concerned and the library's own words).
tls_context* tls_context_load(const char* cert_file, const char* key_file, char* why, size_t cap);
void tls_context_free(tls_context* ctx);

// A session for the connected socket fd. data: a data connection (may use
// kernel TLS for downloads; else it reads ahead, keeps its record buffers
// for its life and sends the records of one tls_write together). Returns
// nullptr when memory is short.
tls_session* tls_session_new(tls_context* ctx, int fd, bool data);

// Releases s (nullptr is fine). Sends nothing and leaves the socket open.
void tls_session_free(tls_session* s);

// One step of the handshake. Returns 1 once it is complete; 0 with errno
// EAGAIN and *events set while it waits for the socket; -1 when it failed,
// with the reason in why (cap bytes).
int tls_handshake(tls_session* s, short* events, char* why, size_t cap);

// Reads at most n bytes. Returns the bytes read (> 0); 0 when the peer has
// ended the connection (its close_notify, or the socket's end without one);
// -1 with errno EAGAIN and *events set while it must wait, otherwise -1
// with errno EPROTO (a TLS failure: an alert, a bad record, a
// renegotiation) or the socket's own errno.
ssize_t tls_read(tls_session* s, void* buf, size_t n, short* events);

// Writes n bytes (all of them on success: partial writes are off). Returns
// n, or -1 with errno as tls_read. After EAGAIN the next call must pass the
// same buf and n.
ssize_t tls_write(tls_session* s, const void* buf, size_t n, short* events);

// Why the last call on s failed, in the library's words ("" before any
// failure). Never holds key material.
const char* tls_failure(const tls_session* s);

// Bytes the session holds, decrypted and not yet read: a poll on the
// socket does not see them.
int tls_pending(const tls_session* s);

// 1 when downloads can go out with tls_sendfile (the kernel took over the
// encryption of this socket), else 0.
int tls_kernel_send(const tls_session* s);

// Sends up to n bytes of file fd from offset through the kernel's TLS.
// Returns the bytes sent (> 0), or -1 with errno as tls_write (ENOSYS when
// tls_kernel_send is 0).
ssize_t tls_sendfile(tls_session* s, int fd, off_t offset, size_t n, short* events);

// Sends close_notify once, without waiting (best effort): the end of a
// completed transfer or session. Does nothing after a failure.
void tls_close_notify(tls_session* s);

// Protocol and cipher of an established session ("TLSv1.3
// TLS_AES_256_GCM_SHA384"), and whether it resumed an earlier one.
const char* tls_protocol(const tls_session* s);
const char* tls_cipher(const tls_session* s);
int tls_resumed(const tls_session* s);

#endif
