#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/response.hpp"
#include "http/stream.hpp"

namespace qv::http::stream_test {
namespace {

TEST(Stream, BoundedQueueAndProducerClose) {
    Stream s(2);
    EXPECT_EQ(s.push("a"), Stream::Push::Queued);
    EXPECT_EQ(s.push("b"), Stream::Push::Queued);
    EXPECT_EQ(s.push("c"), Stream::Push::Full);
    bool closing = true;
    auto frames = s.takeFrames(closing);
    EXPECT_FALSE(closing);
    EXPECT_EQ(frames, (std::vector<std::string>{"a", "b"}));
    s.close();
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.push("d"), Stream::Push::Closed);
    s.takeFrames(closing);
    EXPECT_TRUE(closing);
}

TEST(Stream, OnCloseRunsOnceWithTheReasonAlsoWhenRegisteredLate) {
    Stream s(4);
    int calls = 0;
    StreamEnd seen = StreamEnd::Open;
    s.onClose([&](StreamEnd e) {
        ++calls;
        seen = e;
    });
    s.push("x");
    s.finish(StreamEnd::Departed);
    s.finish(StreamEnd::Finished);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, StreamEnd::Departed);
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.push("y"), Stream::Push::Closed);
    StreamEnd late = StreamEnd::Open;
    s.onClose([&](StreamEnd e) { late = e; });
    EXPECT_EQ(late, StreamEnd::Departed);
}

TEST(Stream, PushFromManyThreadsNeverExceedsTheBound) {
    Stream s(100);
    std::atomic<int> queued{0};
    std::vector<std::jthread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (s.push("f") == Stream::Push::Queued) ++queued;
        });
    producers.clear();
    EXPECT_EQ(queued.load(), 100);
    EXPECT_EQ(s.queued(), 100u);
}

TEST(ResponseWriter, FirstStatusWinsAndStreamReplacesTheBody) {
    ResponseWriter w;
    w.writeHeader(404);
    w.writeHeader(200);
    w.write("x");
    EXPECT_EQ(w.status(), 404);
    static const char kStatic[] = "static bytes";
    w.setStaticBody(kStatic);
    w.write("+more");
    EXPECT_EQ(w.body(), "static bytes+more");

    ResponseWriter s;
    s.write("ignored");
    auto st = s.startStream(8);
    EXPECT_EQ(s.startStream(), st);
    EXPECT_EQ(s.body(), "");
}

}  // namespace
}  // namespace qv::http::stream_test
