#pragma once
// Character classes shared by the text readers: white space is the Unicode White_Space
// property, tested on ASCII bytes directly and on other text after decoding it.

#include <cstddef>
#include <string_view>

namespace glimmer::data {

// The length in bytes of the white-space character at `pos`, 0 when there is none.
size_t space_at(std::string_view s, size_t pos);
// The length of the white-space character that ends at `end`, 0 when there is none.
size_t space_before(std::string_view s, size_t end);
// The text without white space at either end.
std::string_view trim(std::string_view s);
// The text without white space at its start.
std::string_view trim_start(std::string_view s);
bool is_blank(std::string_view s);

} // namespace glimmer::data
