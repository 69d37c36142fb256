#pragma once
// The recursive-descent parser of quarle: whole documents into `SyntaxTree`, and standalone
// expressions (such as the default values of view parameters) into `Expr`.
//
// An expression's parse stops at its first problem. The document parser reports at most
// one problem per declaration and skips the rest of the line it failed on (with the lines
// that brackets opened after the failure span), then reads on.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "syntax/ast.h"

namespace glimmer::parser {

// How deep brackets, prefix operators and keyword constructs may nest while parsing. The
// parser recurses once per level, so input must not choose the stack depth.
inline constexpr std::size_t MAX_NESTING = 256;

// The tallest expression tree a declaration may hold. Long operator chains are built by
// loops, not recursion, yet everything that walks a tree later (copies, lowering) recurses.
inline constexpr std::size_t MAX_HEIGHT = 1024;

// One standalone expression; the lexer's first problem, or the parser's, as a `Diag`.
// A line break ends the expression: what follows it is not read.
Result<Expr, Diag> parse_expr(std::string_view text);

// The syntax tree of a document with every problem found. Never fails.
SyntaxTree parse_document(std::string_view text);

} // namespace glimmer::parser
