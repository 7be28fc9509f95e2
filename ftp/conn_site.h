// conn_site.h - the commands of RFC 959's minimum implementation and its
// optional ones that the extended command set adds beside the basic table:
// MODE, STRU, ALLO, STAT, REIN, ACCT, SMNT and SITE (HELP and CHMOD). HELP
// reads the command tables and lives with them in conn.cpp; STOU is a
// transfer and lives in conn_data.
//
// Everything here runs on the connection's own thread, behind the login
// gate, and touches only fields that thread owns. Each handler sends one
// reply through conn_sendmsg, except STAT of a path, which sends its
// listing lines on the control connection between the first and the last
// line of its reply.
//
// Replies:
//   MODE S, STRU F         200 "mode set to S." / "structure set to F."
//   other modes, structures, an empty argument
//                          504 "only mode S is served." / "only structure F
//                          is served."
//   ALLO                   202 "no storage allocation is needed."
//   REIN, ACCT, SMNT       502 "%s not implemented."
//   STAT                   211, one line each: the user, the data type,
//                          the prepared data connection, the UTF-8 switch
//   STAT path              213-"status of %s:", the LIST lines of the path
//                          (options as for LIST), 213 "end of status."
//   SITE HELP              214 with the SITE commands served
//   SITE CHMOD mode path   200 "SITE CHMOD ok.": the permission bits of the
//                          entry become mode & 0777 (octal, up to four
//                          digits); set-id and sticky bits are never set.
//                          550 "failed." for a bad mode, a missing entry,
//                          the home itself, the open account's .dovra, and
//                          (like any write) for a read-only account
//   other SITE             502 "SITE %s not implemented."
#ifndef DOVRA_FTP_CONN_SITE_H
#define DOVRA_FTP_CONN_SITE_H

struct conn;

void conn_cmd_mode(conn* c, char* arg);
void conn_cmd_stru(conn* c, char* arg);
void conn_cmd_allo(conn* c, char* arg);
void conn_cmd_stat(conn* c, char* arg);
void conn_cmd_rein(conn* c, char* arg);
void conn_cmd_acct(conn* c, char* arg);
void conn_cmd_smnt(conn* c, char* arg);
void conn_cmd_site(conn* c, char* arg);

#endif
