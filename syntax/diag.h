#pragma once
// The problem record of the front end and elaboration.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace glimmer {

// A problem found in a document: one lower-case sentence and the 1-based line it is
// reported at. The lexer, the parsers and elaboration all report through it.
struct Diag {
    std::string msg;
    std::size_t line = 0;
    friend bool operator==(const Diag&, const Diag&) = default;
};

// Most problems one document's lexing and parsing keep. A hostile text can hold a problem
// in every byte; past this bound they are only counted, and one closing line says how
// many more there were (`unlisted_diag`).
inline constexpr std::size_t MAX_DOC_DIAGS = 200;

// The problems of one text, kept in order up to MAX_DOC_DIAGS and counted past it.
struct DiagSink {
    std::vector<Diag>* kept;
    std::size_t unlisted = 0;
    std::size_t unlisted_line = 0; // the line of the first problem not kept

    void add(Diag d) {
        if (kept->size() < MAX_DOC_DIAGS) {
            kept->push_back(std::move(d));
            return;
        }
        if (unlisted++ == 0)
            unlisted_line = d.line;
    }
};

// The closing line that counts the problems a document had past MAX_DOC_DIAGS.
Diag unlisted_diag(std::size_t count, std::size_t line);

} // namespace glimmer
