// Comprehensions and folds, n = 10^6 sites or steps (counter: items per second).
//
//   BM_RangeAffine      for i in 0..n { i * 0.5 + 1.0 }
//   BM_BoxAffine        for (i, j) in [1000, 1000] { i * 0.5 + j * 0.25 }
//   BM_ReduceScalar     reduce s = 0.0 for x in 0..n { s + x * 0.5 }
//
// bench/comprehension.py times Python's list comprehension of the same bodies in the same
// run and prints the ratio.
#include "bench/main.h"

#include <string>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/seed.h"

namespace {

using namespace glimmer;

struct Loaded {
    Graph g;
    Elaborated e;
    NodeId root = 0;

    explicit Loaded(const std::string& text) {
        Workspace ws = graph::gather("/bench/comprehension.qrl", text);
        e = graph::elaborate(ws, g);
        for (const Symbol& s : e.symbols)
            if (s.name == "out")
                root = s.node;
    }
};

void run(benchmark::State& state, const std::string& text, std::int64_t items) {
    Loaded doc(text);
    for (auto _ : state) {
        eval::Evaluator ev;
        eval::seed_ports(doc.g, doc.e.symbols, doc.e.names, ev);
        eval::EvalResult r = ev.eval(doc.g, doc.root);
        if (!r.is_value()) {
            state.SkipWithError(r.is_error() ? r.error().message.c_str() : "cancelled");
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * items);
}

void BM_RangeAffine(benchmark::State& state) {
    run(state, "port n = 1000000\nout = for i in 0..n { i * 0.5 + 1.0 }\n", 1000000);
}
BENCHMARK(BM_RangeAffine)->Unit(benchmark::kMillisecond);

void BM_BoxAffine(benchmark::State& state) {
    run(state, "out = for (i, j) in [1000, 1000] { i * 0.5 + j * 0.25 }\n", 1000000);
}
BENCHMARK(BM_BoxAffine)->Unit(benchmark::kMillisecond);

void BM_ReduceScalar(benchmark::State& state) {
    run(state, "port n = 1000000\nout = reduce s = 0.0 for x in 0..n: {max_iter: 1000000} { s + x * 0.5 }\n",
        1000000);
}
BENCHMARK(BM_ReduceScalar)->Unit(benchmark::kMillisecond);

} // namespace

GLIMMER_BENCHMARK_MAIN();
