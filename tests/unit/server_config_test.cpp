// server_load_config against config.xml files in a scratch working
// directory: every key, the 16-bit rule, absent and malformed keys, cut
// texts, and the logger's switches and directory.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "server/server.h"
#include "server_scratch.h"
#include "support/log.h"

namespace {

// Each test gets a server object of its own and a scratch working directory. The directory must be
// entered before Load runs, since config.xml is opened by a relative name.
class ConfigTest : public ScratchDirTest {
protected:
    void SetUp() override {
        EnterScratch("dovra-config");
        srv_ = new server();
    }

    void TearDown() override {
        // The logger's switches are not part of srv_ and would outlast the test. They are turned
        // off before the scratch directory is left, because the log file may lie inside it.
        log_file_off();
        log_terminal_off();
        delete srv_;
        LeaveScratch();
    }

    // Opening with "wb" replaces an earlier file, so a test may call this repeatedly. The same
    // server object is loaded again each time, which lets later loads show whether old values are
    // cleared. The file is closed first so that the buffered text is on disk when the loader reads
    // it.
    void Load(const std::string& body) {
        FILE* f = fopen("config.xml", "wb");
        ASSERT_NE(f, nullptr);
        fputs(body.c_str(), f);
        fclose(f);
        server_load_config(srv_);
    }

    static std::string Doc(const std::string& children) {
        return "<?xml version=\"1.0\"?>\n<config>\n" + children + "</config>\n";
    }

    server* srv_ = nullptr;
};

TEST_F(ConfigTest, ReadsEveryKey) {
    Load(Doc("<server_root>/srv/ftp</server_root>\n"
             "<server_ip>127.0.0.2</server_ip>\n"
             "<server_port>2121</server_port>\n"
             "<max_ips>3</max_ips>\n"
             "<max_conns>40</max_conns>\n"
             "<max_conns_per_ip>5</max_conns_per_ip>\n"
             "<conn_timeout>300</conn_timeout>\n"
             "<reserved_ips>2</reserved_ips>\n"
             "<server_port>9999</server_port>\n"));    // the first one counts
    EXPECT_STREQ(srv_->server_root, "/srv/ftp");
    EXPECT_STREQ(srv_->server_ip, "127.0.0.2");
    EXPECT_EQ(srv_->server_port, 2121);
    EXPECT_EQ(srv_->max_ips, 3);
    EXPECT_EQ(srv_->max_conns, 40);
    EXPECT_EQ(srv_->max_conns_per_ip, 5);
    EXPECT_EQ(srv_->conn_timeout, 300);
    EXPECT_EQ(srv_->reserved_ips, 2);
}

TEST_F(ConfigTest, MissingFileLeavesEverythingAtZero) {
    // The loader is called directly because Load would create the file whose absence is being
    // tested.
    server_load_config(srv_);
    EXPECT_STREQ(srv_->server_root, "");
    EXPECT_STREQ(srv_->server_ip, "");
    EXPECT_EQ(srv_->server_port, 0);
    EXPECT_EQ(srv_->max_ips, 0);
    EXPECT_EQ(srv_->max_conns, 0);
    EXPECT_EQ(srv_->max_conns_per_ip, 0);
    EXPECT_EQ(srv_->conn_timeout, 0);
}

TEST_F(ConfigTest, IntegersKeepTheirLow16Bits) {
    // 65537 is 0x10001 and keeps 1; -1 has all low bits set and gives 65535. Leading blanks are
    // skipped, parsing stops at the first non-digit, and text without digits gives 0. The cases
    // share one server, so "abc" after 80 also shows that the old value is overwritten.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"21", 21},       {"65535", 65535}, {"65536", 0},  {"65537", 1},
        {"-1", 65535},    {"  80", 80},     {"abc", 0},    {"", 0},
        {"12abc", 12},
    };
    for (const auto& k : cases) {
        Load(Doc(std::string("<server_port>") + k.text + "</server_port>\n"));
        EXPECT_EQ(srv_->server_port, k.value) << k.text;
    }
}

TEST_F(ConfigTest, KeysMatchExactly) {
    Load(Doc("<SERVER_PORT>2121</SERVER_PORT>\n<Max_Ips>4</Max_Ips>\n"));
    EXPECT_EQ(srv_->server_port, 0);
    EXPECT_EQ(srv_->max_ips, 0);
}

TEST_F(ConfigTest, TextsAreTakenAsWrittenAndCutToTheirFields) {
    // The newline before the closing tag belongs to the value: texts are not trimmed.
    Load(Doc("<server_root>/srv\n</server_root>\n"));
    EXPECT_STREQ(srv_->server_root, "/srv\n");

    std::string root(300, 'r');
    std::string ip(40, '1');
    Load(Doc("<server_root>" + root + "</server_root>\n<server_ip>" + ip + "</server_ip>\n"));
    // Overlong text is cut, not rejected: 255 of 300 characters survive here and 31 of 40 for the
    // address, each still terminated.
    EXPECT_EQ(std::string(srv_->server_root), root.substr(0, 255));
    EXPECT_EQ(std::string(srv_->server_ip), ip.substr(0, 31));
}

TEST_F(ConfigTest, LoggingSwitchesAndDirectory) {
    Load(Doc("<terminal_log>1</terminal_log>\n"
             "<file_log directory=\"logs/a/b\">1</file_log>\n"));
    char path[256];
    log_current_path(path, sizeof path);
    // The directory is set before the file opens, so it opens there.
    EXPECT_EQ(strncmp(path, "logs/a/b/", 9), 0) << path;
    // The log file already exists after loading, before any message is written, and so do the
    // nested directories above it.
    EXPECT_EQ(access(path, F_OK), 0) << path;

    // Capture starts after Load, so it holds what log_printf writes and nothing from loading.
    testing::internal::CaptureStdout();
    log_printf("test", "f", 1, "visible");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("f(1): visible"), std::string::npos);

    // A file without the switches turns both off.
    Load(Doc("<server_port>21</server_port>\n"));
    // An empty path is how the logger reports that no log file is open.
    log_current_path(path, sizeof path);
    EXPECT_STREQ(path, "");
    testing::internal::CaptureStdout();
    log_printf("test", "f", 2, "hidden");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The optional settings that cannot be used as written: one line each at
// start, and the server goes on as if the key were absent.
TEST_F(ConfigTest, UnusableOptionalSettingsAreLoggedOnceAndDropped) {
    const struct {
        const char* children;
        const char* line;           // the start line, or nullptr for none
        const char* pasv_address;
        int lo, hi;
    } cases[] = {
        {"<pasv_address>203.0.113.9</pasv_address>", nullptr, "203.0.113.9", 0, 0},
        {"<pasv_address>ftp.example.org</pasv_address>", "pasv_address ftp.example.org is not", "", 0, 0},
        {"<pasv_address>203.0.113</pasv_address>", "is not a dotted IPv4 address", "", 0, 0},
        {"<pasv_min_port>50000</pasv_min_port><pasv_max_port>50009</pasv_max_port>", nullptr, "", 50000, 50009},
        {"<pasv_min_port>50000</pasv_min_port><pasv_max_port>50000</pasv_max_port>", nullptr, "", 50000, 50000},
        {"<pasv_min_port>50000</pasv_min_port>", "pasv_min_port is set without pasv_max_port", "", 0, 0},
        {"<pasv_max_port>50000</pasv_max_port>", "pasv_max_port is set without pasv_min_port", "", 0, 0},
        {"<pasv_min_port>50009</pasv_min_port><pasv_max_port>50000</pasv_max_port>",
         "pasv_min_port is above pasv_max_port (50009..50000); the system chooses", "", 0, 0},
    };
    for (const auto& k : cases) {
        // Capture has to start before Load, because these lines are logged while the configuration
        // is being read.
        testing::internal::CaptureStdout();
        Load(Doc(std::string("<terminal_log>1</terminal_log>") + k.children + "\n"));
        std::string out = testing::internal::GetCapturedStdout();
        // One server serves all cases in turn, so the empty address expected in the second case
        // also proves that the one stored by the first was cleared.
        EXPECT_STREQ(srv_->pasv_address, k.pasv_address) << k.children;
        // A range needs both ends in order; equal ends make a valid range of one port. Otherwise
        // both fall back to 0, even when just one was given.
        EXPECT_EQ(srv_->pasv_min_port, k.lo) << k.children;
        EXPECT_EQ(srv_->pasv_max_port, k.hi) << k.children;
        if (k.line == nullptr) {
            EXPECT_EQ(out, "") << k.children;
        } else {
            EXPECT_NE(out.find(k.line), std::string::npos) << k.children << "\n" << out;
            // The first newline being the last character means that exactly one line was written.
            EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
        }
    }
}

TEST_F(ConfigTest, ProxyFromKeepsTheDottedAddresses) {
    testing::internal::CaptureStdout();
    // Blanks around entries and the empty entry between two commas do no harm. A host name and an
    // octet above 255 are logged and skipped, leaving two of the entries.
    Load(Doc("<terminal_log>1</terminal_log>"
             "<proxy_from>127.0.0.10, 10.0.0.1,lb.example.org,,192.0.2.300 </proxy_from>\n"));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(srv_->proxy_count, 2);
    EXPECT_EQ(srv_->proxy_ips[0], 0x7f00000au);
    EXPECT_EQ(srv_->proxy_ips[1], 0x0a000001u);
    EXPECT_TRUE(server_is_balancer(srv_, 0x0a000001u));
    EXPECT_FALSE(server_is_balancer(srv_, 0x7f000001u));
    EXPECT_NE(out.find("proxy_from entry lb.example.org is not a dotted IPv4 address; ignored"),
              std::string::npos) << out;
    EXPECT_NE(out.find("proxy_from entry 192.0.2.300 is not"), std::string::npos) << out;

    // Loading a file without the key empties the list instead of keeping the earlier balancers.
    Load(Doc("<server_port>21</server_port>\n"));
    EXPECT_EQ(srv_->proxy_count, 0);
}

}  // namespace
