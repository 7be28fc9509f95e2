// config.cpp - reads the server's settings from ./config.xml.
//
// Runs once on the main thread, inside server_create, before any other
// thread exists. Keys are paths below the document's top element, matched
// exactly (letter case included); an absent key reads as "" or 0, so a
// missing file leaves port 0, every limit 0 and both log switches off.
#define LOG_SOURCE "config"

#include "server/server.h"

#include <stddef.h>
#include <limits.h>
#include <stdint.h>

#include "support/log.h"
#include "support/text.h"
#include "xml/xml.h"

namespace {

// The integer settings, each kept in its low 16 bits (65536 gives 0, -1
// gives 65535), in the order they are read.
const struct {
    const char* key;
    uint16_t server::*field;
} k_u16_keys[] = {
    {"server_port", &server::server_port},
    {"max_ips", &server::max_ips},
    {"max_conns", &server::max_conns},
    {"max_conns_per_ip", &server::max_conns_per_ip},
    {"conn_timeout", &server::conn_timeout},
    {"reserved_ips", &server::reserved_ips},
};

// Settings beyond the basic set. Each has its own default for an absent
// key; a value outside [min, max] is logged and replaced by the nearest bound.
const struct {
    const char* key;
    int server::*field;
    int absent;
    int min;
    int max;
} k_int_keys[] = {
    {"extended_commands", &server::extended_commands, 0, INT_MIN, INT_MAX},
    {"pasv_min_port", &server::pasv_min_port, 0, 0, 65535},
    {"pasv_max_port", &server::pasv_max_port, 0, 0, 65535},
    {"login_fail_delay", &server::login_fail_delay, 1, 0, 60},
    {"login_timeout", &server::login_timeout, 0, 0, INT_MAX},
    {"max_login_fails", &server::max_login_fails, 0, 0, INT_MAX},
    {"audit_log", &server::audit_log, 0, INT_MIN, INT_MAX},
};

}  // namespace

void server_load_config(server* srv) {
    xml_doc* doc = xml_load("./config.xml");

    // Texts longer than their fields are cut to the field's capacity.
    text_copy(srv->server_root, sizeof srv->server_root, xml_get_text(doc, "server_root"));
    text_copy(srv->server_ip, sizeof srv->server_ip, xml_get_text(doc, "server_ip"));
    for (const auto& k : k_u16_keys) {
        srv->*k.field = static_cast<uint16_t>(xml_get_int(doc, k.key));
    }
    for (const auto& k : k_int_keys) {
        int v = k.absent;
        if (xml_find(doc, k.key, 0) != nullptr) v = xml_get_int(doc, k.key);
        if (v < k.min || v > k.max) {
            int bound = v < k.min ? k.min : k.max;
            LOG("%s %d is outside %d..%d, using %d", k.key, v, k.min, k.max, bound);
            v = bound;
        }
        srv->*k.field = v;
    }
    text_copy(srv->pasv_address, sizeof srv->pasv_address, xml_get_text(doc, "pasv_address"));
    text_copy(srv->read_only_users, sizeof srv->read_only_users, xml_get_text(doc, "read_only_users"));
    text_copy(srv->proxy_from, sizeof srv->proxy_from, xml_get_text(doc, "proxy_from"));
    int terminal = xml_get_int(doc, "terminal_log");
    int file = xml_get_int(doc, "file_log");
    log_set_directory(xml_get_text(doc, "file_log:directory"));

    if (terminal != 0) {
        log_terminal_on();
    } else {
        log_terminal_off();
    }
    // The directory is set first, so the first daily file opens in it.
    if (file != 0) {
        log_file_on();
    } else {
        log_file_off();
    }
    xml_free(doc);
}
