#pragma once
// The binary operator router and its stages. `binop` (eval/entries.h) settles absence,
// comparisons and truth operators, refuses index spaces, then asks the operand families in
// a fixed order; a family claims the operands (a value or a refusal) or declines, and the
// next one is asked. Numeric arithmetic, last, claims everything left.
//
//   op_sym                          an operator's text in messages
//   comparisons (compare.cpp)       fiber_compare, value_eq, value_order and their refusals
//   truth operators (compare.cpp)   truth_binop, truth_value
//   arithmetic (arith.cpp)          bool_arith, numeric_binop, round_int_pow and refusals
//   the later families              action, products, strings, sites, complex, rotations,
//                                   matrix and wedge products, each in its own file

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eval/entries.h"
#include "eval/ops/operands.h"

namespace glimmer::eval {

// A family's answer to the router: none when the family declines the operands.
using Claim = std::optional<Answer>;

std::string_view op_sym(BinOp op);
bool is_comparison(BinOp op);
// The refusal of `none` met by an operator other than `==` and `!=` (and by `-`).
Msg err_absence(std::string_view op_text);

// ---- comparisons and truth operators ----

// Site by site over arrays (either operand an Array): a Bool or a Bool field.
Answer fiber_compare(BinOp op, const Value& a, const Value& b);
// Equality of two values that are not arrays; "cannot compare {} and {}" otherwise.
Result<bool, Msg> value_eq(const Value& a, const Value& b);
// `==` `!=` and the orderings over two values that are not arrays.
Answer value_compare(BinOp op, const Value& a, const Value& b);
Msg err_compare(BinOp op, const Value& a, const Value& b);
Msg err_group_compare(BinOp op, const Elem& rotation);
Msg err_fiber_order(BinOp op, const Elem& left, const Elem& right);

// The Bool `t`, held for good: an answer copied from it reads storage written long before,
// where a Bool made and moved into its answer at once waits on its own one-byte stores.
inline const Value TRUE_VALUE = Value::boolean(true);
inline const Value FALSE_VALUE = Value::boolean(false);
inline const Value& truth_value(bool t) {
    return t ? TRUE_VALUE : FALSE_VALUE;
}

Answer truth_binop(BinOp op, const Value& a, const Value& b);

// ---- arithmetic ----

Msg err_list_arith();
Claim bool_arith(BinOp op, const Value& a, const Value& b);
// The last stage: + - * / ^ over numbers and numeric fields.
Answer numeric_binop(BinOp op, const Value& a, const Value& b);
// The fiber that + - * / ^ or a comparison gives between two numeric operands, each an Int
// or a Real (a number or a field of that fiber), as `numeric_binop` and `fiber_compare` give
// it: a comparison gives Bool; Int with Int stays Int under + - *, and under ^ when every
// exponent is at least 0; every other pair gives Real. `exponents_nonnegative` tells that
// fact of the data, none when it is not known; none is answered when the fiber waits on it,
// and for an operator that is neither arithmetic nor a comparison. The fused pass
// (eval/compiled/fuse.cpp) asks here too, so the two can never disagree.
std::optional<Elem> numeric_fiber(BinOp op, const Elem& left, const Elem& right,
                                  std::optional<bool> exponents_nonnegative);
// After `^` into an Int fiber, rounds every component to the nearest integer (halves away
// from zero); leaves every other result alone.
void round_int_pow(BinOp op, ArrayData& result);
Msg err_fiber_scale(BinOp op, const Elem& left, const Elem& right);

// ---- the families of the later stages ----

Answer action_binop(const Value& a, const Value& b);
Claim product_binop(BinOp op, const Value& a, const Value& b);
// The texts of a string run, viewing the characters the value holds (they live as long as it).
std::optional<std::vector<std::string_view>> strings_of(const Value& v);
// Whether the value is a string run, without gathering its texts.
bool is_string_run(const Value& v);
Answer join_strings(BinOp op, const Value& a, const Value& b);
Claim site_binop(BinOp op, const Value& a, const Value& b);
std::optional<std::pair<ArrayPtr, ArrayPtr>> complex_operands(const Value& a, const Value& b);
Answer complex_binop(BinOp op, const ArrayData& a, const ArrayData& b);
Claim group_binop(BinOp op, const Value& a, const Value& b);
Answer mat_product(const ArrayData& left, const ArrayData& right);
Answer wedge(const ArrayData& left, const ArrayData& right);

} // namespace glimmer::eval
