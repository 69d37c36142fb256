// The entry points of the parser; the rules are in the files parser_rules.h lists.
#include "syntax/parser.h"

#include "syntax/lexer.h"
#include "syntax/parser_rules.h"

namespace glimmer::parser {

Result<Expr, Diag> parse_expr(std::string_view text) {
    lexer::Stream toks(text);
    toks.read_all();
    if (!toks.lexed().diags.empty())
        return std::move(toks.lexed().diags.front());
    return Parser(toks).standalone();
}

SyntaxTree parse_document(std::string_view text) {
    lexer::Stream toks(text);
    return Parser(toks).document(text);
}

} // namespace glimmer::parser
