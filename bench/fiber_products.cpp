// The fiber products over 10^6-site fields: a Mat<3, 3> field times a Mat<3, 3> field, two
// Complex fields multiplied, two Covector<Real, 3> fields wedged, and two Site<2> fields
// added. Each is one call of eval::binop, as the node interpreter makes it.
// bench/fiber_products.py runs the same products with numpy and prints the ratios.
#include "bench/main.h"

#include <cmath>
#include <vector>

#include "eval/entries.h"

namespace {

using glimmer::ArrayData;
using glimmer::BinOp;
using glimmer::Elem;
using glimmer::Value;

constexpr uint64_t SITES = 1'000'000;

// A field whose component j of site i is sin(i + phase · j).
Value field(Elem elem, double phase) {
    const uint64_t dim = elem.dim();
    glimmer::Components data(SITES * dim);
    for (uint64_t i = 0; i < SITES; ++i)
        for (uint64_t j = 0; j < dim; ++j)
            data[i * dim + j] = std::sin(double(i) + phase * double(j));
    return Value::array(ArrayData{{SITES}, std::move(elem), std::move(data), {}});
}

void run(benchmark::State& state, BinOp op, const Value& a, const Value& b) {
    for (auto _ : state) {
        auto r = glimmer::eval::binop(op, a, b);
        if (!r)
            std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(SITES));
}

void BM_MatProduct(benchmark::State& state) {
    static const Value a = field(Elem::mat(3, 3), 0.5), b = field(Elem::mat(3, 3), 0.7);
    run(state, BinOp::Mul, a, b);
}
BENCHMARK(BM_MatProduct)->Unit(benchmark::kMicrosecond);

void BM_ComplexProduct(benchmark::State& state) {
    static const Value a = field(Elem::complex(), 0.5), b = field(Elem::complex(), 0.7);
    run(state, BinOp::Mul, a, b);
}
BENCHMARK(BM_ComplexProduct)->Unit(benchmark::kMicrosecond);

void BM_Wedge(benchmark::State& state) {
    static const Value a = field(Elem::covector(3), 0.5), b = field(Elem::covector(3), 0.7);
    run(state, BinOp::Pow, a, b);
}
BENCHMARK(BM_Wedge)->Unit(benchmark::kMicrosecond);

void BM_SiteSum(benchmark::State& state) {
    static const Value a = field(Elem::site(2), 0.5), b = field(Elem::site(2), 0.7);
    run(state, BinOp::Add, a, b);
}
BENCHMARK(BM_SiteSum)->Unit(benchmark::kMicrosecond);

} // namespace

GLIMMER_BENCHMARK_MAIN();
