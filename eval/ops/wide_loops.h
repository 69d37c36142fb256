#pragma once
// The loops of the forms of wide.h, written once over a vector type V (the form's own:
// __m128d, __m256d or __m512d, which GCC and Clang treat as vectors of doubles with their
// operators) and instantiated by each form's file for its own width. Everything here has
// internal linkage, so the forms never share a compiled copy.

#include <cstddef>
#include <cstring>

#include "eval/ops/wide.h"

namespace glimmer::eval::kernels {

extern const Form ONE_LANE_FORM;
extern const Form SSE2_FORM;
extern const Form AVX_FORM;
extern const Form AVX512_FORM;

namespace {

template <class V> constexpr std::size_t LANES_OF = sizeof(V) / sizeof(double);

template <class V> V load(const double* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V> void store(double* p, V v) noexcept {
    std::memcpy(p, &v, sizeof v);
}
template <class V> V splat(double x) noexcept {
    V v;
    for (std::size_t k = 0; k < LANES_OF<V>; ++k)
        v[k] = x;
    return v;
}

// f(x) for f a SLEEF function of one vector, with one NaN for every form: a NaN argument
// passes through as it is, and a domain error gives the quiet NaN. SLEEF's own NaN differs
// in its sign from form to form, and in a vector that takes its slow path for another lane.
template <class V, class F> V apply_fn(F f, V x) noexcept {
    const V r = f(x);
    return r != r ? (x != x ? x : splat<V>(__builtin_nan(""))) : r;
}

// out[i] = f(in[i]). The lanes are independent, so a short last run is computed in a vector
// padded with zeros.
template <class V, class F> void map_run(F f, const double* in, double* out, std::size_t n) noexcept {
    constexpr std::size_t L = LANES_OF<V>;
    std::size_t i = 0;
    for (; i + L <= n; i += L)
        store<V>(out + i, apply_fn<V>(f, load<V>(in + i)));
    if (i == n)
        return;
    double buf[L] = {};
    for (std::size_t k = 0; i + k < n; ++k)
        buf[k] = in[i + k];
    store<V>(buf, apply_fn<V>(f, load<V>(buf)));
    for (std::size_t k = 0; i + k < n; ++k)
        out[i + k] = buf[k];
}

// SLEEF's exponential answers +infinity from x = 709.7827111495574 up, although e^x is
// finite up to LN_MAX, the largest double below ln(DBL_MAX). Those inputs are computed
// again as 2·e^(x − ln 2), with ln 2 split as LN2_HI + LN2_LO so that x − LN2_HI is exact
// (LN2_HI ends in 21 zero bits) and e^(−LN2_LO) is the factor 1 − LN2_LO: one more rounding
// than SLEEF's own, and the same bits from every form.
constexpr double LN_MAX = 709.782712893383973096;
constexpr double LN2_HI = 6.93147180369123816490e-01;
constexpr double LN2_LO = 1.90821492927058770002e-10;

template <class V, class F> void exp_run(F f, const double* in, double* out, std::size_t n) noexcept {
    map_run<V>(f, in, out, n);
    // A pass in vectors finds whether any entry needs mending at all.
    constexpr std::size_t L = LANES_OF<V>;
    const double inf = __builtin_inf();
    const V up = splat<V>(inf), top = splat<V>(LN_MAX);
    decltype(up < top) wrong = {};
    std::size_t i = 0;
    for (; i + L <= n; i += L)
        wrong |= (load<V>(out + i) == up) & (load<V>(in + i) <= top);
    bool any = false;
    for (std::size_t k = 0; k < L; ++k)
        any = any || wrong[k];
    for (; i < n; ++i)
        any = any || (out[i] == inf && in[i] <= LN_MAX);
    if (!any)
        return;
    for (i = 0; i < n; ++i)
        if (out[i] == inf && in[i] <= LN_MAX) {
            const double e = apply_fn<V>(f, splat<V>(in[i] - LN2_HI))[0];
            out[i] = 2.0 * (e - e * LN2_LO);
        }
}

// SLEEF's tangent of the least negative subnormals is +0: a zero tangent takes the sign of
// its argument (x · 0 for the x, finite, whose tangent is zero), as the tangent of a
// negative number rounded to zero is −0.
template <class V, class F> void tan_run(F f, const double* in, double* out, std::size_t n) noexcept {
    const V zero = splat<V>(0.0);
    map_run<V>([f, zero](V x) noexcept {
        const V r = f(x);
        return r == zero ? x * zero : r;
    }, in, out, n);
}

// The exact functions, which the compiler turns into one instruction per vector (errno is
// not kept, see CMakeLists.txt).
inline void sqrt_run(const double* in, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = __builtin_sqrt(in[i]);
}
inline void abs_run(const double* in, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = __builtin_fabs(in[i]);
}

// x < m ? x : m (the least) or x > m ? x : m (the greatest), element by element: a NaN
// sample never replaces the running value.
template <bool GREATEST, class T> T pick(T x, T m) noexcept {
    if constexpr (GREATEST)
        return x > m ? x : m;
    else
        return x < m ? x : m;
}

// Four running values per lane, so that no comparison waits on the one before it. They are
// four variables, not an array indexed in a loop over the four: GCC kept such an array on the
// stack, and every step then waited on the store of the step before it (twice the time).
template <bool GREATEST, class V> double scan_run(const double* p, std::size_t n) noexcept {
    constexpr std::size_t L = LANES_OF<V>;
    const double start = GREATEST ? -__builtin_inf() : __builtin_inf();
    V m0 = splat<V>(start), m1 = m0, m2 = m0, m3 = m0;
    std::size_t i = 0;
    for (; i + 4 * L <= n; i += 4 * L) {
        m0 = pick<GREATEST>(load<V>(p + i), m0);
        m1 = pick<GREATEST>(load<V>(p + i + L), m1);
        m2 = pick<GREATEST>(load<V>(p + i + 2 * L), m2);
        m3 = pick<GREATEST>(load<V>(p + i + 3 * L), m3);
    }
    double r = start;
    auto fold = [&r](V v) {
        for (std::size_t k = 0; k < L; ++k)
            r = pick<GREATEST>(v[k], r);
    };
    fold(m0);
    fold(m1);
    fold(m2);
    fold(m3);
    for (; i < n; ++i)
        r = pick<GREATEST>(p[i], r);
    return r;
}

template <class V> double least_run(const double* p, std::size_t n) noexcept {
    return scan_run<false, V>(p, n);
}
template <class V> double greatest_run(const double* p, std::size_t n) noexcept {
    return scan_run<true, V>(p, n);
}

// lo = min(lo, s), hi = max(hi, s) for one vector of samples s. Only a finite sample moves an
// end: a NaN compares below and above nothing, and an infinity is excluded at the end it
// would move. Always inlined: a call would keep the spans in memory.
template <class V> [[gnu::always_inline]] inline void widen(V s, V& lo, V& hi) noexcept {
    const V up = splat<V>(__builtin_inf());
    lo = ((s < lo) & (s != -up)) ? s : lo;
    hi = ((s > hi) & (s != up)) ? s : hi;
}

// Four spans per lane, as four pairs of variables (see scan_run).
template <class V> void span_run(const double* p, std::size_t n, double& lo, double& hi) noexcept {
    constexpr std::size_t L = LANES_OF<V>;
    const double inf = __builtin_inf();
    V l0 = splat<V>(lo), l1 = l0, l2 = l0, l3 = l0;
    V h0 = splat<V>(hi), h1 = h0, h2 = h0, h3 = h0;
    std::size_t i = 0;
    for (; i + 4 * L <= n; i += 4 * L) {
        widen<V>(load<V>(p + i), l0, h0);
        widen<V>(load<V>(p + i + L), l1, h1);
        widen<V>(load<V>(p + i + 2 * L), l2, h2);
        widen<V>(load<V>(p + i + 3 * L), l3, h3);
    }
    auto fold = [&lo, &hi](V l, V h) {
        for (std::size_t k = 0; k < L; ++k) {
            lo = l[k] < lo ? l[k] : lo;
            hi = h[k] > hi ? h[k] : hi;
        }
    };
    fold(l0, h0);
    fold(l1, h1);
    fold(l2, h2);
    fold(l3, h3);
    for (; i < n; ++i) {
        lo = p[i] < lo && p[i] != -inf ? p[i] : lo;
        hi = p[i] > hi && p[i] != inf ? p[i] : hi;
    }
}

} // namespace
} // namespace glimmer::eval::kernels
