// The server's listen points against the client's own endpoint list: the
// same remotes, seed and count must give exactly the endpoints the client
// dials, each once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "client/hop_config.h"
#include "server/hop_ports.h"
#include "server/ports.h"

namespace {

TEST(HopPoints, AreTheEndpointsTheClientDialsEachOnce) {
    struct Row {
        std::vector<std::string> remotes;
        int64_t seed;
        uint64_t count;
    } rows[] = {
        {{"203.0.113.10"}, 1, 100},
        {{"203.0.113.10", "2001:db8::7"}, 7, 3},
        // A thousand draws from 16383 ports repeat many of them.
        {{"0.0.0.0"}, 3, 1000},
        {{"::"}, -5, 20},
        {{"198.51.100.1"}, 1, 0},
    };
    for (const auto& row : rows) {
        // One certificate per remote, as the client's generator is given them side by side. Only
        // the endpoints are compared below, so the text is arbitrary.
        std::vector<std::string> certs(row.remotes.size(), "unused");
        auto client = client::generate_obfs4_config(row.remotes, row.seed, row.count, certs);
        std::vector<std::string> want;
        // Repeats are dropped at their second sighting, which leaves the client's endpoints in
        // first-seen order. The vectors are compared whole, so the server must match that order
        // too.
        std::set<std::string> seen;
        for (const auto& e : client)
            if (seen.insert(e->remote).second) want.push_back(e->remote);
        auto points = server::hop_points(row.remotes, row.seed, row.count);
        ASSERT_TRUE(points.ok()) << points.error().text();
        std::vector<std::string> got;
        for (const auto& p : points.value()) got.push_back(base::endpoint_text(p.ip, p.port));
        EXPECT_EQ(got, want) << row.seed << " " << row.count;
        // Guards the row itself: 1000 draws from 16383 ports should collide about 30 times, and
        // without a collision the row would not exercise the dropping of repeats.
        if (row.count == 1000) {
            EXPECT_LT(got.size(), row.count);
        }
    }
}

TEST(HopPoints, TakeOnlyAddressesAndEachOnce) {
    for (const char* bad : {"bridge.example", "[2001:db8::1]", "10.0.0.1:443", ""}) {
        // The valid address in front shows that one bad entry fails the whole list.
        auto points = server::hop_points({"10.0.0.1", bad}, 1, 3);
        ASSERT_FALSE(points.ok()) << bad;
        EXPECT_EQ(points.error().text(), "hop listen address \"" + std::string(bad) + "\": not an IP address");
    }
    // An address given twice must add nothing: the total stays that of one address's ports.
    auto twice = server::hop_points({"10.0.0.1", "10.0.0.1"}, 1, 3);
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice.value().size(), server::hop_ports(1, 3).size());
}

}  // namespace
