#pragma once
// Character classes shared by the text readers: white space is the Unicode White_Space
// property, tested on ASCII bytes directly and on other text after decoding it.

#include <cstddef>
#include <string_view>

namespace glimmer::data {

size_t space_at_decoded(std::string_view s, size_t pos);
size_t space_before_decoded(std::string_view s, size_t end);

inline bool ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// The length in bytes of the white-space character at `pos`, 0 when there is none.
inline size_t space_at(std::string_view s, size_t pos) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    return b < 0x80 ? ascii_space(b) : space_at_decoded(s, pos);
}
// The length of the white-space character that ends at `end` (> 0), 0 when there is none.
inline size_t space_before(std::string_view s, size_t end) {
    unsigned char b = static_cast<unsigned char>(s[end - 1]);
    return b < 0x80 ? ascii_space(b) : space_before_decoded(s, end);
}
// The text without white space at either end.
std::string_view trim(std::string_view s);
// The text without white space at its start.
std::string_view trim_start(std::string_view s);
bool is_blank(std::string_view s);

} // namespace glimmer::data
