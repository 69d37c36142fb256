// libFuzzer target: arbitrary bytes through the lexer, the document parser and the
// standalone expression parser. Built and run by scripts/fuzz, not by the normal build.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "syntax/lexer.h"
#include "syntax/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    glimmer::Lexed lexed = glimmer::lexer::lex(text);
    if (lexed.tokens.empty() || lexed.tokens.back().tok.kind != glimmer::TokKind::Eof)
        __builtin_trap();
    for (std::size_t i = 0; i + 1 < lexed.tokens.size(); ++i)
        if (lexed.tokens[i].tok.kind == glimmer::TokKind::Eof)
            __builtin_trap();
    glimmer::SyntaxTree doc = glimmer::parser::parse_document(text);
    glimmer::SyntaxTree copy = doc; // deep copies must be as safe as the trees they copy
    (void)copy;
    auto expr = glimmer::parser::parse_expr(text);
    (void)expr;
    return 0;
}
