#include "base/utf8.h"

#include <algorithm>

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace glimmer::utf8 {

Decoded decode(std::string_view s, size_t pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80)
        return {b0, 1, true};
    size_t need;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {REPLACEMENT, 1, false};
    }
    if (s.size() - pos <= need)
        return {REPLACEMENT, 1, false};
    for (size_t i = 1; i <= need; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80)
            return {REPLACEMENT, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {REPLACEMENT, 1, false};
    return {cp, need + 1, true};
}

std::optional<size_t> first_invalid(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        // A document is mostly ASCII: its runs are passed eight bytes at a time, which makes
        // the check of a large document's text a small part of reading it.
        while (n - i >= 8) {
            uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i == n)
            break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        auto d = decode(s, i);
        if (!d.valid)
            return i;
        i += d.len;
    }
    return std::nullopt;
}

bool valid(std::string_view s) { return !first_invalid(s).has_value(); }

bool looks_utf16(std::string_view s) {
    if (s.starts_with("\xFF\xFE") || s.starts_with("\xFE\xFF"))
        return true;
    // The first few thousand bytes are enough to tell: ASCII saved as UTF-16 puts a zero beside
    // every character, in one byte order or the other, and UTF-8 text holds no zero at all.
    const size_t pairs = std::min<size_t>(s.size(), 4096) / 2;
    size_t zero_first = 0, zero_second = 0;
    for (size_t i = 0; i < pairs; ++i) {
        zero_first += s[2 * i] == '\0';
        zero_second += s[2 * i + 1] == '\0';
    }
    const size_t most = std::max(zero_first, zero_second), least = std::min(zero_first, zero_second);
    return pairs > 0 && 2 * most >= pairs && 8 * least <= most;
}

void append(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = REPLACEMENT;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encode(char32_t cp) {
    std::string out;
    append(out, cp);
    return out;
}

size_t length(std::string_view s) {
    size_t n = 0;
    // An ASCII byte is a character of its own, as `decode` reads it, counted without the
    // call: a text joined at every step of a fold counts what it is joined with.
    for (size_t i = 0; i < s.size(); i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode(s, i).len)
        ++n;
    return n;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto d = decode(s, i);
        if (d.valid)
            out.append(s.substr(i, d.len));
        else
            append(out, REPLACEMENT);
        i += d.len;
    }
    return out;
}

bool is_white_space(char32_t c) {
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85)
        return true;
    if (c < 0x80)
        return false;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

} // namespace glimmer::utf8
