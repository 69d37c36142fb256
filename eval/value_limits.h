#pragma once
// The bounds on what one value may hold, which every computation that builds Lists and Maps
// checks: the evaluator on each node's value, and the builtins that build large Lists before
// they build them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "value/value.h"

namespace glimmer::eval {

// How many levels of Lists, Maps and views one value may hold. Every value comes out of one
// node's computation, a level or two deeper than what it read, so a value past this is
// refused where it is made: a chain of bindings or fold steps each wrapping the one before
// would otherwise build values that copying, comparing, printing and letting go walk one
// native level at a time, deeper than any stack.
inline constexpr std::uint32_t VALUE_NESTING_LIMIT = 1000;
// How many values one value may hold in all, counting what Lists and Maps share at every
// place it is reached (`Value::weight`). A list of the one before listed twice doubles at
// every binding while costing almost no memory, yet everything that reads it item by item
// (arithmetic, text, the checks of a fold) walks the whole of it.
inline constexpr std::uint64_t VALUE_WEIGHT_LIMIT = std::uint64_t(1) << 24;

// The refusal of a List of `items` items and `weight` in all (`Value::weight`), asked
// before it is built: past the weight limit, or past the memory budget at one `Value` per
// item. A List that doubles at each step of a fold costs nothing to look at and everything
// to build, so it is refused by what it would hold, not once it holds it.
//
// Asked at every `append` and `concat` of a fold's step, and nearly always answered none:
// that answer is reached here, without a call; `list_refusal` makes the words of a refusal.
std::optional<std::string> list_refusal(std::uint64_t items, std::uint64_t weight, std::string_view what);
inline std::optional<std::string> list_refused(std::uint64_t items, std::uint64_t weight, std::string_view what) {
    if (weight <= VALUE_WEIGHT_LIMIT && items <= UINT64_MAX / sizeof(Value) && budget::fits(items * sizeof(Value)))
        return std::nullopt;
    return list_refusal(items, weight, what);
}

} // namespace glimmer::eval
