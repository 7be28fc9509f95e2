// conn_data.cpp - data connections and transfers (stub).
#include "ftp/conn_data.h"
#include "ftp/conn.h"

void conn_connect(conn* c) { (void)c; }
void conn_cmd_port(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_pasv(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_epsv(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_eprt(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_rest(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_retr(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_stor(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_appe(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_list(conn* c, char* arg) { (void)c; (void)arg; }
