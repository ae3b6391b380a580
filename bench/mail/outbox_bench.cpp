// Building an outgoing message in memory: text and HTML bodies plus one large attachment.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "mail/outbox/message.hpp"

namespace {

// The fixed seed gives the same bytes on each run, so timings from different runs compare like
// with like.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        // Each draw supplies eight bytes, lowest first; the bound on i + j cuts the last draw
        // short, so with n = 10 the second one fills only s[8] and s[9].
        for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
    }
    return s;
}

void BM_BuildMessageWithAttachment(benchmark::State& state) {
    // Arg(25) gives 25 << 20 = 26,214,400 bytes, generated before the timed loop.
    const std::string data = randomBytes(static_cast<size_t>(state.range(0)) << 20);
    qv::mail::outbox::OutgoingMessage m;
    m.From = "ann@example.org";
    m.To = {"bob@example.net"};
    m.Subject = "Large file";
    m.BodyText = std::string(2000, 'x') + "\nThanks.\n";
    m.BodyHTML = "<p>" + std::string(2000, 'y') + "</p>";
    m.Attachments.push_back({"archive.bin", "application/octet-stream", qv::mail::outbox::bytesContent(data), ""});
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = qv::mail::outbox::buildMessage(m);
        if (!text) state.SkipWithError("build failed");
        bytes = text->size();
        benchmark::DoNotOptimize(text->data());
    }
    state.counters["message_MB"] = static_cast<double>(bytes) / (1 << 20);
    // Throughput counts the attachment's raw bytes; message_MB shows the built message's full
    // size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_BuildMessageWithAttachment)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace
