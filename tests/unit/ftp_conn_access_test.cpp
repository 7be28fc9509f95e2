// The read_only_users list: which names it holds.
#include <gtest/gtest.h>

#include "ftp/conn_access.h"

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

}  // namespace
