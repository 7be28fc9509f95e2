// The manual page dovrad-config.xml(5) against the key tables of config.h:
// every key the loader reads must have an entry of its own on the page, so
// the page cannot fall behind when a key is added.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/config.h"

namespace {

std::string manual_path() {
    // This file lies in tests/unit/ of the source tree.
    std::string here = __FILE__;
    for (int up = 0; up < 3; ++up) here = here.substr(0, here.rfind('/'));
    return here + "/docs/man/dovrad-config.xml.5";
}

// The words of the tag lines, the line after each .TP: the names that
// entries stand for ("pasv_min_port" and "pasv_max_port" both from
// `.BR pasv_min_port ", " pasv_max_port " (0)"`).
std::set<std::string> entry_names(std::istream& in) {
    std::set<std::string> names;
    std::string line;
    bool tag = false;
    while (std::getline(in, line)) {
        if (tag) {
            std::string word;
            for (char c : line + " ") {
                if (c == ' ' || c == '"' || c == ',') {
                    if (!word.empty()) names.insert(word);
                    word.clear();
                } else {
                    word += c;
                }
            }
        }
        tag = line == ".TP";
    }
    return names;
}

TEST(ConfigManual, NamesEveryKeyOfTheTablesInAnEntry) {
    std::ifstream in(manual_path());
    ASSERT_TRUE(in.good()) << manual_path();
    std::set<std::string> names = entry_names(in);

    std::vector<std::string> keys = {CONFIG_TERMINAL_LOG, CONFIG_FILE_LOG, CONFIG_FILE_LOG_DIRECTORY};
    for (size_t i = 0; i < k_u16_key_count; ++i) keys.push_back(k_u16_keys[i].key);
    for (size_t i = 0; i < k_int_key_count; ++i) keys.push_back(k_int_keys[i].key);
    for (size_t i = 0; i < k_text_key_count; ++i) keys.push_back(k_text_keys[i].key);
    for (const std::string& key : keys) {
        EXPECT_EQ(names.count(key), 1u) << key << " has no entry (.TP, then .BR " << key
                                        << ") in " << manual_path();
    }
}

TEST(ConfigManual, EntryNamesComeFromTagLinesOnly) {
    // A key mentioned in running text does not count as documented.
    std::istringstream page(".TP\n.BR server_port \" (0)\"\nThe port; see max_ips.\n"
                            ".TP\n.BR pasv_min_port \", \" pasv_max_port \" (0)\"\nRange.\n");
    std::set<std::string> names = entry_names(page);
    EXPECT_EQ(names.count("server_port"), 1u);
    EXPECT_EQ(names.count("pasv_min_port"), 1u);
    EXPECT_EQ(names.count("pasv_max_port"), 1u);
    EXPECT_EQ(names.count("max_ips"), 0u);
}

}  // namespace
