// Elementwise math and reductions over 10^6-site Real fields, the workload for which a user
// would otherwise reach for numpy: sin(x) * 2.0 + y ^ 2, sqrt(x*x + y*y), exp(-x), sum,
// mean, min, max and extent of x, and the reductions of a chain sum(x * k) and
// mean(sin(x) + y), beside the plain sequential loops that compute them. Each node is one call of eval::call_builtin,
// eval::binop or eval::neg on the values its operands hold, as the node interpreter makes
// it; the fields are built directly as values. bench/field_math.py runs the same
// expressions with numpy and prints the ratios.
#include "bench/main.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/heap.h"
#include "bench/field_doc.h"
#include "elab/builtins.h"
#include "eval/entries.h"

namespace {

using glimmer::ArrayData;
using glimmer::BinOp;
using glimmer::Elem;
using glimmer::Value;

constexpr uint64_t SITES = 1'000'000;

// On huge pages where the system offers them on request, as the data readers place what
// they load and as numpy places its arrays: on a virtual machine a scan of 8 MB over small
// pages spends more on address translation than on the samples.
Value field(double (*at)(uint64_t)) {
    glimmer::Components data(SITES); // not written yet
    glimmer::heap::prefer_huge_pages(data.data(), SITES * sizeof(double));
    for (uint64_t i = 0; i < SITES; ++i)
        data[i] = at(i);
    return Value::array(ArrayData{{SITES}, Elem::real(), std::move(data), {}});
}

const Value& x() {
    static const Value v = field([](uint64_t i) { return std::sin(0.001 * double(i)); });
    return v;
}
const Value& y() {
    static const Value v = field([](uint64_t i) { return std::cos(0.002 * double(i)); });
    return v;
}

Value checked(glimmer::eval::Answer r) {
    if (!r)
        std::abort();
    return std::move(r).value();
}
Value node(BinOp op, const Value& a, const Value& b) { return checked(glimmer::eval::binop(op, a, b)); }
// By the builtin's row, as a call node that resolved it when it was built calls it.
Value call(std::string_view name, const Value& a) {
    auto id = glimmer::builtins::find(name);
    if (!id)
        std::abort();
    return checked(glimmer::eval::call_builtin(*id, std::span<const Value>(&a, 1)));
}

// The fields are built on first use; building them is no part of any measurement.
void warm() {
    benchmark::DoNotOptimize(x());
    benchmark::DoNotOptimize(y());
}

void finish(benchmark::State& state, int nodes) {
    state.SetItemsProcessed(state.iterations() * int64_t(SITES));
    state.counters["nodes"] = nodes;
}

// sin(x) * 2.0 + y ^ 2: four nodes.
void BM_SinAxPlusYSquared(benchmark::State& state) {
    const Value two = Value::real(2.0);
    const Value power = Value::integer(2);
    warm();
    for (auto _ : state) {
        Value s = call("sin", x());
        Value t = node(BinOp::Mul, s, two);
        Value u = node(BinOp::Pow, y(), power);
        Value r = node(BinOp::Add, t, u);
        benchmark::DoNotOptimize(r);
    }
    finish(state, 4);
}
BENCHMARK(BM_SinAxPlusYSquared)->Unit(benchmark::kMicrosecond);

// sqrt(x*x + y*y): four nodes.
void BM_Hypot(benchmark::State& state) {
    warm();
    for (auto _ : state) {
        Value a = node(BinOp::Mul, x(), x());
        Value b = node(BinOp::Mul, y(), y());
        Value c = node(BinOp::Add, a, b);
        Value r = call("sqrt", c);
        benchmark::DoNotOptimize(r);
    }
    finish(state, 4);
}
BENCHMARK(BM_Hypot)->Unit(benchmark::kMicrosecond);

// exp(-x): two nodes.
void BM_ExpNeg(benchmark::State& state) {
    warm();
    for (auto _ : state) {
        Value n = checked(glimmer::eval::neg(x()));
        Value r = call("exp", n);
        benchmark::DoNotOptimize(r);
    }
    finish(state, 2);
}
BENCHMARK(BM_ExpNeg)->Unit(benchmark::kMicrosecond);

// The same expressions as bindings of a document over ports that hold the fields, each
// evaluated afresh through the evaluator, as a session evaluates them after a commit.
glimmer::bench::FieldDoc& doc() {
    static glimmer::bench::FieldDoc d("port x = 0.0\nport y = 0.0\nport k = 3.0\n"
                                      "wave = sin(x) * 2.0 + y ^ 2\nradius = sqrt(x*x + y*y)\ndecay = exp(-x)\n"
                                      "scaled = sum(x * k)\nmixed = mean(sin(x) + y)\n",
                                      {{"x", x()}, {"y", y()}});
    return d;
}

void by_document(benchmark::State& state, std::string_view name, int nodes) {
    const glimmer::NodeId node = doc().binding(name);
    for (auto _ : state) {
        Value r = doc().fresh(node);
        benchmark::DoNotOptimize(r);
    }
    finish(state, nodes);
}
void BM_DocSinAxPlusYSquared(benchmark::State& state) { by_document(state, "wave", 4); }
void BM_DocHypot(benchmark::State& state) { by_document(state, "radius", 4); }
void BM_DocExpNeg(benchmark::State& state) { by_document(state, "decay", 2); }
BENCHMARK(BM_DocSinAxPlusYSquared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocHypot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocExpNeg)->Unit(benchmark::kMicrosecond);

// The reductions of a chain: the chain's field is never built.
void BM_DocSumXK(benchmark::State& state) { by_document(state, "scaled", 2); }
void BM_DocMeanSinXPlusY(benchmark::State& state) { by_document(state, "mixed", 3); }
BENCHMARK(BM_DocSumXK)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocMeanSinXPlusY)->Unit(benchmark::kMicrosecond);

// The same as plain sequential loops over the components, adding in the same order; k is
// read through a volatile so that the compiler cannot fold it.
void BM_LoopSumXK(benchmark::State& state) {
    warm();
    const double* p = x().if_array()->data.data();
    volatile double k_in = 3.0;
    for (auto _ : state) {
        const double k = k_in;
        double s = -0.0;
        for (uint64_t i = 0; i < SITES; ++i)
            s += p[i] * k;
        benchmark::DoNotOptimize(s);
    }
    finish(state, 2);
}
void BM_LoopMeanSinXPlusY(benchmark::State& state) {
    warm();
    const double* p = x().if_array()->data.data();
    const double* q = y().if_array()->data.data();
    for (auto _ : state) {
        double s = -0.0;
        for (uint64_t i = 0; i < SITES; ++i)
            s += std::sin(p[i]) + q[i];
        benchmark::DoNotOptimize(s / double(SITES));
    }
    finish(state, 3);
}
BENCHMARK(BM_LoopSumXK)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopMeanSinXPlusY)->Unit(benchmark::kMicrosecond);

void reduction(benchmark::State& state, std::string_view name) {
    warm();
    for (auto _ : state) {
        Value r = call(name, x());
        benchmark::DoNotOptimize(r);
    }
    finish(state, 1);
}
void BM_Sum(benchmark::State& state) { reduction(state, "sum"); }
void BM_Mean(benchmark::State& state) { reduction(state, "mean"); }
void BM_Min(benchmark::State& state) { reduction(state, "min"); }
void BM_Max(benchmark::State& state) { reduction(state, "max"); }
void BM_Extent(benchmark::State& state) { reduction(state, "extent"); }
BENCHMARK(BM_Sum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mean)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Min)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Max)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Extent)->Unit(benchmark::kMicrosecond);

} // namespace

GLIMMER_BENCHMARK_MAIN();
