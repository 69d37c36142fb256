#pragma once
// The operator of a binary expression, on its own: the evaluator's kernels dispatch on it
// without the syntax tree.

#include <cstdint>

namespace glimmer {

// The codes are shared with the graph's binary node.
enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, Pow, At, Eq, Ne, Lt, Le, Gt, Ge, And, Or };
static_assert(static_cast<int>(BinOp::Or) == 13, "binary operator codes are fixed");

} // namespace glimmer
