// The hub with clients whose queues nobody drains unless the test does: fan-out, delegation,
// the 64-event bound, the tap, unsubscription and producers racing with closing streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "events/client.hpp"
#include "events/event.hpp"
#include "events/hub.hpp"
#include "events_test_util.hpp"
#include "http/stream.hpp"

namespace qv::events::hub_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json = nlohmann::json;
using eventstest::newClient;
using eventstest::seqs;
using eventstest::take;

TEST(EventFrame, TypeThenOneLineOfSortedEscapedJSON) {
    // The keys are given out of order, at the nested level too, so sorted output cannot come from
    // insertion order. The newline in the value has to leave as an escape: a raw one would break
    // the single data line, and a blank line ends an event in the stream format.
    json data = {{"z", 1}, {"a", "<b>&\n"}, {"m", {{"y", true}, {"x", nullptr}}}};
    EXPECT_EQ(
        frame("chat_message", data),
        "event: chat_message\ndata: {\"a\":\"\\u003cb\\u003e\\u0026\\n\",\"m\":{\"x\":null,\"y\":true},\"z\":1}\n\n");
    EXPECT_EQ(frame(Event{"sync_progress", json::object()}), "event: sync_progress\ndata: {}\n\n");
}

TEST(HubTest, BroadcastReachesEveryStreamOfTheAccountAndNoOther) {
    Hub hub;
    // Two streams of one account and one of another; none is read until all broadcasts are done.
    auto a1 = newClient("ann@x"), a2 = newClient("ann@x"), b = newClient("bob@x");
    auto s1 = hub.subscribe(a1, {"ann@x"});
    auto s2 = hub.subscribe(a2, {"ann@x"});
    auto s3 = hub.subscribe(b, {"bob@x"});
    for (int i = 0; i < 3; ++i) hub.Broadcast("ann@x", "labels_changed", {{"n", i}});
    hub.Broadcast("ANN@x", "labels_changed", {{"n", 9}});  // addresses match byte for byte

    EXPECT_THAT(seqs(take(*a1)), ElementsAre(0, 1, 2));
    EXPECT_THAT(seqs(take(*a2)), ElementsAre(0, 1, 2));
    EXPECT_THAT(take(*b), IsEmpty());
    EXPECT_EQ(hub.subscribers("ann@x"), 2u);
}

TEST(HubTest, DelegateReceivesItsOwnAndItsDelegatorsEventsInOneQueue) {
    Hub hub;
    auto dee = newClient("dee@x");
    // The list names dee's own address and two delegators. All three feed the same queue, so the
    // frames keep the order of the broadcasts across accounts, and bob's event is absent because
    // his address is not listed.
    auto sub = hub.subscribe(dee, {"dee@x", "ann@x", "cat@x"});
    hub.Broadcast("ann@x", "new_message", {{"n", 1}});
    hub.Broadcast("dee@x", "new_message", {{"n", 2}});
    hub.Broadcast("cat@x", "chat_message", {{"n", 3}});
    hub.Broadcast("bob@x", "chat_message", {{"n", 4}});
    auto frames = take(*dee);
    EXPECT_THAT(seqs(frames), ElementsAre(1, 2, 3));
    // A match at position 0 makes this a prefix test: the event's type survives the delegation.
    EXPECT_EQ(frames[2].rfind("event: chat_message\n", 0), 0u);
}

TEST(HubTest, StalledReaderLosesThe65thAndLaterEventsOthersGetAll) {
    Hub hub;
    auto stalled = newClient("ann@x"), reading = newClient("ann@x");
    auto s1 = hub.subscribe(stalled, {"ann@x"});
    auto s2 = hub.subscribe(reading, {"ann@x"});
    std::vector<int> readAll;
    // The stalled queue takes n = 0 to 63 and loses 64 to 99. The reading client is emptied each
    // round, so it holds one event at most and sees all 100.
    for (int i = 0; i < 100; ++i) {
        hub.Broadcast("ann@x", "sync_progress", {{"n", i}});  // returns at once, full queue or not
        for (int n : seqs(take(*reading))) readAll.push_back(n);
    }
    auto got = seqs(take(*stalled));
    // Has to be an ASSERT, because the loop below indexes 64 elements.
    ASSERT_EQ(got.size(), Client::kQueueSize);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i) << "delivered in order";
    EXPECT_EQ(readAll.size(), 100u);

    // Once the reader caught up, events flow again.
    hub.Broadcast("ann@x", "sync_progress", {{"n", 100}});
    // Only the new event arrives; the 36 lost ones are not sent again.
    EXPECT_THAT(seqs(take(*stalled)), ElementsAre(100));
}

TEST(HubTest, OwnFramesKeepRoomWhenEventsFillTheQueue) {
    auto c = newClient("ann@x");
    // The first 64 offers fill the share of the queue that events may use, the other 16 are
    // refused. newClient() gives the stream kControlRoom places more, which write() can still use
    // for the client's own frames.
    for (int i = 0; i < 80; ++i) c->offer("e");
    EXPECT_EQ(c->offer("e"), Client::Offer::Dropped);
    EXPECT_TRUE(c->write("event: auth_expired\n\n"));
    EXPECT_EQ(take(*c).size(), Client::kQueueSize + 1);
}

TEST(HubTest, HeldClientQueuesEventsBehindItsOwnFrames) {
    auto c = newClient("ann@x", /*held=*/true);
    // Held events obey the same bound: e0 to e63 are kept, e64 to e69 are lost. The own frames are
    // written later and yet come out first.
    for (int i = 0; i < 70; ++i) c->offer("e" + std::to_string(i));
    EXPECT_TRUE(c->write("opening"));
    EXPECT_TRUE(c->write("catch-up"));
    // Counts both kinds: 64 held events and 2 own frames.
    EXPECT_EQ(c->queued(), 66u);
    c->release();
    auto frames = take(*c);
    ASSERT_EQ(frames.size(), 66u);
    EXPECT_EQ(frames[0], "opening");
    EXPECT_EQ(frames[1], "catch-up");
    EXPECT_EQ(frames[2], "e0");
    EXPECT_EQ(frames[65], "e63");
    EXPECT_EQ(c->offer("live"), Client::Offer::Queued);
}

// Keeps a copy of each event the hub shows it, with the length of the watched client's queue at
// that moment (0 when no client is watched). The vector has no lock, so use it only where one
// thread broadcasts.
struct RecordingTap : Tap {
    struct Seen {
        std::string email, type;
        json data;
        size_t queuedThen;
    };
    std::shared_ptr<Client> watched;
    std::vector<Seen> seen;
    bool fail = false;
    void Event(std::string_view email, std::string_view type, const json& data) override {
        // The views are copied into strings because the records are read after the call has
        // returned. Recording comes before the throw, so a failing call still counts in seen.
        seen.push_back({std::string(email), std::string(type), data, watched ? watched->queued() : 0});
        if (fail) throw std::runtime_error("tap broke");
    }
};

TEST(HubTest, TapSeesEveryEventBeforeAnyQueueAndMayBeReplaced) {
    Hub hub;
    auto ann = newClient("ann@x");
    auto sub = hub.subscribe(ann, {"ann@x"});
    auto tap = std::make_shared<RecordingTap>();
    // Set before the first broadcast; otherwise queuedThen would be 0 whatever the order of tap
    // and queue.
    tap->watched = ann;
    hub.SetTap(tap);

    hub.Broadcast("ann@x", "new_message", {{"n", 1}});
    hub.Broadcast("nobody@x", "chat_typing", {{"n", 2}});  // no stream: the tap alone
    ASSERT_EQ(tap->seen.size(), 2u);
    EXPECT_EQ(tap->seen[0].queuedThen, 0u) << "the tap runs before the event is queued";
    EXPECT_EQ(tap->seen[1].email, "nobody@x");
    EXPECT_EQ(tap->seen[1].type, "chat_typing");
    EXPECT_EQ(tap->seen[1].data, json({{"n", 2}}));

    hub.deliverLocal("ann@x", "new_message", {{"n", 3}});  // relayed events skip the tap
    EXPECT_EQ(tap->seen.size(), 2u);
    EXPECT_THAT(seqs(take(*ann)), ElementsAre(1, 3));

    tap->fail = true;  // a failing observer never reaches the producer
    EXPECT_NO_THROW(hub.Broadcast("ann@x", "new_message", {{"n", 4}}));
    // The event is delivered although the tap threw.
    EXPECT_THAT(seqs(take(*ann)), ElementsAre(4));

    auto second = std::make_shared<RecordingTap>();
    hub.SetTap(second);
    hub.Broadcast("ann@x", "x", {{"n", 5}});
    // The first two broadcasts and the one that threw; n = 5 went to the replacement alone.
    EXPECT_EQ(tap->seen.size(), 3u);
    EXPECT_EQ(second->seen.size(), 1u);
    // A null tap turns observation off, and broadcasting goes on without it.
    hub.SetTap(nullptr);
    hub.Broadcast("ann@x", "x", {{"n", 6}});
    EXPECT_EQ(second->seen.size(), 1u);
}

TEST(HubTest, CancelRemovesOneEntryPerAddressAndClosesTheQueue) {
    Hub hub;
    auto a = newClient("dee@x"), b = newClient("ann@x");
    // ann@x now has two entries from this subscription and gets a third from the next. Cancelling
    // this one must take both of its own and leave the other client's.
    auto sa = hub.subscribe(a, {"dee@x", "ann@x", "ann@x"});  // duplicates are kept
    auto sb = hub.subscribe(b, {"ann@x"});
    EXPECT_EQ(hub.subscribers("ann@x"), 3u);
    sa.cancel();
    EXPECT_EQ(hub.subscribers("ann@x"), 1u) << "one entry per listed address, duplicates included";
    EXPECT_EQ(hub.subscribers("dee@x"), 0u);
    EXPECT_FALSE(a->isOpen());
    // Closed is a different answer from Dropped: the client is gone, not merely full.
    EXPECT_EQ(a->offer("late"), Client::Offer::Closed);
    sa.cancel();          // twice is harmless
    sb = Subscription();  // moved-over subscriptions cancel the one they replace
    EXPECT_FALSE(b->isOpen());
    EXPECT_EQ(hub.subscribers("ann@x"), 0u);
}

TEST(HubTest, SubscriptionsOutliveTheHubObject) {
    auto c = newClient("ann@x");
    // Declared outside the block, so cancel() runs after the hub's destructor and must still close
    // the client's queue.
    Subscription sub;
    {
        Hub hub;
        sub = hub.subscribe(c, {"ann@x"});
    }
    sub.cancel();
    EXPECT_FALSE(c->isOpen());
}

TEST(ClientTest, IdsAreUniqueAndNameTheAccount) {
    std::vector<std::vector<std::string>> ids(4);
    std::vector<std::thread> ts;
    auto stream = std::make_shared<http::Stream>(1);
    // Each thread fills its own vector and the outer one never grows, so no lock is needed. Four
    // threads build clients at the same time, which is when equal IDs would be most likely.
    for (auto& v : ids)
        ts.emplace_back([&v, stream] {
            for (int i = 0; i < 5000; ++i) v.push_back(Client("ann@x", stream).ID);
        });
    for (auto& t : ts) t.join();
    std::set<std::string> all;
    for (auto& v : ids)
        for (auto& id : v) {
            ASSERT_EQ(id.rfind("ann@x-", 0), 0u) << id;
            // Skips the six characters of "ann@x-"; what follows must be exactly 19 decimal
            // digits.
            const std::string nanos = id.substr(6);
            EXPECT_EQ(nanos.size(), 19u) << id;
            EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << id;
            all.insert(id);
        }
    // 4 threads times 5000 clients: a single duplicate would make the set smaller.
    EXPECT_EQ(all.size(), 20000u);
}

TEST(HubTest, BroadcastsRacingWithStreamsOpeningAndClosingNeverFail) {
    Hub hub;
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&] {
            while (!done) {
                hub.Broadcast("ann@x", "chat_typing", {{"n", 1}});
                ++sent;
            }
        });
    std::thread churn([&] {
        // The race needs the broadcasts under way: a busy machine may start this thread first.
        while (sent.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 3000; ++i) {
            // The subscription goes out of scope before the client on every pass and is cancelled
            // by that. Odd passes read the queue first, even ones close it with whatever is still
            // waiting.
            auto c = newClient("ann@x");
            auto sub = hub.subscribe(c, {"ann@x", "dee@x"});
            if (i % 2) take(*c);
        }
    });
    // The churn thread is joined before done is set. The other way round, the producers could stop
    // before their first broadcast and leave churn waiting for sent to rise.
    churn.join();
    done = true;
    for (auto& t : producers) t.join();
    EXPECT_GT(sent.load(), 0);
    // No cancel() was called, so these counts show that leaving the scope removed the entries of
    // both addresses.
    EXPECT_EQ(hub.subscribers("ann@x"), 0u);
    EXPECT_EQ(hub.subscribers("dee@x"), 0u);
}

}  // namespace
}  // namespace qv::events::hub_test
