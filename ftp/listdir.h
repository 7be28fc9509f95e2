// listdir.h - the listings sent over the data connection (LIST, NLST,
// MLSD) and the facts of one entry (MLST).
//
// One line per entry, in the order the directory gives them, names with a
// leading dot left out, and names holding CR or LF too (one log line per
// listing counts those). A listing ends early when the client hangs up, the
// reaper closes the connection or, with the extended command set, ABOR
// arrives: the enumeration looks between entries (conn_batch_check).
// Wildcards are matched by wildmatch.h. LIST sends long-listing lines:
//   "drwxrwxrwx 0001        0        0        0 Jan 05  2024 name\r\n"
// ("-rwxrwxrwx" and the size in bytes for anything but a directory; dates
// in local time with English month names). With the extended command set
// the type letter, permissions and link count are the entry's own, and an
// entry changed within the last six months shows its time instead of the
// year, as ls does:
//   "-rw-r----- 0002        0        0      812 Jan 05 14:30 name\r\n"
// Dot names are listed there too by MLSD, and by LIST and NLST with an
// option word that holds 'a' ("-a", "-la"); never ".", ".." or the home's
// ".dovra" (a sync tool must not delete a password file it cannot see
// in its source), and a wildcard matches them only when it begins with a
// dot itself. NLST sends names alone, MLSD the facts of RFC 3659:
//   "type=file;size=812;modify=20240105120000;perm=adfrw;unix.mode=0644; name\r\n"
// (modify in UTC; perm from the access the server's user really has).
// Each line is built in msg_buf and handed to a conn_batch (conn_xfer.h),
// which gathers the lines in work_buf. Runs on the connection's thread.
#ifndef DOVRA_FTP_LISTDIR_H
#define DOVRA_FTP_LISTDIR_H

#include <stddef.h>

struct conn;
struct conn_batch;

enum listdir_style {
    LISTDIR_LONG,   // LIST
    LISTDIR_NAMES,  // NLST
    LISTDIR_FACTS,  // MLSD
};

// What one listing sends. Filled by listdir_resolve; the texts point into
// the connection's buffers (real_cwd, real_path, the argument), so nothing
// may compose another path before the listing is sent.
struct listdir_request {
    listdir_style style;
    const char* real_dir;   // directory to enumerate, or a file
    const char* pattern;    // non-null: only the entries it matches (wildmatch.h)
    const char* prefix;     // NAMES: the argument's directory part as written
    size_t prefix_len;
    bool add_slash;         // NAMES: a "/" between prefix and name
    bool all;               // LONG, NAMES: an option word held 'a' ("-la")
};

enum {
    LISTDIR_FACTS_CAP = 128,    // listdir_facts output: the facts and "; "
};

// Turns the argument of LIST, NLST or MLSD into a listing; call it before
// the batch begins, as it composes paths in work_buf. LIST and NLST
// skip leading words that begin with '-' (options such as -la). What
// remains, if anything, is a path composed like any path argument. With the
// extended command set, a last component of a LIST or NLST argument that
// holds '*', '?' or '[' is a pattern for the entries of the directory before
// it; a directory that matches is listed as its own line. NLST names carry
// the directory part of the argument as the client wrote it ("NLST sub"
// gives "sub/a", "NLST sub/*.txt" gives "sub/a.txt"). Returns 0, or
// non-zero after the composition has replied (a path that did not fit).
int listdir_resolve(conn* c, char* arg, listdir_style style, listdir_request* out);

// Adds the lines of req to out, a batch begun on c (or, when out is null,
// sends them on c->data_fd through a batch of its own). A real_dir that
// names a file gives that file's one line (LONG: its name; NAMES: the
// argument as written); FACTS lists directories only. Returns 1 when
// nothing can be listed (nothing is added), otherwise 0, also after a send
// error (which is logged and ends the listing; out then holds the outcome).
int listdir_send(conn* c, const listdir_request* req, conn_batch* out = nullptr);

// LIST of the directory (or file) real_dir, as listdir_send lists it.
int listdir(conn* c, const char* real_dir, conn_batch* out = nullptr);

// Writes the facts of the entry at real_path, each ended by ';', then one
// space, into out (LISTDIR_FACTS_CAP bytes). type replaces the type fact
// when not null (MLST of the current directory says "cdir"); home says that
// real_path is the user's home, which no command deletes or renames.
// Returns 0, or 1 when no entry exists there (real_path is resolved beneath
// c's home, as every path; conn_files.h).
int listdir_facts(const conn* c, const char* real_path, const char* type, bool home, char* out);

#endif
