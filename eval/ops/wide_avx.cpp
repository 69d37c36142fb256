// The AVX form of the loops of wide.h: four lanes.
// Compiled with -mavx (CMakeLists.txt); it includes nothing that emits code shared with other files.
#include <immintrin.h>
#include <sleef.h>

#include "eval/ops/wide_loops.h"

namespace glimmer::eval::kernels {

namespace {

using V = __m256d;

// SLEEF's deterministic 1-ulp forms (cinz: no contracted multiply-adds), which give the
// same bits at every width; the square root and the absolute value are exact at any width.
void real(RealFn f, const double* in, double* out, std::size_t n) noexcept {
    switch (f) {
    case RealFn::Sin:
        return map_run<V>(Sleef_cinz_sind4_u10avx, in, out, n);
    case RealFn::Cos:
        return map_run<V>(Sleef_cinz_cosd4_u10avx, in, out, n);
    case RealFn::Tan:
        return tan_run<V>(Sleef_cinz_tand4_u10avx, in, out, n);
    case RealFn::Asin:
        return map_run<V>(Sleef_cinz_asind4_u10avx, in, out, n);
    case RealFn::Acos:
        return map_run<V>(Sleef_cinz_acosd4_u10avx, in, out, n);
    case RealFn::Atan:
        return map_run<V>(Sleef_cinz_atand4_u10avx, in, out, n);
    case RealFn::Log10:
        return map_run<V>(Sleef_cinz_log10d4_u10avx, in, out, n);
    case RealFn::Exp:
        return exp_run<V>(Sleef_cinz_expd4_u10avx, in, out, n);
    case RealFn::Log:
        return map_run<V>(Sleef_cinz_logd4_u10avx, in, out, n);
    case RealFn::Sqrt:
        return sqrt_run(in, out, n);
    case RealFn::Abs:
        return abs_run(in, out, n);
    }
}

} // namespace

const Form AVX_FORM = {real, least_run<V>, greatest_run<V>, span_run<V>};

} // namespace glimmer::eval::kernels
