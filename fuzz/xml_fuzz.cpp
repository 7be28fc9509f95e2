// xml_fuzz.cpp - libFuzzer target for the XML reader and writer.
//
// Input: a path on the first line, the document after it. The target
// parses the document, looks the path (and the configuration keys) up with
// and without creation, edits through it, and serialises what was built at
// a few capacities, checking the capacity rule on each.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/xml.h"

namespace {

const char* const k_keys[] = {
    "server_root", "server_ip", "server_port", "max_ips", "max_conns", "max_conns_per_ip",
    "conn_timeout", "reserved_ips", "terminal_log", "file_log", "file_log:directory",
    "/", "..", "?id=1", "a?x=/b/c", ":name",
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string serialize_whole(xml_doc* d) {
    int need = xml_serialize(d, nullptr, 0);
    check(need >= 0);
    std::string s(static_cast<size_t>(need) + 1, '\0');
    check(xml_serialize(d, &s[0], need + 1) == need);
    check(strlen(s.c_str()) == static_cast<size_t>(need));
    s.resize(static_cast<size_t>(need));
    return s;
}

void check_capacities(xml_doc* d, const std::string& full) {
    for (int cap : {1, 2, 10, 64, 4096}) {
        std::string buf(static_cast<size_t>(cap) + 1, 'x');
        int need = xml_serialize(d, &buf[0], cap);
        check(need == static_cast<int>(full.size()));
        size_t got = strlen(buf.c_str());
        check(static_cast<int>(got) <= cap - 1);
        check(full.compare(0, got, buf.c_str()) == 0);
    }
}

void check_links(const xml_node* n, int budget) {
    // Bounded walk of the top two levels: prev of next is the node.
    for (; n && budget > 0; n = n->next_sibling, --budget) {
        if (n->next_sibling) check(n->next_sibling->prev_sibling == n);
        for (const xml_node* a = n->first_attribute; a; a = a->next_sibling) check(a->parent == n);
        for (const xml_node* c = n->first_child; c; c = c->next_sibling) check(c->parent == n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::string path = nl == std::string::npos ? std::string() : input.substr(0, nl);
    std::string text = nl == std::string::npos ? input : input.substr(nl + 1);

    // The parser and the selector reader print diagnostics; keep them out
    // of the fuzzer's output.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;

    xml_doc* d = xml_parse(text.c_str());
    check(d != nullptr);
    check(d->current == d->root);
    check_links(d->root, 64);

    std::string full = serialize_whole(d);
    check_capacities(d, full);

    for (const char* k : k_keys) {
        const char* t = xml_get_text(d, k);
        check(t != nullptr);
        xml_get_int(d, k);
    }
    xml_node* found = xml_find(d, path.c_str(), 0);
    if (found && found->node_value) check(strlen(found->node_value) == (size_t)found->value_length);

    // Reading back what was written must not fail either.
    xml_doc* again = xml_parse(full.c_str());
    check(again != nullptr);
    serialize_whole(again);
    xml_free(again);

    // Editing: creation along the path, then a walk of the current list.
    xml_find(d, path.c_str(), 1);
    const char* v = xml_set_text(d, path.c_str(), path.c_str());
    if (v) check(strcmp(v, path.c_str()) == 0);
    if (xml_set_current(d, path.c_str(), 1)) {
        for (int i = 0; i < 64 && xml_next_sibling(d); ++i) {
        }
        xml_get_text(d, path.c_str());
    }
    xml_set_int(d, "/fuzz:n", static_cast<int>(size));
    std::string edited = serialize_whole(d);
    check_capacities(d, edited);
    xml_free(d);
    return 0;
}
