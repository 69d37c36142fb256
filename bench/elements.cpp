// Building plot elements over 10^6 points: `line` with a colour per point (from series, and
// from a table of plane points), `points` over a table of plane points, and `faces` over a
// 1000 x 1000 grid surface (indexes as one flat Int run, and as three Int columns). Each is
// one call of the builtin as the node interpreter makes it, over argument values built
// directly.
//
// Counters: items are points (vertices for faces) per second; "B/pt" is the bytes of the
// element's columns per point; "new B/pt" the part of them built by the call (shared
// columns cost nothing); "peak B/pt" the most the call held at once, counted by the
// allocator below, which the columns' own size should bound within about twice.
#include "bench/main.h"

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "eval/entries.h"
#include "value/view_value.h"

// ---- allocation counting: live and peak bytes over the whole program ----

namespace {
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void* counted(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    int64_t now = live_bytes += int64_t(malloc_usable_size(p));
    int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void uncounted(void* p) {
    if (!p)
        return;
    live_bytes -= int64_t(malloc_usable_size(p));
    std::free(p);
}
} // namespace

void* operator new(size_t n) {
    return counted(n);
}
void* operator new[](size_t n) {
    return counted(n);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, size_t) noexcept {
    uncounted(p);
}

namespace {

using glimmer::ArrayData;
using glimmer::Column;
using glimmer::Elem;
using glimmer::ElemVal;
using glimmer::Value;

constexpr uint64_t POINTS = 1'000'000;
constexpr uint64_t GRID = 1000; // vertices along each side of the surface

Value array_value(ArrayData a) {
    return Value(Value::Variant(std::in_place_type<std::shared_ptr<const ArrayData>>,
                                std::make_shared<const ArrayData>(std::move(a))));
}

Value series(double (*at)(uint64_t)) {
    glimmer::Components d(POINTS);
    for (uint64_t i = 0; i < POINTS; ++i)
        d[i] = at(i);
    return array_value(ArrayData::series(std::move(d)));
}

const Value& xs() {
    static const Value v = series([](uint64_t i) { return 0.001 * double(i); });
    return v;
}
const Value& ys() {
    static const Value v = series([](uint64_t i) { return std::sin(0.001 * double(i)); });
    return v;
}
const Value& colours() {
    static const Value v = [] {
        glimmer::Components d(POINTS * 3);
        for (uint64_t i = 0; i < POINTS; ++i) {
            d[3 * i] = double(i % 256) / 255.0;
            d[3 * i + 1] = 0.5;
            d[3 * i + 2] = 1.0 - double(i % 256) / 255.0;
        }
        return array_value(ArrayData{{POINTS}, Elem::color(), std::move(d), {}});
    }();
    return v;
}
const Value& plane() {
    static const Value v = [] {
        glimmer::Components d(POINTS * 2);
        for (uint64_t i = 0; i < POINTS; ++i) {
            d[2 * i] = 0.001 * double(i);
            d[2 * i + 1] = std::sin(0.001 * double(i));
        }
        return array_value(ArrayData{{POINTS}, Elem::vec_of(Elem::real(), 2), std::move(d), {}});
    }();
    return v;
}
// A height field over the grid, as a table of world vertices.
const Value& surface() {
    static const Value v = [] {
        glimmer::Components d;
        d.reserve(GRID * GRID * 3);
        for (uint64_t i = 0; i < GRID; ++i)
            for (uint64_t j = 0; j < GRID; ++j) {
                double x = double(i) / GRID, y = double(j) / GRID;
                d.insert(d.end(), {x, y, std::sin(6 * x) * std::cos(6 * y)});
            }
        return array_value(ArrayData{{GRID * GRID}, Elem::vec_of(Elem::real(), 3), std::move(d), {}});
    }();
    return v;
}
// Two triangles per grid cell: the flat run and the same as three columns.
std::vector<glimmer::Components> triangle_columns() {
    std::vector<glimmer::Components> cols(3);
    for (uint64_t i = 0; i + 1 < GRID; ++i)
        for (uint64_t j = 0; j + 1 < GRID; ++j) {
            double a = double(i * GRID + j), b = a + 1, c = a + GRID, d = c + 1;
            for (auto [p, q, r] : {std::array{a, b, d}, std::array{a, d, c}}) {
                cols[0].push_back(p);
                cols[1].push_back(q);
                cols[2].push_back(r);
            }
        }
    return cols;
}
const Value& flat_indexes() {
    static const Value v = [] {
        auto cols = triangle_columns();
        glimmer::Components run;
        run.reserve(cols[0].size() * 3);
        for (size_t s = 0; s < cols[0].size(); ++s)
            run.insert(run.end(), {cols[0][s], cols[1][s], cols[2][s]});
        const uint64_t n = run.size();
        return array_value(ArrayData{{n}, Elem::integer(), std::move(run), {}});
    }();
    return v;
}
const Value& column_indexes() {
    static const Value v = [] {
        Value::List items;
        for (auto& c : triangle_columns()) {
            const uint64_t n = c.size();
            items.push_back(array_value(ArrayData{{n}, Elem::integer(), std::move(c), {}}));
        }
        return Value::list(std::move(items));
    }();
    return v;
}

// The bytes of an element's columns, and the part of them not shared with the arguments.
struct Bytes {
    uint64_t all = 0;
    uint64_t built = 0;
};
Bytes column_bytes(const ElemVal& e, std::span<const Value> args) {
    Bytes b;
    auto add = [&](const Column& c) {
        if (!c)
            return;
        uint64_t n = c->data.size() * sizeof(double);
        b.all += n;
        bool shared = false;
        for (const Value& a : args)
            shared = shared || a.if_array() == c.get();
        if (!shared)
            b.built += n;
    };
    // A mesh's index table is always its own, at 32 bits an entry.
    auto add_indexes = [&](const glimmer::IdIndexes& t) {
        if (!t)
            return;
        b.all += t->data.size() * sizeof(uint32_t);
        b.built += t->data.size() * sizeof(uint32_t);
    };
    std::visit(
        [&](const auto& el) {
            using T = std::decay_t<decltype(el)>;
            if constexpr (std::is_same_v<T, ElemVal::Line>) {
                if (el.x)
                    add(*el.x);
                add(el.y), add(el.color), add(el.width);
            } else if constexpr (std::is_same_v<T, ElemVal::Points>) {
                add(el.x), add(el.y), add(el.size), add(el.color);
            } else if constexpr (std::is_same_v<T, ElemVal::Faces>) {
                add(el.verts), add_indexes(el.indexes), add(el.color);
            }
        },
        e.v);
    return b;
}

void run(benchmark::State& state, std::string_view name, std::vector<Value> args, uint64_t points) {
    Bytes bytes;
    int64_t peak = 0;
    for (auto _ : state) {
        const int64_t before = live_bytes.load();
        peak_bytes = before;
        auto r = glimmer::eval::call_builtin(name, args);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        peak = std::max(peak, peak_bytes.load() - before);
        const auto& view = *r.value().if_view();
        bytes = column_bytes(std::get<glimmer::ViewVal::Elem>(view.v).elem, args);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(points));
    state.counters["B/pt"] = double(bytes.all) / double(points);
    state.counters["new B/pt"] = double(bytes.built) / double(points);
    state.counters["peak B/pt"] = double(peak) / double(points);
}

// line(x, y) with one colour per point: every column is the argument's own.
void BM_LineSeries(benchmark::State& state) {
    run(state, "line", {xs(), ys(), colours(), Value::real(1.5), Value::str("linear")}, POINTS);
}
BENCHMARK(BM_LineSeries)->Unit(benchmark::kMicrosecond);

// line over plane points with one colour per point: x and y read out of the table.
void BM_LinePlane(benchmark::State& state) {
    run(state, "line", {plane(), colours(), Value()}, POINTS);
}
BENCHMARK(BM_LinePlane)->Unit(benchmark::kMicrosecond);

void BM_PointsPlane(benchmark::State& state) {
    run(state, "points", {plane(), Value::real(5.0), Value::str("#56b6c2"), Value::str("circle")}, POINTS);
}
BENCHMARK(BM_PointsPlane)->Unit(benchmark::kMicrosecond);

// A grid surface: the flat run is shared and checked once; columns are interleaved first.
void BM_FacesFlat(benchmark::State& state) {
    run(state, "faces", {surface(), flat_indexes(), Value::str("#56b6c2"), Value::str("face")}, GRID * GRID);
}
BENCHMARK(BM_FacesFlat)->Unit(benchmark::kMicrosecond);

void BM_FacesColumns(benchmark::State& state) {
    run(state, "faces", {surface(), column_indexes(), Value::str("#56b6c2"), Value::str("face")},
        GRID * GRID);
}
BENCHMARK(BM_FacesColumns)->Unit(benchmark::kMicrosecond);

// A colour per point read through the viridis ramp, as a heat map colours its sites: over
// nine stops spaced evenly, as `for k in 0..9 { k / 8.0 }` writes them, and over the same with
// one stop moved off the even spacing, which the table searches.
void interp_viridis(benchmark::State& state, bool even) {
    Value::List stops;
    for (int k = 0; k < 9; ++k)
        stops.push_back(Value::real(k == 4 && !even ? 0.45 : k / 8.0));
    const Value ramp = glimmer::eval::call_builtin("viridis", {}).value();
    const auto n = static_cast<uint64_t>(state.range(0));
    glimmer::Components xs(n);
    for (uint64_t i = 0; i < n; ++i)
        xs[i] = state.range(1) ? double((i * 2654435761u) % 1000003) / 1000003.0
                               : 0.5 + 0.5 * std::sin(0.0073 * double(i));
    const std::vector<Value> args = {Value::list(std::move(stops)), ramp,
                                     array_value(ArrayData::series(std::move(xs)))};
    for (auto _ : state) {
        auto r = glimmer::eval::call_builtin("interp", args);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(n));
}
// 10^6 queries answered on a few threads: a smooth field's, whose neighbours mostly share a
// stop, and scattered ones (the second argument 1).
void BM_InterpViridisEven(benchmark::State& state) {
    interp_viridis(state, true);
}
BENCHMARK(BM_InterpViridisEven)->Args({POINTS, 0})->Args({POINTS, 1})->Unit(benchmark::kMicrosecond);
void BM_InterpViridisUneven(benchmark::State& state) {
    interp_viridis(state, false);
}
BENCHMARK(BM_InterpViridisUneven)->Args({POINTS, 0})->Args({POINTS, 1})->Unit(benchmark::kMicrosecond);

} // namespace

GLIMMER_BENCHMARK_MAIN()
