// xml_fixture.h - small helpers shared by the XML unit tests: an owning
// document handle, stdout capture for the parser's diagnostics, and a
// scratch directory for load and write tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "xml/xml.h"

struct xml_doc_deleter {
    void operator()(xml_doc* d) const { xml_free(d); }
};
using doc_ptr = std::unique_ptr<xml_doc, xml_doc_deleter>;

inline doc_ptr parse(const std::string& text) { return doc_ptr(xml_parse(text.c_str())); }

// Parses text and returns what the parser printed.
inline std::string parse_output(const std::string& text, doc_ptr* out = nullptr) {
    testing::internal::CaptureStdout();
    doc_ptr d = parse(text);
    fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = std::move(d);
    return printed;
}

// The whole serialised text of a document.
inline std::string serialize(xml_doc* d) {
    int need = xml_serialize(d, nullptr, 0);
    std::string buf(static_cast<size_t>(need) + 1, '\0');
    xml_serialize(d, &buf[0], need + 1);
    buf.resize(static_cast<size_t>(need));
    return buf;
}

// Names of the nodes of a list, from head to tail, joined by ','.
inline std::string names(const xml_node* n) {
    std::string s;
    for (; n; n = n->next_sibling) {
        if (!s.empty()) s += ',';
        s += n->node_name;
    }
    return s;
}

class xml_scratch : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xml_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    static void write_file(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

// The example configuration used across the tests.
constexpr const char* k_example =
    "<?xml version=\"1.0\"?><config><server_port>21</server_port>"
    "<file_log directory=\"logs\">1</file_log></config>";
