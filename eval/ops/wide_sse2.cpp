// The SSE2 form of the loops of wide.h: two lanes, the baseline of every x86-64 CPU.
// Compiled for the baseline; it includes nothing that emits code shared with other files.
#include <immintrin.h>
#include <sleef.h>

#include "eval/ops/wide_loops.h"

namespace glimmer::eval::kernels {

namespace {

using V = __m128d;

// SLEEF's deterministic 1-ulp forms (cinz: no contracted multiply-adds), which give the
// same bits at every width; the square root and the absolute value are exact at any width.
void real(RealFn f, const double* in, double* out, std::size_t n) noexcept {
    switch (f) {
    case RealFn::Sin:
        return map_run<V>(Sleef_cinz_sind2_u10sse2, in, out, n);
    case RealFn::Cos:
        return map_run<V>(Sleef_cinz_cosd2_u10sse2, in, out, n);
    case RealFn::Tan:
        return tan_run<V>(Sleef_cinz_tand2_u10sse2, in, out, n);
    case RealFn::Asin:
        return map_run<V>(Sleef_cinz_asind2_u10sse2, in, out, n);
    case RealFn::Acos:
        return map_run<V>(Sleef_cinz_acosd2_u10sse2, in, out, n);
    case RealFn::Atan:
        return map_run<V>(Sleef_cinz_atand2_u10sse2, in, out, n);
    case RealFn::Log10:
        return map_run<V>(Sleef_cinz_log10d2_u10sse2, in, out, n);
    case RealFn::Exp:
        return exp_run<V>(Sleef_cinz_expd2_u10sse2, in, out, n);
    case RealFn::Log:
        return map_run<V>(Sleef_cinz_logd2_u10sse2, in, out, n);
    case RealFn::Sqrt:
        return sqrt_run(in, out, n);
    case RealFn::Abs:
        return abs_run(in, out, n);
    }
}

} // namespace

const Form SSE2_FORM = {real, least_run<V>, greatest_run<V>, span_run<V>};

} // namespace glimmer::eval::kernels
