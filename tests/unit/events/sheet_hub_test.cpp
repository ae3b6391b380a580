// The sheets' relay fan-out on a SQLite store, with streams no server writes: the backlog in
// pages up to the highest number, presence counted per address, a full queue that closes its
// subscriber (who catches up on reconnection), and the keep-alive with its re-check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events/heartbeats.hpp"
#include "events/sheet_hub.hpp"
#include "http/stream.hpp"
#include "sql/pool.hpp"
#include "store/files/sheet_ops.hpp"
#include "support/store_db.hpp"
#include "support/wait.hpp"
#include "unit/events/events_test_util.hpp"

using qv::testing::waitUntil;

namespace qv::eventstest::sheet_hub_test {
namespace {

using events::SheetHub;
using nlohmann::json;

constexpr const char* kA = "anna@example.test";
constexpr const char* kB = "bert@example.test";
constexpr int64_t kFile = 42;

// Has room for the sheet events and, beyond them, for the hub's control frames, the same sizes the
// tests compare with.
std::shared_ptr<http::Stream> newStream() {
    return std::make_shared<http::Stream>(events::kSheetQueue + events::kSheetControlRoom);
}

// The frames taken so far, split into single frames (a backlog comes as one block).
std::vector<std::string> drain(http::Stream& s) {
    // takeFrames() needs this argument; the tests ask isOpen() instead.
    bool closing = false;
    std::vector<std::string> out;
    for (const auto& block : s.takeFrames(closing)) {
        size_t at = 0;
        while (at < block.size()) {
            // Each frame ends with a blank line, and the + 2 keeps it in the frame. For
            // "a\n\nb\n\n" the first end is 1, three characters are taken and the search goes on
            // at 3. A block must therefore end with a blank line.
            const size_t end = block.find("\n\n", at);
            out.push_back(block.substr(at, end - at + 2));
            at = end + 2;
        }
    }
    return out;
}

// The prefix is 19 characters long, and the 21 taken off the size are those 19 and the two
// newlines at the end. A keep-alive ping lacks the prefix, so callers sort pings out first.
json payload(const std::string& frame) {
    EXPECT_TRUE(frame.starts_with("event: relay\ndata: ")) << frame;
    return json::parse(frame.substr(19, frame.size() - 21));
}

// Joins the hub to a real store: store() appends to the file's log, backlog() lets the hub read
// it, and open() connects a stream that starts after a given number. The database is new for each
// test, so numbering begins at 1.
class SheetHubTest : public ::testing::Test {
protected:
    // The values restart at 0 on each call while the numbers go on, so after store(250) number 201
    // carries v = 200. It returns void because ASSERT demands it; a failure here ends this helper,
    // not the test.
    void store(int n, const std::string& author = kA) {
        std::vector<store::SheetCommand> cmds;
        for (int i = 0; i < n; ++i) cmds.push_back({"cell.set", "{\"v\":" + std::to_string(i) + "}"});
        ASSERT_TRUE(store::AppendSheetOps(*db_.pool(), kFile, author, cmds).ok());
    }
    std::shared_ptr<http::Stream> open(SheetHub& hub, const std::string& who, int64_t after,
                                       events::SheetStreamCheck check = {}) {
        auto s = newStream();
        hub.OpenSheetStream(s, kFile, who, after, backlog(), std::move(check));
        return s;
    }
    // The file's stored log, as the files area hands it to the hub.
    events::RelayBacklog backlog() {
        // Captures the fixture, so the function must not be called after the test has ended. A
        // store error is passed on to the hub and not turned into an empty page.
        return [this](int64_t after, int64_t limit) -> Result<std::vector<events::RelayOp>> {
            auto page = store::SheetOpsSince(*db_.pool(), kFile, after, limit);
            if (!page) return page.error();
            std::vector<events::RelayOp> ops;
            for (auto& op : *page) ops.push_back({op.Seq, op.Author, op.Command, op.Params});
            return ops;
        };
    }
    qv::testing::StoreDB db_;
};

TEST_F(SheetHubTest, TheBacklogComesInPagesUpToTheHighestNumberThenHello) {
    store(250);
    SheetHub hub;
    auto s = open(hub, kA, 0);
    auto frames = drain(*s);
    // Two pages of operations, then hello, then presence.
    ASSERT_EQ(frames.size(), 4u);
    const json first = payload(frames[0]), second = payload(frames[1]);
    EXPECT_EQ(first["kind"], "ops");
    EXPECT_EQ(first["ops"].size(), 200u);
    EXPECT_EQ(first["ops"][0]["seq"], 1);
    // The highest number in this page, not in the whole log.
    EXPECT_EQ(first["lastSeq"], 200);
    EXPECT_EQ(second["ops"].size(), 50u);
    EXPECT_EQ(second["ops"][0]["seq"], 201);
    EXPECT_EQ(second["lastSeq"], 250);
    EXPECT_EQ(second["ops"][0]["params"], "{\"v\":200}");  // the raw text, as a JSON string
    EXPECT_EQ(second["ops"][0]["id"], "cell.set");
    EXPECT_EQ(second["ops"][0]["author"], kA);
    // The newcomer is already among the peers of its own hello.
    EXPECT_EQ(payload(frames[2]), (json{{"kind", "hello"}, {"peers", {kA}}}));
    EXPECT_EQ(payload(frames[3]), (json{{"kind", "presence"}, {"peers", {kA}}}));

    // 250 is the last stored number, so there is no page to send and hello comes first.
    auto caughtUp = open(hub, kB, 250);
    auto again = drain(*caughtUp);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(payload(again[0]), (json{{"kind", "hello"}, {"peers", {kA, kB}}}));
}

TEST_F(SheetHubTest, PresenceCountsStreamsPerAddress) {
    SheetHub hub;
    auto a1 = open(hub, kA, 0);
    auto a2 = open(hub, kA, 0);
    auto b = open(hub, kB, 0);
    EXPECT_EQ(hub.SheetPeers(kFile), (std::vector<std::string>{kA, kB}));
    // Streams are counted one by one, peers by address: three against two.
    EXPECT_EQ(hub.openStreams(), 3u);
    // Removes the frames of the joins, so that the later reads show only what a departure causes.
    drain(*b);

    // The hub learns of the end within this call, which is why the checks follow without waiting.
    a1->finish(http::StreamEnd::Departed);  // A still holds a second stream: nobody left
    EXPECT_EQ(hub.SheetPeers(kFile), (std::vector<std::string>{kA, kB}));
    EXPECT_TRUE(drain(*b).empty());

    a2->finish(http::StreamEnd::Departed);
    EXPECT_EQ(hub.SheetPeers(kFile), (std::vector<std::string>{kB}));
    auto left = drain(*b);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(payload(left[0]), (json{{"kind", "presence"}, {"peers", {kB}}}));
    EXPECT_EQ(hub.openStreams(), 1u);
}

TEST_F(SheetHubTest, AFullQueueClosesItsSubscriberWhoCatchesUpOnReconnection) {
    SheetHub hub;
    auto slow = open(hub, kB, 0);
    auto fast = open(hub, kA, 0);
    // The frames of both joins must be gone, or they would mix with the operations counted below.
    drain(*slow);
    drain(*fast);
    int64_t seq = 0;
    // One round more than the queue holds: the last event finds it full. The stream is then closed
    // and the event not silently skipped, as a reader that stayed connected would miss an
    // operation without knowing.
    for (size_t i = 0; i < events::kSheetQueue + 1; ++i) {
        // Stored before it is published, so the operation that did not fit can be found on
        // reconnection.
        store(1);
        ++seq;
        hub.PublishSheet(kFile, events::SheetRelayEvent{"ops", {{seq, kA, "cell.set", "{}"}}, {}, 0});
        drain(*fast);  // keeps up
    }
    EXPECT_FALSE(slow->isOpen());
    EXPECT_TRUE(fast->isOpen());
    // What it had queued is still written; its last applied number is the queue's last.
    auto queued = drain(*slow);
    ASSERT_EQ(queued.size(), events::kSheetQueue);
    // Number i sits at place i, so the last queued number equals kSheetQueue and the operation
    // missed is the one after it.
    const int64_t cursor = payload(queued.back())["ops"][0]["seq"];
    EXPECT_EQ(cursor, static_cast<int64_t>(events::kSheetQueue));
    slow->finish(http::StreamEnd::Finished);

    auto back = open(hub, kB, cursor);
    auto frames = drain(*back);
    ASSERT_GE(frames.size(), 2u);
    const json gap = payload(frames[0]);
    ASSERT_EQ(gap["kind"], "ops");
    // Exactly the missing operation, with nothing repeated from before the cursor.
    ASSERT_EQ(gap["ops"].size(), 1u);
    EXPECT_EQ(gap["ops"][0]["seq"], seq);
    EXPECT_EQ(payload(frames[1])["kind"], "hello");
}

TEST_F(SheetHubTest, TheKeepAlivePingsWhileTheCheckHoldsAndEndsTheStreamWhenItFails) {
    SheetHub hub(std::chrono::milliseconds(20));
    // Atomic because the keep-alive calls the check while the test changes the answer.
    std::atomic<int> verdict{1};  // 1 allowed, 0 refused, -1 cannot tell
    auto check = [&verdict]() -> Result<bool> {
        if (verdict < 0) return Error("store unavailable");
        return verdict > 0;
    };
    auto allowed = open(hub, kA, 0, check);
    drain(*allowed);
    std::vector<std::string> frames;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& f : drain(*allowed)) frames.push_back(f);
        return !frames.empty();
    }));
    // A line that begins with a colon is a comment in the event stream format: it keeps the
    // connection busy and clients ignore it.
    EXPECT_EQ(frames[0], ": ping\n\n");
    verdict = 0;
    EXPECT_TRUE(waitUntil([&] { return !allowed->isOpen(); }));

    // Allowed again at the opening, so that it is the later error which ends the stream.
    verdict = 1;
    auto unsure = open(hub, kB, 0, check);
    verdict = -1;
    // A check that cannot tell counts as a refusal.
    EXPECT_TRUE(waitUntil([&] { return !unsure->isOpen(); }));
}

TEST_F(SheetHubTest, ABurstOfJoinsClosesNoStreamAndTheLatestPeersFollow) {
    SheetHub hub(std::chrono::milliseconds(30));
    auto first = open(hub, kA, 0);
    std::vector<std::shared_ptr<http::Stream>> others;
    // Each join changes the peers while the first stream is not read. Its queue must stay within
    // kSheetQueue all the same.
    for (int i = 0; i < 100; ++i) others.push_back(open(hub, "u" + std::to_string(i) + "@example.test", 0));
    EXPECT_TRUE(first->isOpen());
    EXPECT_LE(first->queued(), events::kSheetQueue);
    // An edit still gets through, and the peers catch up at the latest with the keep-alive.
    hub.PublishSheet(kFile, events::SheetRelayEvent{"ops", {{1, kB, "cell.set", "{}"}}, {}, 0});
    // Both are kept across the tries, because each try empties the queue it looks at.
    json last;
    bool sawOps = false;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& f : drain(*first)) {
            // payload() would report a ping as a failure.
            if (f.starts_with(":")) continue;
            const json e = payload(f);
            sawOps = sawOps || e["kind"] == "ops";
            if (e["kind"] == "presence") last = e;
        }
        // 101 is the first address and the 100 that joined; an older list with fewer peers does
        // not end the wait.
        return sawOps && last.is_object() && last["peers"].size() == 101u;
    }));
    EXPECT_TRUE(first->isOpen());
}

TEST_F(SheetHubTest, OnASharedSchedulerTheHubTicksWithoutAThreadAndTakesItsTicksAlongWhenItGoes) {
    auto shared = std::make_shared<events::Heartbeats>(std::chrono::milliseconds(20));
    std::atomic<int> otherTicks{0};
    shared->add([&otherTicks] {
        ++otherTicks;
        return true;
    });  // another owner's stream
    auto hub = std::make_unique<SheetHub>(shared);
    auto s = open(*hub, kA, 0);
    drain(*s);
    std::vector<std::string> frames;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& f : drain(*s)) frames.push_back(f);
        return !frames.empty();
    }));
    EXPECT_EQ(frames[0], ": ping\n\n");
    // The other owner's callback and one entry for the hub with its single stream.
    EXPECT_EQ(shared->registered(), 2u);
    // Must close the stream and take back the hub's entry before it returns, since the scheduler
    // lives on and would otherwise call into a destroyed hub.
    hub.reset();
    EXPECT_FALSE(s->isOpen());
    EXPECT_EQ(shared->registered(), 1u);
    // Read after the hub has gone, so a higher count later proves that the scheduler still runs.
    const int before = otherTicks;
    EXPECT_TRUE(waitUntil([&] { return otherTicks > before; }));  // the other owner ticks on
}

TEST_F(SheetHubTest, ClosingTheHubClosesItsStreams) {
    auto hub = std::make_unique<SheetHub>();
    auto s = open(*hub, kA, 0);
    // The test holds the stream too, so it outlives the hub and can still be asked.
    hub.reset();
    EXPECT_FALSE(s->isOpen());
    s->finish(http::StreamEnd::Finished);  // ends after the hub: nothing to leave
}

}  // namespace
}  // namespace qv::eventstest::sheet_hub_test
