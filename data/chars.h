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
std::string_view trim_decoded(std::string_view s);
std::string_view trim_start_decoded(std::string_view s);

// The text without white space at its start. ASCII is looked at directly; the first other
// byte sends the rest to the decoding path.
inline std::string_view trim_start(std::string_view s) {
    while (!s.empty()) {
        unsigned char b = static_cast<unsigned char>(s.front());
        if (b >= 0x80)
            return trim_start_decoded(s);
        if (!ascii_space(b))
            break;
        s.remove_prefix(1);
    }
    return s;
}

// The text without white space at either end.
inline std::string_view trim(std::string_view s) {
    s = trim_start(s);
    while (!s.empty()) {
        unsigned char b = static_cast<unsigned char>(s.back());
        if (b >= 0x80)
            return trim_decoded(s);
        if (!ascii_space(b))
            break;
        s.remove_suffix(1);
    }
    return s;
}

inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }

} // namespace glimmer::data
