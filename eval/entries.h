#pragma once
// The entries through which the node interpreter reaches the operators and builtins. Each
// takes evaluated operands, borrows them, and answers a new value or one complete refusal
// text; none of them reads the evaluator, so they run on whichever thread evaluates.
//
//   binop, neg, logical_not          the operators
//   call_builtin, load_builtin       the builtin library and data loading
//   product_ctor, product_stated     values of declared and literal product fibers
//   fibered, promoted                reading operands as arrays (also for branch meeting)

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "elab/builtins.h"
#include "syntax/binop.h"
#include "value/elem.h"
#include "value/fmt.h"
#include "value/value.h"

namespace glimmer::data {
class LiveFiles;
} // namespace glimmer::data

namespace glimmer::eval {

// A family's answer: a value, or the refusal as it will be shown.
using Answer = Result<Value, Msg>;
using ArrayPtr = std::shared_ptr<const ArrayData>;

Answer binop(BinOp op, const Value& left, const Value& right);
// The operator over two plain numbers, each an Int or a Real, where it cannot fail: the
// comparisons, and + - * / ^ (Int with Int stays an Int under + - *, wrapping). None for
// any other operands or operator. What it answers is what `binop` answers, without the
// router's stages and its answer's wrapping: a step's program asks here first.
std::optional<Value> two_numbers(BinOp op, const Value& left, const Value& right);
// `+` of two texts where it is not refused: what `binop` answers, without the router's stages
// and its answer's wrapping (a label built at every step of a fold is this). None for any
// other operands or operator, and for a joined text that `binop` refuses (too long, or
// beyond the memory budget), which it words.
std::optional<Value> two_texts(BinOp op, const Value& left, const Value& right);
Answer neg(const Value& operand);
Answer logical_not(const Value& operand);

// A builtin by name: "unknown function `{}`" for a name that no row of the builtin table
// has. The interpreter calls the second form with the row its call node resolved when it
// was built; both check the count against the row, then run the row's case
// (eval/builtins/families.h).
Answer call_builtin(std::string_view name, std::span<const Value> args);
Answer call_builtin(builtins::BuiltinId id, std::span<const Value> args);
// How `fmt` writes a number under a call's options (`digits` and `notation`, after the
// number, where given), or its refusal of them: a compiled step that writes numbers of
// its own as text reads them once and writes each number as the builtin would.
struct NumberForm {
    Notation notation;
    std::optional<std::uint32_t> digits;
};
Result<NumberForm, Msg> fmt_options(std::span<const Value> args);
// `fmt` of one number, an Int or a Real, without `digits` or `notation`: what `call_builtin`
// answers it, without the builtin's frame and its answer's wrapping (a label built at every
// step of a fold is this). None for any other arguments.
std::optional<Value> fmt_number(std::span<const Value> args);
// `files`: the record the evaluator's owner keeps of the data files (none: a one-off read).
Answer load_builtin(data::LiveFiles* files, std::span<const Value> args);

// A value of a declared product fiber from one argument per field, in field order.
Answer product_ctor(const std::shared_ptr<const ProductDef>& def, std::span<const Value> args);
// A product literal's value: its fiber made from the stated components themselves.
Answer product_stated(std::span<const std::string> names, std::span<const Value> args);

// The operand as an array (a number becomes a rank-0 array of its fiber); none for every
// other kind of value.
std::optional<ArrayPtr> fibered(const Value& v);
// Two arrays brought to a common leaf (Int, Real, Complex), each unchanged or a new copy.
std::pair<ArrayPtr, ArrayPtr> promoted(const ArrayPtr& left, const ArrayPtr& right);

} // namespace glimmer::eval
