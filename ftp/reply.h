// reply.h - the replies on the control connection and the message files:
// the reply codes, the wire form of a reply, the one way a reply leaves the
// server (conn_sendmsg), and the reading of the operator's message files
// (the greeting and the goodbye) with a default text.
//
// Runs on the connection's own thread; every function works on the record
// it is given, and msg_buf is shared with nothing else. The feature list of
// FEAT goes out on its own (conn_info), the listings' lines through the
// transfer module (conn_xfer).
#ifndef DOVRA_FTP_REPLY_H
#define DOVRA_FTP_REPLY_H

struct conn;

// Reply codes of the control connection (RFC 959, section 4.2; 522 from
// RFC 2428, section 2).
constexpr int FTP_DATA_OPENING = 150;
constexpr int FTP_OK = 200;
constexpr int FTP_NOT_NEEDED = 202;
constexpr int FTP_FEATURES = 211;
constexpr int FTP_STATUS = 211;
constexpr int FTP_FILE_STATUS = 213;
constexpr int FTP_HELP = 214;
constexpr int FTP_SYSTEM = 215;
constexpr int FTP_GREETING = 220;
constexpr int FTP_GOODBYE = 221;
constexpr int FTP_NO_TRANSFER = 225;
constexpr int FTP_TRANSFER_OK = 226;
constexpr int FTP_PASV_OK = 227;
constexpr int FTP_EPSV_OK = 229;
constexpr int FTP_LOGGED_IN = 230;
constexpr int FTP_AUTH_OK = 234;            // RFC 4217, section 4
constexpr int FTP_FILE_OK = 250;
constexpr int FTP_PATH_CREATED = 257;
constexpr int FTP_NEED_PASSWORD = 331;
constexpr int FTP_PENDING = 350;
constexpr int FTP_UNAVAILABLE = 421;
constexpr int FTP_CANT_OPEN_DATA = 425;
constexpr int FTP_TRANSFER_ABORTED = 426;
constexpr int FTP_FILE_BUSY = 450;
constexpr int FTP_LOCAL_ERROR = 451;
constexpr int FTP_ERROR = 500;
constexpr int FTP_BAD_ARGUMENT = 501;
constexpr int FTP_NOT_IMPLEMENTED = 502;
constexpr int FTP_BAD_SEQUENCE = 503;
constexpr int FTP_BAD_PARAMETER = 504;
constexpr int FTP_PROT_REFUSED = 521;       // RFC 4217, section 9
constexpr int FTP_BAD_PROTOCOL = 522;
constexpr int FTP_NOT_LOGGED_IN = 530;
constexpr int FTP_PROT_UNSUPPORTED = 536;   // RFC 4217, section 9
constexpr int FTP_FILE_ERROR = 550;
constexpr int FTP_NAME_NOT_ALLOWED = 553;

// Writes the wire form of a reply into out (capacity bytes usable),
// zero-terminated: one "%d-%.*s\n" line for each LF-ended piece of text and
// "%d %s\r\n" for the rest; a line is dropped when write count + its length
// + 10 is not below capacity. Returns the bytes written, terminator aside.
int format_reply(int code, const char* text, char* out, int capacity);

// Logs ">> %d %s", formats the reply into msg_buf (converted to UTF-8 in
// UTF-8 mode when it fits) and sends all of it on ctrl_fd. Returns 0 when
// sent or when text is null; 1 when nothing could be sent, after setting
// closed. Callers may ignore the result and rely on closed.
int conn_sendmsg(conn* c, int code, const char* text);

// Sends the wire text the caller has put into msg_buf (a reply whose lines
// do not all carry the code, such as MLST's), as conn_sendmsg sends its
// own: converted to UTF-8 in UTF-8 mode when it fits. Logs nothing; the
// caller logs the reply. Returns as conn_sendmsg.
int conn_send_prepared(conn* c);

// Returns a newly allocated text for a reply (three-digit code) from the
// contents of dir/name (path cut to 1,024 bytes), ending at its first zero
// byte, or a copy of default_text when the file is missing, empty, not a
// regular file or unreadable. Of a file of any size it keeps at most
// CONN_MSG_MAX + 1 bytes: the lines that can go out in one reply, and
// enough of a last line that does not fit to show it, so conn_sendmsg
// sends exactly what the whole text would give. The caller frees the text
// with free(). Returns nullptr only when memory is short.
char* conn_read_message(const char* dir, const char* name, const char* default_text);

#endif
