// Virtual paths: the canonical form, composition with the current and home
// directories, and the MDTM time text.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "ftp/conn.h"
#include "ftp/conn_files.h"

namespace {

std::string normalized(const char* in) {
    char buf[CONN_WORK_CAP];
    strncpy(buf, in, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    int n = path_normalize(buf);
    EXPECT_EQ(n, static_cast<int>(strlen(buf))) << "input " << in;
    return buf;
}

TEST(PathNormalize, KnownAnswers) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // the table of examples
        {"/", ""},
        {"//a///b/", "a/b"},
        {"\\a\\b", "a/b"},
        {"/a/b/../c", "a/c"},
        {"/../../x", "x"},
        {"/a/../..", ""},
        {"/a/./b", "a/./b"},
        {"/a/b/.", "a/b"},
        {"/a/..b", "a/..b"},
        {"/...", ""},
        {"/name. . ", "name"},
        // backslashes mix with slashes and count in ".." components
        {"/x\\..\\y", "y"},
        {"\\..\\..\\etc", "etc"},
        {"/a\\\\b", "a/b"},
        // ".." only as a whole component
        {"/a../b", "a../b"},
        {"/..a", "..a"},
        {"/a/b/c/../../d", "a/d"},
        {"/a/b/..", "a"},
        {"/a/b/../", "a"},
        // a final ".. ." or ".. " is not a ".." component, and its dots go
        // with the trailing run: never a way above the home
        {"/.. .", ""},
        {"/.. ", ""},
        {"/../.. .", ""},
        {"/a/b/.. .", "a/b"},
        {"/a/.. ./..", "a"},
        {"/a/b/.. ./ ", "a/b"},
        {"//.. ", ""},
        // nothing at all
        {"", ""},
        {"///", ""},
        {". .", ""},
    };
    for (const Case& k : cases)
        EXPECT_EQ(normalized(k.in), k.out) << "input \"" << k.in << "\"";
}

TEST(PathNormalize, NeverLeavesTheHome) {
    // Every string over a small alphabet, up to six characters: no result
    // begins with "/" or has ".." as a component.
    const char alphabet[] = {'/', '\\', '.', ' ', 'a'};
    char in[8];
    for (int len = 1; len <= 6; ++len) {
        int total = 1;
        for (int i = 0; i < len; ++i)
            total *= 5;
        for (int k = 0; k < total; ++k) {
            int v = k;
            for (int i = 0; i < len; ++i, v /= 5)
                in[i] = alphabet[v % 5];
            in[len] = '\0';
            std::string out = normalized(in);
            std::string wrapped = "/" + out + "/";
            EXPECT_EQ(wrapped.find("/../"), std::string::npos) << "input \"" << in << "\" gave " << out;
            EXPECT_NE(out.c_str()[0], '/') << in;
            EXPECT_LE(out.size(), strlen(in));
        }
    }
}

std::string normalized_names(const char* in) {
    char buf[CONN_WORK_CAP];
    strncpy(buf, in, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    int n = path_normalize_names(buf);
    EXPECT_EQ(n, static_cast<int>(strlen(buf))) << "input " << in;
    return buf;
}

// With names kept as sent, the last component keeps its dots and blanks;
// "." and ".." keep their meaning as whole components only.
TEST(PathNormalizeNames, KnownAnswers) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/", ""},
        {"//a///b/", "a/b"},
        {"\\a\\b", "a/b"},
        {"/a/b/../c", "a/c"},
        {"/../../x", "x"},
        {"/a/../..", ""},
        {"/a/./b", "a/b"},
        {"/a/b/.", "a/b"},
        {"/./.", ""},
        {".", ""},
        {"/a/..b", "a/..b"},
        {"/x.", "x."},
        {"/x./f", "x./f"},
        {"/x ", "x "},
        {"/x. . ", "x. . "},
        {"/...", "..."},
        {"/a/...", "a/..."},
        {"/.../..", ""},
        {"/.. ", ".. "},          // a name, as the kernel takes it
        {"/. ", ". "},
        {"/.. .", ".. ."},
        {"/../.. ", ".. "},
        {"/a/.. /..", "a"},
        {"/a/b/./..", "a"},
        {"/.hidden.", ".hidden."},
        {"/a../b.", "a../b."},
        {"", ""},
        {"///", ""},
    };
    for (const Case& k : cases)
        EXPECT_EQ(normalized_names(k.in), k.out) << "input \"" << k.in << "\"";
}

// Every string over a small alphabet, up to six characters: no result begins
// with "/" or holds "." or ".." as a whole component, so none can name
// anything above the home however the kernel resolves it.
TEST(PathNormalizeNames, NeverLeavesTheHome) {
    const char alphabet[] = {'/', '\\', '.', ' ', 'a'};
    char in[8];
    for (int len = 1; len <= 6; ++len) {
        int total = 1;
        for (int i = 0; i < len; ++i)
            total *= 5;
        for (int k = 0; k < total; ++k) {
            int v = k;
            for (int i = 0; i < len; ++i, v /= 5)
                in[i] = alphabet[v % 5];
            in[len] = '\0';
            std::string out = normalized_names(in);
            std::string wrapped = "/" + out + "/";
            EXPECT_EQ(wrapped.find("/../"), std::string::npos) << "input \"" << in << "\" gave " << out;
            EXPECT_EQ(wrapped.find("/./"), std::string::npos) << "input \"" << in << "\" gave " << out;
            EXPECT_NE(out.c_str()[0], '/') << in;
            EXPECT_LE(out.size(), strlen(in));
        }
    }
}

// A connection whose control socket is one end of a socketpair, so replies
// can be read from the other.
class Compose : public ::testing::Test {
protected:
    void SetUp() override {
        c = conn_alloc();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c->ctrl_fd = sv[0];
        strcpy(c->home_dir, "/srv/root/alice");
        strcpy(c->cwd, "/x");
    }
    void TearDown() override {
        conn_close_ctrl(c);
        close(sv[1]);
        conn_free(c);
    }
    std::string pending_reply() {
        char buf[256];
        ssize_t n = recv(sv[1], buf, sizeof buf - 1, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    conn* c = nullptr;
    int sv[2] = {-1, -1};
};

TEST_F(Compose, RelativeAbsoluteAndBackslash) {
    struct Case {
        const char* arg;
        const char* virt;
        const char* real;
    };
    const Case cases[] = {
        {"a", "x/a", "/srv/root/alice/x/a"},
        {"\\a", "x/a", "/srv/root/alice/x/a"},  // a leading backslash is relative
        {"/a", "a", "/srv/root/alice/a"},
        {"..", "", "/srv/root/alice/"},
        {"../../etc", "etc", "/srv/root/alice/etc"},
        {"/", "", "/srv/root/alice/"},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(conn_compose_path(c, k.arg), 0) << k.arg;
        EXPECT_STREQ(c->work_buf, k.virt) << k.arg;
        EXPECT_STREQ(c->real_path, k.real) << k.arg;
    }
    EXPECT_EQ(pending_reply(), "");
}

TEST_F(Compose, PathsThatWouldBeCutAreRefused) {
    // cwd "/x" + "/" + name: 1,023 characters fit, 1,024 do not.
    std::string fits(1023 - 3, 'n');
    std::string over(1024 - 3, 'n');
    strcpy(c->home_dir, "/h");
    EXPECT_NE(conn_compose_path(c, over.c_str()), 0);
    EXPECT_EQ(pending_reply(), "550 failed.\r\n");

    // The relative path fits, but home_dir + "/" + it does not.
    EXPECT_NE(conn_compose_path(c, fits.c_str()), 0);
    EXPECT_EQ(pending_reply(), "550 failed.\r\n");

    // A real path of exactly 1,023 characters is accepted.
    std::string name(1023 - 5, 'n');  // "/h/" + "x/" + name
    ASSERT_EQ(conn_compose_path(c, name.c_str()), 0);
    EXPECT_EQ(strlen(c->real_path), 1023u);

    // An absolute argument of 1,024 characters cut down by normalisation.
    std::string abs = "/" + std::string(1017, 'a') + "/../b/";
    ASSERT_EQ(abs.size(), 1024u);
    ASSERT_EQ(conn_compose_path(c, abs.c_str()), 0);
    EXPECT_STREQ(c->real_path, "/h/b");
    EXPECT_EQ(pending_reply(), "");
}

TEST(Mdtm, UtcDigitsAndMissingEntry) {
    char dir[] = "/tmp/dovra-mdtm-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/f";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct utimbuf t = {1704465012, 1704465012};  // 2024-01-05 14:30:12 UTC
    ASSERT_EQ(utime(file.c_str(), &t), 0);

    char out[CONN_MDTM_CAP] = "untouched";
    EXPECT_EQ(mdtm_string(file.c_str(), out), 0);
    EXPECT_STREQ(out, "20240105143012");
    ASSERT_EQ(utime(dir, &t), 0);
    EXPECT_EQ(mdtm_string(dir, out), 0);  // directories have a time too
    EXPECT_STREQ(out, "20240105143012");

    strcpy(out, "untouched");
    EXPECT_EQ(mdtm_string((file + "-missing").c_str(), out), 1);
    EXPECT_STREQ(out, "untouched");
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
