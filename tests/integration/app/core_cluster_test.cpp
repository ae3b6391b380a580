// Four executables on one MariaDB store as a cluster: three workers for shards 0, 1 and 2 of 3
// and one web node, each named by its PORT, with the Dovecot fixture as their mail server. The
// node registry, the failover of a killed worker's shard, mail for one of its accounts reaching
// the web node's event stream through the adopter and the relay, an orderly stop, and two
// workers claiming one shard.
#include "integration/app/core_cluster.hpp"

namespace qv::desktop::coretest::cluster {
namespace {

using namespace std::chrono_literals;

TEST_F(CoreCluster, AKilledWorkersShardIsAdoptedAndItsMailStillReachesTheWebNode) {
    // The first node writes the shared session secret; the others read it.
    start("w0", "34101", "worker", 0);
    ASSERT_FALSE(HasFailure());
    start("w1", "34102", "worker", 1);
    start("w2", "34103", "worker", 2);
    Node& web = start("web", "34104", "web", 0);
    ASSERT_FALSE(HasFailure());

    // A mailbox with mail: the sign-in's sync leaves a position behind, which loops start from.
    qv::testing::deliverMessage(user.address, note(user.address, "before1"));
    signInAt(web, user);
    ASSERT_FALSE(HasFatalFailure());

    auto all = awaitReport([](const nlohmann::json& r) { return liveNodes(r) == 4; }, 30s);
    ASSERT_EQ(liveNodes(all), 4) << all.dump(2) << allLogs();
    EXPECT_EQ(all["mode"], "cluster");
    EXPECT_EQ(all["role"], "web");
    EXPECT_EQ(all["failover"], false);
    ASSERT_EQ(all["shards"].size(), 3u);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(all["shards"][s]["status"], "live") << all.dump(2);
    EXPECT_EQ(all["shards"][1]["owner_node"], nodeIdOf(all, "34102"));
    EXPECT_EQ(all["shards"][1]["users"], 1);
    EXPECT_TRUE(all["warnings"].empty()) << all.dump(2);
    const std::string adopter = nodeIdOf(all, "34103");

    // Shard 1's worker dies without a word: its row stays and ages out.
    ::kill(nodes.at("w1")->child->pid(), SIGKILL);
    nodes.at("w1")->child->wait(5s);
    auto failed = awaitReport([](const nlohmann::json& r) { return r["shards"][1]["status"] == "failover"; }, 45s);
    ASSERT_EQ(failed["shards"][1]["status"], "failover") << failed.dump(2);
    EXPECT_EQ(failed["shards"][1]["adopted_by"], adopter);
    EXPECT_EQ(failed["shards"][1]["owner_node"], "");
    EXPECT_EQ(failed["failover"], true);
    EXPECT_TRUE(hasNode(failed, "34102")) << "the killed node's row stays until it is pruned";

    // The adopter's reconciler takes the account over; its loop's events go through the relay.
    ASSERT_TRUE(awaitLog("w2", "[sync] reconciler: started IDLE for " + user.address + " (effectively owned)", 40s))
        << allLogs();

    qv::testing::TestClient stream(web.httpPort, 40000);
    std::string seen;
    openInboxStream(stream, web, seen);
    ASSERT_FALSE(HasFatalFailure());
    // Give the adopted loop time to reach IDLE before the mail arrives: it shows no sign of it.
    std::this_thread::sleep_for(2s);
    qv::testing::deliverMessage(user.address, note(user.address, "adopted1"));
    ASSERT_TRUE(stream.readChunksUntil(seen, "Cluster adopted1")) << "stream so far:\n" << seen << "\n" << allLogs();
    EXPECT_NE(seen.find("event: new_message"), std::string::npos);
    stream.close();

    // Shard 1 comes back, twice: the report warns about the two claims.
    start("w1", "34102", "worker", 1);
    start("w1b", "34105", "worker", 1);
    ASSERT_FALSE(HasFailure());
    auto twice = awaitReport(
        [](const nlohmann::json& r) {
            return !r["warnings"].empty() && r["shards"][1]["status"] == "live" && liveNodes(r) == 5;
        },
        30s);
    const std::string first = nodeIdOf(twice, "34102"), second = nodeIdOf(twice, "34105");
    ASSERT_EQ(twice["warnings"].size(), 1u) << twice.dump(2);
    EXPECT_EQ(twice["warnings"][0],
              "Shard 1 claimed by two live workers (" + first + " and " + second + ") — check CLUSTER_SHARD_INDEX.");
    EXPECT_EQ(twice["shards"][1]["owner_node"], first) << "the smaller node id";
    EXPECT_EQ(twice["failover"], false);

    // An orderly stop removes the node's row at once.
    ::kill(nodes.at("w0")->child->pid(), SIGTERM);
    ASSERT_TRUE(nodes.at("w0")->child->wait(20s).has_value()) << logOf("w0");
    auto gone = report();
    EXPECT_FALSE(hasNode(gone, "34101")) << gone.dump(2);
    EXPECT_EQ(gone["shards"][0]["status"], "failover");

    stopAll();
}

TEST_F(CoreCluster, AnAccountSignedInWithAnEmptyMailboxIsLiveOnItsOwner) {
    // Two workers of two shards; the account's home is shard 1, and it signs in on node 0.
    qv::testing::MailUser fresh = qv::testing::freshMailUser("empty");
    while (config::HomeShard(fresh.address, 2) != 1) fresh = qv::testing::freshMailUser("empty");
    Node& signInNode = start("w0", "34201", "worker", 0, 2);
    ASSERT_FALSE(HasFailure());
    Node& owner = start("w1", "34202", "worker", 1, 2);
    ASSERT_FALSE(HasFailure());

    // Nothing in any mailbox: the sign-in's sync finds nothing and leaves no sync position.
    signInAt(signInNode, fresh);
    ASSERT_FALSE(HasFatalFailure());

    // The owner's ownership pass (every 10 s) takes the account up all the same.
    ASSERT_TRUE(awaitLog("w1", "[sync] reconciler: started IDLE for " + fresh.address + " (effectively owned)", 40s))
        << allLogs();

    qv::testing::TestClient stream(owner.httpPort, 5000);
    std::string seen;
    openInboxStream(stream, owner, seen);
    ASSERT_FALSE(HasFatalFailure());

    // The first mail, handed to the mail server as any mail arrives, reaches the owner live.
    const auto delivered = std::chrono::steady_clock::now();
    qv::testing::deliverOverLMTP(fresh.address, note(fresh.address, "first1"));
    ASSERT_TRUE(stream.readChunksUntil(seen, "Cluster first1")) << "stream so far:\n" << seen << "\n" << allLogs();
    const auto took = std::chrono::steady_clock::now() - delivered;
    EXPECT_LT(took, 5s);
    EXPECT_NE(seen.find("event: new_message"), std::string::npos);
    std::cout << "[ first mail live on the owner after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms ]\n";
    stream.close();

    stopAll();
}

}  // namespace
}  // namespace qv::desktop::coretest::cluster
