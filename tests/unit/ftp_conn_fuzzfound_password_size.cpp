// Found by fuzzing the control connection: a user can make its own password
// file any size (REST with a huge offset, then STOR .dovra/password leaves a
// sparse file of that size), and PASS read the whole file into memory. One
// anonymous client could so exhaust the server's memory for everybody. PASS
// now reads only as far as the file's first token.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ftp/conn.h"
#include "support/md5.h"

namespace {

// One logged-out connection of user "u" whose home is a scratch directory;
// the test holds the client's end of a socketpair.
class PasswordFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dovra-pwsize-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        home_ = base_ + "/u";
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((home_ + "/.dovra").c_str(), 0755), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        snprintf(set_.server_root, sizeof set_.server_root, "%s", base_.c_str());
        c_ = conn_alloc();
        ASSERT_NE(c_, nullptr);
        c_->ctrl_fd = sv_[0];
        c_->settings = &set_;
        snprintf(c_->home_dir, sizeof c_->home_dir, "%s", home_.c_str());
        c_->home_fd = open(home_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // as USER opens it
        ASSERT_GE(c_->home_fd, 0);
    }

    void TearDown() override {
        conn_close_ctrl(c_);
        conn_free(c_);
        close(sv_[1]);
        unlink(path().c_str());
        rmdir((home_ + "/.dovra").c_str());
        rmdir(home_.c_str());
        rmdir(base_.c_str());
    }

    std::string path() const { return home_ + "/.dovra/password"; }

    // Writes head, then extends the file with a hole to size bytes. Returns
    // false when the file system cannot hold a file that large.
    bool write_password_file(const std::string& head, off_t size) {
        int fd = open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        if (ok && size > static_cast<off_t>(head.size())) ok = ftruncate(fd, size) == 0;
        close(fd);
        return ok;
    }

    std::string pass(const char* password) {
        char arg[CONN_ARG_MAX + 1];
        snprintf(arg, sizeof arg, "%s", password);
        conn_cmd_pass(c_, arg);
        char buf[256];
        ssize_t n = recv(sv_[1], buf, sizeof buf - 1, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    static std::string digest_of(const char* password) {
        md5_ctx ctx;
        unsigned char d[MD5_DIGEST_LEN];
        md5_init(&ctx);
        md5_update(&ctx, password, static_cast<int>(strlen(password)));
        md5_final(&ctx, d);
        static const char hex[] = "0123456789abcdef";
        std::string out;
        for (unsigned char b : d) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        return out;
    }

    std::string base_, home_;
    int sv_[2] = {-1, -1};
    ftp_settings set_{};
    conn* c_ = nullptr;
};

TEST_F(PasswordFile, HugeSparseTailIsNotRead) {
    // 2 TiB: more than any allocator hands out, so reading the whole file
    // either fails (and PASS wrongly refuses) or is caught by the sanitizer.
    const off_t size = static_cast<off_t>(1) << 41;
    if (!write_password_file(digest_of("secret") + "\n", size))
        GTEST_SKIP() << "the file system holds no file of 2 TiB";
    EXPECT_EQ(pass("secret"), "230 identified.\r\n");
    EXPECT_EQ(c_->logged_in, 1);
    EXPECT_EQ(pass("wrong"), "530 not identified.\r\n");
}

TEST_F(PasswordFile, TokenRulesStillHold) {
    const std::string d = digest_of("secret");
    const struct {
        std::string content;
        bool matches;
    } cases[] = {
        {d, true},
        {d + "\n", true},
        {" \t\r\n" + d + " comment after a blank\n", true},
        {std::string(9000, ' ') + d, true},          // leading blanks, however many
        {d + "0", false},                             // a longer token
        {d.substr(0, 31), false},                     // a shorter one
        {std::string(1, '\0') + d, false},            // the text ends at a zero byte
        {d.substr(0, 16) + std::string(1, '\0') + d.substr(16), false},
        {"", false},                                  // empty: as a missing file
    };
    for (const auto& t : cases) {
        ASSERT_TRUE(write_password_file(t.content, 0));
        c_->logged_in = 0;
        EXPECT_EQ(pass("secret"), t.matches ? "230 identified.\r\n" : "530 not identified.\r\n")
            << "file: " << t.content.substr(0, 80);
    }
    // A directory of that name counts as the text "-".
    unlink(path().c_str());
    ASSERT_EQ(mkdir(path().c_str(), 0755), 0);
    EXPECT_EQ(pass("secret"), "530 not identified.\r\n");
    rmdir(path().c_str());
}

}  // namespace
