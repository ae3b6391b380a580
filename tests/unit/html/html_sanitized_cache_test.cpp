// The cache of cleaned mail bodies: a hit needs the same mode and the same input bytes, so no
// body is ever shown with another message's or another mode's output, even when hashes collide;
// what it serves is byte for byte what the sanitiser gives.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "html/html.hpp"
#include "html/policy.hpp"
#include "html/sanitized_cache.hpp"

namespace html_sanitized_cache_test {
namespace {

using qv::html::SanitizedCache;
using Mode = SanitizedCache::Mode;

// Cleans by tagging the input with the mode, and counts the cleanings.
struct Cleaner {
    int runs = 0;
    std::string operator()(Mode mode, std::string_view input) {
        ++runs;
        return (mode == Mode::Mail ? "mail:" : "noimg:") + std::string(input);
    }
};

TEST(SanitizedCache, ServesOnlyTheSameInputInTheSameMode) {
    struct Case {
        const char* name;
        SanitizedCache::Hasher hasher;
    };
    const Case cases[] = {
        {"own hash", {}},
        {"every input collides", [](std::string_view) { return uint64_t{7}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SanitizedCache cache(1 << 20, 1 << 16, c.hasher);
        Cleaner clean;
        auto get = [&](Mode m, std::string_view in) { return cache.getOrClean(m, in, [&] { return clean(m, in); }); };

        EXPECT_EQ(get(Mode::Mail, "<p>a</p>"), "mail:<p>a</p>");
        EXPECT_EQ(get(Mode::Mail, "<p>b</p>"), "mail:<p>b</p>");           // another message
        EXPECT_EQ(get(Mode::MailNoImages, "<p>a</p>"), "noimg:<p>a</p>");  // another mode
        EXPECT_EQ(get(Mode::Mail, "<p>a</p "), "mail:<p>a</p ");           // same length, other bytes
        EXPECT_EQ(clean.runs, 4);
        EXPECT_EQ(get(Mode::Mail, "<p>a</p>"), "mail:<p>a</p>");
        EXPECT_EQ(get(Mode::MailNoImages, "<p>a</p>"), "noimg:<p>a</p>");
        EXPECT_EQ(get(Mode::Mail, "<p>b</p>"), "mail:<p>b</p>");
        EXPECT_EQ(clean.runs, 4);  // all three served from the cache
        EXPECT_EQ(cache.entries(), 4u);
    }
}

TEST(SanitizedCache, StaysWithinItsBytesAndSkipsLargeBodies) {
    SanitizedCache cache(100, 40);
    Cleaner clean;
    auto get = [&](std::string_view in) {
        return cache.getOrClean(Mode::Mail, in, [&] { return clean(Mode::Mail, in); });
    };
    const std::string big(30, 'x');  // 30 in + 35 out: over the entry bound
    EXPECT_EQ(get(big), "mail:" + big);
    EXPECT_EQ(get(big), "mail:" + big);
    EXPECT_EQ(clean.runs, 2);
    EXPECT_EQ(cache.entries(), 0u);

    for (const char* in : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "dddddddddd"}) get(in);  // 25 bytes each
    EXPECT_LE(cache.bytes(), 100u);
    get("eeeeeeeeee");  // pushes out the least recently used, "aaaaaaaaaa"
    EXPECT_LE(cache.bytes(), 100u);
    const int before = clean.runs;
    get("eeeeeeeeee");
    get("bbbbbbbbbb");
    EXPECT_EQ(clean.runs, before);
    get("aaaaaaaaaa");
    EXPECT_EQ(clean.runs, before + 1);
}

TEST(SanitizedCache, ConcurrentReadersGetTheirOwnOutputs) {
    SanitizedCache cache(1 << 20, 1 << 16, [](std::string_view s) { return uint64_t(s.size() % 3); });
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string in = "<b>" + std::to_string((i * 7 + t) % 50) + "</b>";
                const Mode m = i % 2 ? Mode::Mail : Mode::MailNoImages;
                const std::string want = (m == Mode::Mail ? "mail:" : "noimg:") + in;
                if (cache.getOrClean(m, in, [&] { return want; }) != want) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(SanitizedMail, OpenedAgainGivesTheSanitisersBytes) {
    const std::string body =
        "<div style=\"color:red\"><img src=\"https://img.example/a.png\"><a href=\"https://x.example\">x</a>"
        "<script>alert(1)</script></div>";
    const std::string mail = qv::html::Sanitize(qv::html::mailPolicy(), body);
    const std::string noImages = qv::html::Sanitize(qv::html::mailPolicyNoImages(), body);
    ASSERT_NE(mail, noImages);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(qv::html::sanitizeMail(body), mail);
        EXPECT_EQ(qv::html::safeHTMLNoImages(body), noImages);
        EXPECT_EQ(qv::html::safeHTMLWithCID(body, {}), mail);
    }
}

}  // namespace

}  // namespace html_sanitized_cache_test
