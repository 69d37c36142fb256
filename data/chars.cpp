#include "data/chars.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace glimmer::data {

namespace {

bool is_white_space(char32_t c) {
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85)
        return true;
    if (c < 0x80)
        return false;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

} // namespace

size_t space_at_decoded(std::string_view s, size_t pos) {
    utf8::Decoded d = utf8::decode(s, pos);
    return d.valid && is_white_space(d.cp) ? d.len : 0;
}

size_t space_before_decoded(std::string_view s, size_t end) {
    // Back up to the lead byte of the character that ends here (at most four bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    utf8::Decoded d = utf8::decode(s, start);
    return d.valid && start + d.len == end && is_white_space(d.cp) ? d.len : 0;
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
