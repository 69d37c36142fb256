/*
 * Finds line boundaries by searching for line feeds, and hands out offsets and views into the
 * caller's text rather than copies, so that text must outlive the results. A lookup by number
 * walks from the top: `nth` gets the offset from `start_of`, which steps with `next_start`, and
 * `at` then cuts off the line end. `split` and `starts` cover the whole text in one pass, while
 * `Cursor` keeps its last line number and offset between calls.
 */
#include "syntax/lines.h"

#include <cstring>

namespace glimmer::lines {

Line at(std::string_view text, std::size_t start) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos)
        return {start, text.substr(start)};
    std::size_t end = lf;
    // The test against `start` keeps an empty line from looking at a byte before its own start.
    if (end > start && text[end - 1] == '\r')
        --end;
    return {start, text.substr(start, end - start)};
}

std::size_t next_start(std::string_view text, std::size_t start) {
    std::size_t lf = text.find('\n', start);
    return lf == std::string_view::npos ? text.size() : lf + 1;
}

std::optional<std::size_t> start_of(std::string_view text, std::size_t n) {
    if (n == 0)
        return std::nullopt;
    std::size_t start = 0;
    for (std::size_t i = n - 1; i > 0 && start < text.size(); --i)
        start = next_start(text, start);
    if (start >= text.size())
        return std::nullopt;
    return start;
}

std::optional<std::string_view> nth(std::string_view text, std::size_t n) {
    std::optional<std::size_t> start = start_of(text, n);
    if (!start)
        return std::nullopt;
    return at(text, *start).view;
}

// Each line's bytes are scanned once: a write-back splits the whole document at every drag.
std::vector<Line> split(std::string_view text) {
    std::vector<Line> out;
    out.reserve(text.size() / 16 + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            out.push_back({start, text.substr(start)});
            break;
        }
        std::size_t end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
        out.push_back({start, text.substr(start, end - start)});
        start = lf + 1;
    }
    return out;
}

std::vector<std::uint32_t> starts(std::string_view text) {
    std::vector<std::uint32_t> out;
    out.reserve(text.size() / 16 + 1);
    out.push_back(0);
    const char* p = text.data();
    const char* end = p + text.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        p = static_cast<const char*>(nl) + 1;
        out.push_back(static_cast<std::uint32_t>(p - text.data()));
    }
    return out;
}

std::size_t Cursor::start_of(std::size_t n) {
    // The walk only goes forward, so an earlier line restarts from the top.
    if (n < line_) {
        line_ = 1;
        at_ = 0;
    }
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* p = begin + at_;
    while (line_ < n) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        // `line_` and `at_` stay on the last line found, so the next call can still go on from
        // there.
        if (!nl)
            return text_.size();
        p = static_cast<const char*>(nl) + 1;
        ++line_;
        at_ = static_cast<std::size_t>(p - begin);
    }
    return at_;
}

} // namespace glimmer::lines
