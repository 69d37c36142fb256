/*
 * Turns source text into tokens in one forward pass, collecting problems beside them instead of
 * stopping. Scanner::step() reads what starts at byte `i_` and leaves `i_` past it, while `line_`
 * follows along for tokens and messages. lex() runs the steps to the end, pieces() records byte
 * ranges around them, and Stream runs them in batches as a reader asks for tokens. Each of these
 * ends with finish(), which must run just once per text. Token texts are views into the source or
 * into strings held by `decoded`, so both must outlive the tokens.
 */
#include "syntax/lexer.h"

// Sections: character classes · tokens and their debug texts ·
// the scanner (numbers, strings, triple-quoted strings, words, operators) · the final
// `Newline` filter · common indentation.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <utf8proc.h>

#include "base/utf8.h"

namespace glimmer {

namespace {

// ---- character classes -----------------------------------------------------------------

utf8proc_category_t category(char32_t c) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// Letters (L*) and letter numbers (Nl).
bool is_alphabetic(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
        return true;
    default:
        return false;
    }
}

// Digits and number characters (Nd, Nl, No).
bool is_numeric(char32_t c) {
    // Wider than is_digit(): word() uses this to continue a name, while step() sends only ASCII
    // digits to number(). So `x²` is one Ident, but `²` on its own is an unexpected character.
    // Letter numbers (Nl) pass is_alphabetic() as well and may begin a name.
    if (c < 0x80)
        return c >= '0' && c <= '9';
    switch (category(c)) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

// A character that shows nothing between backticks: a format character (a byte-order mark,
// a zero-width space or joiner) or a space other than the plain one. A message names it by
// its code point instead, so that the reader can find what cannot be seen.
bool is_unseen(char32_t c) {
    if (c < 0x80)
        return false;
    switch (category(c)) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return true;
    default:
        return false;
    }
}

// "U+FEFF": the code point, at least four hex digits.
std::string code_point(char32_t c) {
    // The longest result is "U+" with eight hex digits and the terminator, 11 bytes, so nothing is
    // cut off.
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Characters a debug text writes as \u{…}: controls, formats, unassigned and private code
// points, and separators other than the plain space.
bool is_unprintable(char32_t c) {
    if (c < 0x20 || c == 0x7f)
        return true;
    if (c < 0x80)
        return false;
    switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
        return true;
    default:
        return false;
    }
}

// Indexed by the tag, so the order must match TokKind exactly. Too many names fail to compile, but
// a missing one only leaves an empty name at the end and shifts those after the gap.
constexpr std::string_view KIND_NAMES[TOK_KINDS] = {
    "Ident",    "Int",     "Real",   "Str",    "TripleStr", "Eq",       "Colon",  "ColonEq", "Prime",
    "Question", "Comma",   "LParen", "RParen", "LBracket",  "RBracket", "LBrace", "RBrace",  "Plus",
    "Minus",    "Star",    "Slash",  "Caret",  "At",        "Lt",       "Gt",     "Le",      "Ge",
    "EqEq",     "Ne",      "LArrow", "Dot",    "DotDot",    "DotDotEq", "If",     "Then",    "Else",
    "And",      "Or",      "Not",    "True",   "False",     "None",     "Every",  "Fold",    "Reduce",
    "For",      "In",      "While",  "With",   "Tap",       "Use",      "As",     "Port",    "State",
    "Fiber",    "Newline", "Eof",
};

} // namespace

// ---- tokens ------------------------------------------------------------------------------

Tok Tok::ident(std::string_view s) {
    Tok t(TokKind::Ident);
    t.set_text(s);
    return t;
}
Tok Tok::integer(std::int64_t v) {
    Tok t(TokKind::Int);
    t.int_value = v;
    return t;
}
Tok Tok::real(double v) {
    Tok t(TokKind::Real);
    t.real_value = v;
    return t;
}
Tok Tok::str(std::string_view s) {
    Tok t(TokKind::Str);
    t.set_text(s);
    return t;
}
Tok Tok::triple_str(std::string_view s) {
    Tok t(TokKind::TripleStr);
    t.set_text(s);
    return t;
}

bool operator==(const Tok& a, const Tok& b) {
    if (a.kind != b.kind)
        return false;
    // Keywords and punctuation carry no payload, so equal kinds are enough for them. Reals follow
    // floating-point equality: 0.0 equals -0.0, and a NaN token does not equal even itself.
    switch (a.kind) {
    case TokKind::Int:
        return a.int_value == b.int_value;
    case TokKind::Real:
        return a.real_value == b.real_value;
    case TokKind::Ident:
    case TokKind::Str:
    case TokKind::TripleStr:
        return a.text() == b.text();
    default:
        return true;
    }
}

std::string Tok::debug() const {
    std::string out(lexer::kind_name(kind));
    switch (kind) {
    case TokKind::Int:
        out += '(';
        out += std::to_string(int_value);
        out += ')';
        break;
    case TokKind::Real:
        out += '(';
        out += lexer::real_debug(real_value);
        out += ')';
        break;
    case TokKind::Ident:
    case TokKind::Str:
    case TokKind::TripleStr:
        out += '(';
        out += lexer::str_debug(text());
        out += ')';
        break;
    default:
        break;
    }
    return out;
}

namespace lexer {

std::string_view kind_name(TokKind k) {
    auto i = static_cast<std::size_t>(k);
    return i < TOK_KINDS ? KIND_NAMES[i] : std::string_view("?");
}

std::string real_debug(double x) {
    if (std::isnan(x))
        return "NaN";
    if (std::isinf(x))
        return x < 0 ? "-inf" : "inf";
    // Read from the sign bit, not from `x < 0`, so that negative zero comes out as "-0.0".
    std::string sign = std::signbit(x) ? "-" : "";
    // Zero would otherwise fall under the 1e-4 bound below and be written "0e0".
    if (x == 0)
        return sign + "0.0";
    // The shortest round-trip digits, read off the scientific form "d.ddde±x".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = sci.find('e');
    std::string digits;
    // Leaves the bare digits: 1234.5 is "1.2345e+03" in scientific form, which gives "12345" here
    // and 3 for `exp`.
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits += c;
    // The copy into a string supplies the terminator that atoi needs and a view lacks; atoi itself
    // accepts the plus sign and leading zeros of "+03".
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    double mag = std::fabs(x);
    // Magnitudes from 1e-4 up to but not including 1e16 are written out in full, the others with
    // an exponent: 0.00015 stays "0.00015", while 0.000015 becomes "1.5e-5".
    if (mag >= 1e16 || mag < 1e-4) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        return out + "e" + std::to_string(exp);
    }
    std::string out = sign;
    if (exp >= 0) {
        // The number of digits before the point. For 1234.5 that is 4, which splits "12345" into
        // "1234.5"; for 200 the single digit "2" is padded with two zeros to "200.0". The ".0"
        // keeps a whole real distinct from an Int.
        auto whole = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    } else {
        // The point stands before the first digit, with one zero fewer than the exponent's size:
        // 0.00015 has exponent -4, so three zeros go between "0." and "15".
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
}

std::string str_debug(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        auto d = utf8::decode(s, i);
        char32_t c = d.cp;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (is_unprintable(c)) {
                char hex[16];
                auto r = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(c), 16);
                out += "\\u{";
                out.append(hex, r.ptr);
                out += '}';
            } else if (d.valid) {
                out.append(s.substr(i, d.len));
            } else {
                utf8::append(out, utf8::REPLACEMENT);
            }
        }
        i += d.len;
    }
    out += '"';
    return out;
}

// ---- common indentation -----------------------------------------------------------------

// Words are mostly names, so the keyword test first narrows by the first letter.
std::optional<TokKind> keyword(std::string_view w) {
    // The shortest keyword has two letters and the longest, "reduce", six. The test also keeps an
    // empty word away from `w[0]`. A longer keyword needs the bound raised, and since KEYWORDS is
    // not consulted here, a word added to that table needs a case below too.
    if (w.size() < 2 || w.size() > 6)
        return std::nullopt;
    auto is = [&](std::string_view kw, TokKind k) -> std::optional<TokKind> {
        if (w == kw)
            return k;
        return std::nullopt;
    };
    switch (w[0]) {
    case 'a':
        if (auto k = is("as", TokKind::As))
            return k;
        return is("and", TokKind::And);
    case 'e':
        if (auto k = is("else", TokKind::Else))
            return k;
        return is("every", TokKind::Every);
    case 'f':
        if (auto k = is("for", TokKind::For))
            return k;
        if (auto k = is("fold", TokKind::Fold))
            return k;
        if (auto k = is("fiber", TokKind::Fiber))
            return k;
        return is("false", TokKind::False);
    case 'i':
        if (auto k = is("if", TokKind::If))
            return k;
        return is("in", TokKind::In);
    case 'n':
        if (auto k = is("not", TokKind::Not))
            return k;
        return is("none", TokKind::None);
    case 'o':
        return is("or", TokKind::Or);
    case 'p':
        return is("port", TokKind::Port);
    case 'r':
        return is("reduce", TokKind::Reduce);
    case 's':
        return is("state", TokKind::State);
    case 't':
        if (auto k = is("then", TokKind::Then))
            return k;
        if (auto k = is("tap", TokKind::Tap))
            return k;
        return is("true", TokKind::True);
    case 'u':
        return is("use", TokKind::Use);
    case 'w':
        if (auto k = is("with", TokKind::With))
            return k;
        return is("while", TokKind::While);
    default:
        return std::nullopt;
    }
}

// Narrows `common` line by line to the longest prefix shared so far. With one line indented by
// four spaces and the next by two spaces and a tab, the result is two spaces: characters are
// compared as they are, and a tab never stands for a number of spaces.
std::string_view common_indent(std::string_view text) {
    std::optional<std::string_view> common;
    std::size_t start = 0;
    // `start` may equal the size when the text ends in a line feed; that last, empty line is blank
    // and changes nothing. The loop then leaves through the break below.
    while (start <= text.size()) {
        auto lf = text.find('\n', start);
        auto end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, end - start);
        bool blank = true;
        for (std::size_t i = 0; i < line.size();) {
            auto d = utf8::decode(line, i);
            if (!utf8::is_white_space(d.cp)) {
                blank = false;
                break;
            }
            i += d.len;
        }
        // Blank lines have no say, so an empty line inside a triple-quoted string does not reduce
        // the common indentation to nothing.
        if (!blank) {
            std::size_t n = 0;
            while (n < line.size() && (line[n] == ' ' || line[n] == '\t'))
                ++n;
            std::string_view indent = line.substr(0, n);
            if (!common) {
                common = indent;
            } else {
                std::size_t k = 0;
                while (k < common->size() && k < indent.size() && (*common)[k] == indent[k])
                    ++k;
                common = common->substr(0, k);
            }
            // An empty prefix cannot grow again, so the remaining lines need not be read.
            if (common->empty())
                return common->substr(0, 0);
        }
        if (lf == std::string_view::npos)
            break;
        start = lf + 1;
    }
    return common ? *common : text.substr(0, 0);
}

} // namespace lexer

// ---- the scanner ----------------------------------------------------------------------------

namespace lexer {

// Reads one text once. Use it through run(), through mark(), or through run_until() repeated until
// it returns true. A further run_until() after that would call finish() again and append a second
// `Eof`, which is why Stream remembers `done_`.
class Scanner {
public:
    // `reuse` lends its storage; run() gives it back filled.
    Scanner(std::string_view s, Lexed&& reuse) : s_(s), out_(std::move(reuse)) {
        out_.tokens.clear();
        out_.diags.clear();
        out_.unlisted = 0;
        out_.unlisted_line = 0;
        out_.decoded.clear();
        if (s_.size() > lexer::MAX_TEXT) {
            problem("the text is 4 GiB or longer, more than a document may be — split it into documents "
                    "joined by `use`",
                    1);
            // With the text emptied the reading loops end at once, so the caller gets this one
            // problem and a lone `Eof`.
            s_ = {};
        }
    }

    Lexed run() {
        // Documents spend two to three bytes per token. Reserving for the dense end costs
        // only address space (pages are touched as tokens fill them), while a guess too small
        // copies the whole list midway.
        out_.tokens.reserve(s_.size() / 2 + 16);
        while (i_ < s_.size())
            step();
        finish();
        return std::move(out_);
    }

    // Lexes on until the tokens number more than `count`, or to the end of the text (then
    // with the `Eof`). Returns whether the end was reached.
    bool run_until(std::size_t count) {
        // `count` is compared with the length of the list as it stands, so a caller that has
        // dropped tokens from the front must subtract them first, as Stream::fill() does with
        // `base_`.
        while (i_ < s_.size()) {
            step();
            if (out_.tokens.size() > count)
                return false;
        }
        finish();
        return true;
    }

    // Lexes the whole text, noting where each token and comment stands (see `lexer::pieces`).
    // One step reads at most one token, a comment or a line end; a step that closes a line
    // takes back the `Newline` before it, so the list's last token is the step's own when
    // the list grew or lost a `Newline` to it.
    void mark(std::vector<Piece>& out) {
        auto& toks = out_.tokens;
        while (i_ < s_.size()) {
            const std::size_t begin = i_;
            const char c = s_[i_];
            const std::size_t count = toks.size();
            // Length alone would miss a token that replaces a `Newline`. In `a`, line break, `)`,
            // the list holds two tokens before the bracket is read and two after, because push()
            // takes one back and adds one; this flag still gets the bracket its piece.
            const bool after_newline = count > 0 && toks.back().tok.kind == TokKind::Newline;
            step();
            if (c == '#') {
                std::size_t end = i_;
                if (end < s_.size() && end > begin && s_[end - 1] == '\r')
                    --end;
                out.push_back(Piece{true, TokKind::Eof, begin, end});
                continue;
            }
            // Spaces, line ends and rejected characters after a `Newline` leave it last in the
            // list; without this test `after_newline` would make pieces of them.
            if (toks.empty() || toks.back().tok.kind == TokKind::Newline)
                continue;
            if (toks.size() > count || after_newline)
                out.push_back(Piece{false, toks.back().tok.kind, begin, i_});
        }
        finish();
    }

    Lexed& out() { return out_; }
    std::size_t read() const { return i_; }
    std::size_t size() const { return s_.size(); }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    Lexed out_;

    // Past the end this gives a null character, which matches none of the characters that the
    // lookahead tests for, so op() can peek one or two bytes ahead at the end of the text.
    char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
    bool has(std::size_t k) const { return k < s_.size(); }

    // Appends a token built in place. A `Newline` directly before a closing token is taken
    // back at once, so the list never needs a second filtering pass (see finish()).
    [[gnu::always_inline]] Tok& push(TokKind k, std::size_t line) {
        // The returned reference lasts only until the next push, which may move the list. Callers
        // therefore fill in the payload at once. Taking back one `Newline` is enough, as two never
        // stand in a row.
        auto& toks = out_.tokens;
        if (lexer::closes_line(k) && !toks.empty() && toks.back().tok.kind == TokKind::Newline)
            toks.pop_back();
        Token& t = toks.emplace_back();
        t.tok.kind = k;
        t.line = line;
        return t.tok;
    }
    Tok& push(TokKind k) { return push(k, line_); }
    void problem(std::string msg, std::size_t line) {
        // The sink starts from the counts so far and they are copied back afterwards, so problems
        // beyond the listed ones add up across calls.
        DiagSink sink{&out_.diags, out_.unlisted, out_.unlisted_line};
        sink.add(Diag{std::move(msg), line});
        out_.unlisted = sink.unlisted;
        out_.unlisted_line = sink.unlisted_line;
    }

    void set_text(Tok& t, std::string_view text) { t.set_text(text); }

    // A token text that differs from its source, kept for as long as the tokens.
    std::string_view keep(std::string text) {
        // Every string sits in its own allocation. Held directly in the vector, a short string
        // would carry its characters inside itself, and the views handed out earlier would dangle
        // when the vector grew.
        out_.decoded.push_back(std::make_unique<const std::string>(std::move(text)));
        return *out_.decoded.back();
    }

    // Appends the character at i_ to `out` as valid UTF-8 and moves past it.
    void copy_char(std::string& out) {
        // Needs `i_` inside the text. It does not touch `line_`, so a caller that passes over a
        // line feed has to count it, as the escape branch of string() does.
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i_;
            return;
        }
        auto d = utf8::decode(s_, i_);
        if (d.valid)
            out.append(s_.substr(i_, d.len));
        else
            utf8::append(out, utf8::REPLACEMENT);
        i_ += d.len;
    }

    // Every path has to move `i_` forward, or the loops in run(), run_until() and mark() would
    // never end. Spaces and comments add no token, so callers must not expect one per step.
    [[gnu::always_inline]] void step() {
        char c = s_[i_];
        switch (c) {
        case ' ':
        case '\t':
        case '\r':
            ++i_;
            return;
        case '\n':
            // The `Newline` is pushed before `line_` goes up, so it carries the number of the line
            // it ends. After a token such as `=` or `+` none is pushed, and the expression runs on
            // to the next line.
            if (!out_.tokens.empty() && !lexer::joins_line(out_.tokens.back().tok.kind))
                push(TokKind::Newline);
            ++line_;
            ++i_;
            return;
        case '"':
            return string();
        case '#':
            // Stops in front of the line feed, which the next step then handles: `x = 1 # note`
            // still ends its statement.
            while (i_ < s_.size() && s_[i_] != '\n')
                ++i_;
            return;
        default:
            break;
        }
        if (is_digit(c))
            return number();
        if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return word();
        // The cast matters where char is signed: a byte of 0x80 or more would be negative there
        // and the test would fail. The ASCII cases above come first, so ordinary text is never
        // decoded here.
        if (static_cast<unsigned char>(c) >= 0x80) {
            auto d = utf8::decode(s_, i_);
            if (is_alphabetic(d.cp))
                return word();
            return unexpected(d);
        }
        // op() returns false without moving or pushing anything, for a lone `!` or an ASCII
        // character that begins no token, so the same position can still be reported.
        if (op())
            return;
        unexpected(utf8::decode(s_, i_));
    }

    void unexpected(utf8::Decoded d) {
        if (out_.diags.size() >= MAX_DOC_DIAGS) {
            // Only counted: a text can hold one of these in every byte.
            problem(std::string(), line_);
            i_ += d.len;
            return;
        }
        // The byte-order mark is itself a format character, so its own wording has to be tested
        // before is_unseen().
        std::string msg = "unexpected character ";
        if (d.cp == 0xFEFF) {
            // Left by joining files that each began with one, or pasted from one.
            msg += code_point(d.cp) + ", a byte-order mark";
        } else if (is_unseen(d.cp)) {
            msg += code_point(d.cp) + ", which does not show on its own";
        } else {
            msg += '`';
            utf8::append(msg, d.cp);
            msg += '`';
        }
        problem(std::move(msg), line_);
        i_ += d.len;
    }

    // Takes the longest operator that fits, whatever the spacing: `a<-1` reads as Ident, LArrow,
    // Int and not as a comparison with a negative number, which needs a space after the `<`.
    bool op() {
        char c = s_[i_];
        char n = at(i_ + 1);
        auto two = [&](TokKind k) {
            push(k);
            i_ += 2;
            return true;
        };
        auto one = [&](TokKind k) {
            push(k);
            i_ += 1;
            return true;
        };
        switch (c) {
        case '.':
            if (n == '.') {
                if (at(i_ + 2) == '=') {
                    push(TokKind::DotDotEq);
                    i_ += 3;
                    return true;
                }
                return two(TokKind::DotDot);
            }
            return one(TokKind::Dot);
        case '=':
            return n == '=' ? two(TokKind::EqEq) : one(TokKind::Eq);
        case '!':
            return n == '=' ? two(TokKind::Ne) : false;
        case '<':
            if (n == '=')
                return two(TokKind::Le);
            if (n == '-')
                return two(TokKind::LArrow);
            return one(TokKind::Lt);
        case '>':
            return n == '=' ? two(TokKind::Ge) : one(TokKind::Gt);
        case ':':
            return n == '=' ? two(TokKind::ColonEq) : one(TokKind::Colon);
        case '\'':
            return one(TokKind::Prime);
        case '?':
            return one(TokKind::Question);
        case ',':
            return one(TokKind::Comma);
        case '(':
            return one(TokKind::LParen);
        case ')':
            return one(TokKind::RParen);
        case '[':
            return one(TokKind::LBracket);
        case ']':
            return one(TokKind::RBracket);
        case '{':
            return one(TokKind::LBrace);
        case '}':
            return one(TokKind::RBrace);
        case '+':
            return one(TokKind::Plus);
        case '-':
            return one(TokKind::Minus);
        case '*':
            return one(TokKind::Star);
        case '/':
            return one(TokKind::Slash);
        case '^':
            return one(TokKind::Caret);
        case '@':
            return one(TokKind::At);
        default:
            return false;
        }
    }

    void word() {
        std::size_t start = i_;
        while (i_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c < 0x80) {
                if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                    ++i_;
                    continue;
                }
                break;
            }
            auto d = utf8::decode(s_, i_);
            // A malformed sequence ends the word without being consumed; the next step reports it
            // as an unexpected character, and the name before it is kept.
            if (!d.valid || !(is_alphabetic(d.cp) || is_numeric(d.cp)))
                break;
            i_ += d.len;
        }
        std::string_view w = s_.substr(start, i_ - start);
        // Keywords are matched against the whole word, so `format` and `in_` stay names. A name
        // borrows its bytes straight from the source.
        if (auto k = keyword(w))
            push(*k);
        else
            set_text(push(TokKind::Ident), w);
    }

    // Collects a cleaned spelling in `digits` and converts it at the end. Underscores are dropped,
    // so `1_000` is converted from "1000". A minus sign is never part of the number but a token of
    // its own.
    void number() {
        std::string digits;
        auto run = [&] {
            while (i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == '_')) {
                if (s_[i_] != '_')
                    digits += s_[i_];
                ++i_;
            }
        };
        run();
        bool real = false;
        // A dot belongs to the number unless a second dot follows. `1.5` is one Real, `1.` at the
        // end of the text and the `1.` in `1.x` both read as 1.0, but `1..5` gives Int, DotDot,
        // Int. The end of the text is tested first because the other cases read the byte after the
        // dot.
        if (at(i_) == '.' && has(i_)) {
            if (i_ + 1 == s_.size()) {
                digits += ".0";
                ++i_;
                real = true;
            } else if (is_digit(s_[i_ + 1])) {
                digits += '.';
                ++i_;
                run();
                real = true;
            } else if (s_[i_ + 1] != '.') {
                digits += ".0";
                ++i_;
                real = true;
            }
        }
        if (has(i_) && (s_[i_] == 'e' || s_[i_] == 'E')) {
            // Looks ahead with `k` and moves `i_` only once a digit is found. `2e3` is thus the
            // Real 2000, while `2em` leaves the letters alone and gives Int 2 and the name `em`.
            // Underscores are not taken inside an exponent.
            std::size_t k = i_ + 1;
            if (has(k) && (s_[k] == '+' || s_[k] == '-'))
                ++k;
            if (has(k) && is_digit(s_[k])) {
                digits.append(s_.substr(i_, k - i_));
                i_ = k;
                while (i_ < s_.size() && is_digit(s_[i_]))
                    digits += s_[i_++];
                real = true;
            }
        }
        if (real) {
            // Both readers round correctly; strtod, the slower, also answers infinity past the
            // float range and zero below it.
            double x = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), x);
            if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
                x = std::strtod(digits.c_str(), nullptr);
            push(TokKind::Real).real_value = x;
            return;
        }
        std::int64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // Only digits get here, so the failure is overflow: 9223372036854775807 is the largest
        // integer read. The digits are already passed, and no token is pushed for them.
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
            problem("bad number `" + digits + "`", line_);
            return;
        }
        push(TokKind::Int).int_value = v;
    }

    void string() {
        // Kept because an escaped line break raises `line_` during reading, while the token should
        // carry the line of its opening quote.
        std::size_t open_line = line_;
        if (at(i_ + 1) == '"' && has(i_ + 1)) {
            // Two quotes are an empty string unless a third follows, so this test has to come
            // before the pair is consumed.
            if (at(i_ + 2) == '"' && has(i_ + 2))
                return triple();
            i_ += 2;
            push(TokKind::Str, open_line);
            return;
        }
        ++i_;
        // Most strings read as their own bytes (no escape, valid UTF-8): the token borrows them.
        std::size_t start = i_;
        while (i_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\n' || c == '\\')
                break;
            if (c < 0x80) {
                ++i_;
                continue;
            }
            auto d = utf8::decode(s_, i_);
            if (!d.valid)
                break;
            i_ += d.len;
        }
        // The string is still pushed with what was read, so a reader of the tokens finds a value
        // in its place. The line feed is left unread, and the next step can end the statement
        // there.
        if (i_ >= s_.size() || s_[i_] == '\n') {
            problem("unterminated string", line_);
            set_text(push(TokKind::Str, open_line), s_.substr(start, i_ - start));
            return;
        }
        if (s_[i_] == '"') {
            set_text(push(TokKind::Str, open_line), s_.substr(start, i_ - start));
            ++i_;
            return;
        }
        // Reached at the first backslash or malformed byte. What was scanned so far is copied, and
        // from here the text is built up separately, since it no longer matches the source byte
        // for byte.
        std::string text(s_.substr(start, i_ - start));
        while (true) {
            if (i_ >= s_.size() || s_[i_] == '\n') {
                problem("unterminated string", line_);
                set_text(push(TokKind::Str, open_line), keep(std::move(text)));
                return;
            }
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                set_text(push(TokKind::Str, open_line), keep(std::move(text)));
                return;
            }
            if (c == '\\') {
                // A backslash as the very last byte has nothing to escape. It is kept as text, and
                // the top of the loop then reports the string as unterminated.
                if (i_ + 1 >= s_.size()) {
                    text += '\\';
                    ++i_;
                    continue;
                }
                char e = s_[i_ + 1];
                if (e == 'n') {
                    text += '\n';
                    i_ += 2;
                } else if (e == 't') {
                    text += '\t';
                    i_ += 2;
                } else {
                    // Any other escaped character stands for itself: `\"` gives a quote, `\\` one
                    // backslash and `\q` just q. A line feed escaped this way stays in the text
                    // and does not end the string, so it must be counted here. copy_char() takes
                    // the whole character, even one of several bytes.
                    if (e == '\n')
                        ++line_;
                    ++i_;
                    copy_char(text);
                }
                continue;
            }
            copy_char(text);
        }
    }

    void triple() {
        std::size_t open_line = line_;
        i_ += 3;
        std::size_t start = i_;
        // Nothing is escaped in here: the first three quotes in a row close the string, even after
        // a backslash.
        auto close = s_.find("\"\"\"", start);
        std::string_view raw_bytes;
        if (close == std::string_view::npos) {
            raw_bytes = s_.substr(start);
            i_ = s_.size();
            problem("unterminated triple-quoted string — close it with `\"\"\"`", open_line);
        } else {
            raw_bytes = s_.substr(start, close - start);
            i_ = close + 3;
        }
        // The search above skips over line feeds without counting them, so they are counted from
        // the raw bytes, before the first line break is dropped or anything is rewritten. Without
        // this, later tokens would carry line numbers that are too low.
        std::size_t feeds = 0;
        for (char c : raw_bytes)
            feeds += c == '\n';
        std::string raw = utf8::valid(raw_bytes) ? std::string(raw_bytes) : utf8::lossy(raw_bytes);
        std::string_view rest = raw;
        // One line break right after the opening quotes is left out, so the text can begin on its
        // own line. A second one stays as an empty first line.
        if (rest.substr(0, 2) == "\r\n")
            rest.remove_prefix(2);
        else if (rest.substr(0, 1) == "\n")
            rest.remove_prefix(1);
        // dedent() returns a new string and keep() takes it over, so the token does not depend on
        // the local `raw`.
        set_text(push(TokKind::TripleStr, open_line), keep(dedent(rest)));
        line_ = open_line + feeds;
    }

    // Removes the common indentation and keeps the rest. Lines indented by four and six spaces,
    // then a closing line of four spaces, become a line with no indentation, a line with two
    // spaces, and an empty last line, so the text ends in a line feed.
    static std::string dedent(std::string_view text) {
        std::string_view indent = lexer::common_indent(text);
        if (indent.empty())
            return std::string(text);
        std::string ind(indent);
        std::string out;
        out.reserve(text.size());
        std::size_t start = 0;
        while (true) {
            auto lf = text.find('\n', start);
            auto end = lf == std::string_view::npos ? text.size() : lf;
            std::string_view piece = text.substr(start, end - start);
            // Every non-blank line begins with `ind`, since common_indent() took the prefix from
            // all of them. The other branch is for blank lines that are shorter or indented
            // differently, and strips whatever spaces and tabs they start with.
            if (piece.substr(0, ind.size()) == ind) {
                piece.remove_prefix(ind.size());
            } else {
                std::size_t n = 0;
                while (n < piece.size() && (piece[n] == ' ' || piece[n] == '\t'))
                    ++n;
                piece.remove_prefix(n);
            }
            out.append(piece);
            if (lf == std::string_view::npos)
                break;
            out += '\n';
            start = lf + 1;
        }
        return out;
    }

    // Drops trailing line ends and appends `Eof`. The other `Newline` rules hold already: one
    // is pushed only after a token that does not join lines (so never first and never
    // doubled), and push() takes one back when a closing token follows.
    void finish() {
        // push() would take back a `Newline` before the `Eof` too, as `Eof` closes a line. The
        // token gets the number of the last line reached.
        auto& toks = out_.tokens;
        while (!toks.empty() && toks.back().tok.kind == TokKind::Newline)
            toks.pop_back();
        push(TokKind::Eof);
    }
};

} // namespace lexer

namespace lexer {

Lexed lex(std::string_view text) {
    return Scanner(text, Lexed{}).run();
}

std::vector<Piece> pieces(std::string_view text) {
    std::vector<Piece> out;
    Scanner(text, Lexed{}).mark(out);
    return out;
}

// `toks_` points into the scanner, so `scanner_` must be set up first, which the order of the
// members in the class ensures. The scanner lives on the heap, so the pointer holds for the
// stream's lifetime.
Stream::Stream(std::string_view text)
    : scanner_(std::make_unique<Scanner>(text, Lexed{})), toks_(&scanner_->out().tokens) {
    toks_->reserve(WINDOW);
}

// Defined here because Scanner is only declared in the header, and destroying the unique_ptr needs
// the complete type.
Stream::~Stream() = default;

const Token& Stream::fill(std::size_t i, std::size_t keep_from) {
    if (!done_) {
        // Drop what the reader has passed once it is most of the list, so that the list
        // stays about one window long; the last token stays, as lexing on looks at it.
        std::size_t passed = std::min(keep_from - base_, toks_->size() - 1);
        // Erasing moves the remaining tokens down, so it waits until at least 2048 have been
        // passed and they make up half of the list. With 5002 tokens held and `keep_from` 5000
        // positions in, 5000 are dropped, two are moved, and `base_` rises by 5000. References
        // handed out earlier end here.
        if (passed >= WINDOW / 2 && 2 * passed >= toks_->size()) {
            toks_->erase(toks_->begin(), toks_->begin() + static_cast<std::ptrdiff_t>(passed));
            base_ += passed;
        }
        // One token past `i`, so that token `i` is final: a `Newline` last in the list may
        // still be taken back.
        done_ = scanner_->run_until(i - base_ + 1);
    }
    std::size_t j = i - base_;
    // Only at the end of the text can `j` lie beyond the list, and the last token is then the
    // `Eof`, so a reader may look ahead past the end freely.
    return (*toks_)[j < toks_->size() ? j : toks_->size() - 1];
}

void Stream::read_all() {
    // No list is longer than SIZE_MAX, so only the end of the text stops the run. The check of
    // `done_` keeps finish() from appending a second `Eof`.
    if (!done_)
        done_ = scanner_->run_until(SIZE_MAX);
}

std::size_t Stream::text_read() const {
    return scanner_->read();
}

std::size_t Stream::text_size() const {
    return scanner_->size();
}

Lexed& Stream::lexed() {
    return scanner_->out();
}

} // namespace lexer

} // namespace glimmer
