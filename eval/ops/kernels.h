#pragma once
// The loops of the field operators: every result is written in one pass straight into its
// own storage, with the operator chosen once per array and never per site.
//
//   in_pieces      a long run split into pieces computed on a few threads at once
//   generated      a component vector of n entries, entry i computed by f(i)
//   with_arith     calls a body with the scalar function of + - * / ^
//   with_int_arith calls a body with the wrapping Int function of + - *
//   with_binary    with_arith, and the comparisons and truth operators
//   zip_comps      two aligned component runs combined entry by entry (a lifted side repeats)
//   power          x ^ y, with the exponents whose power is one rounding computed without pow
//   apply_real     a real function of the elementwise builtins (wide.h) over a run at once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "base/components.h"
#include "base/parallel.h"
#include "eval/ops/scalar.h"
#include "eval/ops/wide.h"
#include "syntax/binop.h"

namespace glimmer::eval::kernels {

// n components, component i being f(i), each written once into storage that is not
// zeroed first. f must not throw: an exception path inside the loop keeps the compiler
// from vectorising it.
// The output is a restrict-qualified parameter of a function of its own: GCC honours
// restrict on parameters only, and without it the loop is versioned on a run-time overlap
// test that kept the comparisons on their scalar fallback.
template <class F> void fill(double* __restrict o, size_t n, F f) noexcept {
    for (size_t i = 0; i < n; ++i)
        o[i] = f(i);
}

// Runs of at least SPLIT_FROM entries are computed in pieces of PIECE entries (whole blocks
// of the fused pass, compiled/fuse.cpp) on up to SPLIT_THREADS threads. Every entry is computed alone,
// from the operands alone, so a split run gives the same bits as one pass; a piece writes
// only its own entries, allocates nothing and reports nothing. Shorter runs are not worth
// waking the other threads for (some tens of µs).
inline constexpr size_t SPLIT_FROM = size_t(1) << 16;
inline constexpr size_t PIECE = size_t(1) << 14;
inline constexpr size_t SPLIT_THREADS = 4;

// The threads a run of n entries is computed on: 1 below SPLIT_FROM.
inline size_t split_threads(size_t n) noexcept {
    return n < SPLIT_FROM ? 1 : parallel::threads_for(SPLIT_THREADS);
}

// run(at, len, seat) for pieces [at, at + len) covering [0, n) once, in one call when the run is
// short; seat < split_threads(n) tells apart the threads running at once, for scratch space.
template <class Run> void in_pieces(size_t n, Run run) {
    static_assert(std::is_nothrow_invocable_v<Run, size_t, size_t, size_t>, "a piece must not throw");
    const size_t threads = split_threads(n);
    if (threads == 1)
        return run(size_t(0), n, size_t(0));
    parallel::on_threads((n + PIECE - 1) / PIECE, threads, [&run, n](size_t k, size_t seat) noexcept {
        const size_t at = k * PIECE;
        run(at, n - at < PIECE ? n - at : PIECE, seat);
    });
}

template <class F> Components generated(size_t n, F f) {
    static_assert(std::is_nothrow_invocable_r_v<double, F, size_t>, "a component function must be noexcept");
    Components out(n);
    double* o = out.data();
    in_pieces(n, [o, &f](size_t at, size_t len, size_t) noexcept {
        fill(o + at, len, [&f, at](size_t i) noexcept { return f(at + i); });
    });
    return out;
}

// x ^ y, as the scalar operation defines it.
using scalar::power;

// body(fn) with fn the function x ^ s for one fixed exponent s, chosen once so that a loop
// over x holds no test of s.
template <class Body> decltype(auto) with_power(double s, Body&& body) {
    if (s == 2.0)
        return body([](double x) noexcept { return x * x; });
    if (s == 1.0)
        return body([](double x) noexcept { return x; });
    if (s == 0.0)
        return body([](double) noexcept { return 1.0; });
    if (s == -1.0)
        return body([](double x) noexcept { return 1.0 / x; });
    return body([s](double x) noexcept { return std::pow(x, s); });
}

// Stops the program: an arithmetic loop was handed an operator that is not arithmetic. The
// binary operator router settles `@`, the comparisons and the truth operators before any
// arithmetic runs, so reaching this is a fault of the router, not of a document.
[[noreturn]] void not_arithmetic(BinOp op) noexcept;

// body(fn) with fn the scalar function of one of + - * / ^. Every operator is named here and
// the switch has no default, so an operator added to BinOp is a compile error (-Werror=switch)
// until it is placed, never silently computed as another.
template <class Body> decltype(auto) with_arith(BinOp op, Body&& body) {
    switch (op) {
    case BinOp::Add:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Add>(x, y); });
    case BinOp::Sub:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Sub>(x, y); });
    case BinOp::Mul:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Mul>(x, y); });
    case BinOp::Div:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Div>(x, y); });
    case BinOp::Pow:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Pow>(x, y); });
    case BinOp::At:
    case BinOp::Eq:
    case BinOp::Ne:
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge:
    case BinOp::And:
    case BinOp::Or:
        break;
    }
    not_arithmetic(op);
}

// body(fn) with fn the wrapping function of + - * for Int with Int (scalar::int_binary); any
// other operator leaves two Ints for the floats.
template <class Body> decltype(auto) with_int_arith(BinOp op, Body&& body) {
    switch (op) {
    case BinOp::Add:
        return body([](std::int64_t x, std::int64_t y) noexcept { return scalar::int_binary<BinOp::Add>(x, y); });
    case BinOp::Sub:
        return body([](std::int64_t x, std::int64_t y) noexcept { return scalar::int_binary<BinOp::Sub>(x, y); });
    case BinOp::Mul:
        return body([](std::int64_t x, std::int64_t y) noexcept { return scalar::int_binary<BinOp::Mul>(x, y); });
    case BinOp::Div:
    case BinOp::Pow:
    case BinOp::At:
    case BinOp::Eq:
    case BinOp::Ne:
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge:
    case BinOp::And:
    case BinOp::Or:
        break;
    }
    not_arithmetic(op);
}

// body(fn) with fn the scalar function of a binary operator over numbers: the arithmetic of
// with_arith, and the comparisons and the truth operators, which answer 1 for true and 0 for
// false and read a truth as any number but 0. `@` has none. Every loop that computes these
// operators a run at a time takes its function from here.
template <class Body> decltype(auto) with_binary(BinOp op, Body&& body) {
    switch (op) {
    case BinOp::Eq:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Eq>(x, y); });
    case BinOp::Ne:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Ne>(x, y); });
    case BinOp::Lt:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Lt>(x, y); });
    case BinOp::Le:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Le>(x, y); });
    case BinOp::Gt:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Gt>(x, y); });
    case BinOp::Ge:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Ge>(x, y); });
    case BinOp::And:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::And>(x, y); });
    case BinOp::Or:
        return body([](double x, double y) noexcept { return scalar::real_binary<BinOp::Or>(x, y); });
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Div:
    case BinOp::Pow:
    case BinOp::At:
        break;
    }
    return with_arith(op, std::forward<Body>(body));
}

// out[i] = f(in[i]) for i < n; the two runs must not overlap. Every run of a field goes
// through here, and a number through `real_at` (wide.h), which gives the same bits, so a
// value gets the same result whichever path (a number, one node at a time, or fused with
// its neighbours) computes it.
void apply_real(RealFn f, const double* in, double* out, size_t n) noexcept;
// f of every entry of a run, as a new vector.
Components mapped(RealFn f, std::span<const double> in);

// count * dim components: entry k combines entry k of each side, where a lifted side (one
// site of dim components) is read at that site for every site; at most one side is lifted.
// Both runs hold what the
// alignment promises: count * dim entries, or dim for a lifted side.
template <class F>
Components zip_comps(std::span<const double> a, bool lift_a, std::span<const double> b, bool lift_b,
                     uint64_t count, uint64_t dim, F f) {
    const size_t n = static_cast<size_t>(count * dim);
    const double* x = a.data();
    const double* y = b.data();
    if (n == 0)
        return {};
    if (!lift_a && !lift_b)
        return generated(n, [x, y, f](size_t i) noexcept { return f(x[i], y[i]); });
    if (dim == 1) {
        if (lift_a) {
            const double s = x[0];
            return generated(n, [s, y, f](size_t i) noexcept { return f(s, y[i]); });
        }
        const double s = y[0];
        return generated(n, [x, s, f](size_t i) noexcept { return f(x[i], s); });
    }
    const size_t d = static_cast<size_t>(dim);
    if (lift_a)
        return generated(n, [x, y, d, f](size_t i) noexcept { return f(x[i % d], y[i]); });
    return generated(n, [x, y, d, f](size_t i) noexcept { return f(x[i], y[i % d]); });
}

} // namespace glimmer::eval::kernels
