// The runs of the elementwise real functions.
#include "eval/ops/kernels.h"

#include <algorithm>

namespace glimmer::eval::kernels {

void apply_real(RealFn f, const double* in, double* out, size_t n) noexcept {
    real_run(f, in, out, n);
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
