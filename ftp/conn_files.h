// conn_files.h - the virtual tree a logged-in client sees, and the commands
// that work on names alone.
//
// A client's home directory is its "/". Every path argument is composed into
// a virtual path below the current directory, normalised so that it can
// never climb above the home, and joined to home_dir to give the real path.
// The real path names the entry in replies and log lines; the file system
// is asked through the home's descriptor (conn_open_path and the calls
// beside it, support/resolve.h), so that the kernel keeps every step,
// symbolic links included, inside the home. A link that leads out answers
// as a missing entry. This module owns that composition and the
// commands PWD/XPWD, CWD/CDUP, MKD/XMKD, RMD/XRMD, DELE, RNFR, RNTO, SIZE,
// MDTM, MLST and MFMT. Transfers (conn_data) and listings (listdir) use the same
// composition.
//
// All functions run on the connection's own thread and touch only fields
// that thread owns. Each handler sends exactly one reply through
// conn_sendmsg. The dispatcher has already applied the login gate and, for
// the path commands, called conn_compose_path() with a non-empty argument.
#ifndef DOVRA_FTP_CONN_FILES_H
#define DOVRA_FTP_CONN_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

struct conn;

enum {
    CONN_MDTM_CAP = 24,     // mdtm_string output, terminator included
};

// Rewrites the virtual path s in place into its canonical form and returns
// the new length. The result never begins with "/", never holds "//", has
// no trailing "/", "." or space, and is empty for the home itself. ".."
// components remove the component before them and are dropped at the top,
// so no result names anything above the home. Backslashes count as "/".
// Never lengthens s.
int path_normalize(char* s);

// The canonical form of the extended command set, which keeps names as the
// client sent them: as path_normalize, but "." components go as well
// (anywhere in the path), and of the end only "/" is removed, so the last
// component keeps its trailing dots and blanks ("x." and "x " are names of
// their own, not "x"). "." and ".." count only as whole components; "...",
// ".. " and ". " are ordinary names, as the kernel takes them. Never
// lengthens s.
int path_normalize_names(char* s);

// Writes the last-write time of the entry at path, in UTC, as 14 digits
// (YYYYMMDDHHMMSS) into out (CONN_MDTM_CAP bytes) and returns 0. Returns 1
// and leaves out untouched when no entry exists at path.
int mdtm_string(const char* path, char* out);

// Composes the non-empty argument arg with c->cwd into the normalised
// virtual path in c->work_buf and the real path c->real_path (home_dir,
// "/", normalised path; path_normalize_names with the extended command
// set). Returns 0 on success. Returns non-zero after
// having replied 550 "failed." itself when the line reader cut the
// argument (c->arg_cut) or either path had to be cut to fit; the caller
// then does nothing more, so nothing is ever done to a cut path. Every
// command that takes a path composes it here, so each inherits that rule.
int conn_compose_path(conn* c, const char* arg);

// The part of real (home_dir, then "/" and a normalised path, as
// conn_compose_path builds real_path; or real_cwd) below the home: "" for
// the home itself. nullptr when real does not begin with home_dir.
const char* conn_home_rel(const conn* c, const char* real);

// The confined calls on a real path of c's home (resolve_open, resolve_stat,
// resolve_parent beneath c->home_fd). -1 with errno when they fail: EXDEV
// for a path that leads out of the home, EBADF without a home. A caller
// answers every failure as it answers a missing entry.
int conn_open_path(const conn* c, const char* real, int flags, mode_t mode = 0);
int conn_stat_path(const conn* c, const char* real, struct stat* st);
int conn_parent_path(const conn* c, const char* real, const char** name);
int conn_chmod_path(const conn* c, const char* real, mode_t mode);

// Returns 1 when the command's normalised virtual path (c->work_buf, as
// conn_compose_path left it) is the top-level ".dovra" or lies below it,
// and the home holds no ".dovra/password": an account open to everyone must
// not be able to give itself a password and lock the others out. Every
// command that creates, writes, renames or deletes refuses such a path. An
// account that has a password may change its own file, so 0 then.
int conn_password_guarded(conn* c);

// Handlers. The path handlers expect conn_compose_path() to have succeeded
// for arg; PWD ignores arg.
void conn_cmd_cwd(conn* c, char* arg);   // CWD; CDUP is CWD of ".."
void conn_cmd_pwd(conn* c, char* arg);   // PWD, XPWD
void conn_cmd_mkd(conn* c, char* arg);   // MKD, XMKD: 257 "/path" created.
void conn_cmd_rmd(conn* c, char* arg);   // RMD, XRMD; never the home itself
void conn_cmd_dele(conn* c, char* arg);
void conn_cmd_rnfr(conn* c, char* arg);  // a refused one empties rename_from
void conn_cmd_rnto(conn* c, char* arg);  // never replaces an existing target
void conn_cmd_size(conn* c, char* arg);  // 64-bit sizes
void conn_cmd_mdtm(conn* c, char* arg);  // UTC

// The extended command set. MLST takes an optional path and replies on the
// control connection: "250-Listing /path", the facts line of the entry
// (listdir.h), "250 End"; the current directory's type is "cdir"; 550
// "failed." when nothing is there. MFMT takes "YYYYMMDDHHMMSS path" (UTC)
// and sets the entry's modification time: 213 "Modify=YYYYMMDDHHMMSS;
// path" with the path as sent; 550 "failed." for a bad time or a missing
// entry. Both compose their path themselves.
void conn_cmd_mlst(conn* c, char* arg);
void conn_cmd_mfmt(conn* c, char* arg);

#endif
