// server_scratch.h - a scratch working directory for the server's unit
// tests: the server reads ./config.xml, so each test runs in a fresh
// directory of its own and goes back to where it was afterwards.
#ifndef DOVRA_TESTS_SERVER_SCRATCH_H
#define DOVRA_TESTS_SERVER_SCRATCH_H

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

class ScratchDirTest : public ::testing::Test {
protected:
    // Creates /tmp/<prefix>-XXXXXX and makes it the working directory.
    void EnterScratch(const char* prefix) {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }

    // Goes back to the old working directory and removes the scratch one.
    void LeaveScratch() {
        ASSERT_EQ(chdir(old_cwd_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    char old_cwd_[PATH_MAX];
    std::string dir_;
};

#endif
