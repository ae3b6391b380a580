// The admin console's shared message counts: one load per minute, one load at a time, and what
// a failed load leaves to its caller and to those who waited for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "admin/count_cache.hpp"

namespace qv::admin::count_cache_test {
namespace {

using namespace std::chrono_literals;

// A loader that blocks until released, counting its calls.
struct GatedLoader {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    std::atomic<int> calls{0};
    Result<MessageCounts> next = MessageCounts{{"a@x.test", 3}};

    Result<MessageCounts> operator()() {
        ++calls;
        std::unique_lock lk(mu);
        ++entered;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
        return next;
    }
    void waitEntered(int n) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

class CountCache : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(unixSeconds(1800000000));
    int calls = 0;
    Result<MessageCounts> next = MessageCounts{{"a@x.test", 1}};
    MessageCountCache cache{[this]() -> Result<MessageCounts> {
                                ++calls;
                                return next;
                            },
                            clock};
};

TEST_F(CountCache, OneLoadServesEveryCallerForAMinute) {
    struct Step {
        std::chrono::seconds advance;
        int64_t stored;  // what the next load would give
        int64_t seen;
        int loads;
    } steps[] = {
        {0s, 1, 1, 1},   // cold: loads
        {59s, 2, 1, 1},  // 59 s later: still the cached map
        {1s, 3, 3, 2},   // at 60 s: loads again
        {30s, 4, 3, 2},
    };
    for (const Step& s : steps) {
        clock->advance(s.advance);
        next = MessageCounts{{"a@x.test", s.stored}};
        auto got = cache.Get();
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ((*got)->at("a@x.test"), s.seen);
        EXPECT_EQ(calls, s.loads);
    }
}

TEST_F(CountCache, AFailedLoadAnswersItsCallerAndTheNextRequestLoadsAgain) {
    next = Error("database: gone");
    auto first = cache.Get();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message, "database: gone");
    next = MessageCounts{{"a@x.test", 7}};
    auto second = cache.Get();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second)->at("a@x.test"), 7);
    EXPECT_EQ(calls, 2);
}

TEST(CountCacheConcurrency, ColdCallersAtOnceShareOneLoad) {
    auto clock = std::make_shared<FakeClock>(unixSeconds(1800000000));
    GatedLoader loader;
    MessageCountCache cache([&] { return loader(); }, clock);
    auto first = std::async(std::launch::async, [&] { return cache.Get(); });
    loader.waitEntered(1);
    std::vector<std::future<Result<std::shared_ptr<const MessageCounts>>>> waiters;
    for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [&] { return cache.Get(); }));
    std::this_thread::sleep_for(50ms);  // let the waiters block on the load in flight
    loader.release();
    auto got = first.get();
    ASSERT_TRUE(got.ok());
    for (auto& w : waiters) {
        auto r = w.get();
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, *got);  // the very map the load produced
    }
    EXPECT_EQ(loader.calls.load(), 1);
}

TEST(CountCacheConcurrency, WaitersOfAFailedLoadGetTheOlderMapOrUnavailable) {
    for (bool hadMap : {true, false}) {
        SCOPED_TRACE(hadMap ? "an older map is cached" : "nothing cached yet");
        auto clock = std::make_shared<FakeClock>(unixSeconds(1800000000));
        GatedLoader loader;
        bool gate = false;  // the first load passes straight through
        MessageCountCache cache(
            [&]() -> Result<MessageCounts> {
                if (!gate) return MessageCounts{{"old@x.test", 5}};
                return loader();
            },
            clock);
        if (hadMap) {
            ASSERT_TRUE(cache.Get().ok());
        }
        gate = true;
        clock->advance(10min);  // the older map is stale, and still what waiters get
        loader.next = Error("database: timeout");
        auto caller = std::async(std::launch::async, [&] { return cache.Get(); });
        loader.waitEntered(1);
        auto waiter = std::async(std::launch::async, [&] { return cache.Get(); });
        std::this_thread::sleep_for(50ms);
        loader.release();
        auto c = caller.get();
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().message, "database: timeout");
        auto w = waiter.get();
        if (hadMap) {
            ASSERT_TRUE(w.ok()) << w.error().message;
            EXPECT_EQ((*w)->at("old@x.test"), 5);
        } else {
            ASSERT_FALSE(w.ok());
            EXPECT_EQ(w.error().message, "message counts unavailable");
        }
    }
}

}  // namespace
}  // namespace qv::admin::count_cache_test
