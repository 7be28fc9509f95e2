// config.cpp - reads the server's settings from ./config.xml.
//
// Runs once on the main thread, inside server_create, before any other
// thread exists. Keys are paths below the document's top element, matched
// exactly (letter case included); an absent key reads as "" or 0, so a
// missing file leaves port 0, every limit 0 and both log switches off.
#define LOG_SOURCE "config"

#include "server/config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "support/log.h"
#include "support/text.h"
#include "xml/xml.h"

// The integer settings, each kept in its low 16 bits (65536 gives 0, -1
// gives 65535), in the order they are read.
const config_u16_key k_u16_keys[] = {
    {"server_port", &server::server_port},
    {"max_ips", &server::max_ips},
    {"max_conns", &server::max_conns},
    {"max_conns_per_ip", &server::max_conns_per_ip},
    {"conn_timeout", &server::conn_timeout},
    {"reserved_ips", &server::reserved_ips},
};
const size_t k_u16_key_count = sizeof k_u16_keys / sizeof k_u16_keys[0];

// Settings beyond the basic set. Each has its own default for an absent
// key; a value outside [min, max] is logged and replaced by the nearest bound.
const config_int_key k_int_keys[] = {
    {"extended_commands", &server::extended_commands, 0, INT_MIN, INT_MAX},
    {"pasv_min_port", &server::pasv_min_port, 0, 0, 65535},
    {"pasv_max_port", &server::pasv_max_port, 0, 0, 65535},
    {"login_fail_delay", &server::login_fail_delay, 1, 0, 60},
    {"login_timeout", &server::login_timeout, 0, 0, INT_MAX},
    {"max_login_fails", &server::max_login_fails, 0, 0, INT_MAX},
    {"audit_log", &server::audit_log, 0, INT_MIN, INT_MAX},
    {"log_conn_ids", &server::log_conn_ids, 0, INT_MIN, INT_MAX},
    {"exit_on_bind_error", &server::exit_on_bind_error, 0, INT_MIN, INT_MAX},
    {"tls_required", &server::tls_required, 0, 0, 2},
    {"uniform_user_reply", &server::uniform_user_reply, 0, INT_MIN, INT_MAX},
    {"tls_implicit_port", &server::tls_implicit_port, 0, 0, 65535},
};
const size_t k_int_key_count = sizeof k_int_keys / sizeof k_int_keys[0];

// The text settings; longer texts are cut to the field's capacity.
#define DOVRA_TEXT_KEY(name) \
    {#name, [](server* s) -> char* { return s->name; }, sizeof(server::name)}
const config_text_key k_text_keys[] = {
    DOVRA_TEXT_KEY(server_root),
    DOVRA_TEXT_KEY(server_ip),
    DOVRA_TEXT_KEY(pasv_address),
    DOVRA_TEXT_KEY(read_only_users),
    DOVRA_TEXT_KEY(proxy_from),
    DOVRA_TEXT_KEY(tls_cert_file),
    DOVRA_TEXT_KEY(tls_key_file),
};
#undef DOVRA_TEXT_KEY
const size_t k_text_key_count = sizeof k_text_keys / sizeof k_text_keys[0];

int config_int_value(xml_doc* doc, const config_int_key& k, int* raw) {
    int v = k.absent;
    if (xml_find(doc, k.key, 0) != nullptr) v = xml_get_int(doc, k.key);
    if (raw) *raw = v;
    if (v < k.min) return k.min;
    if (v > k.max) return k.max;
    return v;
}

namespace {

// server_check_settings' report at start: one log line each.
void log_setting_problem(void*, const char* line) { LOG("%s", line); }

}  // namespace

void server_load_config(server* srv) {
    xml_doc* doc = xml_load("./config.xml");

    for (const auto& k : k_text_keys) {
        text_copy(k.field(srv), k.cap, xml_get_text(doc, k.key));
    }
    for (const auto& k : k_u16_keys) {
        srv->*k.field = static_cast<uint16_t>(xml_get_int(doc, k.key));
    }
    for (const auto& k : k_int_keys) {
        int raw = 0;
        int v = config_int_value(doc, k, &raw);
        if (v != raw) LOG("%s %d is outside %d..%d, using %d", k.key, raw, k.min, k.max, v);
        srv->*k.field = v;
    }
    int terminal = xml_get_int(doc, CONFIG_TERMINAL_LOG);
    int file = xml_get_int(doc, CONFIG_FILE_LOG);
    log_set_directory(xml_get_text(doc, CONFIG_FILE_LOG_DIRECTORY));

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
    // Once the logger is set up, so the lines reach the daily file too.
    server_check_settings(srv, log_setting_problem, nullptr);
}

void server_check_settings(server* srv, void (*report)(void* ctx, const char* line), void* ctx) {
    char line[SERVER_LIST_CAP + 128];
    // The server still starts: the directory may appear later (a mount),
    // and until then every USER gets 530, which this line explains.
    struct stat st;
    int err = srv->server_root[0] == '\0' ? 0 : stat(srv->server_root, &st) == 0 ? 0 : errno;
    if (srv->server_root[0] != '\0' && (err != 0 || !S_ISDIR(st.st_mode))) {
        char shown[SERVER_ROOT_CAP * TEXT_ESCAPE_WIDTH];
        text_escape(shown, sizeof shown, srv->server_root);
        if (err == EACCES) {
            text_format(line, sizeof line, "server_root \"%s\" cannot be examined (%s): every USER gets 530",
                        shown, strerror(err));
        } else {
            text_format(line, sizeof line, "server_root \"%s\" is not a directory here: every USER gets 530",
                        shown);
        }
        report(ctx, line);
    }

    in_addr a{};
    if (srv->pasv_address[0] != '\0' && inet_pton(AF_INET, srv->pasv_address, &a) != 1) {
        text_format(line, sizeof line,
                    "pasv_address %s is not a dotted IPv4 address; PASV names the listening address",
                    srv->pasv_address);
        report(ctx, line);
        srv->pasv_address[0] = '\0';
    }

    int lo = srv->pasv_min_port, hi = srv->pasv_max_port;
    const char* why = nullptr;
    if (lo != 0 && hi == 0) why = "pasv_min_port is set without pasv_max_port";
    else if (lo == 0 && hi != 0) why = "pasv_max_port is set without pasv_min_port";
    else if (lo > hi) why = "pasv_min_port is above pasv_max_port";
    if (why != nullptr) {
        text_format(line, sizeof line, "%s (%d..%d); the system chooses passive ports", why, lo, hi);
        report(ctx, line);
        srv->pasv_min_port = srv->pasv_max_port = 0;
    } else if (lo != 0 && hi - lo + 1 < srv->max_conns) {
        // Every session may hold a passive socket: a few clients can then
        // take the whole range, and everyone else gets 425.
        text_format(line, sizeof line,
                    "the passive range %d..%d holds %d ports, fewer than max_conns %d: a few clients "
                    "holding passive sockets leave the others without a data connection",
                    lo, hi, hi - lo + 1, static_cast<int>(srv->max_conns));
        report(ctx, line);
    }

    srv->proxy_count = 0;
    char list[SERVER_LIST_CAP];
    text_copy(list, sizeof list, srv->proxy_from);
    char* save = nullptr;
    for (char* item = strtok_r(list, ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
        while (*item == ' ') ++item;
        size_t len = strlen(item);
        while (len > 0 && item[len - 1] == ' ') item[--len] = '\0';
        if (len == 0) continue;
        if (inet_pton(AF_INET, item, &a) != 1) {
            text_format(line, sizeof line, "proxy_from entry %s is not a dotted IPv4 address; ignored", item);
            report(ctx, line);
        } else if (srv->proxy_count == SERVER_PROXY_MAX) {
            text_format(line, sizeof line, "proxy_from holds more than %d addresses; %s ignored",
                        SERVER_PROXY_MAX, item);
            report(ctx, line);
        } else {
            srv->proxy_ips[srv->proxy_count++] = ntohl(a.s_addr);
        }
    }
}
