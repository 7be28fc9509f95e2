// listdir.cpp - long-listing lines for LIST (stub).
#include "ftp/listdir.h"
#include "ftp/conn.h"

int listdir(conn* c, const char* real_dir) { (void)c; (void)real_dir; return 1; }
