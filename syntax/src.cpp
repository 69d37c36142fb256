#include "syntax/src.h"

#include "base/utf8.h"

namespace glimmer {

std::optional<Src> Src::quote(std::string_view text, std::size_t n) {
    if (n == 0)
        return std::nullopt;
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i) {
        auto lf = text.find('\n', start);
        if (lf == std::string_view::npos)
            return std::nullopt;
        start = lf + 1;
    }
    if (start >= text.size())
        return std::nullopt;
    auto lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? text.size() - start : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);

    Src out;
    out.line = n;
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '\t') {
            std::size_t spaces = 4 - column % 4;
            out.text.append(spaces, ' ');
            column += spaces;
            ++i;
            continue;
        }
        auto d = utf8::decode(line, i);
        out.text.append(line.substr(i, d.len));
        i += d.len;
        ++column;
    }
    return out;
}

} // namespace glimmer
