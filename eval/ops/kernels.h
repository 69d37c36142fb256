#pragma once
// The loops of the field operators: every result is written in one pass straight into its
// own storage, with the operator chosen once per array and never per site.
//
//   generated      a component vector of n entries, entry i computed by f(i)
//   with_arith     calls a body with the scalar function of + - * / ^
//   zip_comps      two aligned component runs combined entry by entry (a lifted side repeats)

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <type_traits>
#include <vector>

#include "syntax/ast.h"

namespace glimmer::eval::kernels {

// A random-access iterator over the entries f(0), f(1), ...; building a vector from a pair
// of them allocates once and constructs each entry in place.
template <class F> struct Computed {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    F f;
    difference_type i = 0;

    double operator*() const noexcept { return f(static_cast<size_t>(i)); }
    double operator[](difference_type d) const noexcept { return f(static_cast<size_t>(i + d)); }
    Computed& operator++() noexcept {
        ++i;
        return *this;
    }
    Computed operator++(int) noexcept {
        Computed t = *this;
        ++i;
        return t;
    }
    Computed& operator--() noexcept {
        --i;
        return *this;
    }
    Computed& operator+=(difference_type d) noexcept {
        i += d;
        return *this;
    }
    Computed& operator-=(difference_type d) noexcept {
        i -= d;
        return *this;
    }
    Computed operator+(difference_type d) const noexcept { return {f, i + d}; }
    Computed operator-(difference_type d) const noexcept { return {f, i - d}; }
    difference_type operator-(const Computed& o) const noexcept { return i - o.i; }
    bool operator==(const Computed& o) const noexcept { return i == o.i; }
    bool operator!=(const Computed& o) const noexcept { return i != o.i; }
    bool operator<(const Computed& o) const noexcept { return i < o.i; }
};

// n components, component i being f(i). Sizing a vector first would zero every entry
// before the loop writes it again; this writes each entry once. f must not throw: an
// exception path inside the loop keeps the compiler from vectorising it.
template <class F> std::vector<double> generated(size_t n, F f) {
    static_assert(std::is_nothrow_invocable_r_v<double, F, size_t>, "a component function must be noexcept");
    using It = Computed<F>;
    return std::vector<double>(It{f, 0}, It{f, static_cast<std::ptrdiff_t>(n)});
}

// body(fn) with fn the scalar function of an arithmetic operator; `^` and every other
// operator is pow.
template <class Body> decltype(auto) with_arith(BinOp op, Body&& body) {
    switch (op) {
    case BinOp::Add:
        return body([](double x, double y) noexcept { return x + y; });
    case BinOp::Sub:
        return body([](double x, double y) noexcept { return x - y; });
    case BinOp::Mul:
        return body([](double x, double y) noexcept { return x * y; });
    case BinOp::Div:
        return body([](double x, double y) noexcept { return x / y; });
    default:
        return body([](double x, double y) noexcept { return std::pow(x, y); });
    }
}

// count * dim components: entry k combines entry k of each side, where a lifted side (one
// site of dim components) is read at that site for every site; at most one side is lifted.
// Both runs hold what the
// alignment promises: count * dim entries, or dim for a lifted side.
template <class F>
std::vector<double> zip_comps(std::span<const double> a, bool lift_a, std::span<const double> b, bool lift_b,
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
