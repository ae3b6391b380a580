// Per-request latency for the benchmarks: each iteration's body is timed on its own and the
// benchmark reports p50_ms and p95_ms as counters beside Google Benchmark's mean.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace qv::bench {

// Runs setup (untimed) and body per iteration; adds p50/p95 of body in milliseconds.
// p50_ms and p95_ms of the iterations' times, in milliseconds; nothing when there were none.
inline void reportPercentiles(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
}

template <class S, class F>
void timedLoop(benchmark::State& state, S&& setup, F&& body) {
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        setup();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        body();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    reportPercentiles(state, ms);
}

template <class F>
void timedLoop(benchmark::State& state, F&& body) {
    timedLoop(state, [] {}, std::forward<F>(body));
}

// The same without setup; the loop is never paused.
template <class F>
void timed(benchmark::State& state, F&& body) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    reportPercentiles(state, ms);
}

}  // namespace qv::bench
