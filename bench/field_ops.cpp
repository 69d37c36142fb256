// Field arithmetic over 10^6-site fields, the workload for which a user would otherwise
// reach for numpy: x * 2.0 + y * y, x > y, -x, and i * 3 + 1 over an Int field. Each
// operator node is one call of eval::binop or eval::neg on the values its operands hold,
// as the node interpreter makes it; the fields are built directly as values.
// bench/field_ops.py runs the same expressions with numpy and prints the ratios.
#include "bench/main.h"

#include <cmath>
#include <memory>
#include <vector>

#include "bench/field_doc.h"
#include "eval/entries.h"

namespace {

using glimmer::ArrayData;
using glimmer::BinOp;
using glimmer::Elem;
using glimmer::Value;

constexpr uint64_t SITES = 1'000'000;

Value field(Elem elem, double (*at)(uint64_t)) {
    glimmer::Components data(SITES);
    for (uint64_t i = 0; i < SITES; ++i)
        data[i] = at(i);
    return Value::array(ArrayData{{SITES}, std::move(elem), std::move(data), {}});
}

const Value& x() {
    static const Value v = field(Elem::real(), [](uint64_t i) { return std::sin(0.001 * double(i)); });
    return v;
}
const Value& y() {
    static const Value v = field(Elem::real(), [](uint64_t i) { return std::cos(0.002 * double(i)); });
    return v;
}
const Value& ints() {
    static const Value v = field(Elem::integer(), [](uint64_t i) { return double(i % 1000) - 500.0; });
    return v;
}

Value node(BinOp op, const Value& a, const Value& b) {
    auto r = glimmer::eval::binop(op, a, b);
    if (!r)
        std::abort();
    return std::move(r).value();
}

void finish(benchmark::State& state, int nodes) {
    state.SetItemsProcessed(state.iterations() * int64_t(SITES));
    state.counters["nodes"] = nodes;
}

// x * 2.0 + y * y: three nodes.
void BM_AxPlusYY(benchmark::State& state) {
    const Value two = Value::real(2.0);
    for (auto _ : state) {
        Value t = node(BinOp::Mul, x(), two);
        Value u = node(BinOp::Mul, y(), y());
        Value r = node(BinOp::Add, t, u);
        benchmark::DoNotOptimize(r);
    }
    finish(state, 3);
}
BENCHMARK(BM_AxPlusYY)->Unit(benchmark::kMicrosecond);

void BM_Greater(benchmark::State& state) {
    for (auto _ : state) {
        Value r = node(BinOp::Gt, x(), y());
        benchmark::DoNotOptimize(r);
    }
    finish(state, 1);
}
BENCHMARK(BM_Greater)->Unit(benchmark::kMicrosecond);

void BM_Negate(benchmark::State& state) {
    for (auto _ : state) {
        auto r = glimmer::eval::neg(x());
        benchmark::DoNotOptimize(r);
    }
    finish(state, 1);
}
BENCHMARK(BM_Negate)->Unit(benchmark::kMicrosecond);

// i * 3 + 1 over an Int field: two nodes, the result an Int field.
void BM_IntAffine(benchmark::State& state) {
    const Value three = Value::integer(3);
    const Value one = Value::integer(1);
    for (auto _ : state) {
        Value t = node(BinOp::Mul, ints(), three);
        Value r = node(BinOp::Add, t, one);
        benchmark::DoNotOptimize(r);
    }
    finish(state, 2);
}
BENCHMARK(BM_IntAffine)->Unit(benchmark::kMicrosecond);

// The same expressions as bindings of a document over ports that hold the fields, each
// evaluated afresh through the evaluator, as a session evaluates them after a commit.
glimmer::bench::FieldDoc& doc() {
    static glimmer::bench::FieldDoc d("port x = 0.0\nport y = 0.0\nport i = 0\n"
                                      "axyy = x * 2.0 + y * y\ngreater = x > y\nnegated = -x\n"
                                      "affine = i * 3 + 1\n",
                                      {{"x", x()}, {"y", y()}, {"i", ints()}});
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
void BM_DocAxPlusYY(benchmark::State& state) { by_document(state, "axyy", 3); }
void BM_DocGreater(benchmark::State& state) { by_document(state, "greater", 1); }
void BM_DocNegate(benchmark::State& state) { by_document(state, "negated", 1); }
void BM_DocIntAffine(benchmark::State& state) { by_document(state, "affine", 2); }
BENCHMARK(BM_DocAxPlusYY)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocGreater)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocNegate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocIntAffine)->Unit(benchmark::kMicrosecond);

// The nodes of x * 2.0 + y * y one at a time.
void BM_NodeFieldTimesNumber(benchmark::State& state) {
    const Value two = Value::real(2.0);
    for (auto _ : state) {
        Value r = node(BinOp::Mul, x(), two);
        benchmark::DoNotOptimize(r);
    }
    finish(state, 1);
}
BENCHMARK(BM_NodeFieldTimesNumber)->Unit(benchmark::kMicrosecond);

void BM_NodeFieldPlusField(benchmark::State& state) {
    for (auto _ : state) {
        Value r = node(BinOp::Add, x(), y());
        benchmark::DoNotOptimize(r);
    }
    finish(state, 1);
}
BENCHMARK(BM_NodeFieldPlusField)->Unit(benchmark::kMicrosecond);

// Not an operator path: x * 2.0 + y * y as one hand-written pass into one new field, the
// floor that evaluating the three nodes separately is measured against.
void BM_FusedReference(benchmark::State& state) {
    const double* px = x().if_array()->data.data();
    const double* py = y().if_array()->data.data();
    for (auto _ : state) {
        glimmer::Components out(SITES);
        for (uint64_t i = 0; i < SITES; ++i)
            out[i] = px[i] * 2.0 + py[i] * py[i];
        Value r = Value::array(ArrayData{{SITES}, Elem::real(), std::move(out), {}});
        benchmark::DoNotOptimize(r);
    }
    finish(state, 1);
}
BENCHMARK(BM_FusedReference)->Unit(benchmark::kMicrosecond);

} // namespace

GLIMMER_BENCHMARK_MAIN();
