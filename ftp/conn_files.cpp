// conn_files.cpp - virtual paths and the file-system commands (stub).
#include "ftp/conn_files.h"
#include "ftp/conn.h"

int path_normalize(char* s) { (void)s; return 0; }
int mdtm_string(const char* path, char* out) { (void)path; (void)out; return 1; }
int conn_compose_path(conn* c, const char* arg) { (void)c; (void)arg; return 0; }
void conn_cmd_cwd(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_pwd(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_mkd(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_rmd(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_dele(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_rnfr(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_rnto(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_size(conn* c, char* arg) { (void)c; (void)arg; }
void conn_cmd_mdtm(conn* c, char* arg) { (void)c; (void)arg; }
