// The runs of the elementwise real functions.
#include "eval/ops/kernels.h"

#include <cstdio>
#include <cstdlib>

namespace glimmer::eval::kernels {

void not_arithmetic(BinOp op) noexcept {
    std::fprintf(stderr, "glimmerview: internal error: operator code %d reached the arithmetic loops\n",
                 static_cast<int>(op));
    std::abort();
}

void apply_real(RealFn f, const double* in, double* out, size_t n) noexcept {
    real_run(f, in, out, n);
}

Components mapped(RealFn f, std::span<const double> in) {
    Components out(in.size());
    const double* x = in.data();
    double* o = out.data();
    // Pieces may run on several threads at once, and each writes only its own slice of `out`. The
    // same `at` shifts both pointers, and the seat number is ignored because no scratch space is
    // needed.
    in_pieces(in.size(),
              [f, x, o](size_t at, size_t len, size_t) noexcept { apply_real(f, x + at, o + at, len); });
    return out;
}

} // namespace glimmer::eval::kernels
