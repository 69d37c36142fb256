#pragma once
// The fiber constructors that other families call directly: `mat`, `complex` and `conj`.
#include <span>
#include <string_view>

#include "eval/entries.h"

namespace glimmer::eval {

// Mat<r, k> from 2 to 8 rows (Vector<Real, k> values or fields, or numeric Lists).
Answer mat_ctor(std::string_view name, std::span<const Value> args);
// A single Complex from two numbers.
Answer complex_ctor(std::string_view name, std::span<const Value> args);
// The argument with every imaginary part negated; Real data and numbers unchanged.
Answer conj_array(std::string_view name, std::span<const Value> args);

} // namespace glimmer::eval
