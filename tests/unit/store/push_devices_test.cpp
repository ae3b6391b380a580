/*
 * Exercises the push device store functions against a live test database, writing through them and
 * then reading the table back with plain SQL. Going past the store's own readers lets the tests
 * tell a null column from empty text and see whether a row was updated or replaced. Ownership runs
 * through the tests: a call that names an account must match the row's current account, while a
 * call with a token alone reaches whichever account holds it. The row counts rely on the table
 * being empty when a test starts.
 */
#include <gtest/gtest.h>

#include <optional>

#include "sql/pool.hpp"
#include "store/push/devices.hpp"
#include "unit/store/engine_store.hpp"

namespace push_devices_test {

using namespace qv::store;

// Name and scope are optional so that SQL null and empty text stay distinct, which the scope and
// rename checks depend on.
struct DeviceRow {
    int64_t id = 0;
    std::string email, platform;
    std::optional<std::string> name, scope;
    std::string lastSeen;
};

class PushDevicesStore : public qv::storetest::EngineStoreTest {
protected:
    // A failed query and a missing row both come back as nullopt. The scan fills fields by
    // position, so the column list and the argument list must stay in the same order.
    std::optional<DeviceRow> row(const std::string& token) {
        auto r = db().queryRow(
            "SELECT id, email, platform, device_name, chat_notify_scope, last_seen_at FROM push_devices WHERE device_token = ?",
            token);
        if (!r) return std::nullopt;
        DeviceRow d;
        EXPECT_TRUE(r->scan(d.id, d.email, d.platform, d.name, d.scope, d.lastSeen).ok());
        return d;
    }
    int64_t count() { return db().queryRow("SELECT COUNT(*) FROM push_devices").value().int64(0).value(); }
    // Moves last_seen_at back to a fixed moment in September 2020, so the next registration yields
    // a visibly different value without the test having to wait for the clock. The assertion
    // leaves this helper only; the calling test goes on.
    void age(const std::string& token) {
        ASSERT_TRUE(db().exec("UPDATE push_devices SET last_seen_at = ? WHERE device_token = ?",
                              qv::unixSeconds(1'600'000'000), token)
                        .ok());
    }
};

TEST_F(PushDevicesStore, RegisteringKeepsOneRowPerToken) {
    ASSERT_TRUE(UpsertPushDevice(db(), "ann@example.test", "ios", "tok-1", "Ann's phone").ok());
    const auto first = *row("tok-1");
    ASSERT_TRUE(SetPushDeviceChatScope(db(), "ann@example.test", "tok-1", "dm").ok());
    age("tok-1");
    // Read after ageing, since this is the value the second registration has to replace.
    const auto aged = *row("tok-1");

    // Again for the same account: same row, scope kept, last seen moves.
    ASSERT_TRUE(UpsertPushDevice(db(), "ann@example.test", "ios", "tok-1", "Renamed").ok());
    auto again = *row("tok-1");
    EXPECT_EQ(count(), 1);
    // An unchanged id shows the row was updated in place; a delete followed by an insert could
    // also leave a count of one.
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.scope, "dm");
    EXPECT_EQ(again.name, "Renamed");
    EXPECT_NE(again.lastSeen, aged.lastSeen);

    // Another account: the device moves with its scope.
    ASSERT_TRUE(UpsertPushDevice(db(), "bob@example.test", "android", "tok-1", "").ok());
    auto moved = *row("tok-1");
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(moved.id, first.id);
    EXPECT_EQ(moved.email, "bob@example.test");
    EXPECT_EQ(moved.platform, "android");
    EXPECT_EQ(moved.name, "");  // empty text, not null
    EXPECT_EQ(moved.scope, "dm");
}

TEST_F(PushDevicesStore, ScopesAreStoredAsDmOrNull) {
    ASSERT_TRUE(UpsertPushDevice(db(), "ann@example.test", "ios", "tok-1", "").ok());
    struct Case {
        const char* set;
        std::optional<std::string> stored;
        std::string read;
    };
    // The cases run in sequence on one row. "dm" comes up twice so that both clearing values,
    // "all" and the empty one, start from a stored scope and really have something to clear.
    for (const Case& c :
         {Case{"dm", "dm", "dm"}, Case{"all", std::nullopt, ""}, Case{"dm", "dm", "dm"}, Case{"", std::nullopt, ""}}) {
        SCOPED_TRACE(c.set);
        ASSERT_TRUE(SetPushDeviceChatScope(db(), "ann@example.test", "tok-1", c.set).ok());
        EXPECT_EQ(row("tok-1")->scope, c.stored);
        EXPECT_EQ(*PushDeviceChatScope(db(), "tok-1"), c.read);
        EXPECT_EQ(*PushDeviceChatScopeOf(db(), "ann@example.test", "tok-1"), c.read);
    }
    // Another account neither changes nor reads the device's scope.
    ASSERT_TRUE(SetPushDeviceChatScope(db(), "ann@example.test", "tok-1", "dm").ok());
    // The refused call asks for "all", which would turn the column null, so a write that slipped
    // through would show in the next check.
    EXPECT_TRUE(SetPushDeviceChatScope(db(), "eve@example.test", "tok-1", "all").error().is(qv::ErrorKind::NotFound));
    EXPECT_EQ(row("tok-1")->scope, "dm");
    // For a reader, a wrong account or an unknown token is not an error: it gives the same empty
    // answer as a device without a scope.
    EXPECT_EQ(*PushDeviceChatScopeOf(db(), "eve@example.test", "tok-1"), "");
    EXPECT_EQ(*PushDeviceChatScope(db(), "unknown"), "");
}

TEST_F(PushDevicesStore, TokenListsArePerPlatformInRegistrationOrder) {
    ASSERT_TRUE(UpsertPushDevice(db(), "ann@example.test", "ios", "i-2", "").ok());
    ASSERT_TRUE(UpsertPushDevice(db(), "ann@example.test", "android", "a-1", "").ok());
    ASSERT_TRUE(UpsertPushDevice(db(), "ann@example.test", "ios", "i-1", "").ok());
    ASSERT_TRUE(UpsertPushDevice(db(), "bob@example.test", "ios", "b-1", "").ok());
    ASSERT_TRUE(UpsertPushDevice(db(), "ann@example.test", "windows", "w-1", "").ok());
    // i-2 was registered before i-1, so sorting by token would fail here. Bob's iOS token and
    // Ann's other platforms must stay out of the list.
    EXPECT_EQ(*PushTokensOf(db(), "ann@example.test", "ios"), (std::vector<std::string>{"i-2", "i-1"}));
    EXPECT_EQ(*AndroidPushTokensFor(db(), "ann@example.test"), (std::vector<std::string>{"a-1"}));
    EXPECT_TRUE(AndroidPushTokensFor(db(), "nobody@example.test")->empty());
}

TEST_F(PushDevicesStore, DeletesByTokenOrByTokenAndAccount) {
    ASSERT_TRUE(UpsertPushDevice(db(), "ann@example.test", "ios", "tok-a", "").ok());
    ASSERT_TRUE(UpsertPushDevice(db(), "bob@example.test", "ios", "tok-b", "").ok());
    EXPECT_TRUE(
        DeletePushDeviceOf(db(), "ann@example.test", "tok-b").error().is(qv::ErrorKind::NotFound));  // not Ann's: stays
    EXPECT_TRUE(row("tok-b").has_value());
    ASSERT_TRUE(DeletePushDeviceOf(db(), "ann@example.test", "tok-a").ok());
    EXPECT_FALSE(row("tok-a").has_value());
    ASSERT_TRUE(DeletePushDevice(db(), "tok-b").ok());  // whoever holds it
    EXPECT_FALSE(row("tok-b").has_value());
    // Deleting by token alone succeeds even when the row is already gone, unlike
    // DeletePushDeviceOf, which reports NotFound when nothing matches.
    EXPECT_TRUE(DeletePushDevice(db(), "tok-b").ok());
}

}  // namespace push_devices_test
