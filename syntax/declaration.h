#pragma once
// A declaration of a document's text as lines: where it ends, its text, and the text with
// declarations given new values. Pure text editing beside the reparse: durable write-back
// (session/replace.h) rewrites the last loaded text with it, and the pending rewrites
// recognise their declaration by its text.
//
// Sections: declarations and their extent · the parts of a declaration · rewriting a text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace glimmer {

// ---- declarations and their extent --------------------------------------------------------

// The last line (1-based) of the declaration that begins on line n: its value may go on over
// later lines (a triple-quoted text, a list written over several lines). The extent is the
// one the parser reads: the declaration ends at the first line end outside brackets that the
// lexer keeps, and one that runs to the end of the text ends as it would if another
// declaration followed it. The blank and comment lines after it are none of its lines: a
// rewrite leaves them, and the tree's span of an item (`next_declaration_line`) is these
// lines and those after them. A declaration that does not end cleanly (an unclosed bracket
// or text) counts as its first line alone. None when the text has no line n.
std::optional<std::size_t> declaration_end(std::string_view text, std::size_t n);

// The declaration that begins on line n, as a pending rewrite remembers it: its lines from n
// to `declaration_end`, each without its line end (and the first line of the text without a
// byte-order mark), joined with "\n". For the usual one-line declaration this is line n
// itself. None when the text has no line n.
std::optional<std::string> declaration_text(std::string_view text, std::size_t n);

// ---- the parts of a declaration -----------------------------------------------------------

// Where the lexer reads the parts of a declaration that a rewrite keeps, in bytes of `decl`
// (its lines from the start of the first, as the text holds them): the '=' that follows the
// declared name, and each '#' comment after it, in order, as [begin, end) without its line
// end. A '#' or a quote inside a text (triple-quoted ones too) is neither a comment nor the
// end of one.
struct DeclarationParts {
    std::size_t eq = 0;
    std::vector<std::pair<std::size_t, std::size_t>> comments;
};

// None when the first line holds no '=' token.
std::optional<DeclarationParts> declaration_parts(std::string_view decl);

// ---- rewriting a text ---------------------------------------------------------------------

// One declaration to rewrite: its 1-based line in the last loaded text and the literal of
// its new value (`literal::value_literal`).
struct Rewrite {
    std::size_t line = 0;
    std::string literal;
};

// The text with each declaration rewritten: its first line's text up to its '='
// (`declaration_parts`), then "= " and the literal, then each '#' comment the declaration's
// lines held, in order, each after three spaces (a value over several lines becomes one line
// and keeps every comment it had). The whole old value is replaced, over every line it spans.
// Every other byte stays as it was: the line end after the declaration's last line (a
// carriage return and a line feed stay both), the other lines and the text's end. Rewrites
// are checked in list order and the first failure is the answer: "bad line number",
// "declaration line out of range", "no '=' on the declaring line". A line named twice takes
// the later literal.
Result<std::string, Fail> rewrite_text(std::string_view text, const std::vector<Rewrite>& rewrites);

} // namespace glimmer
