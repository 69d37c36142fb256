// Comprehensions and folds, n = 10^6 sites or steps (counter: items per second). Fields the
// body walks or reads (xs, ys, z) are evaluated before the clock runs.
//
//   BM_RangeAffine      for i in 0..n { i * 0.5 + 1.0 }
//   BM_BoxAffine        for (i, j) in [1000, 1000] { i * 0.5 + j * 0.25 }
//   BM_RangeSin         for i in 0..n { sin(i * 0.5) }
//   BM_RangeSinCos      for i in 0..n { sin(i * 0.5) * cos(i * 0.25) }
//   BM_FieldSinCos      for x in xs { sin(x) * cos(x) }
//   BM_LockstepSelect   for [x, y] in [xs, ys] { if x > y then x * y else sin(x) }
//   BM_BoxGather        for (i, j) in [1000, 1000] { z[i, j] * 2.0 + 1.0 }
//   BM_RangeVec         for i in 0..n { vec(cos(i * 0.001), sin(i * 0.001)) }
//   BM_ReduceScalar     reduce s = 0.0 for x in 0..n { s + x * 0.5 }
//   BM_*NodeByNode      the same bodies with compiled bodies turned off: the interpreter's cost
//
// bench/comprehension.py times numpy's elementwise form of the same bodies in the same run
// and prints the ratio.
#include "bench/main.h"
#include "bench/loaded.h"

#include <string>
#include <vector>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/seed.h"

namespace {

using namespace glimmer;

constexpr const char* FIELDS = "port n = 1000000\n"
                               "xs = for i in 0..n { i * 0.000001 }\n"
                               "ys = for i in 0..n { 1.0 - i * 0.000001 }\n"
                               "z = for (i, j) in [1000, 1000] { i * 0.5 - j * 0.25 }\n";

using bench::Loaded;

void run(benchmark::State& state, const std::string& body, bool compile = true) {
    Loaded doc("/bench/comprehension.qrl", std::string(FIELDS) + "out = " + body + "\n");
    const std::vector<NodeId> before{doc.node("xs"), doc.node("ys"), doc.node("z")};
    for (auto _ : state) {
        state.PauseTiming();
        eval::Evaluator ev;
        ev.settings().compile_bodies = compile;
        eval::seed_ports(doc.g, doc.e.symbols, doc.e.names, ev);
        for (NodeId n : before)
            benchmark::DoNotOptimize(ev.eval(doc.g, n));
        state.ResumeTiming();
        eval::EvalResult r = ev.eval(doc.g, doc.node("out"));
        if (!r.is_value()) {
            state.SkipWithError(r.is_error() ? r.error().message.c_str() : "cancelled");
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_RangeAffine(benchmark::State& state) { run(state, "for i in 0..n { i * 0.5 + 1.0 }"); }
BENCHMARK(BM_RangeAffine)->Unit(benchmark::kMillisecond);

void BM_BoxAffine(benchmark::State& state) { run(state, "for (i, j) in [1000, 1000] { i * 0.5 + j * 0.25 }"); }
BENCHMARK(BM_BoxAffine)->Unit(benchmark::kMillisecond);

void BM_RangeSin(benchmark::State& state) { run(state, "for i in 0..n { sin(i * 0.5) }"); }
BENCHMARK(BM_RangeSin)->Unit(benchmark::kMillisecond);

void BM_RangeSinCos(benchmark::State& state) { run(state, "for i in 0..n { sin(i * 0.5) * cos(i * 0.25) }"); }
BENCHMARK(BM_RangeSinCos)->Unit(benchmark::kMillisecond);

void BM_FieldSinCos(benchmark::State& state) { run(state, "for x in xs { sin(x) * cos(x) }"); }
BENCHMARK(BM_FieldSinCos)->Unit(benchmark::kMillisecond);

void BM_LockstepSelect(benchmark::State& state) {
    run(state, "for [x, y] in [xs, ys] { if x > y then x * y else sin(x) }");
}
BENCHMARK(BM_LockstepSelect)->Unit(benchmark::kMillisecond);

void BM_BoxGather(benchmark::State& state) { run(state, "for (i, j) in [1000, 1000] { z[i, j] * 2.0 + 1.0 }"); }
BENCHMARK(BM_BoxGather)->Unit(benchmark::kMillisecond);

void BM_RangeVec(benchmark::State& state) { run(state, "for i in 0..n { vec(cos(i * 0.001), sin(i * 0.001)) }"); }
BENCHMARK(BM_RangeVec)->Unit(benchmark::kMillisecond);

// The interpreter's own cost per site, with compiled bodies turned off.
void BM_RangeSinNodeByNode(benchmark::State& state) { run(state, "for i in 0..n { sin(i * 0.5) }", false); }
BENCHMARK(BM_RangeSinNodeByNode)->Unit(benchmark::kMillisecond);

void BM_FieldSinCosNodeByNode(benchmark::State& state) { run(state, "for x in xs { sin(x) * cos(x) }", false); }
BENCHMARK(BM_FieldSinCosNodeByNode)->Unit(benchmark::kMillisecond);

void BM_ReduceScalar(benchmark::State& state) {
    run(state, "reduce s = 0.0 for x in 0..n: {max_iter: 1000000} { s + x * 0.5 }");
}
BENCHMARK(BM_ReduceScalar)->Unit(benchmark::kMillisecond);

} // namespace

GLIMMER_BENCHMARK_MAIN();
