// Choosing the form of the wide loops, and what every form shares: the mending of two
// corners of SLEEF's functions (the exponential near overflow, the sign of a zero tangent).
#include "eval/ops/wide.h"

#include <cmath>

#include "eval/ops/wide_loops.h"

namespace glimmer::eval::kernels {

namespace {

constexpr double INF = __builtin_inf();

// SLEEF's exponential answers +infinity from x = 709.7827111495574 up, although e^x is
// finite up to LN_MAX, the largest double below ln(DBL_MAX). Those inputs are computed
// again as 2·e^(x − ln 2), with ln 2 split as LN2_HI + LN2_LO so that x − LN2_HI is exact
// (LN2_HI ends in 21 zero bits) and e^(−LN2_LO) is the factor 1 − LN2_LO: one more
// rounding than SLEEF's own, and the same bits from every form.
constexpr double LN_MAX = 709.782712893383973096;
constexpr double LN2_HI = 6.93147180369123816490e-01;
constexpr double LN2_LO = 1.90821492927058770002e-10;

double exp_near_overflow(double x) noexcept {
    const double e = real_at(RealFn::Exp, x - LN2_HI);
    return 2.0 * (e - e * LN2_LO);
}

void mend_exp(const double* in, double* out, std::size_t n) noexcept {
    // One pass that the compiler vectorises finds whether any entry needs mending at all.
    unsigned wrong = 0;
    for (std::size_t i = 0; i < n; ++i)
        wrong |= (out[i] == INF) & (in[i] <= LN_MAX);
    if (!wrong)
        return;
    for (std::size_t i = 0; i < n; ++i)
        if (out[i] == INF && in[i] <= LN_MAX)
            out[i] = exp_near_overflow(in[i]);
}

// SLEEF's tangent of the least negative subnormals is +0; a zero tangent keeps the sign of
// its argument, as the tangent of a negative number rounded to zero is −0.
void signed_zeros(const double* in, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = out[i] == 0.0 ? std::copysign(0.0, in[i]) : out[i];
}

} // namespace

bool runs(Isa isa) noexcept {
    __builtin_cpu_init();
    switch (isa) {
    case Isa::Avx:
        return __builtin_cpu_supports("avx");
    case Isa::Avx512:
        return __builtin_cpu_supports("avx512f");
    default:
        return true;
    }
}

Isa widest() noexcept {
    static const Isa isa = runs(Isa::Avx512) ? Isa::Avx512 : runs(Isa::Avx) ? Isa::Avx : Isa::Sse2;
    return isa;
}

const Form& form(Isa isa) noexcept {
    switch (isa) {
    case Isa::Avx:
        return AVX_FORM;
    case Isa::Avx512:
        return AVX512_FORM;
    default:
        return SSE2_FORM;
    }
}

void real_run(Isa isa, RealFn f, const double* in, double* out, std::size_t n) noexcept {
    form(isa).real(f, in, out, n);
    if (f == RealFn::Exp)
        mend_exp(in, out, n);
    if (f == RealFn::Tan)
        signed_zeros(in, out, n);
}

// The narrowest form: a number's function costs one call, without the wider registers.
double real_at(RealFn f, double x) noexcept {
    double y;
    real_run(Isa::Sse2, f, &x, &y, 1);
    return y;
}

double least(const double* p, std::size_t n) noexcept {
    return form(widest()).least(p, n);
}
double greatest(const double* p, std::size_t n) noexcept {
    return form(widest()).greatest(p, n);
}
void widen_span(const double* p, std::size_t n, double& lo, double& hi) noexcept {
    form(widest()).widen_span(p, n, lo, hi);
}

} // namespace glimmer::eval::kernels
