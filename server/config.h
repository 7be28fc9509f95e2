// config.h - the keys of config.xml: one table per kind of value, shared by
// the loader (server_load_config, config.cpp) and by `dovrad --check`
// (config_check.cpp), so that a key added to a table is loaded, listed and
// checked alike.
//
// Main thread only; the tables are constant.
#ifndef DOVRA_SERVER_CONFIG_H
#define DOVRA_SERVER_CONFIG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "server/server.h"
#include "xml/xml.h"

// Integer settings kept in their low 16 bits (65536 gives 0, -1 gives
// 65535); 0 when absent.
struct config_u16_key {
    const char* key;
    uint16_t server::*field;
};

// Integer settings with a default for an absent key; a value outside
// [min, max] is replaced by the nearest bound.
struct config_int_key {
    const char* key;
    int server::*field;
    int absent;
    int min;
    int max;
};

// Text settings, "" when absent, cut to cap - 1 characters.
struct config_text_key {
    const char* key;
    char* (*field)(server* srv);
    size_t cap;
};

extern const config_u16_key k_u16_keys[];
extern const size_t k_u16_key_count;
extern const config_int_key k_int_keys[];
extern const size_t k_int_key_count;
extern const config_text_key k_text_keys[];
extern const size_t k_text_key_count;

// The logger's keys, read by server_load_config beside the tables.
#define CONFIG_TERMINAL_LOG "terminal_log"
#define CONFIG_FILE_LOG "file_log"
#define CONFIG_FILE_LOG_DIRECTORY "file_log:directory"

// The value of an int key as the loader keeps it; *raw gets the value as
// written (the default when absent).
int config_int_value(xml_doc* doc, const config_int_key& k, int* raw);

// `dovrad --check`: reads ./config.xml as the server would and writes every
// key with its effective value and its source (file or default) to out,
// then a warning line for each unknown key, value outside its range,
// missing server_root, text with blanks around it, key written in the file
// that the reader did not see (an unterminated comment hides what follows
// it) and reader diagnostic. Returns 0 when there was no warning, else 1.
int config_check(FILE* out);

#endif
