// conn_abor.h - ABOR while a transfer runs.
//
// With extended_commands on, the transfer loops watch the control
// connection. What arrives there goes into the connection's read-ahead
// (conn_input_*), where the command reader finds it after the transfer.
// Every complete line is looked at: an ABOR line is taken out from among
// the others, which stay for the reader in their order. A line too long for
// the read-ahead is put aside, so the watch can go on: a short line that
// the reader answers as unrecognized stands in its place, and the rest of
// it is dropped as it arrives (in_skip_line). The watch stops only when the
// read-ahead is full of lines that wait for the reader, or the connection
// is closed or broken.
//
// Everything here runs on the connection's own thread; the watch is the
// transfer's own record.
#ifndef DOVRA_FTP_CONN_ABOR_H
#define DOVRA_FTP_CONN_ABOR_H

struct conn;

// What one transfer knows of its control connection while it watches it
// for ABOR; the loops' own state, zero at the start of a transfer.
struct conn_abor_watch {
    bool quiet;         // nothing there can become ABOR any more: not watched
    int scanned;        // read-ahead bytes known to be whole lines other than ABOR
    long long checked;  // the clock_ms() second it was last looked at while bytes moved
};

// Whether the control connection is watched at all: extended_commands on,
// the connection open, and nothing yet has made the watch quiet.
bool conn_abor_watching(const conn* c, const conn_abor_watch* w);

// Looks at the read-ahead, without reading: true when it held an ABOR
// line, which is taken out (and logged; the activity time is renewed).
bool conn_abor_scan(conn* c, conn_abor_watch* w);

// Takes what the control connection holds, without waiting, then scans as
// conn_abor_scan. A closed or broken connection makes the watch quiet.
bool conn_abor_read(conn* c, conn_abor_watch* w);

// ABOR on the control connection (RFC 959, section 4.1.3). Clients send it
// as urgent data, often led by the Telnet IP and Synch bytes (IAC IP IAC
// DM); the accepted socket keeps urgent data inline (SO_OOBINLINE), so it
// arrives in the byte stream like any other line.
//
// Looks at the n control bytes p, which begin a line. Returns the length of
// the line, LF included, when it is a complete ABOR (any case, Telnet bytes
// before the word, blanks and CR after it); 0 when the bytes could still
// become one; -1 when they are some other line.
int conn_abor_line(const char* p, int n);

// The first byte of word after the Telnet command bytes that may lead it.
const char* conn_skip_telnet(const char* word);

#endif
