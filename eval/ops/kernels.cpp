// The runs of the elementwise real functions.
#include "eval/ops/kernels.h"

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

Components mapped(RealFn f, std::span<const double> in) {
    Components out(in.size());
    apply_real(f, in.data(), out.data(), in.size());
    return out;
}

} // namespace glimmer::eval::kernels
