#pragma once
// The literal text of values: what write-back puts into a document for a durable port's new
// value. A literal reads back through the parser as an equal value; a value the language
// cannot write back exactly has none, and the caller leaves the document alone.
//
// Beyond the values that plainly have no literal (spaces, views, colours, matrices, series,
// non-finite numbers…), these have none because their text would not read back:
//   - the integer -9223372036854775808 (the lexer reads the digits after the minus alone), and
//     ranges and relative indices that hold it;
//   - a map with no entries (an empty brace reads as a body), a map with an entry that cannot
//     be read, a key that is not a plain identifier, a key stated twice;
//   - an unnamed product of fewer than two fields (the parser wants two components), or one
//     whose field names are not distinct identifiers;
//   - a site with no coordinates, or with a coordinate that is not a whole number in the
//     range of 64-bit integers;
//   - a text that is not valid UTF-8;
//   - lists, maps and products nested deeper than MAX_DEPTH.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "value/value.h"

namespace glimmer::literal {

// How deeply lists, maps and products may nest in a literal; well inside what the parser reads.
inline constexpr size_t MAX_DEPTH = 64;

// The literal of a value, or none when it has no literal form.
std::optional<std::string> value_literal(const Value& v);

// The shortest decimal that reads back as exactly this float: positional with at least one
// decimal for 0 and 0.0001 <= |x| < 1e16 (1.0, -0.0), exponent form otherwise (1e-5, 2.5e16).
// None for NaN and the infinities, which no literal spells.
std::optional<std::string> real(double x);

// The literal of a text: a quoted line with escapes, or a triple-quoted block for a multi-line
// text that reads back unchanged that way. None for a text that is not valid UTF-8.
std::optional<std::string> str(std::string_view s);

// v rounded to the decimals that the resolution s makes meaningful: four beyond the leading
// digit of s, at least four significant digits of v, at most 15. v unchanged when it is not
// finite or s is zero or not finite.
double round_display(double v, double s);

// The number formatter of rotation literals: the real literal of `round_display` (θ, 2π).
std::string turn(double theta);

} // namespace glimmer::literal
