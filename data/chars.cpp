/*
 * Recognizes and trims white space outside ASCII by decoding UTF-8; the header's inline functions
 * hand over at a byte of 0x80 or more, and the trims here call them back for each character.
 */
#include "data/chars.h"

#include "base/utf8.h"

namespace glimmer::data {

size_t space_at_decoded(std::string_view s, size_t pos) {
    utf8::Decoded d = utf8::decode(s, pos);
    return d.valid && utf8::is_white_space(d.cp) ? d.len : 0;
}

size_t space_before_decoded(std::string_view s, size_t end) {
    // Back up to the lead byte of the character that ends here (at most four bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    utf8::Decoded d = utf8::decode(s, start);
    // The character must reach exactly to `end`: for the bytes C2 A0 80 the lead is found at 0
    // with length 2, not 3, so the answer is 0.
    return d.valid && start + d.len == end && utf8::is_white_space(d.cp) ? d.len : 0;
}

std::string_view trim_start_decoded(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t n = space_at(s, i);
        if (!n)
            break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_decoded(std::string_view s) {
    s = trim_start_decoded(s);
    while (!s.empty()) {
        size_t n = space_before(s, s.size());
        if (!n)
            break;
        s.remove_suffix(n);
    }
    return s;
}

} // namespace glimmer::data
