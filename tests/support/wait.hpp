// The one way a test waits for something another thread or process does: poll a condition
// until it holds or a deadline passes. Header only.
//
//   EXPECT_TRUE(waitUntil([&] { return sink.size() == 3; }));
//   ASSERT_TRUE(waitUntil([&] { return ready(); }, 60s, "the copy to finish"));
//   EXPECT_TRUE(waitUntil([&] { return c.count(); }, [](int n) { return n >= 2; }, {.what = "two calls"}));
//
// The result is a gtest assertion result: on failure it says what was awaited, for how long,
// and (in the observed form) the last value seen. The last pause ends at the deadline and the
// condition is checked once more there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace qv::testing {

struct Patience {
    std::chrono::milliseconds limit{10'000};
    // The longest pause between two polls: polls start 1 ms apart and double up to this, so a
    // quick condition is seen quickly and a costly probe (a request, a process) is not hammered.
    std::chrono::milliseconds every{10};
    std::string_view what{};
};

namespace waitdetail {

// What `observe` returns, as `accept` gets it.
template <class Observe>
using Seen = std::invoke_result_t<Observe&>&;

template <class Accept, class Observe>
concept Accepts = std::predicate<Accept&, Seen<Observe>>;

inline ::testing::AssertionResult timedOut(const Patience& p) {
    return ::testing::AssertionFailure() << "waited " << p.limit.count() << " ms for "
                                         << (p.what.empty() ? std::string_view("the condition") : p.what)
                                         << "; it never held";
}

// Sleeps until the next poll; false once the deadline has passed.
inline bool pause(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds& step,
                  std::chrono::milliseconds every) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    step = std::min(step, every);
    std::this_thread::sleep_for(std::min(step, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    step *= 2;
    return true;
}

}  // namespace waitdetail

// Polls `ready` (returning something testable as bool) until it holds or `p.limit` passes.
template <class Ready>
::testing::AssertionResult waitUntil(Ready&& ready, Patience p = {}) {
    const auto deadline = std::chrono::steady_clock::now() + p.limit;
    auto step = std::chrono::milliseconds(1);
    while (true) {
        if (ready()) return ::testing::AssertionSuccess();
        if (!waitdetail::pause(deadline, step, p.every)) return waitdetail::timedOut(p);
    }
}

template <class Ready>
::testing::AssertionResult waitUntil(Ready&& ready, std::chrono::milliseconds limit, std::string_view what = {}) {
    return waitUntil(std::forward<Ready>(ready), Patience{.limit = limit, .what = what});
}

// Polls `observe` until `accept` holds for what it returns; a failure shows the last value.
template <class Observe, waitdetail::Accepts<Observe> Accept>
::testing::AssertionResult waitUntil(Observe&& observe, Accept&& accept, Patience p = {}) {
    const auto deadline = std::chrono::steady_clock::now() + p.limit;
    auto step = std::chrono::milliseconds(1);
    while (true) {
        auto seen = observe();
        if (accept(seen)) return ::testing::AssertionSuccess();
        if (!waitdetail::pause(deadline, step, p.every)) {
            return waitdetail::timedOut(p) << "; last seen: " << ::testing::PrintToString(seen);
        }
    }
}

}  // namespace qv::testing
