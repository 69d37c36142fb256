/*
 * Pins down how a text is split into tokens: kinds, values, line numbers, reported problems and
 * whether a token's text points into the source. Most tests walk a table of texts, turn the result
 * of `lexer::lex` into one string with `toks` or `problems`, and compare it with the expected
 * string. Those two lex the text anew and each shows one half of the result, so a case checked
 * through one says nothing of the other. Tests about lines or storage read the `Lexed` value
 * directly. The last two hold `lexer::pieces`, which gives byte ranges and comments, against what
 * the lexer reads.
 */
#include "syntax/lexer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace glimmer {
namespace {

// Tokens as their debug texts joined by spaces.
std::string toks(std::string_view text) {
    std::string out;
    for (const auto& t : lexer::lex(text).tokens) {
        if (!out.empty())
            out += ' ';
        // A debug text is the kind's name, with the value in parentheses where there is one, so `x
        // = 1` gives `Ident("x") Eq Int(1) Eof`.
        out += t.tok.debug();
    }
    return out;
}

// Problems as "line: message" joined by " | ".
std::string problems(std::string_view text) {
    std::string out;
    for (const auto& d : lexer::lex(text).diags) {
        if (!out.empty())
            out += " | ";
        out += std::to_string(d.line) + ": " + d.msg;
    }
    return out;
}

// One table row, shared by the tests below.
struct Case {
    const char* text;
    // What the helper called in the loop must return: the tokens under `toks`, or the problem list
    // where the loop calls `problems`.
    const char* tokens;
};

TEST(Lexer, KindsAndDebugNames) {
    EXPECT_EQ(lexer::kind_name(TokKind::DotDotEq), "DotDotEq");
    EXPECT_EQ(lexer::kind_name(TokKind::Tap), "Tap");
    EXPECT_EQ(lexer::kind_name(TokKind::Newline), "Newline");
    // Every reserved word scans as its own token, which prints under its variant name.
    const char* const words[] = {"use", "as", "port",  "state", "fiber", "every", "fold", "reduce",
                                 "for", "in", "while", "with",  "tap",   "if",    "then", "else",
                                 "and", "or", "not",   "true",  "false", "none"};
    for (const char* w : words) {
        auto lexed = lexer::lex(w);
        // The word and Eof: a text without a line break gets no Newline before its end.
        ASSERT_EQ(lexed.tokens.size(), 2u) << w;
        std::string name(lexer::kind_name(lexed.tokens[0].tok.kind));
        // Only the first letter is lowered, as the names are one capitalised word: `Fiber` becomes
        // 'F' - 'A' + 'a' = 'f', then `fiber`.
        name[0] = static_cast<char>(name[0] - 'A' + 'a');
        EXPECT_EQ(name, w);
    }
    // Case matters, and a keyword is a whole word.
    for (const char* w : {"True", "IF", "iff", "fo", "reduced", "nonE"})
        EXPECT_EQ(toks(w), "Ident(\"" + std::string(w) + "\") Eof");
}

TEST(Lexer, NewlineRules) {
    // A run of line breaks, blank lines and comments gives at most one Newline, and none at the
    // start or end of the text. It is also dropped where the expression plainly goes on: after
    // `=`, a comma, `and` or `or`, and before `)`, `]`, `with`, `then`, `else` or `:`. `tap` and
    // `?` can end an expression, so the Newline after them stays.
    const Case cases[] = {
        {"", "Eof"},
        {"# only a comment\n\n  \n", "Eof"},
        {"x = 1\n\n\ny = 2\n", "Ident(\"x\") Eq Int(1) Newline Ident(\"y\") Eq Int(2) Eof"},
        {"x =\n  1", "Ident(\"x\") Eq Int(1) Eof"},
        {"f(a,\n  b\n)", "Ident(\"f\") LParen Ident(\"a\") Comma Ident(\"b\") RParen Eof"},
        {"a\nwith b", "Ident(\"a\") With Ident(\"b\") Eof"},
        {"if c\nthen a\nelse b", "If Ident(\"c\") Then Ident(\"a\") Else Ident(\"b\") Eof"},
        {"tap\n{", "Tap Newline LBrace Eof"},
        {"p?\nq", "Ident(\"p\") Question Newline Ident(\"q\") Eof"},
        {"a\n: b", "Ident(\"a\") Colon Ident(\"b\") Eof"},
        {"a # note\n# more\n\nb", "Ident(\"a\") Newline Ident(\"b\") Eof"},
        {"true\nfalse\nnone\n", "True Newline False Newline None Eof"},
        {"a and\nb or\nnot c", "Ident(\"a\") And Ident(\"b\") Or Not Ident(\"c\") Eof"},
        {"x\r\ny", "Ident(\"x\") Newline Ident(\"y\") Eof"},
        {"[1\n]\n", "LBracket Int(1) RBracket Eof"},
        {"\n\n\nx", "Ident(\"x\") Eof"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toks(c.text), c.tokens) << "text: " << c.text;
}

TEST(Lexer, Lines) {
    auto lexed = lexer::lex("x = 1\n\n\ny = 2\n");
    // Three tokens for each assignment, one Newline for all three line feeds between them, and
    // Eof.
    ASSERT_EQ(lexed.tokens.size(), 8u);
    EXPECT_EQ(lexed.tokens[3].tok.kind, TokKind::Newline);
    // The Newline carries the line it ends, not the line of the token after it, though the blank
    // lines were folded into it.
    EXPECT_EQ(lexed.tokens[3].line, 1u);
    EXPECT_EQ(lexed.tokens[4].line, 4u);
    EXPECT_EQ(lexed.tokens.back().line, 5u);
    EXPECT_EQ(lexer::lex("\n\n# c\n").tokens.back().line, 4u);
    // A string takes the line it began on; an escaped line break still counts.
    auto s = lexer::lex("\"a\\\nb\" x");
    EXPECT_EQ(s.tokens[0].line, 1u);
    EXPECT_EQ(s.tokens[1].line, 2u);
}

TEST(Lexer, Numbers) {
    // A dot belongs to the number unless another dot follows it: `1..5` is a range of Ints, while
    // `3.x` is the Real 3.0 and a name. An exponent needs a digit after `e` and its optional sign;
    // without one the number stops before the `e`, so `1e+` gives Int(1), a name and Plus.
    // Underscores between digits are dropped. A sign in front is a token of its own.
    const Case cases[] = {
        {"1..5", "Int(1) DotDot Int(5) Eof"},
        {"1..=5", "Int(1) DotDotEq Int(5) Eof"},
        {"1.5..3", "Real(1.5) DotDot Int(3) Eof"},
        {"3.", "Real(3.0) Eof"},
        {"3.x", "Real(3.0) Ident(\"x\") Eof"},
        {"3.)", "Real(3.0) RParen Eof"},
        {"3.e2", "Real(300.0) Eof"},
        {"1e3", "Real(1000.0) Eof"},
        {"2E-2", "Real(0.02) Eof"},
        {"1e+2", "Real(100.0) Eof"},
        {"1e", "Int(1) Ident(\"e\") Eof"},
        {"1e_5", "Int(1) Ident(\"e_5\") Eof"},
        {"1e+", "Int(1) Ident(\"e\") Plus Eof"},
        {"1_000", "Int(1000) Eof"},
        {"1_000.000_5", "Real(1000.0005) Eof"},
        {"-5", "Minus Int(5) Eof"},
        {".5", "Dot Int(5) Eof"},
        {"9223372036854775807", "Int(9223372036854775807) Eof"},
        {"1e400", "Real(inf) Eof"},
        {"1e16", "Real(1e16) Eof"},
        {"123456789012345.0", "Real(123456789012345.0) Eof"},
        {"0.0001", "Real(0.0001) Eof"},
        {"0.00001234", "Real(1.234e-5) Eof"},
        {"0.1", "Real(0.1) Eof"},
        {"0.0", "Real(0.0) Eof"},
        {"1e-400", "Real(0.0) Eof"},
        // Rounding at the ends of the range: the last finite value, the first that rounds to
        // infinity, the smallest subnormal and below it, and a halfway case that rounds to even.
        {"1.7976931348623157e308", "Real(1.7976931348623157e308) Eof"},
        {"1.7976931348623159e308", "Real(inf) Eof"},
        {"4.9406564584124654e-324", "Real(5e-324) Eof"},
        {"2e-324", "Real(0.0) Eof"},
        {"9007199254740993", "Int(9007199254740993) Eof"},
        {"9007199254740993.0", "Real(9007199254740992.0) Eof"},
        {"12x", "Int(12) Ident(\"x\") Eof"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toks(c.text), c.tokens) << "text: " << c.text;
}

TEST(Lexer, BadNumber) {
    auto lexed = lexer::lex("x\n9223372036854775808 y");
    // One more than the largest signed 64-bit value, 9223372036854775807, which the table above
    // accepts.
    EXPECT_EQ(problems("x\n9223372036854775808 y"), "2: bad number `9223372036854775808`");
    // A number out of range leaves no token, only the problem, and the message quotes the digits
    // without their underscores.
    EXPECT_EQ(toks("9_223_372_036_854_775_808"), "Eof");
    EXPECT_EQ(problems("9_223_372_036_854_775_808"), "1: bad number `9223372036854775808`");
    // Lexing goes on after the bad number: the Newline before it and the name after it are still
    // there.
    EXPECT_EQ(toks("x\n9223372036854775808 y"), "Ident(\"x\") Newline Ident(\"y\") Eof");
}

TEST(Lexer, Operators) {
    // The longest operator wins: `<-` is one LArrow, and the space in `< -` is what makes it a
    // comparison with a negated value. Three dots without `=` are DotDot and then Dot, as no
    // longer operator matches.
    const Case cases[] = {
        {"a<-b", "Ident(\"a\") LArrow Ident(\"b\") Eof"},
        {"a < -b", "Ident(\"a\") Lt Minus Ident(\"b\") Eof"},
        {"== != <= >= := = : < >", "EqEq Ne Le Ge ColonEq Eq Colon Lt Gt Eof"},
        {"' ? , ( ) [ ] { } + - * / ^ @ . .. ..=",
         "Prime Question Comma LParen RParen LBracket RBracket LBrace RBrace Plus Minus Star Slash Caret At "
         "Dot DotDot DotDotEq Eof"},
        {"f''(x)", "Ident(\"f\") Prime Prime LParen Ident(\"x\") RParen Eof"},
        {"...", "DotDot Dot Eof"},
        {"_a1 héllo ℕ2 x²", "Ident(\"_a1\") Ident(\"héllo\") Ident(\"ℕ2\") Ident(\"x²\") Eof"},
        {"port state fiber use as", "Port State Fiber Use As Eof"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toks(c.text), c.tokens) << "text: " << c.text;
}

TEST(Lexer, UnexpectedCharacters) {
    // The character is reported and skipped without a token, so a parser sees only `x`.
    EXPECT_EQ(toks("!x"), "Ident(\"x\") Eof");
    EXPECT_EQ(problems("!x"), "1: unexpected character `!`");
    EXPECT_EQ(problems("a;\nb & c | d % $ ~ `"),
              "1: unexpected character `;` | 2: unexpected character `&` | 2: unexpected character `|` | "
              "2: unexpected character `%` | 2: unexpected character `$` | 2: unexpected character `~` | "
              "2: unexpected character ```");
}

// A character that shows nothing between backticks is named by its code point: a byte-order
// mark inside the text (the one at its start is read past before lexing), format characters
// and spaces other than the plain one. Inside a string they are the string's own.
TEST(Lexer, UnseenCharactersAreNamedByTheirCodePoint) {
    // The second column holds problems here, and an empty one means none. The literal with `\xA0`
    // is split before the `1` because a hex escape takes in every hex digit that follows, and
    // would read `\xA01`.
    const Case cases[] = {
        {"x = 1\n\xEF\xBB\xBFy = 2", "2: unexpected character U+FEFF, a byte-order mark"},
        {"a\xE2\x80\x8B= 1", "1: unexpected character U+200B, which does not show on its own"},
        {"a =\xC2\xA0""1", "1: unexpected character U+00A0, which does not show on its own"},
        {"a = 1\xE2\x80\xA8", "1: unexpected character U+2028, which does not show on its own"},
        {"a = \"\xEF\xBB\xBF\"", ""},
        {"a = 1 \xE2\x88\x91", "1: unexpected character `\xE2\x88\x91`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(problems(c.text), c.tokens) << "text: " << c.text;
}

TEST(Lexer, Strings) {
    const Case cases[] = {
        {"\"\"", "Str(\"\") Eof"},
        {"\"a\\\"b\"", "Str(\"a\\\"b\") Eof"},
        {"\"\\q\"", "Str(\"q\") Eof"},
        {"\"a\\nb\\tc\\\\\"", "Str(\"a\\nb\\tc\\\\\") Eof"},
        {"\"x\\\ny\"", "Str(\"x\\ny\") Eof"},
        {"\"é\\u\"", "Str(\"éu\") Eof"},
        {"\"a\rb\"", "Str(\"a\\rb\") Eof"},
        {"\"\x01\x7f\"", "Str(\"\\u{1}\\u{7f}\") Eof"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toks(c.text), c.tokens) << "text: " << c.text;
}

TEST(Lexer, UnterminatedStrings) {
    // An open string stops at the end of its line and keeps what it read, so the Newline and the
    // next line lex as usual and one missing quote costs one problem.
    EXPECT_EQ(toks("x = \"abc\ny = 1"), "Ident(\"x\") Eq Str(\"abc\") Newline Ident(\"y\") Eq Int(1) Eof");
    EXPECT_EQ(problems("x = \"abc\ny = 1"), "1: unterminated string");
    // A backslash with nothing after it stays in the value as itself; the debug text doubles it.
    EXPECT_EQ(toks("\"ab\\"), "Str(\"ab\\\\\") Eof");
    EXPECT_EQ(problems("\"ab\\"), "1: unterminated string");
    EXPECT_EQ(problems("\"a\\\nb"), "2: unterminated string");
}

TEST(Lexer, TripleStrings) {
    // The line break right after the opening quotes is dropped, then the indent common to all
    // lines that aren't blank. With indents of 4, 2 and 3 the common one is 2, which leaves 2, 0
    // and 1. Blank lines don't count towards it and come out empty, while spaces at the end of
    // other lines stay. Backslashes are plain characters here, and one or two quotes in a row
    // don't close the text.
    const Case cases[] = {
        {"\"\"\"\n    hello\n      world\n    \"\"\"", "TripleStr(\"hello\\n  world\\n\") Eof"},
        {"\"\"\"\r\n  a\r\n  b\"\"\"", "TripleStr(\"a\\r\\nb\") Eof"},
        {"\"\"\"\n    a\n  b\n   c\"\"\"", "TripleStr(\"  a\\nb\\n c\") Eof"},
        {"\"\"\"\n    a\n \t\n    b\"\"\"", "TripleStr(\"a\\n\\nb\") Eof"},
        {"\"\"\"one \"quoted\" \"\"two\"\"\"", "TripleStr(\"one \\\"quoted\\\" \\\"\\\"two\") Eof"},
        {"\"\"\"a\\nb\"\"\"", "TripleStr(\"a\\\\nb\") Eof"},
        {"\"\"\"\"\"\"", "TripleStr(\"\") Eof"},
        {"\"\"\"\n\n    x  \n\n    y\"\"\"", "TripleStr(\"\\nx  \\n\\ny\") Eof"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toks(c.text), c.tokens) << "text: " << c.text;

    auto lexed = lexer::lex("a\n\"\"\"\n  x\n  y\n\"\"\"\nb");
    ASSERT_EQ(lexed.tokens.size(), 6u);
    EXPECT_EQ(lexed.tokens[2].line, 2u);
    EXPECT_EQ(lexed.tokens[4].line, 6u);
}

TEST(Lexer, UnterminatedTripleString) {
    std::string text = "x = 1\ndoc = \"\"\"\n  never\n  closed\n";
    auto lexed = lexer::lex(text);
    ASSERT_EQ(lexed.diags.size(), 1u);
    EXPECT_EQ(lexed.diags[0].msg, "unterminated triple-quoted string — close it with `\"\"\"`");
    // The line of the opening quotes, not the end of the text, where the lexer noticed.
    EXPECT_EQ(lexed.diags[0].line, 2u);
    // The open text takes in everything to the end and is still stripped of its indent.
    EXPECT_EQ(toks(text),
              "Ident(\"x\") Eq Int(1) Newline Ident(\"doc\") Eq TripleStr(\"never\\nclosed\\n\") Eof");
    EXPECT_EQ(lexed.tokens.back().line, 5u);
}

// Texts equal to their source borrow it; decoded ones belong to the result and must stay
// put when the result moves (the parser reads them after `lex` returns).
TEST(Lexer, TokenTextsBorrowOrOwn) {
    // Gives eight tokens: a name, three strings, a Newline, a triple-quoted text, an open string
    // and Eof. It must outlive the tokens, since borrowed texts point into it.
    const std::string text = "name \"plain é\" \"tab\\tbed\" \"bad \xff byte\"\n\"\"\"\n  doc\n\"\"\" \"open";
    Lexed lexed = lexer::lex(text);
    Lexed moved = std::move(lexed);
    std::vector<Lexed> holder;
    // A `std::string` may keep a short text such as `tab\tbed` inside itself, so its bytes can
    // change address when it moves. Views of decoded texts must survive both moves.
    holder.push_back(std::move(moved));
    const auto& toks = holder[0].tokens;
    ASSERT_EQ(toks.size(), 8u);
    auto inside = [&](std::string_view v) {
        return v.data() >= text.data() && v.data() < text.data() + text.size();
    };
    EXPECT_EQ(toks[0].tok.text(), "name");
    EXPECT_TRUE(inside(toks[0].tok.text()));
    EXPECT_EQ(toks[1].tok.text(), "plain é");
    EXPECT_TRUE(inside(toks[1].tok.text()));
    // The escape makes the value differ from the source bytes, so it can't be borrowed.
    EXPECT_EQ(toks[2].tok.text(), "tab\tbed");
    EXPECT_FALSE(inside(toks[2].tok.text()));
    // A byte that isn't valid UTF-8 is replaced by U+FFFD.
    EXPECT_EQ(toks[3].tok.text(), "bad \uFFFD byte");
    EXPECT_EQ(toks[5].tok.text(), "doc\n");
    EXPECT_EQ(toks[6].tok.text(), "open"); // unterminated: what the line holds
    EXPECT_TRUE(inside(toks[6].tok.text()));
}

// A token keeps its text's size in 32 bits, so the lexer refuses a longer text whole,
// before reading any of it: the view below is never read.
TEST(Lexer, TextsPastTheLimitAreRefused) {
    const char byte = 'x';
    // Only one byte stands behind this view, so a lexer that looked at the text before its size
    // would read out of bounds.
    Lexed lexed = lexer::lex(std::string_view(&byte, lexer::MAX_TEXT + 1));
    ASSERT_EQ(lexed.diags.size(), 1u);
    EXPECT_EQ(lexed.diags[0].line, 1u);
    ASSERT_EQ(lexed.tokens.size(), 1u);
    EXPECT_EQ(lexed.tokens[0].tok.kind, TokKind::Eof);

    Tok t(TokKind::Str);
    // The limit itself still fits: the size comes back whole, not cut to fewer bits. Only the size
    // is asked for, as the bytes aren't there.
    t.set_text(std::string_view(&byte, lexer::MAX_TEXT));
    EXPECT_EQ(t.text().size(), lexer::MAX_TEXT);
    EXPECT_EQ(Tok::integer(7).text(), "");
}

TEST(Lexer, CommonIndent) {
    // The indent is compared character by character, not by width: a tab and two spaces have
    // nothing in common. A line holding only white space is passed over, the wide space U+3000
    // included.
    struct {
        const char* text;
        const char* indent;
    } cases[] = {
        {"  a\n\n    b", "  "},     {"\ta\n  b", ""},     {"\n  \n\t\n", ""},          {"", ""},
        {"    a\n    b\n", "    "}, {"\t\ta\n\tb", "\t"}, {"  a\n \u3000\n  b", "  "}, {"a\n  b", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lexer::common_indent(c.text), c.indent) << "text: " << c.text;
}

TEST(Lexer, RealDebug) {
    // A whole value keeps its `.0`, which tells it from an Int.
    EXPECT_EQ(lexer::real_debug(2.0), "2.0");
    // As many digits as it takes to read the same value back, and no more.
    EXPECT_EQ(lexer::real_debug(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(lexer::real_debug(1e16), "1e16");
    EXPECT_EQ(lexer::real_debug(1.5e16), "1.5e16");
    // The largest value below 1e16 is still written out in full; from 1e16 on an exponent is used.
    // At the small end the change falls between 0.0001 and 1e-5.
    EXPECT_EQ(lexer::real_debug(9999999999999998.0), "9999999999999998.0");
    EXPECT_EQ(lexer::real_debug(1e-5), "1e-5");
    EXPECT_EQ(lexer::real_debug(0.0001), "0.0001");
    EXPECT_EQ(lexer::real_debug(123.25), "123.25");
    EXPECT_EQ(lexer::real_debug(1e300), "1e300");
    EXPECT_EQ(lexer::real_debug(-2.5), "-2.5");
}

// Every reserved word lexes to its token and nothing else does: the kinds between the
// literal-like words and the statement words are exactly the table's.
TEST(Lexer, KeywordsAreTheTable) {
    std::size_t rows = 0;
    for (const auto& k : lexer::KEYWORDS) {
        ++rows;
        EXPECT_EQ(lexer::keyword(k.text), k.tok) << k.text;
        auto lexed = lexer::lex(k.text);
        ASSERT_EQ(lexed.tokens.size(), 2u) << k.text;
        EXPECT_EQ(lexed.tokens[0].tok.kind, k.tok) << k.text;
    }
    // The keyword kinds stand together in the enum, from If up to just before Newline, so the
    // difference is their number. A kind added among them without a row in the table fails here.
    EXPECT_EQ(rows, std::size_t(TokKind::Newline) - std::size_t(TokKind::If));
    for (std::string_view word : {"True", "IF", "iff", "fo", "", "x", "reduced", "tapped", "Not"})
        EXPECT_EQ(lexer::keyword(word), std::nullopt) << word;
}

TEST(Lexer, TokensCompareAsValues) {
    EXPECT_EQ(Tok::real(1.0), Tok::real(1.0));
    // The kind is part of the value: 1.0 and 1 differ, as do a string and a triple-quoted text
    // with the same content.
    EXPECT_NE(Tok::real(1.0), Tok::integer(1));
    EXPECT_NE(Tok::ident("a"), Tok::ident("b"));
    EXPECT_EQ(Tok::str("a"), Tok::str("a"));
    EXPECT_NE(Tok::str("a"), Tok::triple_str("a"));
    EXPECT_EQ(Tok(TokKind::Comma), Tok(TokKind::Comma));
}

// Any byte sequence lexes: problems are reported, nothing is read out of bounds, and the
// list ends with exactly one Eof.
TEST(Lexer, ArbitraryBytes) {
    // The length is given because a plain literal would end at the zero byte.
    std::string nul("a\0b", 3);
    const std::string inputs[] = {
        std::string("\xff\xfe x \xc3"),
        nul,
        std::string("x\ry\r"),
        std::string("\"\"\""),
        std::string("\"\"\"\"\""),
        std::string("\""),
        std::string("\\"),
        std::string("1."),
        std::string("1e"),
        std::string("\"\xe2\x82\""),
        std::string(10'000'000, 'a'),
        std::string(1'000'000, '('),
        std::string(100'000, '\n') + "\"\"\"" + std::string(1000, '"'),
    };
    for (const auto& in : inputs) {
        auto lexed = lexer::lex(in);
        ASSERT_FALSE(lexed.tokens.empty());
        EXPECT_EQ(lexed.tokens.back().tok.kind, TokKind::Eof);
        for (std::size_t i = 0; i + 1 < lexed.tokens.size(); ++i)
            EXPECT_NE(lexed.tokens[i].tok.kind, TokKind::Eof);
    }
    // The message itself holds the zero byte, so its 27 characters are counted out for the same
    // reason.
    EXPECT_EQ(problems(nul), std::string("1: unexpected character `\0`", 27));
    EXPECT_EQ(problems("\xff"), "1: unexpected character `\xef\xbf\xbd`");
    // A carriage return without a line feed separates words but ends no line, so there is no
    // Newline.
    EXPECT_EQ(toks("x\ry\r"), "Ident(\"x\") Ident(\"y\") Eof");
    // The first two bytes of a three-byte character, cut off by the quote, give one U+FFFD each.
    EXPECT_EQ(toks("\"\xe2\x82\""), "Str(\"\xef\xbf\xbd\xef\xbf\xbd\") Eof");
}

// Where each token and comment stands: a '#' or quotes inside a text are neither a comment
// nor a string's end, and a comment ends before a carriage return that ends its line.
TEST(Pieces, StandWhereTheLexerReadsThem) {
    struct Case {
        std::string text;
        // Each piece as its bytes, a comment marked by "#:".
        std::vector<std::string> want;
    };
    // The carriage return is left out of a comment only when a line feed follows: `#two\r` at the
    // end of the text keeps it. An open string is one piece up to the end of its line, so the '#'
    // in it starts no comment.
    const Case cases[] = {
        {R"(port t = """x"#y"""   # c)", {"port", "t", "=", R"("""x"#y""")", "#:# c"}},
        {"s = \"a\\\"#b\" # c \"d\"\r\n", {"s", "=", "\"a\\\"#b\"", "#:# c \"d\""}},
        {"a = [  # one\r\n  1,\n]#two\r", {"a", "=", "[", "#:# one", "1", ",", "]", "#:#two\r"}},
        {"t = \"\"\"\n  # no\n\"\"\"# yes", {"t", "=", "\"\"\"\n  # no\n\"\"\"", "#:# yes"}},
        {"x = \"open # no\ny = 1", {"x", "=", "\"open # no", "y", "=", "1"}},
        {"a == b .. c\n)", {"a", "==", "b", "..", "c", ")"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const lexer::Piece& p : lexer::pieces(c.text))
            got.push_back((p.comment ? "#:" : "") + c.text.substr(p.begin, p.end - p.begin));
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// The tokens among the pieces are the lexer's own, in its order, for any text.
TEST(Pieces, AreTheTokensOfTheLexer) {
    // Quotes are listed several times so that strings open and close often, and the last byte
    // begins a UTF-8 character that never gets finished.
    const char alphabet[] = "\"\\\n\r#=[]{}() a1.,+\"\"\xc3";
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(0, 60)(rng); n > 0; --n)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        std::vector<TokKind> lexed, pieced;
        // Newline and Eof are left out, as pieces have no counterpart for them.
        for (const Token& t : lexer::lex(text).tokens)
            if (t.tok.kind != TokKind::Newline && t.tok.kind != TokKind::Eof)
                lexed.push_back(t.tok.kind);
        std::size_t at = 0;
        for (const lexer::Piece& p : lexer::pieces(text)) {
            // Pieces come in text order and don't overlap; gaps are allowed, for spaces and
            // characters that give no token.
            ASSERT_LE(at, p.begin) << ::testing::PrintToString(text);
            ASSERT_LT(p.begin, p.end);
            at = p.end;
            if (p.comment)
                EXPECT_EQ(text[p.begin], '#');
            else
                pieced.push_back(p.kind);
        }
        EXPECT_EQ(pieced, lexed) << ::testing::PrintToString(text);
    }
}

} // namespace
} // namespace glimmer
