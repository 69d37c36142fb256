#pragma once
// The hot loops over runs of components, in one form per instruction set, the widest the CPU
// runs chosen once at start. Every form gives the same bits for the same run: the real
// functions are SLEEF's deterministic 1-ulp forms, which compute lane by lane without
// contracted multiply-adds, and the orderings are exact whatever their width.
//
//   RealFn          the real functions of the elementwise builtins
//   Isa             the instruction sets a form is written for
//   real_run        a real function over a run, in one form or in the widest
//   real_at         the same function of one number (SLEEF's scalar form, the same bits)
//   least, greatest, widen_span    the ordering scans of the reductions and extents
//
// This header and the forms' own files include nothing that emits code: a form is compiled
// for its instruction set, and an inline function it shared with the rest of the program
// could be kept in its wide form for every caller.

#include <cstddef>
#include <cstdint>

#include "elab/builtins_real.h"

namespace glimmer::eval::kernels {

// The real function of an elementwise builtin, the builtin table's `real` column.
using RealFn = builtins::RealFn;

// SSE2 is every x86-64 CPU's; the AVX form also serves CPUs with AVX2, as SLEEF's deterministic
// forms use nothing past AVX below AVX-512.
enum class Isa : std::uint8_t { Sse2, Avx, Avx512 };

// Whether this CPU (and its operating system) runs a form.
bool runs(Isa isa) noexcept;
// The widest form this CPU runs.
Isa widest() noexcept;

// out[i] = f(in[i]) for i < n, in the form of `isa`, which the CPU must run. The runs must
// not overlap.
void real_run(Isa isa, RealFn f, const double* in, double* out, std::size_t n) noexcept;
inline void real_run(RealFn f, const double* in, double* out, std::size_t n) noexcept {
    real_run(widest(), f, in, out, n);
}
// f(x), the same bits as any run gives for x.
double real_at(RealFn f, double x) noexcept;

// The least sample of a run from +infinity (the greatest from −infinity), NaN skipped. Which of
// two equal zeros is kept is the caller's to settle.
double least(const double* p, std::size_t n) noexcept;
double greatest(const double* p, std::size_t n) noexcept;
// lo = min(lo, s) and hi = max(hi, s) over the finite samples s of a run (zeros as above).
void widen_span(const double* p, std::size_t n, double& lo, double& hi) noexcept;

// The forms themselves, for the dispatch and its tests: each computes what the functions
// above do.
struct Form {
    void (*real)(RealFn f, const double* in, double* out, std::size_t n) noexcept;
    double (*least)(const double* p, std::size_t n) noexcept;
    double (*greatest)(const double* p, std::size_t n) noexcept;
    void (*widen_span)(const double* p, std::size_t n, double& lo, double& hi) noexcept;
};
const Form& form(Isa isa) noexcept;

} // namespace glimmer::eval::kernels
