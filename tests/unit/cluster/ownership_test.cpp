/*
 * Checks which shard owns an address when the registry is full, partly stale, empty or unreadable.
 * The fixture writes cluster_nodes rows with chosen ages, then asks IsMine, LiveShards or an
 * Ownership view, all against a fake clock. An address belongs to its home shard while that shard
 * is live; otherwise the home number modulo the count of live shards picks the adopter. The last
 * two tests need no store and call the plain functions behind these rules.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cluster/ownership.hpp"
#include "sql/pool.hpp"
#include "support/store_db.hpp"

namespace cluster_ownership_test {

using namespace std::chrono_literals;
using namespace qv::cluster;

class ClusterOwnership : public ::testing::Test {
protected:
    ClusterOwnership() : store_("cluster") {}
    qv::sql::Pool& db() { return *store_.pool(); }

    // Writes a row last seen agoSec seconds before `now`, bypassing the upsert so that stale rows
    // can be made. A failed ASSERT leaves only this helper; the calling test goes on.
    void node(const std::string& id, const std::string& role, int64_t idx, int64_t count, int64_t agoSec) {
        auto r = db().exec(
            "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, last_seen) VALUES (?, ?, ?, ?, ?)", id,
            role, idx, count, now - std::chrono::seconds(agoSec));
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    // An address of each home shard of `count`.
    static std::vector<std::string> homes(int64_t count) {
        std::vector<std::string> home(static_cast<size_t>(count));
        // Keeps the first address found for each shard and runs until no slot is empty.
        for (int i = 0; std::any_of(home.begin(), home.end(), [](const std::string& a) { return a.empty(); }); ++i) {
            const std::string a = "user" + std::to_string(i) + "@example.org";
            auto& slot = home[static_cast<size_t>(HomeShard(a, count))];
            if (slot.empty()) slot = a;
        }
        return home;
    }

    // Taken once the store exists (making a MariaDB database takes seconds).
    void SetUp() override {
        // Rows are dated from `now` and reads take the time from `clock`, so both must be reset
        // together.
        now = qv::truncateToSeconds(qv::SystemClock::instance().now());
        clock.set(now);
    }

    // Must stay declared before `clock`, which is initialised from it.
    qv::Time now = qv::truncateToSeconds(qv::SystemClock::instance().now());
    qv::FakeClock clock{now};

private:
    qv::testing::EngineDB store_;
};

TEST_F(ClusterOwnership, IsMineFollowsTheLiveShardsOfTheRegistry) {
    // Three rows are unfit in different ways: n1 is too old, n2 has a role that owns no mail, n9
    // declares 4 shards instead of 3.
    const auto home = homes(3);
    node("n0", "worker", 0, 3, 5);
    node("n1", "all", 1, 3, 60);    // stale
    node("n2", "web", 2, 3, 1);     // wrong role
    node("n9", "worker", 2, 4, 1);  // another shard count
    // Asks as a node of shard idx out of 3, whether or not that node has a row.
    auto mine = [&](int64_t idx, const std::string& email, const char* role = "worker") {
        return IsMine({role, idx, 3}, db(), email, clock);
    };
    // Only shard 0 is live: it adopts everyone (home modulo 1 = position 0).
    for (const auto& a : home) {
        EXPECT_TRUE(mine(0, a)) << a;
        EXPECT_FALSE(mine(1, a)) << a;
    }
    // Shard 0 is live, yet a caller in the web role owns nobody.
    EXPECT_FALSE(mine(0, home[0], "web"));
    EXPECT_TRUE(IsMine({"all", 0, 1}, db(), home[2], clock)) << "one shard owns everyone";

    // Another node id is enough to revive shard 1; the stale n1 row stays. Its home addresses
    // leave shard 0 at once.
    node("n1b", "all", 1, 3, 2);  // shard 1 comes back
    EXPECT_TRUE(mine(1, home[1]));
    EXPECT_FALSE(mine(0, home[1]));
    // Home shard 2 is down; live shards [0 1]: 2 % 2 = 0 adopts it.
    EXPECT_TRUE(mine(0, home[2]));
    EXPECT_FALSE(mine(1, home[2]));

    // An empty registry and an unreadable one differ: with no rows nobody owns an address, while
    // after the DROP each shard falls back to owning its home addresses.
    ASSERT_TRUE(db().exec("DELETE FROM cluster_nodes").ok());
    EXPECT_FALSE(mine(0, home[0])) << "no live shard: nobody owns";
    ASSERT_TRUE(db().exec("DROP TABLE cluster_nodes").ok());
    EXPECT_TRUE(mine(1, home[1])) << "unreadable registry: plain rule";
    EXPECT_FALSE(mine(0, home[1]));
    EXPECT_TRUE(IsMine({"all", 0, 1}, db(), home[1], clock)) << "one shard never reads the registry";
}

TEST_F(ClusterOwnership, AFailedShardIsAdoptedByPositionAmongTheLiveOnes) {
    // Shard count 4, live shards 0, 1 and 3.
    const auto home = homes(4);
    node("a", "worker", 0, 4, 1);
    node("b", "worker", 1, 4, 1);
    node("d", "worker", 3, 4, 1);
    auto live = LiveShards(db(), 4, clock);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(*live, (std::vector<int64_t>{0, 1, 3}));
    // A view reads the registry once and then answers for many addresses without a pool.
    const Ownership view3 = Ownership::Read({"worker", 3, 4}, db(), clock);
    const Ownership view1 = Ownership::Read({"worker", 1, 4}, db(), clock);
    EXPECT_TRUE(view3.IsMine(home[2])) << "2 modulo 3 = position 2: shard 3";
    EXPECT_FALSE(view1.IsMine(home[2]));
    EXPECT_TRUE(view1.IsMine(home[1]));
    // The same account in other letter cases and with blanks has the same home.
    std::string shouted = "  " + home[2] + " ";
    // toupper needs an unsigned char value; a negative char would be undefined behaviour.
    for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(view3.IsMine(shouted));
}

TEST(ClusterShards, ShardSetKeepsMatchingCountsAndIndexesOnce) {
    auto n = [](int64_t idx, int64_t count) {
        ClusterNode c;
        c.ShardIndex = idx;
        c.ShardCount = count;
        return c;
    };
    // Of six nodes two indexes remain: the second 2 is a duplicate, 1 belongs to a count of 4, and
    // 3 and -1 lie outside 0..2. The result is ascending although 2 came first.
    EXPECT_EQ(ShardSetFromNodes({n(2, 3), n(0, 3), n(2, 3), n(1, 4), n(3, 3), n(-1, 3)}, 3),
              (std::vector<int64_t>{0, 2}));
    EXPECT_TRUE(ShardSetFromNodes({}, 3).empty());
    // A live home shard owns its own addresses. Home 2 is missing, so 2 modulo 3 = position 2
    // gives shard 3, and with no live shard the answer is -1.
    EXPECT_EQ(OwnerShard(1, {0, 1, 3}), 1);
    EXPECT_EQ(OwnerShard(2, {0, 1, 3}), 3);
    EXPECT_EQ(OwnerShard(2, {}), -1);
}

// A lone "all" node with one shard stays out of the registry. "web" and "worker" count as
// clustered even with a shard count of 1, since each does only part of the work.
TEST(ClusterShards, PlacementsThatRegister) {
    struct Case {
        const char* role;
        int64_t count;
        bool clustered;
    };
    for (const Case& c : {Case{"all", 1, false}, Case{"all", 2, true}, Case{"web", 1, true}, Case{"worker", 1, true}})
        EXPECT_EQ(Clustered({c.role, 0, c.count}), c.clustered) << c.role << c.count;
}

}  // namespace cluster_ownership_test
