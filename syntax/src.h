#pragma once
// A quoted line of a document, on its own so that the log and whatever shows a problem's
// line can name it without the syntax tree.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace glimmer {

// A quoted source line shown under a problem: tabs expanded to 4-column stops.
struct Src {
    std::string text;
    std::size_t line = 0;

    // Line `n` (1-based) of `text` without its terminator; none for 0 or past the end.
    static std::optional<Src> quote(std::string_view text, std::size_t n);
    friend bool operator==(const Src&, const Src&) = default;
};

} // namespace glimmer
