#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/cluster/loop_holders.hpp"
#include "unit/store/engine_store.hpp"

namespace loop_holders_test {

using namespace qv::store;
using qv::Time;

Time now() { return qv::unixSeconds(1768039200); }

class LoopHolders : public qv::storetest::EngineStoreTest {
protected:
    bool hold(const std::string& email, const std::string& node, std::vector<std::string> live) {
        auto held = HoldMailLoop(db(), email, node, live, now());
        EXPECT_TRUE(held.ok()) << held.error().message;
        return held.ok() && *held;
    }
    std::vector<std::string> heldBy(const std::string& node) {
        auto held = MailLoopsHeldBy(db(), node);
        EXPECT_TRUE(held.ok());
        return held.ok() ? *held : std::vector<std::string>{};
    }
};

// A loop handed from one node to another: the giver holds the account until it lets go, a
// gone holder loses it at once.
TEST_F(LoopHolders, ALiveHolderKeepsTheAccountUntilItLetsGo) {
    const std::string ann = "ann@example.org";
    EXPECT_TRUE(hold(ann, "a", {"a", "b"}));
    EXPECT_TRUE(hold(ann, "a", {"a", "b"})) << "its own hold again";
    EXPECT_FALSE(hold(ann, "b", {"a", "b"})) << "a still runs it";
    EXPECT_EQ(heldBy("a"), std::vector<std::string>{ann});

    ASSERT_TRUE(ReleaseMailLoop(db(), ann, "b").ok());
    EXPECT_FALSE(hold(ann, "b", {"a", "b"})) << "only the holder lets go";
    ASSERT_TRUE(ReleaseMailLoop(db(), ann, "a").ok());
    EXPECT_TRUE(hold(ann, "b", {"a", "b"}));

    // b dies: its hold goes to the first live node that asks.
    EXPECT_TRUE(hold(ann, "c", {"a", "c"}));
    EXPECT_FALSE(hold(ann, "a", {"a", "c"}));
    EXPECT_EQ(heldBy("c"), std::vector<std::string>{ann});
    EXPECT_TRUE(heldBy("b").empty());
}

}  // namespace loop_holders_test
