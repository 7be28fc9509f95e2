// conn_xfer.h - the loops that move a transfer's bytes over an established
// data connection: file downloads, uploads, and the text of listings.
//
// While a transfer runs the data socket is non-blocking. Every loop waits
// with poll() for at most one second at a time and renews last_active
// whenever a call moved bytes, so the reaper's idle time-out ends a
// transfer only when nothing has moved for conn_timeout seconds, never
// because a slow client takes long over a big file.
//
// A protected data connection (PROT P) first gets its TLS handshake
// (conn_xfer_protect), after the 150. Its downloads go out with the
// kernel's TLS where the kernel took the session over (tls_sendfile), else
// through one buffer of TLS_XFER_BUF bytes that the transfer allocates and
// frees; its uploads come in through such a buffer. Plain transfers
// allocate nothing.
//
// Downloads go out with sendfile on a socket corked (TCP_CORK) for their
// first 16 MiB, so that only full segments leave between two calls while
// the connection is young; the cork is off before the close. While twice
// the running downloads outnumber the CPUs, each keeps at most 256 KiB
// unsent in its socket (TCP_NOTSENT_LOWAT), so that the sending happens on
// the download's thread rather than in the kernel's soft interrupts; the
// count of running downloads is the one thing the loops share between
// threads, an atomic. Uploads come in with splice through a pipe (1 MiB
// where the kernel grants it) that exists only while the upload runs. Where
// the kernel cannot serve either (some file systems refuse them; a
// pipe cannot be had when the descriptors run out), the plain loop through
// work_buf takes over; that is not an error. Listings gather their lines
// in work_buf (conn_batch) and send them when the next line would not fit,
// and at the end.
//
// With extended_commands on, the loops also watch the control connection:
// a complete ABOR line there, also behind other lines, ends the transfer
// (conn_xfer_finish answers 426, then 226); the other lines stay in the
// connection's read-ahead for the command reader, in their order. A line
// too long for the read-ahead is answered 500 after the transfer, as an
// unrecognized command, and does not stop the watch.
//
// Everything here runs on the connection's own thread and, for plain
// transfers, allocates nothing. The reaper may shut down data_fd at any moment on an idle
// time-out; the running call then fails and the transfer ends as cut.
#ifndef DOVRA_FTP_CONN_XFER_H
#define DOVRA_FTP_CONN_XFER_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "ftp/conn_abor.h"

struct conn;

// How a transfer ended; conn_xfer_finish turns it into the replies.
enum conn_xfer_result {
    CONN_XFER_DONE,          // all moved; an upload ended by the client's orderly close
    CONN_XFER_CUT,           // the data connection failed: a send error, a reset, a time-out
    CONN_XFER_ABORTED,       // the client sent ABOR on the control connection
    CONN_XFER_READ_FAILED,   // the file could not give its data
    CONN_XFER_WRITE_FAILED,  // the file could not take the data
    CONN_XFER_TLS_FAILED,    // the data connection's TLS handshake failed
};

enum {
    TLS_XFER_BUF = 64 * 1024,   // a protected transfer's buffer
};

// Under PROT P: the TLS handshake on the established data connection,
// which clients start once they have read the 150. CONN_XFER_DONE when it
// succeeded or the connection is not protected; CONN_XFER_TLS_FAILED
// (logged) otherwise.
conn_xfer_result conn_xfer_protect(conn* c);

// Sends len bytes on the data connection. CONN_XFER_DONE when all went out.
conn_xfer_result conn_xfer_send(conn* c, const char* data, size_t len);

// Sends the open file fd from byte offset (a negative offset counts as 0)
// to its end on the data connection.
conn_xfer_result conn_xfer_download(conn* c, int fd, int64_t offset);

// Receives the upload into the open file fd, at its current position,
// until the client closes the data connection.
conn_xfer_result conn_xfer_upload(conn* c, int fd);

// Closes the data connection and sends the replies for the outcome:
// 226 ok_text; 426 "transfer aborted." for a cut transfer; 426 and then
// 226 "abort ok." after ABOR; 451 "failed to read file." or "failed to
// write file."; 425 "TLS on the data connection failed.". A protected
// connection that carried its transfer whole ends with close_notify.
void conn_xfer_finish(conn* c, conn_xfer_result result, const char* ok_text);

// Listing text, gathered in c->work_buf (which nothing else may use until
// conn_batch_end) and sent when the next piece would not fit. The bytes on
// the wire are exactly the pieces, in order.
//
//     conn_batch b;
//     conn_batch_begin(&b, c);
//     while (...) if (!conn_batch_add(&b, line, len)) break;
//     conn_xfer_finish(c, conn_batch_end(&b), "list ok.");
struct conn_batch {
    conn* c;
    size_t len;                 // bytes gathered in c->work_buf
    conn_xfer_result result;    // CONN_XFER_DONE until a send fails or ABOR
    conn_abor_watch watch;
    bool control;               // the text goes out on the control connection
};

void conn_batch_begin(conn_batch* b, conn* c);

// A batch whose text goes out on the control connection (the lines of STAT
// of a path, inside its reply), blocking as replies go; it fails
// (CONN_XFER_CUT) when a send does.
void conn_batch_begin_control(conn_batch* b, conn* c);

// Adds n bytes of text. Returns false once the transfer has failed or been
// aborted (b->result says which); the caller then stops producing.
bool conn_batch_add(conn_batch* b, const char* text, size_t n);

// Between two entries of a listing that may send nothing for a while (a
// pattern that rejects most names): returns false, with b->result set, when
// the listing is to stop because the reaper has closed the connection
// (CONN_XFER_CUT), the client has hung up the data connection or broken the
// control connection (CONN_XFER_CUT) or, with extended_commands, sent ABOR
// (CONN_XFER_ABORTED). Looks without waiting; true when the listing goes on.
bool conn_batch_check(conn_batch* b);

// Waits until the data socket fd is ready for events: a passive socket's
// client has connected (POLLIN), the server's own connect has completed
// (POLLOUT). With extended_commands the control connection is watched for
// ABOR meanwhile, as during a transfer. CONN_XFER_DONE when fd is ready;
// CONN_XFER_ABORTED after ABOR; CONN_XFER_CUT when the connection was
// closed (the reaper's time-out) or poll failed.
conn_xfer_result conn_xfer_wait_ready(conn* c, int fd, short events);

// Sends what is gathered and returns the outcome of the whole listing.
conn_xfer_result conn_batch_end(conn_batch* b);

#endif
