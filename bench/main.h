#pragma once
// The entry of every benchmark: the program's memory policy first, so that a benchmark
// measures what the program does.
#include <benchmark/benchmark.h>

#include "base/heap.h"

#define GLIMMER_BENCHMARK_MAIN()                                                                             \
    int main(int argc, char** argv) {                                                                        \
        glimmer::heap::retain_freed_memory();                                                                \
        benchmark::Initialize(&argc, argv);                                                                  \
        if (benchmark::ReportUnrecognizedArguments(argc, argv))                                              \
            return 1;                                                                                        \
        benchmark::RunSpecifiedBenchmarks();                                                                 \
        benchmark::Shutdown();                                                                               \
        return 0;                                                                                            \
    }
