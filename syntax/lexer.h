#pragma once
// The line-based lexer of quarle. A line break becomes a `Newline` token only where it can
// end something, so the parsers see statement ends without indentation tokens. The lexer
// never stops at a problem: it reports it, skips what it cannot use and goes on.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/ast.h"

namespace glimmer {

// The variants of a token, in their fixed order (the tag is the position).
enum class TokKind : std::uint8_t {
    Ident,
    Int,
    Real,
    Str,
    TripleStr,
    Eq,
    Colon,
    ColonEq,
    Prime,
    Question,
    Comma,
    LParen,
    RParen,
    LBracket,
    RBracket,
    LBrace,
    RBrace,
    Plus,
    Minus,
    Star,
    Slash,
    Caret,
    At,
    Lt,
    Gt,
    Le,
    Ge,
    EqEq,
    Ne,
    LArrow,
    Dot,
    DotDot,
    DotDotEq,
    If,
    Then,
    Else,
    And,
    Or,
    Not,
    True,
    False,
    None,
    Every,
    Fold,
    Reduce,
    For,
    In,
    While,
    With,
    Tap,
    Use,
    As,
    Port,
    State,
    Fiber,
    Newline,
    Eof,
};

inline constexpr std::size_t TOK_KINDS = 57;

// A token: its kind and, for Ident, Int, Real, Str and TripleStr, a payload. Copied and
// compared as a plain value; reals compare numerically. The text borrows: from the lexed
// source, or from what a `Lexed` keeps (see below). Sixteen bytes, since a document has a
// token for every two or three of its bytes.
struct Tok {
    TokKind kind = TokKind::Eof;
    std::uint32_t text_size = 0; // read through text()
    union {
        std::int64_t int_value = 0; // Int
        double real_value;          // Real
        const char* text_data;      // Ident, Str, TripleStr: read through text()
    };

    // A text size that marks `text_data` as pointing at a kept `std::string_view`: how
    // texts of 4 GiB and more are held.
    static constexpr std::uint32_t LONG_TEXT = UINT32_MAX;

    Tok() = default;
    Tok(TokKind k) : kind(k) {}
    static Tok ident(std::string_view s);
    static Tok integer(std::int64_t v);
    static Tok real(double v);
    static Tok str(std::string_view s);
    static Tok triple_str(std::string_view s);

    // The text of an Ident, Str or TripleStr; empty for the other kinds.
    std::string_view text() const {
        if (kind != TokKind::Ident && kind != TokKind::Str && kind != TokKind::TripleStr)
            return {};
        if (text_size == LONG_TEXT)
            return *reinterpret_cast<const std::string_view*>(text_data);
        return {text_data, text_size};
    }
    // Sets a text shorter than 4 GiB.
    void set_text(std::string_view s) {
        assert(s.size() < LONG_TEXT);
        text_size = static_cast<std::uint32_t>(s.size());
        text_data = s.data();
    }
    // Sets any text, through a view that lives as long as the token.
    void set_text(const std::string_view* kept) {
        if (kept->size() < LONG_TEXT)
            return set_text(*kept);
        text_size = LONG_TEXT;
        text_data = reinterpret_cast<const char*>(kept);
    }

    // What messages show: "RParen", "Int(2)", "Ident(\"speed\")".
    std::string debug() const;

    friend bool operator==(const Tok& a, const Tok& b);
};

// A token and its 1-based line.
struct Token {
    Tok tok;
    std::size_t line = 1;
};

// The result of lexing: tokens ending with exactly one `Eof`, and the problems found.
// Token texts point into the lexed source, except those that differ from it (strings with
// escapes or invalid bytes, triple-quoted strings), which point into `decoded`, and those
// of 4 GiB or more, reached through `long_texts`: a `Lexed` is valid while its source
// lives, and stays valid when moved (it cannot be copied).
struct Lexed {
    std::vector<Token> tokens;
    std::vector<Diag> diags;
    std::vector<std::unique_ptr<const std::string>> decoded;
    std::vector<std::unique_ptr<const std::string_view>> long_texts;
};

struct Keyword {
    std::string_view text;
    TokKind kind;
};

// The reserved words, case-sensitive.
inline constexpr std::array<Keyword, 22> KEYWORDS{{
    {"use", TokKind::Use},     {"as", TokKind::As},         {"port", TokKind::Port},
    {"state", TokKind::State}, {"fiber", TokKind::Fiber},   {"every", TokKind::Every},
    {"fold", TokKind::Fold},   {"reduce", TokKind::Reduce}, {"for", TokKind::For},
    {"in", TokKind::In},       {"while", TokKind::While},   {"with", TokKind::With},
    {"tap", TokKind::Tap},     {"if", TokKind::If},         {"then", TokKind::Then},
    {"else", TokKind::Else},   {"and", TokKind::And},       {"or", TokKind::Or},
    {"not", TokKind::Not},     {"true", TokKind::True},     {"false", TokKind::False},
    {"none", TokKind::None},
}};

namespace lexer {

// The variant name of a kind, as debug texts show it ("DotDotEq").
std::string_view kind_name(TokKind k);

// Tokens and problems of a document's text or of one expression. Any bytes are accepted:
// an invalid UTF-8 sequence reads as U+FFFD, which starts no token. The tokens borrow from
// `text`, which must outlive the result.
Lexed lex(std::string_view text);
// As `lex`, replacing what `out` held but keeping its token storage: for a caller that
// lexes text after text and would otherwise ask the allocator for fresh pages each time.
void lex_into(std::string_view text, Lexed& out);

// The keyword token spelled exactly `text`, or none.
std::optional<Tok> keyword(std::string_view text);

// The common leading run of spaces and tabs of the text's non-blank lines, as a prefix of
// the text itself (possibly empty).
std::string_view common_indent(std::string_view text);

// Whether a line break directly after a token of this kind continues the line.
constexpr bool joins_line(TokKind k) {
    switch (k) {
    case TokKind::Ident:
    case TokKind::Int:
    case TokKind::Real:
    case TokKind::Str:
    case TokKind::TripleStr:
    case TokKind::Question:
    case TokKind::RParen:
    case TokKind::RBracket:
    case TokKind::RBrace:
    case TokKind::True:
    case TokKind::False:
    case TokKind::None:
    case TokKind::Tap:
    case TokKind::Eof:
        return false;
    default:
        return true;
    }
}

// Whether a `Newline` directly before a token of this kind is dropped.
constexpr bool closes_line(TokKind k) {
    switch (k) {
    case TokKind::Colon:
    case TokKind::Comma:
    case TokKind::RParen:
    case TokKind::RBracket:
    case TokKind::RBrace:
    case TokKind::Then:
    case TokKind::Else:
    case TokKind::With:
    case TokKind::Eof:
        return true;
    default:
        return false;
    }
}

// The shortest decimal that reads back as `x`, as token debug texts write reals: "2.0",
// "1e16", "1.5e-5", "inf".
std::string real_debug(double x);
// A text between double quotes with quotes, backslashes and control characters escaped.
std::string str_debug(std::string_view s);

} // namespace lexer

} // namespace glimmer
