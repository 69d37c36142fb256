// The runs of the elementwise real functions.
#include "eval/ops/kernels.h"

namespace glimmer::eval::kernels {

void apply_real(RealFn f, const double* in, double* out, size_t n) noexcept {
    real_run(f, in, out, n);
}

Components mapped(RealFn f, std::span<const double> in) {
    Components out(in.size());
    apply_real(f, in.data(), out.data(), in.size());
    return out;
}

} // namespace glimmer::eval::kernels
