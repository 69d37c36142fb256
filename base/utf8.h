#pragma once
// UTF-8 helpers. Texts inside the system are UTF-8; input bytes are checked before they
// are trusted, and decoding never reads past the end of its input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glimmer::utf8 {

// Code point replacing an invalid sequence.
inline constexpr char32_t REPLACEMENT = 0xFFFD;

struct Decoded {
    char32_t cp;    // the code point, REPLACEMENT for an invalid sequence
    size_t len;     // bytes consumed, at least 1
    bool valid;
};

// Decodes one code point at `pos` (pos < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid and consume one byte.
Decoded decode(std::string_view s, size_t pos);

// Whether the whole text is well-formed UTF-8.
bool valid(std::string_view s);

// Byte offset of the first invalid sequence, none when the text is valid.
std::optional<size_t> first_invalid(std::string_view s);

void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// Number of code points (invalid bytes count one each).
size_t length(std::string_view s);

// A byte-order mark (U+FEFF) that starts a text says only that the text is UTF-8, as some
// editors and spreadsheets save it: readers of documents and tables read the text after it.
inline constexpr std::string_view BOM = "\xEF\xBB\xBF";
inline std::string_view without_bom(std::string_view s) {
    return s.starts_with(BOM) ? s.substr(BOM.size()) : s;
}

// Whether the text was saved as UTF-16: it starts with a UTF-16 byte-order mark (either byte
// order), or, without one, every other byte of its start is zero, as in mostly ASCII text
// saved as UTF-16. Such a text without a mark is valid UTF-8 full of NUL characters, so a
// reader asks this before it judges the text as UTF-8.
bool looks_utf16(std::string_view s);
// What the readers of documents say of such a text.
inline constexpr std::string_view UTF16_REFUSAL = "the file is UTF-16 text — save it as UTF-8";

// Replaces each invalid sequence by U+FFFD.
std::string lossy(std::string_view s);

// The Unicode White_Space property: the controls tab to carriage return and next line, and
// the space, line and paragraph separators. The lexer, the text readers and the string
// builtins all mean this by white space.
bool is_white_space(char32_t c);

} // namespace glimmer::utf8
