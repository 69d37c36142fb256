// Subscripts of large fields: a range slice of a 10^6-site field, and a row and a column of a
// 1000×1000 field. Each is one call of eval::subscript_value, as the node interpreter makes
// it; items per second are the sites taken.
#include "bench/main.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "eval/subscript.h"

namespace {

using glimmer::ArrayData;
using glimmer::Elem;
using glimmer::Value;
using glimmer::eval::SelVal;

Value make(std::vector<uint64_t> shape) {
    uint64_t n = 1;
    for (uint64_t e : shape)
        n *= e;
    glimmer::Components data(n);
    for (uint64_t i = 0; i < n; ++i)
        data[i] = std::sin(0.001 * double(i));
    return Value::array(ArrayData{std::move(shape), Elem::real(), std::move(data), {}});
}

const Value& line() {
    static const Value v = make({1'000'000});
    return v;
}
const Value& square() {
    static const Value v = make({1000, 1000});
    return v;
}

void run(benchmark::State& state, const Value& base, std::vector<SelVal> sels, int64_t sites) {
    for (auto _ : state) {
        auto r = glimmer::eval::subscript_value(base, sels);
        if (!r)
            std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * sites);
}

SelVal all() {
    return SelVal{SelVal::Range{}};
}
SelVal at(int64_t i) {
    return SelVal{SelVal::Int{i}};
}

// f[100000..900000]: 800000 sites.
void BM_RangeSlice(benchmark::State& state) {
    run(state, line(), {SelVal{SelVal::Range{100'000, 900'000, false}}}, 800'000);
}
BENCHMARK(BM_RangeSlice)->Unit(benchmark::kMicrosecond);

// f[500, ..]: one contiguous row.
void BM_Row(benchmark::State& state) {
    run(state, square(), {at(500), all()}, 1000);
}
BENCHMARK(BM_Row)->Unit(benchmark::kMicrosecond);

// f[.., 500]: one site from each row.
void BM_Column(benchmark::State& state) {
    run(state, square(), {all(), at(500)}, 1000);
}
BENCHMARK(BM_Column)->Unit(benchmark::kMicrosecond);

// f[250..750, 250..750]: a quarter of the sites, 500 runs of 500.
void BM_Block(benchmark::State& state) {
    run(state, square(), {SelVal{SelVal::Range{250, 750, false}}, SelVal{SelVal::Range{250, 750, false}}},
        250'000);
}
BENCHMARK(BM_Block)->Unit(benchmark::kMicrosecond);

} // namespace

GLIMMER_BENCHMARK_MAIN();
