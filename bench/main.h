/*
 * Brings in the benchmark library and the heap call, and offers a ready main as a macro, so a
 * program that must report more after its runs can include this and write its own main instead.
 */
#pragma once
// The entry of every benchmark.
#include <benchmark/benchmark.h>

#include "base/heap.h"

// Use once per program, outside any namespace, since it defines main. Initialize takes the flags
// it knows out of argv, so it must come before the check for unrecognized ones, which ends with
// status 1 before any benchmark runs.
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
