// The lex stage: one token a line as "LINE DEBUG-TEXT", then each problem as "line N: MESSAGE".
#include "syntax/lexer.h"
#include "tests/tools/stages.h"

namespace glimmer::dump {

void lex(std::string_view text, std::string& out) {
    Lexed lexed = lexer::lex(text);
    for (const auto& t : lexed.tokens)
        out += std::to_string(t.line) + " " + printable(t.tok.debug()) + "\n";
    for (const auto& d : lexed.diags)
        out += "line " + std::to_string(d.line) + ": " + printable(d.msg) + "\n";
}

} // namespace glimmer::dump
