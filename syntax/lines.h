#pragma once
// The lines of a document's text: where each starts and what it holds. Every place that
// names "line n" of a text (a problem's quote, the reparse, the bodies read again, the
// write-back) reads it here, so that they agree on what a line is.
//
// A line ends at a line feed; a carriage return just before that line feed belongs to the
// line end, not to the line (a file saved on Windows reads as the same lines). A final line
// feed ends the last line and opens none. Lines are counted from 1.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace glimmer::lines {

// One line of a text: where it starts and its bytes without the line end.
struct Line {
    std::size_t start = 0;
    std::string_view view;
};

// The line that starts at `start` (within the text).
Line at(std::string_view text, std::size_t start);

// Where the line after the one that starts at `start` starts; the text's size when none does.
std::size_t next_start(std::string_view text, std::size_t start);

// Where line n starts; none for 0 and past the last line. Reads the text only up to that
// line: a declaration near the top of a large document is found without splitting the rest.
std::optional<std::size_t> start_of(std::string_view text, std::size_t n);

// Line n without its line end; none for 0 and past the last line.
std::optional<std::string_view> nth(std::string_view text, std::size_t n);

// Every line of the text, in order.
std::vector<Line> split(std::string_view text);

// The offset of each line's first byte, line 1 first, for a text read many times by line.
// Unlike `split` it also holds the start of the empty line after a final line feed (the
// text's end): a span of lines may end there. Offsets are 32 bits, as a text the lexer
// reads is at most lexer::MAX_TEXT long.
std::vector<std::uint32_t> starts(std::string_view text);

// Finds the starts of lines asked for mostly in increasing order, going on from the last one
// found rather than from the top of the text each time.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // The offset of line n's first byte, or the text's end when the text has fewer lines.
    std::size_t start_of(std::size_t n);

private:
    std::string_view text_;
    std::size_t line_ = 1;
    std::size_t at_ = 0;
};

} // namespace glimmer::lines
