// The runs of the elementwise real functions.
#include "eval/ops/kernels.h"

#include <algorithm>

namespace glimmer::eval::kernels {

namespace {

template <class F> void each(const double* in, double* out, size_t n, F f) noexcept {
    for (size_t i = 0; i < n; ++i)
        out[i] = f(in[i]);
}

} // namespace

void apply_real(RealFn f, const double* in, double* out, size_t n) noexcept {
    switch (f) {
    case RealFn::Sin:
        return each(in, out, n, [](double x) { return std::sin(x); });
    case RealFn::Cos:
        return each(in, out, n, [](double x) { return std::cos(x); });
    case RealFn::Tan:
        return each(in, out, n, [](double x) { return std::tan(x); });
    case RealFn::Asin:
        return each(in, out, n, [](double x) { return std::asin(x); });
    case RealFn::Acos:
        return each(in, out, n, [](double x) { return std::acos(x); });
    case RealFn::Atan:
        return each(in, out, n, [](double x) { return std::atan(x); });
    case RealFn::Sqrt:
        return each(in, out, n, [](double x) { return std::sqrt(x); });
    case RealFn::Abs:
        return each(in, out, n, [](double x) { return std::fabs(x); });
    case RealFn::Log10:
        return each(in, out, n, [](double x) { return std::log10(x); });
    case RealFn::Exp:
        return each(in, out, n, [](double x) { return std::exp(x); });
    case RealFn::Log:
        return each(in, out, n, [](double x) { return std::log(x); });
    }
}

std::vector<double> mapped(RealFn f, std::span<const double> in) {
    // Through a buffer that stays in the cache, so that the result's storage is written
    // once and never zeroed first.
    constexpr size_t BLOCK = 512;
    double buf[BLOCK];
    std::vector<double> out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i += BLOCK) {
        const size_t n = std::min(BLOCK, in.size() - i);
        apply_real(f, in.data() + i, buf, n);
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

} // namespace glimmer::eval::kernels
