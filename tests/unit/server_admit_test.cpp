// Admission's busy test against hand-set counts: the signed differences of
// 16-bit limits and counts, each limit on its own.
#include <gtest/gtest.h>

#include "server/server.h"

namespace {

TEST(BusyVerdict, UsesSignedDifferencesOfEveryLimit) {
    server* srv = new server();
    srv->max_ips = srv->max_conns = srv->max_conns_per_ip = 10;
    ip_record ip{};
    const struct {
        int ips, per_ip, conns, reserve;
        bool busy;
    } cases[] = {
        {1, 1, 1, 0, false},  {8, 8, 8, 2, false},  {9, 1, 1, 2, true},
        {1, 9, 1, 2, true},   {1, 1, 9, 2, true},   {1, 1, 1, 11, true},
        {10, 10, 10, 0, false},
    };
    for (const auto& k : cases) {
        srv->ip_count = static_cast<uint16_t>(k.ips);
        ip.conn_count = static_cast<uint16_t>(k.per_ip);
        srv->conn_count = static_cast<uint16_t>(k.conns);
        srv->reserved_ips = static_cast<uint16_t>(k.reserve);
        EXPECT_EQ(server_busy_verdict(srv, &ip), k.busy ? CONN_BUSY : CONN_SERVE)
            << k.ips << "/" << k.per_ip << "/" << k.conns << "-" << k.reserve;
    }
    // A balancer's connection before its address is known counts under none.
    srv->ip_count = srv->conn_count = 1;
    srv->reserved_ips = 2;
    EXPECT_EQ(server_busy_verdict(srv, nullptr), CONN_SERVE);
    delete srv;
}

}  // namespace
