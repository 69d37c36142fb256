// Choosing the form of the wide loops.
#include "eval/ops/wide.h"

#include "eval/ops/wide_loops.h"

namespace glimmer::eval::kernels {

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
}

// The form of one lane: a number's function costs SLEEF's scalar call, without a vector
// padded around it.
double real_at(RealFn f, double x) noexcept {
    double y;
    ONE_LANE_FORM.real(f, &x, &y, 1);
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
