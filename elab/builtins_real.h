#pragma once
// The real function of an elementwise builtin: the `real` column of the builtin table
// (elab/builtins.h). Such a builtin applies one function of a 64-bit float to a number and to
// every component of a Real or Int field, so a chain of them is computed in one pass
// (eval/compiled/fuse.cpp). Each value has its kernel in the wide loops (eval/ops/wide_form.inc) and its
// complex routine, or its refusal, in eval/builtins/math.cpp; both switch over every value
// without a default, so a value added here is a compile error until it has them.
//
// A header of its own holding the enum alone: the wide loops are built once per instruction
// set, and a function defined in a header they include could be linked in its AVX form
// where the baseline form was meant.

#include <cstdint>

namespace glimmer::builtins {

enum class RealFn : std::uint8_t { Sin, Cos, Tan, Asin, Acos, Atan, Sqrt, Abs, Log10, Exp, Log };

} // namespace glimmer::builtins
