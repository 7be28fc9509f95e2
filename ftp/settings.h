// settings.h - the settings the protocol reads: a read-only copy of the
// server's configuration, filled once at start-up before any connection
// thread exists (server_create), and shared by every connection through
// conn::settings.
//
// Only the main thread writes a settings record, and only before the
// threads start; every thread then reads it without a lock. A test or
// fuzz driver fills one by hand.
#ifndef DOVRA_FTP_SETTINGS_H
#define DOVRA_FTP_SETTINGS_H

struct tls_context;

enum {
    FTP_ROOT_CAP = 256,     // server_root; at most 255 characters
    FTP_IP_CAP = 32,        // server_ip, pasv_address; at most 31
    FTP_LIST_CAP = 1024,    // read_only_users; at most 1,023
};

struct ftp_settings {
    char server_root[FTP_ROOT_CAP];     // users' homes and the message files
    char server_ip[FTP_IP_CAP];         // passive sockets are bound here
    int extended_commands;              // non-zero: the extended command set (conn_extended)
    char pasv_address[FTP_IP_CAP];      // address named by 227; "" = server_ip
    int pasv_min_port;                  // passive port range; 0 = system's choice
    int pasv_max_port;
    int login_fail_delay;               // seconds before a 530 for PASS
    int max_login_fails;                // close after that many 530s for PASS; 0 never
    int audit_log;                      // non-zero: login and transfer lines
    int uniform_user_reply;             // non-zero: a refused USER name gets 331 as well
    char read_only_users[FTP_LIST_CAP]; // comma-separated names, or "*"
    // TLS (conn_tls.h): the context of the certificate and key, nullptr
    // when TLS is not offered; shared by every connection, the library
    // locks what it changes (its session cache).
    tls_context* tls;
    int tls_required;                   // 1: logins with a password need TLS; 2: everything
};

#endif
