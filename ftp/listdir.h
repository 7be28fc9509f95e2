// listdir.h - the long-listing lines that LIST sends over the data
// connection.
//
// One line per entry, in the order the directory gives them, names with a
// leading dot left out:
//   "drwxrwxrwx 0001        0        0        0 Jan 05  2024 name\r\n"
// ("-rwxrwxrwx" and the size in bytes for anything but a directory). Dates
// are local time with English month names. Each line is built in msg_buf
// and sent before the next entry is read. Runs on the connection's thread.
#ifndef DOVRA_FTP_LISTDIR_H
#define DOVRA_FTP_LISTDIR_H

struct conn;

// Sends the listing of the directory real_dir on c->data_fd; when real_dir
// names a file rather than a directory, sends that file's one line. Returns
// 1 when nothing can be listed (nothing is sent), otherwise 0, also after a
// send error (which is logged and ends the listing).
int listdir(conn* c, const char* real_dir);

#endif
