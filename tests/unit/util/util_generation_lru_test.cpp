// Values kept at the generation they were read at: served only at exactly that generation,
// never replaced by an older read, rid of entries no later reader can use, bounded.
#include "util/generation_lru.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::util::util_generation_lru_test {
namespace {

TEST(GenerationLru, ServesWhatTheLatestReadsPut) {
    struct Step {
        const char* key;
        uint64_t generation;
        int value;  // put; 0: only look
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::pair<Step, std::optional<int>>> finds;
        size_t size;
    };
    const Case cases[] = {
        {"same generation", {{"a", 3, 1}, {"b", 3, 2}}, {{{"a", 3, 0}, 1}, {{"b", 3, 0}, 2}, {{"a", 4, 0}, {}}}, 2},
        {"an older read never replaces a newer one",
         {{"a", 5, 1}, {"a", 4, 2}},
         {{{"a", 5, 0}, 1}, {{"a", 4, 0}, {}}},
         1},
        {"a newer read replaces an older one", {{"a", 4, 1}, {"a", 5, 2}}, {{{"a", 5, 0}, 2}, {{"a", 4, 0}, {}}}, 1},
        {"a later generation drops every earlier entry",
         {{"a", 1, 1}, {"b", 1, 2}, {"c", 2, 3}},
         {{{"a", 1, 0}, {}}, {{"b", 1, 0}, {}}, {{"c", 2, 0}, 3}},
         1},
        {"a slow reader's put stays beside the latest", {{"a", 6, 1}, {"b", 5, 2}}, {{{"b", 5, 0}, 2}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenerationLru<int> cache(8);
        for (const Step& s : c.steps) cache.put(s.key, s.generation, s.value);
        for (const auto& [s, want] : c.finds) EXPECT_EQ(cache.find(s.key, s.generation), want) << s.key;
        EXPECT_EQ(cache.size(), c.size);
    }
}

TEST(GenerationLru, BoundedLeastRecentlyUsedFirst) {
    GenerationLru<int> cache(2);
    cache.put("a", 1, 1);
    cache.put("b", 1, 2);
    EXPECT_TRUE(cache.find("a", 1));
    cache.put("c", 1, 3);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("a", 1), 1);
    EXPECT_EQ(cache.find("b", 1), std::nullopt);
    EXPECT_EQ(cache.find("c", 1), 3);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

// A value put out is freed after the lock is let go: its destructor may use the cache (and,
// above all, another caller is not held up while it is freed).
TEST(GenerationLru, ValuesPutOutAreFreedOutsideTheLock) {
    struct Probe {
        std::function<void()> onFree;
        Probe() = default;
        explicit Probe(std::function<void()> f) : onFree(std::move(f)) {}
        Probe(const Probe&) = default;
        Probe(Probe&& o) noexcept : onFree(std::move(o.onFree)) { o.onFree = nullptr; }
        ~Probe() {
            if (onFree) onFree();
        }
    };
    GenerationLru<Probe> cache(1);
    int freed = 0;
    auto probe = [&] {
        return Probe([&] {
            (void)cache.size();  // would wait for ever on a lock still held
            ++freed;
        });
    };
    cache.put("a", 1, probe());
    cache.put("b", 1, probe());  // evicts a
    cache.put("c", 2, probe());  // drops b, an earlier generation
    cache.put("c", 3, probe());  // replaces c
    cache.clear();
    EXPECT_EQ(freed, 4);
}

}  // namespace
}  // namespace qv::util::util_generation_lru_test
