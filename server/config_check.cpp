// config_check.cpp - `dovrad --check`: what the server would make of
// ./config.xml, key by key, and the mistakes that make it serve something
// else than its operator meant.
//
// Runs on the main thread in place of the server; it starts no thread and
// sets nothing in the logger. Values come from the loader's tables and
// rules (config.h), so a key added there is listed and checked here too.
#include "server/config.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/tls.h"
#include "support/log.h"
#include "support/text.h"
#include "xml/xml.h"

namespace {

const char k_path[] = "./config.xml";

struct checker {
    std::string text;                   // the file as written, for line numbers
    bool have_text = false;
    size_t open_comment = std::string::npos;  // the first comment without "-->"
    std::vector<std::string> warnings;
    // Built once from text (index_text), so that a file of many keys is
    // checked in time linear in its size: where each line starts, and where
    // each start tag of a name is, in order.
    std::vector<size_t> line_starts;
    std::unordered_map<std::string, std::vector<size_t>> tags;

    void warn(const std::string& w) { warnings.push_back(w); }

    void index_text() {
        line_starts.assign(1, 0);
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') line_starts.push_back(i + 1);
            if (text[i] != '<') continue;
            // <name followed by a blank, '>' or '/'; the end of the file
            // does not end a name.
            size_t end = text.find_first_of("> /\t\r\n", i + 1);
            if (end != std::string::npos) tags[text.substr(i + 1, end - i - 1)].push_back(i);
        }
    }

    int line_of(size_t pos) const {
        auto after = std::upper_bound(line_starts.begin(), line_starts.end(), pos);
        return static_cast<int>(after - line_starts.begin());
    }

    // Position of the first start tag <name (followed by a blank, '>' or
    // '/') at or after from; npos when there is none.
    size_t find_tag(const char* name, size_t from = 0) const {
        auto it = tags.find(name);
        if (it == tags.end()) return std::string::npos;
        auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
        return at == it->second.end() ? std::string::npos : *at;
    }
};

std::string escaped(const char* s) {
    char buf[1200];
    size_t n = text_escape(buf, sizeof buf, s);
    std::string out = std::string("\"") + buf + "\"";
    if (strlen(s) > n) out += "...";
    return out;
}

std::string number(long v) { return std::to_string(v); }

// Loads the file the way the server does, catching the reader's messages
// (which it prints on standard output) so that each becomes a warning.
xml_doc* load_quietly(std::vector<std::string>* messages) {
    fflush(stdout);
    FILE* sink = tmpfile();
    int saved = sink ? dup(STDOUT_FILENO) : -1;
    if (saved >= 0) dup2(fileno(sink), STDOUT_FILENO);
    xml_doc* doc = xml_load(k_path);
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
        rewind(sink);
        char line[1024];
        while (fgets(line, sizeof line, sink)) {
            line[strcspn(line, "\n")] = '\0';
            messages->push_back(line);
        }
    }
    if (sink) fclose(sink);
    return doc;
}

bool read_text(std::string* out) {
    FILE* f = fopen(k_path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

bool is_known(const char* name) {
    for (size_t i = 0; i < k_text_key_count; ++i)
        if (strcmp(name, k_text_keys[i].key) == 0) return true;
    for (size_t i = 0; i < k_u16_key_count; ++i)
        if (strcmp(name, k_u16_keys[i].key) == 0) return true;
    for (size_t i = 0; i < k_int_key_count; ++i)
        if (strcmp(name, k_int_keys[i].key) == 0) return true;
    return strcmp(name, CONFIG_TERMINAL_LOG) == 0 || strcmp(name, CONFIG_FILE_LOG) == 0;
}

// The known key that name differs from only in letter case, or none.
const char* case_twin(const char* name) {
    for (size_t i = 0; i < k_text_key_count; ++i)
        if (strcasecmp(name, k_text_keys[i].key) == 0) return k_text_keys[i].key;
    for (size_t i = 0; i < k_u16_key_count; ++i)
        if (strcasecmp(name, k_u16_keys[i].key) == 0) return k_u16_keys[i].key;
    for (size_t i = 0; i < k_int_key_count; ++i)
        if (strcasecmp(name, k_int_keys[i].key) == 0) return k_int_keys[i].key;
    if (strcasecmp(name, CONFIG_TERMINAL_LOG) == 0) return CONFIG_TERMINAL_LOG;
    if (strcasecmp(name, CONFIG_FILE_LOG) == 0) return CONFIG_FILE_LOG;
    return nullptr;
}

// An integer value written as something atol reads only in part.
bool plain_integer(const char* s) {
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
    if (*s == '+' || *s == '-') ++s;
    if (*s < '0' || *s > '9') return false;
    while (*s >= '0' && *s <= '9') ++s;
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
    return *s == '\0';
}

void print_row(FILE* out, const char* key, const std::string& value, bool in_file) {
    fprintf(out, "  %-20s %-26s %s\n", key, value.c_str(), in_file ? "(file)" : "(default)");
}

void check_number_text(checker* c, xml_doc* doc, const char* key) {
    xml_node* n = xml_find(doc, key, 0);
    if (n && !plain_integer(xml_get_text(doc, key))) {
        c->warn(std::string(key) + " " + escaped(xml_get_text(doc, key)) +
                " is not a plain integer; it reads as " + number(xml_get_int(doc, key)));
    }
}

// Comments end at their first '>': one without its "-->" runs on into the
// next tag, and the keys it swallows are never read.
void check_comments(checker* c) {
    const std::string& t = c->text;
    for (size_t p = t.find("<!--"); p != std::string::npos; p = t.find("<!--", p + 4)) {
        size_t gt = t.find('>', p + 4);
        size_t end = t.find("-->", p + 4);
        if (end == std::string::npos) {
            if (c->open_comment == std::string::npos) c->open_comment = p;
            c->warn("the comment opened at line " + number(c->line_of(p)) +
                    " has no \"-->\"; the reader ends it at the first '>'" +
                    (gt == std::string::npos ? std::string(" and finds none: the rest is lost")
                                             : " (line " + number(c->line_of(gt)) + ")"));
        } else if (gt != end + 2) {
            c->warn("the comment opened at line " + number(c->line_of(p)) + " holds a '>' (line " +
                    number(c->line_of(gt)) + "), which ends it there");
        }
    }
}

void check_tree(checker* c, xml_doc* doc) {
    xml_node* root = doc ? doc->root : nullptr;
    if (!root) {
        if (doc) c->warn("the file holds no element: every key has its default");
        return;
    }
    for (xml_node* extra = root->next_sibling; extra; extra = extra->next_sibling) {
        c->warn(std::string("a second top-level element <") + extra->node_name +
                "> is ignored, with every key inside it");
    }
    std::vector<std::string> seen;
    for (xml_node* n = root->first_child; n; n = n->next_sibling) {
        const char* name = n->node_name;
        size_t at = c->find_tag(name);
        std::string where = at == std::string::npos ? "" : " (line " + number(c->line_of(at)) + ")";
        if (!is_known(name)) {
            const char* twin = case_twin(name);
            c->warn(std::string("unknown key <") + name + ">" + where + " is not read" +
                    (twin ? std::string("; keys are matched exactly: ") + twin : ""));
            continue;
        }
        bool twice = false;
        for (const auto& s : seen) twice = twice || s == name;
        if (twice) {
            size_t second = c->find_tag(name, at == std::string::npos ? 0 : at + 1);
            c->warn(std::string("key ") + name + " appears again" +
                    (second == std::string::npos ? "" : " at line " + number(c->line_of(second))) +
                    "; only the first counts");
        } else {
            seen.push_back(name);
        }
    }
    xml_node* file_log = xml_find(doc, CONFIG_FILE_LOG, 0);
    for (xml_node* a = file_log ? file_log->first_attribute : nullptr; a; a = a->next_sibling) {
        if (strcmp(a->node_name, "directory") != 0) {
            c->warn(std::string("unknown attribute ") + a->node_name + " of file_log is not read");
        }
    }
}

// A key written in the file that the reader did not see: a comment or a
// malformed tag before it swallowed it.
void check_unseen(checker* c, xml_doc* doc, const char* key) {
    if (xml_find(doc, key, 0)) return;
    size_t at = c->find_tag(key);
    if (at == std::string::npos) return;
    std::string why = " (see the reader's warnings)";
    if (c->open_comment < at) {
        why = ": the comment opened at line " + number(c->line_of(c->open_comment)) +
              " without \"-->\" hides it";
    }
    c->warn(std::string("key ") + key + " is written at line " + number(c->line_of(at)) +
            " but the reader did not see it" + why);
}

}  // namespace

int config_check(FILE* out) {
    checker c;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) text_copy(cwd, sizeof cwd, ".");
    fprintf(out, "configuration: %s/config.xml\n", cwd);

    std::vector<std::string> reader;
    xml_doc* doc = load_quietly(&reader);
    // The reader repeats a diagnostic for each place; once with a count is enough.
    for (size_t i = 0; i < reader.size(); ++i) {
        size_t same = 1;
        while (i + same < reader.size() && reader[i + same] == reader[i]) ++same;
        c.warn("reader: " + reader[i] + (same > 1 ? " (" + number(static_cast<long>(same)) + " times)" : ""));
        i += same - 1;
    }
    c.have_text = doc && read_text(&c.text);
    if (!doc) c.warn("config.xml cannot be read: every key has its default");
    c.index_text();
    if (c.have_text) check_comments(&c);
    check_tree(&c, doc);

    // Effective values, in the loader's order and by its rules.
    server srv_storage{};
    server* srv = &srv_storage;
    for (size_t i = 0; i < k_text_key_count; ++i) {
        const config_text_key& k = k_text_keys[i];
        const char* v = xml_get_text(doc, k.key);
        text_copy(k.field(srv), k.cap, v);
        print_row(out, k.key, escaped(k.field(srv)), xml_find(doc, k.key, 0) != nullptr);
        size_t len = strlen(v);
        if (len >= k.cap) {
            c.warn(std::string(k.key) + " is " + number(static_cast<long>(len)) +
                   " characters long; only the first " + number(static_cast<long>(k.cap - 1)) +
                   " count");
        }
        if (len > 0 && (strchr(" \t\r\n", v[0]) || strchr(" \t\r\n", v[len - 1]))) {
            c.warn(std::string(k.key) + " " + escaped(v) +
                   " has blanks or line breaks around it, which become part of the value");
        }
        check_unseen(&c, doc, k.key);
    }
    for (size_t i = 0; i < k_u16_key_count; ++i) {
        const config_u16_key& k = k_u16_keys[i];
        int raw = xml_get_int(doc, k.key);
        uint16_t v = static_cast<uint16_t>(raw);
        srv->*k.field = v;
        print_row(out, k.key, number(v), xml_find(doc, k.key, 0) != nullptr);
        if (raw < 0 || raw > 65535) {
            c.warn(std::string(k.key) + " " + number(raw) + " is outside 0..65535; " +
                   "it is kept in 16 bits as " + number(v));
        }
        check_number_text(&c, doc, k.key);
        check_unseen(&c, doc, k.key);
    }
    for (size_t i = 0; i < k_int_key_count; ++i) {
        const config_int_key& k = k_int_keys[i];
        int raw = 0;
        int v = config_int_value(doc, k, &raw);
        srv->*k.field = v;
        print_row(out, k.key, number(v), xml_find(doc, k.key, 0) != nullptr);
        if (v != raw) {
            c.warn(std::string(k.key) + " " + number(raw) + " is outside " + number(k.min) + ".." +
                   number(k.max) + "; " + number(v) + " is used");
        }
        check_number_text(&c, doc, k.key);
        check_unseen(&c, doc, k.key);
    }
    for (const char* key : {CONFIG_TERMINAL_LOG, CONFIG_FILE_LOG}) {
        int v = xml_get_int(doc, key);
        print_row(out, key, number(v) + (v ? " (on)" : " (off)"), xml_find(doc, key, 0) != nullptr);
        check_number_text(&c, doc, key);
        check_unseen(&c, doc, key);
    }
    char dir[LOG_DIR_CAP];
    const char* dir_text = xml_get_text(doc, CONFIG_FILE_LOG_DIRECTORY);
    text_copy(dir, sizeof dir, dir_text);
    print_row(out, CONFIG_FILE_LOG_DIRECTORY, escaped(dir),
              xml_find(doc, CONFIG_FILE_LOG_DIRECTORY, 0) != nullptr);
    if (strlen(dir_text) >= sizeof dir) {
        c.warn(std::string(CONFIG_FILE_LOG_DIRECTORY) + " is " +
               number(static_cast<long>(strlen(dir_text))) + " characters long; only the first " +
               number(static_cast<long>(sizeof dir - 1)) + " count");
    }

    // What the values mean for the clients; a server_root that is not a
    // directory is among server_check_settings' lines below.
    if (srv->server_root[0] == '\0') c.warn("server_root is empty: users are looked up directly below /");
    in_addr addr;
    if (srv->server_ip[0] != '\0' && inet_pton(AF_INET, srv->server_ip, &addr) != 1) {
        c.warn(std::string("server_ip ") + escaped(srv->server_ip) +
               " is not a dotted IPv4 address: the server cannot bind");
    }
    if (srv->server_port == 0) c.warn("server_port 0 lets the system choose a port that nobody is told");
    const struct {
        const char* key;
        uint16_t value;
    } limits[] = {{"max_ips", srv->max_ips},
                  {"max_conns", srv->max_conns},
                  {"max_conns_per_ip", srv->max_conns_per_ip}};
    for (const auto& l : limits) {
        if (l.value == 0) {
            c.warn(std::string(l.key) + " 0 refuses every client");
        } else if (srv->reserved_ips >= l.value) {
            c.warn(std::string("reserved_ips ") + number(srv->reserved_ips) + " is not below " +
                   l.key + " " + number(l.value) + ": every client is told the server is busy");
        }
    }
    if (srv->conn_timeout == 0) c.warn("conn_timeout 0 closes every connection within a second");
    // The optional settings, with the lines the server would log at start.
    server_check_settings(srv, [](void* ctx, const char* line) { static_cast<checker*>(ctx)->warn(line); },
                          &c);
    // The TLS files are loaded as at start: every reason the server would
    // not start for is a warning here.
    char why[TLS_REASON_CAP + SERVER_FILE_CAP];
    if (server_load_tls(srv, why, sizeof why) != 0) {
        c.warn(std::string("TLS cannot be offered, so the server does not start: ") + why);
    } else if (srv->tls != nullptr && srv->tls_implicit_port == srv->server_port) {
        c.warn("tls_implicit_port " + number(srv->tls_implicit_port) +
               " is server_port too: the second listener cannot bind, so the server does not start");
        tls_context_free(srv->tls);
        srv->tls = nullptr;
    } else if (srv->tls != nullptr) {
        fprintf(out, "TLS: offered with %s and %s%s\n", srv->tls_cert_file, srv->tls_key_file,
                srv->tls_implicit_port != 0 ? ("; implicit TLS on port " + number(srv->tls_implicit_port)).c_str()
                                            : "");
        tls_context_free(srv->tls);
        srv->tls = nullptr;
    }

    xml_free(doc);

    for (const auto& w : c.warnings) fprintf(out, "warning: %s\n", w.c_str());
    if (c.warnings.empty()) {
        fprintf(out, "no problems found\n");
    } else {
        fprintf(out, "%zu warning%s\n", c.warnings.size(), c.warnings.size() == 1 ? "" : "s");
    }
    fflush(out);
    return c.warnings.empty() ? 0 : 1;
}
