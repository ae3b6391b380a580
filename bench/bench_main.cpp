// The benchmarks' entry: the executable's allocator settings first, so figures measure what runs.
#include <benchmark/benchmark.h>

#include "util/allocator.hpp"

int main(int argc, char** argv) {
    qv::TuneAllocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
