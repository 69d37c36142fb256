#pragma once
// Parsing a document again after an edit: the declarations whose lines did not change are
// moved over from the last parse instead of being parsed again, so an edit of one line of a
// large document costs a comparison of its text, not a parse of every declaration.
//
// Every declaration begins a line, and the lexer reads a line knowing nothing of what came
// before it but whether the token before it continues onto the next line, which the token
// that ends a declaration never does. So a declaration whose lines (with the comment and
// blank lines after it) are the same bytes as in the last text, met where a declaration
// begins and followed by a line that begins one too, parses to the same item, at its new
// line. The rest is parsed as before, one run of changed lines at a time; a declaration
// placed after each run shows that the run ended where a parse of the whole text ends it.
//
// Only a last parse without problems is reused, and a run that has one hands the whole
// text to the parser: problems are always those of a parse of the whole text, in its order.

#include <string_view>

#include "syntax/ast.h"

namespace glimmer::parser {

// The tree of `text`, the same as `parse_document(text)`. `last` is the tree that
// `parse_document(last_text)` made (or this function, for that text): when it holds no
// problem, the items whose text is unchanged are moved from it. `last` is spent either way.
SyntaxTree reparse_document(std::string_view text, std::string_view last_text, SyntaxTree last);

} // namespace glimmer::parser
