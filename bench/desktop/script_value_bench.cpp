// Reading a page message's 35 MB base64 text (a 25 MiB file) out of its script value on the
// window's main thread: in slices of several sizes, and whole as the engine converts it (one
// conversion into a buffer three times the text, then a copy into the call's string).
#include <benchmark/benchmark.h>
#include <jsc/jsc.h>

#include <cstring>
#include <string>

#include "bench_timing.hpp"
#include "desktop/shell/script_value.hpp"

namespace {

constexpr size_t kText = (25u << 20) / 3 * 4;

struct Text {
    JSCContext* ctx = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(
        ctx, ("'QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo='.slice(0, 36).repeat(" + std::to_string(kText / 36) + ")").c_str(),
        -1);
    static Text& get() {
        static Text t;
        return t;
    }
};

void BM_ReadTextInSlices(benchmark::State& state) {
    JSCValue* v = Text::get().value;
    const auto slice = static_cast<size_t>(state.range(0));
    qv::bench::timedLoop(state, [&] {
        std::string s = qv::desktop::shell::scriptText(v, slice);
        benchmark::DoNotOptimize(s.data());
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kText));
}
BENCHMARK(BM_ReadTextInSlices)
    ->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Arg(64 << 20)
    ->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadTextWhole(benchmark::State& state) {
    JSCValue* v = Text::get().value;
    qv::bench::timedLoop(state, [&] {
        char* text = jsc_value_to_string(v);
        std::string s(text);
        g_free(text);
        benchmark::DoNotOptimize(s.data());
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kText));
}
BENCHMARK(BM_ReadTextWhole)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
