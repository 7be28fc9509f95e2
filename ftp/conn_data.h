// conn_data.h - data connections and the transfers over them.
//
// A client prepares a data connection with PORT (the server connects to the
// client) or PASV/EPSV (the client connects to a socket the server listens
// on); the next transfer command establishes it with conn_connect(), moves
// the bytes and closes it. One prepared connection serves one transfer.
// REST sets a restart offset that the next RETR or STOR consumes.
//
// Everything here runs on the connection's own thread. The reaper may shut
// down and close data_fd at any moment on an idle time-out (under
// sock_lock); a blocked accept or connect, or the running transfer, then
// fails and the transfer ends. The bytes themselves move in conn_xfer.
#ifndef DOVRA_FTP_CONN_DATA_H
#define DOVRA_FTP_CONN_DATA_H

struct conn;

// Establishes the data connection prepared by PORT, PASV or EPSV. Afterwards
// c->data_fd is a connected socket or 0. Does nothing when data_fd is 0.
// A passive socket accepts only a connection from the control client's
// address; others are closed and the wait goes on. With the extended
// command set, ABOR on the control connection ends the wait (the transfer
// command then answers 425 "data connection failed." and 226 "abort ok.");
// returns 1 then, else 0.
int conn_connect(conn* c);

// Handlers. RETR, STOR and APPE expect conn_compose_path() to have filled
// c->real_path; the others take their argument as it came.
//
// Replies of the transfer commands: 500 "PASV or PORT first." without a
// prepared data socket; 425 "data connection failed." when it cannot be
// established (nothing is opened, created or truncated then); 550 "failed
// to open file."; 450 "file busy." when another transfer holds the file
// (uploads lock it exclusively, downloads shared; nothing is changed then,
// and the data connection stays as after a 550); else 150, the transfer and
// 226 ("ok.", LIST "list ok."). A transfer whose data connection fails
// before the end (a failed send, a reset upload) ends with 426 "transfer
// aborted."; a file that cannot take or give its data with 451. An upload
// ends with the client's orderly close of the data connection.
//
// REST n (350 "ok.") applies to the next RETR or STOR only and is 0 again
// after the next RETR, STOR or APPE, whatever its outcome. STOR after REST n
// keeps the first n bytes of the file (zero-filled up to n when it was
// shorter), writes the upload from byte n and truncates the file where the
// upload ends. APPE always appends. A value beyond the signed 64-bit range
// saturates (never wraps): a huge one is 2^63 - 1, past the end of any
// file, so RETR sends nothing and STOR gets 550; a huge negative one acts
// as any negative offset, which RETR and STOR take as 0.
//
// PORT must name the client's own address and a port of 1024 or more, and
// hold exactly six numbers of 0 to 255; otherwise 500 and no data socket is
// left. With the extended command set,
// EPRT |1|address|port| follows the same rule (522 for another protocol);
// without it EPRT is refused. LIST and NLST take options (words that begin
// with '-', skipped) and a path, confined like any path argument; a file
// lists as its one line, a missing name as no lines. MLSD lists only a
// directory: 550 "failed." for a file or a missing name (listdir.h).
void conn_cmd_port(conn* c, char* arg);
void conn_cmd_pasv(conn* c, char* arg);
void conn_cmd_epsv(conn* c, char* arg);
void conn_cmd_eprt(conn* c, char* arg);
void conn_cmd_rest(conn* c, char* arg);
void conn_cmd_retr(conn* c, char* arg);
void conn_cmd_stor(conn* c, char* arg);
void conn_cmd_appe(conn* c, char* arg);
// STOU (extended command set): STOR of a new file in the current directory
// whose name the server chooses ("stou." and 12 hexadecimal digits, created
// with O_EXCL, so no file is ever replaced); the 150 reply names it as
// "FILE: name" (RFC 1123, section 4.1.2.9). The argument is ignored.
void conn_cmd_stou(conn* c, char* arg);
void conn_cmd_list(conn* c, char* arg);

// ABOR when no transfer runs (extended_commands on): 225 "no transfer to
// abort.". During a transfer the transfer loop itself takes ABOR.
void conn_cmd_abor(conn* c, char* arg);
void conn_cmd_nlst(conn* c, char* arg);  // extended command set
void conn_cmd_mlsd(conn* c, char* arg);  // extended command set

#endif
