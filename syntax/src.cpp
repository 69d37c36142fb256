/*
 * Finds one line of a document and copies it out with tabs turned into spaces, counting columns by
 * decoded character, not by byte.
 */
#include "syntax/src.h"

#include "base/utf8.h"
#include "syntax/lines.h"

namespace glimmer {

std::optional<Src> Src::quote(std::string_view text, std::size_t n) {
    const std::optional<std::string_view> found = lines::nth(text, n);
    if (!found)
        return std::nullopt;
    const std::string_view line = *found;

    Src out;
    out.line = n;
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '\t') {
            // At column 3 a tab adds 1 space, at column 4 it adds 4.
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
