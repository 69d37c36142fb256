#pragma once
// Folds: the accumulator of a `fold` read as one row of its history, and the failures of a
// loop that would run past what it may.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "eval/outcome.h"
#include "value/store.h"
#include "value/value.h"

namespace glimmer::eval {

// Where a loop's cap is stated, for the raise hint of its failures.
inline constexpr std::string_view MAX_ITER_KNOB = "max_iter";
inline constexpr std::string_view MAX_ITER_AT = "the header's `: { max_iter }` configuration (default 100000)";

// The accumulator as one array: a number as a rank-0 array of its fiber, an array itself.
Result<ArrayData, Msg> fold_row(const Value& v);
// "shape [3] with fiber Real".
std::string fold_row_str(const ArrayData& row);
// "`{header}`: `max_iter` reached — …", a limit with its raise hint.
EvalError fold_cap_failure(std::string_view header, std::int64_t cap);
// "`fold`: the history would hold more than … — …", a limit with the same raise hint.
EvalError fold_history_failure(std::uint64_t limit, std::uint64_t steps);

} // namespace glimmer::eval
