#pragma once
// The type text of a value: what kind of value it is, in the words that messages use
// ("expected a Camera, got Array<Real, 2> (3x4)"). Messages always name values by it,
// never by their display text.

#include <string>

#include "value/value.h"

namespace glimmer::value {

// Int, Real, Str, Complex, Array<Real, 2> (3x4), List (n=0), Map (n=3), View (points), ...
// Pure; never reads a map entry.
std::string type_name(const Value& v);

} // namespace glimmer::value
