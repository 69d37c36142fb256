#pragma once
// What a comprehension's walk (eval/comprehension.cpp) asks of values alone: the collection a
// binder walks, and a site's answer taken into the field or List being collected
// (eval/comprehension_sites.cpp). Nothing here reads the evaluator.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/budget.h"
#include "base/components.h"
#include "base/result.h"
#include "eval/outcome.h"
#include "value/space.h"
#include "value/value.h"

namespace glimmer::eval {
class Evaluator;
}

namespace glimmer::eval::comprehension {

// The most bytes a comprehension's field may take; a box whose numbers would not fit is
// refused before the walk starts (and again once the first site shows the fiber's width).
inline constexpr std::uint64_t FIELD_BYTES = std::uint64_t(2) << 30;
// A reservation never exceeds this many numbers up front.
inline constexpr std::uint64_t RESERVE_NUMBERS = 65536;

// ---- Classifying the collection ----------------------------------------------------------

struct Elems {
    enum class Kind : std::uint8_t { Box, Range, Field };
    Kind kind;
    IndexSpace box;
    // The walked field, for `Field`.
    std::shared_ptr<const ArrayData> field;
};

Result<Elems, Msg> elements_of(const Value& v);

EvalError too_large(const IndexSpace& box, std::string_view what);

// ---- Taking a site's answer --------------------------------------------------------------

// What the walk has collected so far: a field's numbers (the default), or, from the first
// view on, a List of views.
struct Collected {
    bool listing = false;
    std::vector<Value> views;
    // The items `views` is reserved for, counted from the reservation on: the views each
    // count as they are made, and so must the room they are collected in.
    budget::Ahead views_ahead;
    std::optional<Elem> elem;
    Components numbers;
    std::uint64_t count = 0;
};

// The first site's fiber, whose width is known now: a field that could not be held is
// refused here, before its numbers grow.
std::optional<EvalError> start_field(Collected& c, const Elem& elem, std::size_t n, const IndexSpace& box);

// Takes the answer `v` of the site the walk at `depth` stands on; the site is worded, by
// `walk_site_text`, only when a message needs it.
std::optional<EvalError> take(Collected& c, Value v, const IndexSpace& box, const Evaluator& ev,
                              std::uint64_t depth);

// The walk's current site at `depth` as a message shows it (in eval/comprehension.cpp).
std::string walk_site_text(const Evaluator& ev, std::uint64_t depth);

} // namespace glimmer::eval::comprehension
