#pragma once
// The operations over one number each, defined once. The interpreter, the field loops and
// every loop of a compiled block program (a block of sites at a time, one site, one site of a
// run, a fold's flat step) compute an operator through these, so each path gives the bits
// the others give because there is only one definition to give them.
//
//   Int arithmetic   int_binary<op>: + - * wrapping in two's complement; neg_int, abs_int
//   real binary      real_binary<op>: + - * / ^, and comparisons and truth operators as 1 or 0
//   truths           truth (any number but 0 reads as true), negate_truth, select
//   stored numbers   stored_int: a stored number read as an Int (truncated, saturated, NaN as 0)

#include <cmath>
#include <cstdint>

#include "base/checked.h"
#include "syntax/binop.h"

namespace glimmer::eval::scalar {

// x ^ y. Squaring, 1 / x, x itself and 1 are what pow gives for the exponents 2, -1, 1
// and 0 (each one correctly rounded operation, NaN and signed zeros included); every other
// exponent goes to pow.
inline double power(double x, double y) noexcept {
    if (y == 2.0)
        return x * x;
    if (y == 1.0)
        return x;
    if (y == 0.0)
        return 1.0;
    if (y == -1.0)
        return 1.0 / x;
    return std::pow(x, y);
}

// Whether an operator has a real_binary: every one but `@`.
constexpr bool has_real_binary(BinOp op) noexcept { return op != BinOp::At; }

// The operator over two numbers as 64-bit floats; a truth is read as any number but 0 and
// answered as 1 or 0.
template <BinOp op> inline double real_binary(double x, double y) noexcept {
    static_assert(has_real_binary(op), "`@` has no scalar form");
    if constexpr (op == BinOp::Add)
        return x + y;
    else if constexpr (op == BinOp::Sub)
        return x - y;
    else if constexpr (op == BinOp::Mul)
        return x * y;
    else if constexpr (op == BinOp::Div)
        return x / y;
    else if constexpr (op == BinOp::Pow)
        return power(x, y);
    else if constexpr (op == BinOp::Eq)
        return x == y ? 1.0 : 0.0;
    else if constexpr (op == BinOp::Ne)
        return x == y ? 0.0 : 1.0;
    else if constexpr (op == BinOp::Lt)
        return x < y ? 1.0 : 0.0;
    else if constexpr (op == BinOp::Le)
        return x <= y ? 1.0 : 0.0;
    else if constexpr (op == BinOp::Gt)
        return x > y ? 1.0 : 0.0;
    else if constexpr (op == BinOp::Ge)
        return x >= y ? 1.0 : 0.0;
    else if constexpr (op == BinOp::And)
        return ((x != 0.0) & (y != 0.0)) ? 1.0 : 0.0;
    else
        return ((x != 0.0) | (y != 0.0)) ? 1.0 : 0.0;
}

// Whether Int with Int stays an Int under the operator: + - *, which wrap.
constexpr bool has_int_binary(BinOp op) noexcept {
    return op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul;
}

// Int with Int under + - *: the 64-bit two's complement answer, wrapping past the range.
template <BinOp op> inline std::int64_t int_binary(std::int64_t x, std::int64_t y) noexcept {
    static_assert(has_int_binary(op), "only + - * keep two Ints an Int");
    const auto a = static_cast<std::uint64_t>(x), b = static_cast<std::uint64_t>(y);
    if constexpr (op == BinOp::Add)
        return static_cast<std::int64_t>(a + b);
    else if constexpr (op == BinOp::Sub)
        return static_cast<std::int64_t>(a - b);
    else
        return static_cast<std::int64_t>(a * b);
}

// -x of an Int, wrapping: the most negative Int is its own negation.
inline std::int64_t neg_int(std::int64_t x) noexcept {
    return static_cast<std::int64_t>(std::uint64_t(0) - static_cast<std::uint64_t>(x));
}

// `abs` of an Int, which stays an Int: the most negative Int stays itself.
inline std::int64_t abs_int(std::int64_t x) noexcept { return x < 0 ? neg_int(x) : x; }

// A stored number read as a truth: 1 for any number but 0 (NaN included), else 0.
inline double truth(double x) noexcept { return x != 0.0 ? 1.0 : 0.0; }

// `not` of a truth stored as a number.
inline double negate_truth(double x) noexcept { return x == 0.0 ? 1.0 : 0.0; }

// `if c then a else b` of one fiber, c a truth stored as a number.
template <class T> inline T select(double c, T a, T b) noexcept { return c != 0.0 ? a : b; }

// A stored number read as an Int: truncated toward zero, saturated past the 64-bit range,
// NaN as 0.
inline std::int64_t stored_int(double x) noexcept { return checked::saturating_i64(x); }

} // namespace glimmer::eval::scalar
