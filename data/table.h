#pragma once
// The delimited-text reader: a table of numbers with named columns, read into a Map from
// each column's name to a Real series.
//
// The header is found, not configured: the first line whose fields are all numbers (or
// missing: empty, or a mark such as NA that data tools write) starts the data, and the
// nearest non-blank line above it names the columns. The header line
// decides the delimiter (commas when it holds one, white space otherwise); "#" starts a
// comment. Fields are looked at in place and numbers go straight into their columns, so a
// line of any length costs a pass over it and nothing more.

#include <string_view>
#include <vector>

#include "base/result.h"
#include "value/value.h"

namespace glimmer::data {

Result<Value, Msg> read_table(std::string_view text);

// A line's fields: at every comma, each piece trimmed (empty pieces kept), or the runs of
// non-white-space characters.
std::vector<std::string_view> split(std::string_view line, bool comma);

// A 64-bit float in the usual decimal syntax (sign, digits, point, exponent, and the words
// inf, infinity and nan), with no surrounding space; a value beyond the range rounds to an
// infinity or to zero.
bool parse_number(std::string_view s, double& out);

} // namespace glimmer::data
