// listdir.h - the long-listing lines that LIST sends over the data
// connection.
//
// One line per entry, in the order the directory gives them, names with a
// leading dot left out:
//   "drwxrwxrwx 0001        0        0        0 Jan 05  2024 name\r\n"
// ("-rwxrwxrwx" and the size in bytes for anything but a directory). Dates
// are local time with English month names. Each line is built in msg_buf
// and handed to a conn_batch (conn_xfer.h), which gathers the lines in
// work_buf. Runs on the connection's thread.
#ifndef DOVRA_FTP_LISTDIR_H
#define DOVRA_FTP_LISTDIR_H

struct conn;
struct conn_batch;

// Adds the listing of the directory real_dir to out, a batch begun on c
// (or, when out is null, sends it on c->data_fd through a batch of its
// own); when real_dir names a file rather than a directory, that file's one
// line. Returns 1 when nothing can be listed (nothing is added), otherwise
// 0, also after a send error (which is logged and ends the listing; out
// then holds the outcome).
int listdir(conn* c, const char* real_dir, conn_batch* out = nullptr);

#endif
