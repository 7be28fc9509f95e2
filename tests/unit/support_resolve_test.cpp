// Confined opens: links that stay inside the tree work, links and ".." that
// lead out fail with EXDEV, for the kernel's openat2 and for the walk that
// stands in for it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/resolve.h"

namespace {

using open_fn = int (*)(int, const char*, int, mode_t);

// A tree T with links of every kind, next to a directory O outside it.
class Resolve : public ::testing::TestWithParam<open_fn> {
protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(base_), nullptr);
        top_path_ = std::string(base_) + "/T";
        out_path_ = std::string(base_) + "/O";
        mk_dir(top_path_);
        mk_dir(out_path_);
        mk_file(out_path_ + "/secret", "outside");
        mk_file(top_path_ + "/file", "f");
        mk_dir(top_path_ + "/dir");
        mk_dir(top_path_ + "/dir/sub");
        mk_file(top_path_ + "/dir/inner", "i");
        link("file", "l_file");
        link("dir", "l_dir");
        link("../file", "dir/l_up");
        link("../../file", "dir/sub/l_upup");
        link("l_dir/l_up", "l_chain");
        link("/etc", "abs");
        link(top_path_ + "/file", "abs_in");
        link("../O/secret", "out");
        link("../../O", "dir/out_dir");
        link("loop2", "loop1");
        link("loop1", "loop2");
        link("nothing", "dangling");
        top_ = open(top_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(top_, 0);
    }
    void TearDown() override {
        close(top_);
        std::string cmd = std::string("rm -rf ") + base_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void mk_dir(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }
    void mk_file(const std::string& p, const char* text) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(fd);
    }
    void link(const std::string& target, const char* at) {
        ASSERT_EQ(symlink(target.c_str(), (top_path_ + "/" + at).c_str()), 0) << at;
    }
    // The first bytes of the file rel opens to, or "errno N".
    std::string read_via(const char* rel, int flags = O_RDONLY) {
        int fd = GetParam()(top_, rel, flags, 0);
        if (fd < 0) return "errno " + std::to_string(errno);
        char buf[32] = {0};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "read failed";
    }
    static std::string err(int e) { return "errno " + std::to_string(e); }

    char base_[32] = "/tmp/dovra-resolve-XXXXXX";
    std::string top_path_, out_path_;
    int top_ = -1;
};

TEST_P(Resolve, LinksInsideWorkAndLinksOutAreRefused) {
    const struct {
        const char* rel;
        std::string want;
    } cases[] = {
        {"file", "f"},
        {"dir/inner", "i"},
        {"l_file", "f"},
        {"l_dir/inner", "i"},
        {"dir/l_up", "f"},               // ".." inside a link, staying inside
        {"dir/sub/l_upup", "f"},
        {"l_chain", "f"},                // a link through a link
        {"dir/../file", "f"},
        {"./dir/./inner", "i"},
        {"abs/hostname", err(EXDEV)},    // absolute targets name the host's tree
        {"abs_in", err(EXDEV)},          // even one that points back inside
        {"out", err(EXDEV)},
        {"dir/out_dir/secret", err(EXDEV)},
        {"../O/secret", err(EXDEV)},
        {"dir/../../O/secret", err(EXDEV)},
        {"/etc/hostname", err(EXDEV)},
        {"loop1", err(ELOOP)},
        {"dangling", err(ENOENT)},
        {"missing", err(ENOENT)},
        {"file/x", err(ENOTDIR)},
    };
    for (const auto& t : cases)
        EXPECT_EQ(read_via(t.rel), t.want) << t.rel;
}

TEST_P(Resolve, TopItselfAndTheLastComponentsFlags) {
    int fd = GetParam()(top_, "", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    struct stat a, b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(stat(top_path_.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(fd);
    // O_NOFOLLOW keeps its meaning for the last component only.
    EXPECT_EQ(read_via("l_file", O_RDONLY | O_NOFOLLOW), err(ELOOP));
    EXPECT_EQ(read_via("l_dir/inner", O_RDONLY | O_NOFOLLOW), "i");
    // O_PATH of a link that stays inside gives its target, not the link.
    fd = GetParam()(top_, "l_dir", O_PATH, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &a), 0);
    EXPECT_TRUE(S_ISDIR(a.st_mode));
    close(fd);
    EXPECT_EQ(read_via(std::string(RESOLVE_PATH_CAP, 'a').c_str()), err(ENAMETOOLONG));
}

TEST_P(Resolve, CreatesBeneathTheTopOnly) {
    int fd = GetParam()(top_, "l_dir/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    EXPECT_EQ(stat((top_path_ + "/dir/new").c_str(), &st), 0);
    // O_EXCL does not follow a link, even one to nowhere.
    EXPECT_EQ(GetParam()(top_, "dangling", O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(stat((top_path_ + "/nothing").c_str(), &st), 0);
    // Without it, a link inside to nowhere is followed, and its target made.
    fd = GetParam()(top_, "dangling", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(stat((top_path_ + "/nothing").c_str(), &st), 0);
    // Through a link out, nothing is created, and nothing outside is opened.
    EXPECT_EQ(GetParam()(top_, "dir/out_dir/planted", O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(GetParam()(top_, "out", O_WRONLY | O_TRUNC, 0), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_NE(stat((out_path_ + "/planted").c_str(), &st), 0);
    EXPECT_EQ(stat((out_path_ + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7);
}

INSTANTIATE_TEST_SUITE_P(Both, Resolve, ::testing::Values(&resolve_open, &resolve_walk),
                         [](const ::testing::TestParamInfo<open_fn>& p) {
                             return p.param == &resolve_walk ? std::string("Walk") : std::string("Kernel");
                         });

TEST(ResolveParent, NamesTheLastComponentInItsConfinedDirectory) {
    char base[] = "/tmp/dovra-parent-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::string b = base;
    ASSERT_EQ(mkdir((b + "/T").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((b + "/T/dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("dir", (b + "/T/l_dir").c_str()), 0);
    ASSERT_EQ(symlink("..", (b + "/T/up").c_str()), 0);
    int top = open((b + "/T").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);

    const char* name = nullptr;
    int dir = resolve_parent(top, "l_dir/x", &name);
    ASSERT_GE(dir, 0);
    EXPECT_STREQ(name, "x");
    ASSERT_EQ(mkdirat(dir, name, 0755), 0);
    close(dir);
    struct stat st;
    EXPECT_EQ(stat((b + "/T/dir/x").c_str(), &st), 0);

    dir = resolve_parent(top, "top_level", &name);
    ASSERT_GE(dir, 0);
    EXPECT_STREQ(name, "top_level");
    close(dir);

    const struct {
        const char* rel;
        int err;
    } refused[] = {{"", EINVAL}, {"dir/.", EINVAL}, {"dir/..", EINVAL}, {"up/x", EXDEV}};
    for (const auto& t : refused) {
        errno = 0;
        EXPECT_EQ(resolve_parent(top, t.rel, &name), -1) << t.rel;
        EXPECT_EQ(errno, t.err) << t.rel;
    }
    close(top);
    std::string cmd = "rm -rf " + b;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
