// conn_info.cpp - the small commands that change no file: TYPE, SYST, NOOP,
// OPTS and FEAT. OPTS MLST is not an option here: every fact is always sent.
//
// They stand behind the login gate and run on the connection's own thread.
// Transfers are always byte for byte, so TYPE records nothing; the only
// state changed here is the UTF-8 switch (OPTS).
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include "ftp/conn.h"
#include "ftp/conn_tls.h"
#include "support/text.h"

namespace {

// Sent as it stands, bypassing conn_sendmsg: neither logged nor converted.
const char k_features[] =
    "211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n"
    "211 End\r\n";
static_assert(sizeof k_features - 1 == 80, "the feature block is 80 bytes");

// With the extended command set; same order and form (RFC 2389). The MLST
// line names every fact, each with the star of a fact that is always sent
// (RFC 3659, section 7.8).
const char k_extended_features[] =
    "211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n MFMT\r\n"
    " MLST type*;size*;modify*;perm*;unix.mode*;\r\n PASV\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n"
    "211 End\r\n";

// The same two while the server offers TLS (RFC 4217, section 6).
const char k_tls_features[] =
    "211-Features:\r\n AUTH TLS\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n PBSZ\r\n PROT\r\n"
    " REST STREAM\r\n SIZE\r\n UTF8\r\n211 End\r\n";
const char k_tls_extended_features[] =
    "211-Features:\r\n AUTH TLS\r\n EPRT\r\n EPSV\r\n MDTM\r\n MFMT\r\n"
    " MLST type*;size*;modify*;perm*;unix.mode*;\r\n PASV\r\n PBSZ\r\n PROT\r\n REST STREAM\r\n"
    " SIZE\r\n UTF8\r\n211 End\r\n";

}  // namespace

void conn_cmd_type(conn* c, char* arg) {
    text_format(c->work_buf, sizeof c->work_buf, "type set to %s.", arg);
    conn_sendmsg(c, FTP_OK, c->work_buf);
}

// The reply every client expects: with another text, BSD-derived clients
// stay in ASCII mode and alter each binary file they upload, since this
// server always transfers byte for byte.
void conn_cmd_syst(conn* c, char*) {
    conn_sendmsg(c, FTP_SYSTEM, "UNIX Type: L8");
}

void conn_cmd_noop(conn* c, char*) {
    conn_sendmsg(c, FTP_OK, "ok");
}

// The whole argument is compared, without regard to case; no blanks are
// trimmed: clients send exactly "UTF8 ON".
void conn_cmd_opts(conn* c, char* arg) {
    if (strcasecmp(arg, "UTF8 ON") == 0) {
        c->utf8 = 1;
        conn_sendmsg(c, FTP_OK, "utf8 on.");
    } else if (strcasecmp(arg, "UTF8 OFF") == 0) {
        c->utf8 = 0;
        conn_sendmsg(c, FTP_OK, "utf8 off.");
    } else {
        conn_sendmsg(c, FTP_ERROR, "unrecognized option.");
    }
}

// One send; its outcome is not examined (the next reply or receive ends a
// broken connection).
void conn_cmd_feat(conn* c, char*) {
    const char* block;
    if (conn_tls_offered(c))
        block = conn_extended(c) ? k_tls_extended_features : k_tls_features;
    else
        block = conn_extended(c) ? k_extended_features : k_features;
    ssize_t n = conn_ctrl_send(c, block, strlen(block));
    (void)n;
}
