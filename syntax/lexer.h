#pragma once
// The line-based lexer of quarle. A line break becomes a `Newline` token only where it can
// end something, so the parsers see statement ends without indentation tokens. The lexer
// never stops at a problem: it reports it, skips what it cannot use and goes on.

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
static_assert(static_cast<std::size_t>(TokKind::Eof) + 1 == TOK_KINDS &&
                  static_cast<int>(TokKind::If) == 33 && static_cast<int>(TokKind::Fiber) == 54,
              "token kinds are fixed: the tag is the position");

// A token: its kind and, for Ident, Int, Real, Str and TripleStr, a payload. Copied and
// compared as a plain value; reals compare numerically. The text borrows: from the lexed
// source, or from what a `Lexed` keeps (see below). Sixteen bytes, since a document has a
// token for every two or three of its bytes; a text's size fits 32 bits because the lexer
// reads no text of MAX_TEXT bytes or more.
struct Tok {
    TokKind kind = TokKind::Eof;
    std::uint32_t text_size = 0; // read through text()
    union {
        std::int64_t int_value = 0; // Int
        double real_value;          // Real
        const char* text_data;      // Ident, Str, TripleStr: read through text()
    };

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
        return {text_data, text_size};
    }
    // Sets a text shorter than 4 GiB.
    void set_text(std::string_view s) {
        assert(s.size() <= UINT32_MAX);
        text_size = static_cast<std::uint32_t>(s.size());
        text_data = s.data();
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
// escapes or invalid bytes, triple-quoted strings), which point into `decoded`: a `Lexed`
// is valid while its source lives, and stays valid when moved (it cannot be copied).
struct Lexed {
    std::vector<Token> tokens;
    // The first MAX_DOC_DIAGS problems; the rest are only counted.
    std::vector<Diag> diags;
    std::size_t unlisted = 0;
    std::size_t unlisted_line = 0;
    std::vector<std::unique_ptr<const std::string>> decoded;
};

namespace lexer {

// The largest text the lexer reads: token texts are then sure to fit their 32-bit sizes. A
// longer text is one problem and no tokens.
inline constexpr std::size_t MAX_TEXT = UINT32_MAX;

// The variant name of a kind, as debug texts show it ("DotDotEq").
std::string_view kind_name(TokKind k);

// Tokens and problems of a document's text or of one expression. Any bytes are accepted:
// an invalid UTF-8 sequence reads as U+FFFD, which starts no token. The tokens borrow from
// `text`, which must outlive the result.
Lexed lex(std::string_view text);

// Where the lexer reads a token or a comment of a text, in bytes of that text: for an editor
// of the text that must agree with the lexer on where each string and comment begins and
// ends (a '#' inside a triple-quoted text is no comment, and a quote inside one ends
// nothing). Line ends are no pieces.
struct Piece {
    // A '#' comment, running to its line end; a carriage return before that line feed is
    // no part of it.
    bool comment = false;
    // The token's kind (Eof for a comment).
    TokKind kind = TokKind::Eof;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The tokens and comments of `text`, in order, as `lex` reads them.
std::vector<Piece> pieces(std::string_view text);

class Scanner;

// The tokens of a text, lexed as a reader asks for them. A reader that only moves forward
// and looks a short way ahead (the parser) then holds about WINDOW tokens at a time rather
// than a token for every two or three bytes of a large document. Token texts borrow as in
// `Lexed`; the tokens themselves are valid until the next call of `at`.
class Stream {
public:
    static constexpr std::size_t WINDOW = 4096;

    explicit Stream(std::string_view text);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // Token `i`, counting from the text's first token; the `Eof` for any `i` past it.
    // `keep_from` is the first token the reader may still ask for: the ones before it may
    // be dropped. Both only grow from call to call, and `i >= keep_from`. A token is handed
    // out once it is final: a `Newline` last in the list may still be taken back.
    const Token& at(std::size_t i, std::size_t keep_from) {
        std::size_t j = i - base_;
        if (j + 1 < toks_->size() || (done_ && j < toks_->size()))
            return (*toks_)[j];
        return fill(i, keep_from);
    }

    // Lexes the rest of the text without dropping any token.
    void read_all();
    // Whether every token has been lexed; the problems in `lexed()` are then complete.
    bool done() const { return done_; }
    // The tokens lexed so far, counting the ones dropped.
    std::size_t lexed_count() const { return base_ + toks_->size(); }
    // The bytes lexed so far, and the text's length.
    std::size_t text_read() const;
    std::size_t text_size() const;
    // The problems found so far (`diags`, `unlisted`, `unlisted_line`) and the tokens held.
    Lexed& lexed();

private:
    const Token& fill(std::size_t i, std::size_t keep_from);

    std::unique_ptr<Scanner> scanner_;
    std::vector<Token>* toks_; // the scanner's list
    std::size_t base_ = 0;     // the index of (*toks_)[0]
    bool done_ = false;
};

// The reserved words, each with its token. Case matters: "True" and "IF" are names.
struct Keyword {
    std::string_view text;
    TokKind tok;
};
inline constexpr Keyword KEYWORDS[] = {
    {"use", TokKind::Use},       {"as", TokKind::As},         {"port", TokKind::Port},
    {"state", TokKind::State},   {"fiber", TokKind::Fiber},   {"every", TokKind::Every},
    {"fold", TokKind::Fold},     {"reduce", TokKind::Reduce}, {"for", TokKind::For},
    {"in", TokKind::In},         {"while", TokKind::While},   {"with", TokKind::With},
    {"tap", TokKind::Tap},       {"if", TokKind::If},         {"then", TokKind::Then},
    {"else", TokKind::Else},     {"and", TokKind::And},       {"or", TokKind::Or},
    {"not", TokKind::Not},       {"true", TokKind::True},     {"false", TokKind::False},
    {"none", TokKind::None},
};

// The token of the keyword spelled exactly `text`, or none. The lexer asks this of every
// word, so it narrows by the first letter rather than searching the table.
std::optional<TokKind> keyword(std::string_view text);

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

// How a token moves the bracket depth: +1 for an opening bracket, -1 for a closing one. A
// declaration ends at the first line end outside brackets.
constexpr int bracket_step(TokKind k) {
    switch (k) {
    case TokKind::LParen:
    case TokKind::LBracket:
    case TokKind::LBrace:
        return 1;
    case TokKind::RParen:
    case TokKind::RBracket:
    case TokKind::RBrace:
        return -1;
    default:
        return 0;
    }
}

// The shortest decimal that reads back as `x`, as token debug texts write reals: "2.0",
// "1e16", "1.5e-5", "inf".
std::string real_debug(double x);
// A text between double quotes with quotes, backslashes and control characters escaped.
std::string str_debug(std::string_view s);

} // namespace lexer

} // namespace glimmer
