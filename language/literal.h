#pragma once
// The literal text of values: what write-back puts into a document for a durable port's new
// value. A literal reads back through the parser as an equal value; a value the language
// cannot write back exactly has none, and the caller leaves the document alone.

#include <optional>
#include <string>
#include <string_view>

namespace glimmer::literal {

// The shortest decimal that reads back as exactly this float: positional with at least one
// decimal for 0 and 0.0001 <= |x| < 1e16 (1.0, -0.0), exponent form otherwise (1e-5, 2.5e16).
// None for NaN and the infinities, which no literal spells.
std::optional<std::string> real(double x);

// v rounded to the decimals that the resolution s makes meaningful: four beyond the leading
// digit of s, at least four significant digits of v, at most 15. v unchanged when it is not
// finite or s is zero or not finite.
double round_display(double v, double s);

// The number formatter of rotation literals: the real literal of `round_display` (θ, 2π).
std::string turn(double theta);

} // namespace glimmer::literal
