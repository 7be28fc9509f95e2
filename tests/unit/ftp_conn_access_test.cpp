// The read_only_users list: which names it holds; and client text as the
// audit lines show it.
#include <gtest/gtest.h>

#include <string>

#include "ftp/conn_access.h"
#include "support/log.h"

namespace {

TEST(UserList, Membership) {
    const struct {
        const char* list;
        const char* name;
        bool listed;
    } cases[] = {
        {"anonymous", "anonymous", true},
        {"anonymous, bob", "bob", true},
        {" anonymous ,bob ", "anonymous", true},
        {"anonymous,bob", "bo", false},         // whole names only
        {"anonymous,bob", "bobby", false},
        {"anonymous", "Anonymous", false},      // letter case counts
        {"*", "alice", true},
        {"alice,*", "zed", true},
        {"**", "alice", false},
        {"", "alice", false},
        {",,", "alice", false},
        {"a,,b", "b", true},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(conn_user_listed(k.list, k.name) != 0, k.listed) << '"' << k.list << "\" " << k.name;
    }
}

// Escaped first, then cut: the cut counts the escaped bytes, so no name can
// make the line long enough to push the address out.
TEST(AuditShown, CutAfterEscapingAtSixtyFourBytes) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {std::string(63, 'a'), std::string(63, 'a')},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::string(64, 'a') + "..."},
        {std::string(1024, 'a'), std::string(64, 'a') + "..."},
        {std::string(16, '\x1b'), std::string(16 * 4, ' ')},         // 64 escaped bytes
        {std::string(17, '\x1b'), std::string(16 * 4, ' ') + "..."},
        {"x from 10.9.9.9", "x from 10.9.9.9"},
        {"", ""},
    };
    for (const auto& k : cases) {
        std::string want = k.want;
        for (size_t i = 0; i + 4 <= want.size() && want[i] == ' '; i += 4) want.replace(i, 4, "\\x1b");
        char out[LOG_SHOWN_CAP];
        EXPECT_EQ(std::string(conn_audit_shown(out, k.in.c_str())), want) << k.in.size();
    }
}

}  // namespace
