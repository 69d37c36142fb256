#include "syntax/parser.h"

// Sections: parser state and primitives · the precedence ladder · primaries and suffixes ·
// braces, configuration atoms, selectors, products, writes · folds, comprehensions, taps ·
// declarations and recovery · entry points.
//
// Every routine returns its value or records the first problem in `diag_` and returns a
// placeholder; callers test `failed()` after each call and give up at once, so the first
// problem ends the expression's parse.

#include <algorithm>
#include <array>
#include <unordered_set>

#include "syntax/lexer.h"

namespace glimmer::parser {

namespace {

const char* const BARE_BODY_MSG =
    "a comprehension states its body, braced or bare — and a bare body may not open with `(`, `[` or an "
    "operator, since juxtaposition there reads as a call or a subscript on the box: brace it, as "
    "`for i in … { … }`";

std::string nesting_msg(std::size_t n) {
    return "nesting deeper than " + std::to_string(n) +
           " levels — bind inner parts of the expression to names";
}

// The parser's context switches, saved and restored together around a construct.
struct Flags {
    bool no_payload = false;    // `{` after a head is not a payload or writes brace
    bool no_config = false;     // `:` after a head is not configuration; `tap` takes none
    bool in_with = false;       // reading a `with` control: a further `with` is the enclosing chain's
    bool in_collection = false; // reading a comprehension's collection
};

// Either a Map (entries) or a body, as a brace turned out to hold.
struct Braced {
    bool is_map = false;
    std::vector<NamedExpr> map;
    Body body;
};

struct Header {
    Expr head;
    std::optional<NamedExpr> driver;
    std::optional<Expr> guard;
};

// Distinct names; a set takes over once a list grows, so a pathological brace of many
// entries stays linear. The names are token texts, which outlive the parse.
class NameSet {
public:
    bool insert(std::string_view name) {
        if (count_ <= SMALL) {
            for (std::size_t i = 0; i < count_; ++i)
                if (small_[i] == name)
                    return false;
            if (count_ < SMALL) {
                small_[count_++] = name;
                return true;
            }
            set_.insert(small_.begin(), small_.end());
            ++count_;
        }
        return set_.insert(name).second;
    }

private:
    static constexpr std::size_t SMALL = 16;
    std::array<std::string_view, SMALL> small_;
    std::size_t count_ = 0;
    std::unordered_set<std::string_view> set_;
};

class Parser {
public:
    explicit Parser(lexer::Stream& tokens) : toks_(tokens) {}

    // ---- primitives ---------------------------------------------------------------------

    // The parser only moves forward, so the tokens before the current one are let go. A
    // `Tok&` is valid until the next look at a token.
    TokKind k() const { return toks_.at(pos_, pos_).tok.kind; }
    TokKind kind_at(std::size_t i) const { return toks_.at(i, pos_).tok.kind; }
    TokKind peek(std::size_t n) const { return kind_at(pos_ + n); }
    const Tok& cur() const { return toks_.at(pos_, pos_).tok; }
    std::size_t line() const { return toks_.at(pos_, pos_).line; }
    void advance() {
        if (k() != TokKind::Eof)
            ++pos_;
    }
    bool eat(TokKind kind) {
        if (k() != kind)
            return false;
        advance();
        return true;
    }
    bool at_sep() const { return k() == TokKind::Newline || k() == TokKind::Comma; }
    void skip_seps() {
        while (at_sep())
            advance();
    }

    bool failed() const { return diag_.has_value(); }
    void err(std::string msg) { err_at(std::move(msg), line()); }
    void err_at(std::string msg, std::size_t at) {
        if (!diag_)
            diag_ = Diag{std::move(msg), at};
    }

    std::string ident() {
        if (k() != TokKind::Ident) {
            err("expected identifier, found " + cur().debug());
            return {};
        }
        std::string s(cur().text());
        advance();
        return s;
    }

    // As ident(), for a name that need not be copied yet: the token's own text.
    std::string_view ident_view() {
        if (k() != TokKind::Ident) {
            err("expected identifier, found " + cur().debug());
            return {};
        }
        std::string_view s = cur().text();
        advance();
        return s;
    }

    // A dotted name, written straight into its place in the tree.
    void path_into(std::string& p) {
        p.assign(ident_view());
        while (!failed() && eat(TokKind::Dot)) {
            std::string_view next = ident_view();
            p += '.';
            p += next;
        }
    }

    std::string path() {
        std::string p;
        path_into(p);
        return p;
    }

    // After an element of a delimited list: true when another element follows, false at
    // the close (consumed) or on failure.
    bool separated(TokKind close, std::string_view context) {
        if (at_sep()) {
            skip_seps();
            return !eat(close);
        }
        if (eat(close))
            return false;
        err("expected a separator or a close in " + std::string(context));
        return false;
    }

    struct SaveFlags {
        Parser& p;
        Flags saved;
        explicit SaveFlags(Parser& parser) : p(parser), saved(parser.flags_) {}
        ~SaveFlags() { p.flags_ = saved; }
    };

    // One level of nesting; records the problem when the bound is passed.
    struct Deeper {
        Parser& p;
        explicit Deeper(Parser& parser) : p(parser) {
            if (++p.depth_ > MAX_NESTING)
                p.err(nesting_msg(MAX_NESTING));
        }
        ~Deeper() { --p.depth_; }
    };

    // The items of a list being read (list items, a site's coordinates) wait on one stack
    // shared by the whole parse, so that each list is allocated once, at its size, and a
    // parenthesized group of one item needs none. Lists nest: an item's own lists come and go
    // above this one's.
    class Stacked {
        // Below this many items a list is copied out at its exact size, so that the stack
        // keeps its room for the next one.
        static constexpr std::size_t TAKE_WHOLE = 4096;
        // From this many items on, the outermost list's stack grows to what the rest of the
        // tokens can hold rather than doubling past it.
        static constexpr std::size_t RESERVE_REST = std::size_t{1} << 16;

    public:
        explicit Stacked(Parser& parser)
            : parser_(parser), stack_(parser.stack_), base_(stack_.size()), from_(parser.toks_.text_read()) {}
        Stacked(const Stacked&) = delete;
        Stacked& operator=(const Stacked&) = delete;
        ~Stacked() { stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base_), stack_.end()); }

        void push(Expr&& e) {
            // A very long outermost list would double the stack again and again, each time
            // keeping the old and the new storage at once: it grows instead to what the rest
            // of the text holds at the rate the list has gone so far, with room to spare.
            if (base_ == 0 && stack_.size() == stack_.capacity() && stack_.size() >= RESERVE_REST)
                stack_.reserve(stack_.size() + parser_.items_to_come(size(), from_));
            stack_.push_back(std::move(e));
        }
        std::size_t size() const { return stack_.size() - base_; }
        Expr& operator[](std::size_t i) { return stack_[base_ + i]; }
        std::vector<Expr> take() {
            // A large list that fills the whole stack takes the stack itself: a copy would
            // hold every item twice at once. A stack reserved for a longer list than this
            // one keeps its room for the next list, and this one is copied out.
            if (base_ == 0 && stack_.size() >= TAKE_WHOLE && stack_.capacity() / 2 <= stack_.size()) {
                std::vector<Expr> out = std::move(stack_);
                stack_.clear();
                return out;
            }
            auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base_);
            std::vector<Expr> out(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
            stack_.erase(first, stack_.end());
            return out;
        }

    private:
        Parser& parser_;
        std::vector<Expr>& stack_;
        std::size_t base_;
        std::size_t from_; // the text read when the list began
    };

    // About how many more items may follow the `so_far` items of a list read from byte
    // `from` on: the rest of the text at the list's rate so far and an eighth more, but
    // never more than the rest can hold, as each item takes at least two tokens (an item
    // and its separator) and each token a byte.
    std::size_t items_to_come(std::size_t so_far, std::size_t from) const {
        std::size_t read = toks_.text_read();
        std::size_t left = toks_.text_size() - read;
        std::size_t most = (left + toks_.lexed_count() - pos_) / 2 + 1;
        double rate =
            static_cast<double>(so_far) / static_cast<double>(std::max<std::size_t>(read - from, 1));
        double guess = rate * static_cast<double>(left) * 1.125 + 1024;
        return guess < static_cast<double>(most) ? static_cast<std::size_t>(guess) : most;
    }

    // ---- the precedence ladder ------------------------------------------------------------

    // The ladder returns its named result on every path, failure included, so that the
    // compiler can build it in place; callers look at `failed()`, never at a failed value.

    Expr expr() {
        if (k() == TokKind::If)
            return if_expr();
        Expr e = or_expr();
        if (failed() || (k() != TokKind::DotDot && k() != TokKind::DotDotEq))
            return e;
        bool inclusive = k() == TokKind::DotDotEq;
        advance();
        Expr hi = or_expr();
        if (failed())
            return e;
        if (k() == TokKind::DotDot || k() == TokKind::DotDotEq) {
            err("a range states two endpoints — write `a..b`, and parenthesize where a range is an endpoint "
                "of "
                "its own");
            return e;
        }
        e = Expr::Range{std::move(e), std::move(hi), inclusive};
        return e;
    }

    Expr if_expr() {
        advance();
        Deeper d(*this);
        Expr e;
        if (failed())
            return e;
        Expr cond = expr();
        if (failed())
            return e;
        if (!eat(TokKind::Then)) {
            err("expected `then`");
            return e;
        }
        Expr a = expr();
        if (failed())
            return e;
        if (!eat(TokKind::Else)) {
            err("expected `else`");
            return e;
        }
        Expr b = expr();
        if (failed())
            return e;
        e = Expr::If{std::move(cond), std::move(a), std::move(b)};
        return e;
    }

    static Expr::Binary binary(BinOp op, Expr&& lhs, Expr&& rhs) {
        return Expr::Binary{op, Box<Expr>(std::move(lhs)), Box<Expr>(std::move(rhs))};
    }

    // Each level reads the level below, then its own tail of operators.
    Expr or_expr() {
        Expr lhs = and_expr();
        or_tail(lhs);
        return lhs;
    }

    void or_tail(Expr& lhs) {
        while (!failed() && eat(TokKind::Or)) {
            Expr rhs = and_expr();
            if (failed())
                break;
            lhs = binary(BinOp::Or, std::move(lhs), std::move(rhs));
        }
    }

    Expr and_expr() {
        Expr lhs = not_expr();
        and_tail(lhs);
        return lhs;
    }

    void and_tail(Expr& lhs) {
        while (!failed() && eat(TokKind::And)) {
            Expr rhs = not_expr();
            if (failed())
                break;
            lhs = binary(BinOp::And, std::move(lhs), std::move(rhs));
        }
    }

    Expr not_expr() {
        if (k() != TokKind::Not)
            return cmp_expr();
        advance();
        Deeper d(*this);
        Expr e;
        if (failed())
            return e;
        e = not_expr();
        if (!failed())
            e = Expr::Not{std::move(e)};
        return e;
    }

    Expr sum() {
        Expr e = unary();
        if (!failed())
            mul_tail(e);
        if (!failed())
            add_tail(e);
        return e;
    }

    static std::optional<BinOp> comparison(TokKind t) {
        switch (t) {
        case TokKind::Lt:
            return BinOp::Lt;
        case TokKind::Gt:
            return BinOp::Gt;
        case TokKind::Le:
            return BinOp::Le;
        case TokKind::Ge:
            return BinOp::Ge;
        case TokKind::EqEq:
            return BinOp::Eq;
        case TokKind::Ne:
            return BinOp::Ne;
        default:
            return std::nullopt;
        }
    }

    Expr cmp_expr() {
        Expr lhs = sum();
        if (!failed())
            cmp_tail(lhs);
        return lhs;
    }

    void cmp_tail(Expr& lhs) {
        if (k() == TokKind::LArrow) {
            // `a<-b` is the comparison `a < -b`, whatever the spacing.
            advance();
            Expr rhs = unary();
            if (failed())
                return;
            rhs = Expr::Neg{std::move(rhs)};
            mul_tail(rhs);
            if (!failed())
                add_tail(rhs);
            if (!failed())
                lhs = binary(BinOp::Lt, std::move(lhs), std::move(rhs));
            return;
        }
        auto op = comparison(k());
        if (!op)
            return;
        advance();
        Expr rhs = sum();
        if (!failed())
            lhs = binary(*op, std::move(lhs), std::move(rhs));
    }

    // Extends `lhs` in place with `+` and `-` operands.
    void add_tail(Expr& lhs) {
        while (k() == TokKind::Plus || k() == TokKind::Minus) {
            BinOp op = k() == TokKind::Plus ? BinOp::Add : BinOp::Sub;
            advance();
            Expr rhs = unary();
            if (failed())
                return;
            mul_tail(rhs);
            if (failed())
                return;
            lhs = binary(op, std::move(lhs), std::move(rhs));
        }
    }

    // Extends `lhs` in place with `*`, `/` and `@` operands.
    void mul_tail(Expr& lhs) {
        while (k() == TokKind::Star || k() == TokKind::Slash || k() == TokKind::At) {
            BinOp op = k() == TokKind::Star ? BinOp::Mul : k() == TokKind::Slash ? BinOp::Div : BinOp::At;
            advance();
            Expr rhs = unary();
            if (failed())
                return;
            lhs = binary(op, std::move(lhs), std::move(rhs));
        }
    }

    Expr unary() {
        if (k() == TokKind::Minus) {
            advance();
            Deeper d(*this);
            Expr e;
            if (failed())
                return e;
            e = unary();
            if (!failed())
                e = Expr::Neg{std::move(e)};
            return e;
        }
        Expr e = postfix();
        if (!failed())
            pow_tail(e);
        return e;
    }

    void pow_tail(Expr& e) {
        if (k() != TokKind::Caret)
            return;
        advance();
        Deeper d(*this);
        if (failed())
            return;
        Expr exponent = unary();
        if (!failed())
            e = binary(BinOp::Pow, std::move(e), std::move(exponent));
    }

    // ---- primaries and suffixes -----------------------------------------------------------

    Expr postfix() {
        Deeper d(*this);
        bool bare = false;
        Expr e;
        if (failed())
            return e;
        switch (k()) {
        case TokKind::Ident:
            path_into(e.node.emplace<Expr::Name>().path);
            bare = true;
            break;
        case TokKind::Int:
            e = Expr::Int{cur().int_value};
            advance();
            break;
        case TokKind::Real:
            e = Expr::Real{cur().real_value};
            advance();
            break;
        case TokKind::Str:
        case TokKind::TripleStr:
            e.node.emplace<Expr::Str>().text = cur().text();
            advance();
            break;
        case TokKind::True:
        case TokKind::False:
            e = Expr::Bool{k() == TokKind::True};
            advance();
            break;
        case TokKind::None:
            advance();
            break;
        case TokKind::LParen:
            if (peek(1) == TokKind::Ident && peek(2) == TokKind::Colon)
                e = product_literal();
            else
                e = group(bare);
            break;
        case TokKind::LBracket:
            e = list();
            break;
        case TokKind::LBrace:
            e = brace_primary();
            break;
        case TokKind::Fold:
        case TokKind::Reduce:
            e = fold();
            break;
        case TokKind::For:
            e = comprehension();
            break;
        case TokKind::Tap:
            e = tap();
            break;
        default:
            err("unexpected " + cur().debug() + " in expression");
            return e;
        }
        if (failed())
            return e;

        for (;;) {
            switch (k()) {
            case TokKind::LBrace:
                if (flags_.no_payload)
                    return e;
                e = payload_or_writes(std::move(e));
                break;
            case TokKind::Colon: {
                if (flags_.no_config)
                    return e;
                advance();
                Expr atom = config_atom();
                if (failed())
                    return e;
                e = Expr::Config{std::move(e), std::move(atom)};
                break;
            }
            case TokKind::Prime: {
                if (!bare) {
                    err("a prime differentiates a call head — write `f'(x)`");
                    return e;
                }
                const std::string& head = e.as<Expr::Name>().path;
                std::size_t primes = 0;
                while (eat(TokKind::Prime))
                    ++primes;
                if (k() != TokKind::LParen) {
                    err("`" + head + "'` is a call — write `" + head + "'(x)`");
                    return e;
                }
                auto args = arguments(head);
                if (failed())
                    return e;
                call_into(e, primes, std::move(args));
                break;
            }
            case TokKind::LParen: {
                if (!bare) {
                    err(flags_.in_collection ? BARE_BODY_MSG : "only named functions can be called");
                    return e;
                }
                auto args = arguments(e.as<Expr::Name>().path);
                if (failed())
                    return e;
                call_into(e, 0, std::move(args));
                break;
            }
            case TokKind::Question:
                advance();
                e = Expr::Maybe{std::move(e)};
                break;
            case TokKind::LBracket: {
                auto slices = selectors();
                if (failed())
                    return e;
                e = Expr::Index{std::move(e), std::move(slices)};
                break;
            }
            case TokKind::Dot: {
                advance();
                std::string name = ident();
                if (failed())
                    return e;
                e = Expr::Field{std::move(e), std::move(name)};
                break;
            }
            case TokKind::With: {
                if (flags_.in_with)
                    return e;
                advance();
                Expr control;
                {
                    SaveFlags s(*this);
                    flags_.in_with = true;
                    control = postfix();
                }
                if (failed())
                    return e;
                e = Expr::With{std::move(e), std::move(control)};
                break;
            }
            default:
                return e;
            }
            if (failed())
                return e;
            bare = false;
        }
    }

    // `( … )`: a group, or a site literal of two items or more. `bare` tells whether the
    // group is a single name, which stays callable.
    Expr group(bool& bare) {
        std::size_t open = line();
        advance();
        SaveFlags s(*this);
        flags_ = Flags{};
        skip_seps();
        Stacked items(*this);
        items.push(expr());
        if (failed())
            return {};
        bool comma = false;
        for (;;) {
            bool ran = false;
            if (at_sep()) {
                comma = false;
                while (at_sep()) {
                    comma = comma || k() == TokKind::Comma;
                    advance();
                }
                ran = true;
            }
            if (eat(TokKind::RParen))
                break;
            if (!ran)
                return err("expected `)`"), Expr();
            items.push(expr());
            if (failed())
                return {};
        }
        if (items.size() >= 2)
            return Expr::Call{"site", items.take()};
        if (comma)
            return err_at(
                       "a comma inside parens builds a site, and the literal names two coordinates at least "
                       "— drop the comma and the parens group the number, or write `site(3)` for the "
                       "one-wide site",
                       open),
                   Expr();
        bare = items[0].is<Expr::Name>();
        return std::move(items[0]);
    }

    Expr list() {
        advance();
        skip_seps();
        Expr::List out;
        if (eat(TokKind::RBracket))
            return out;
        Stacked items(*this);
        // Number literals are gathered as numbers for as long as nothing else comes.
        NumberList numbers;
        bool only_numbers = true;
        for (;;) {
            if (only_numbers && number_item()) {
                bool negated = eat(TokKind::Minus);
                if (k() == TokKind::Int)
                    numbers.push_int(cur().int_value, negated);
                else
                    numbers.push_real(cur().real_value, negated);
                advance();
            } else {
                if (only_numbers) {
                    only_numbers = false;
                    for (std::size_t i = 0; i < numbers.size(); ++i)
                        items.push(numbers.item(i));
                    numbers = {};
                }
                SaveFlags s(*this);
                flags_ = Flags{};
                items.push(expr());
            }
            if (failed())
                return {};
            bool more = separated(TokKind::RBracket, "a list");
            if (failed())
                return {};
            if (!more)
                break;
        }
        if (only_numbers && numbers.size() >= NUMBER_LIST_FROM) {
            out.numbers = std::move(numbers);
            return out;
        }
        for (std::size_t i = 0; i < numbers.size(); ++i)
            items.push(numbers.item(i));
        out.items = items.take();
        return out;
    }

    // Whether the current token starts a number literal, perhaps negated, that is a whole
    // list item: what follows it ends the item. One that would pass the nesting bound (a
    // level for the literal and one for the `-`) is read as any item is, to be refused.
    bool number_item() const {
        std::size_t minus = k() == TokKind::Minus ? 1 : 0;
        TokKind literal = peek(minus);
        if ((literal != TokKind::Int && literal != TokKind::Real) || depth_ + 1 + minus > MAX_NESTING)
            return false;
        TokKind next = peek(minus + 1);
        return next == TokKind::Comma || next == TokKind::Newline || next == TokKind::RBracket;
    }

    // The lines of `text` that begin outside every bracket, the first included: lexed once
    // more on its own, as the parser's tokens come a stretch at a time.
    static std::size_t top_level_lines(std::string_view text) {
        lexer::Stream toks(text);
        std::size_t lines = 1;
        std::ptrdiff_t depth = 0;
        for (std::size_t i = 0;; ++i) {
            switch (toks.at(i, i).tok.kind) {
            case TokKind::LParen:
            case TokKind::LBracket:
            case TokKind::LBrace:
                ++depth;
                break;
            case TokKind::RParen:
            case TokKind::RBracket:
            case TokKind::RBrace:
                --depth;
                break;
            case TokKind::Newline:
                lines += depth <= 0;
                break;
            case TokKind::Eof:
                return lines;
            default:
                break;
            }
        }
    }

    // A call's arguments; `marks` counts each one's leading `:` marks, kept only once one
    // has any, so that a plain call moves its arguments only once.
    struct Args {
        std::vector<Expr> exprs;
        std::vector<std::size_t> marks;
        bool marked = false;
    };

    // How many arguments the list that starts at the current token holds, counted ahead by
    // its top-level separators over a short stretch, so that the list is allocated once at
    // about its size; a long list gets a plain guess and grows.
    std::size_t argument_estimate() const {
        std::size_t n = 1;
        int depth = 0;
        for (std::size_t j = pos_; j < pos_ + 48; ++j) {
            switch (kind_at(j)) {
            case TokKind::Eof:
                return n;
            case TokKind::LParen:
            case TokKind::LBracket:
            case TokKind::LBrace:
                ++depth;
                break;
            case TokKind::RParen:
            case TokKind::RBracket:
            case TokKind::RBrace:
                if (depth-- == 0)
                    return n;
                break;
            case TokKind::Comma:
            case TokKind::Newline:
                n += depth == 0;
                break;
            default:
                break;
            }
        }
        return 4;
    }

    Args arguments(const std::string& head) {
        advance();
        skip_seps();
        Args args;
        if (eat(TokKind::RParen))
            return args;
        args.exprs.reserve(argument_estimate());
        for (;;) {
            std::size_t marks = 0;
            while (eat(TokKind::Colon))
                ++marks;
            if (k() == TokKind::Ident && peek(1) == TokKind::Eq) {
                std::string name(cur().text());
                advance();
                err("`" + head + "`: `" + name +
                    " =` names a parameter, and the parens fill in order — configuration rides after `:`");
                return args;
            }
            if (marks > 0 && !args.marked) {
                args.marks.assign(args.exprs.size(), 0);
                args.marked = true;
            }
            if (args.marked)
                args.marks.push_back(marks);
            args.exprs.push_back(expr());
            if (failed())
                return args;
            bool more = separated(TokKind::RParen, "an argument list");
            if (failed() || !more)
                return args;
        }
    }

    // Turns the name `e` into a call of it, in place.
    static void call_into(Expr& e, std::size_t primes, Args&& args) {
        std::string head = std::move(e.as<Expr::Name>().path);
        if (primes == 0 && !args.marked) {
            auto& call = e.node.emplace<Expr::Call>();
            call.name = std::move(head);
            call.args = std::move(args.exprs);
            return;
        }
        std::vector<MarkedArg> marked;
        marked.reserve(args.exprs.size());
        for (std::size_t i = 0; i < args.exprs.size(); ++i)
            marked.emplace_back(args.marked ? args.marks[i] : 0, std::move(args.exprs[i]));
        e.node.emplace<Expr::Diff>(
            Expr::Diff{Box<DiffAst>(DiffAst{primes, std::move(head), std::move(marked)})});
    }

    // `[s, …]` after a head or inside a configuration atom.
    std::vector<Slice> selectors() {
        advance();
        std::vector<Slice> slices;
        for (;;) {
            {
                SaveFlags s(*this);
                flags_.no_config = true;
                slices.push_back(selector_inner());
            }
            if (failed())
                return {};
            if (eat(TokKind::Comma))
                continue;
            if (eat(TokKind::RBracket))
                return slices;
            err("expected `]` after index");
            return {};
        }
    }

    // Writes when the brace opens with `target <-` (after separators), else a payload.
    Expr payload_or_writes(Expr head) {
        std::size_t j = pos_ + 1;
        while (kind_at(j) == TokKind::Newline || kind_at(j) == TokKind::Comma)
            ++j;
        bool writes_brace = false;
        if (kind_at(j) == TokKind::Ident) {
            ++j;
            while (kind_at(j) == TokKind::Dot && kind_at(j + 1) == TokKind::Ident)
                j += 2;
            writes_brace = kind_at(j) == TokKind::LArrow;
        }
        if (writes_brace) {
            auto w = writes("the writes");
            if (failed())
                return {};
            return Expr::Writes{std::move(head), std::move(w)};
        }
        Braced b = braced_as(true, "the payload");
        if (failed())
            return {};
        return Expr::Payload{std::move(head), std::move(b.body)};
    }

    // ---- braces, configuration atoms, selectors, products, writes ---------------------------

    bool entry_ahead() const { return k() == TokKind::Ident && peek(1) == TokKind::Colon; }

    Braced braced_as(bool body_only, std::string_view context) {
        Braced out;
        if (k() != TokKind::LBrace) {
            err("expected `{` — " + std::string(context));
            return out;
        }
        advance();
        skip_seps();
        if (eat(TokKind::RBrace))
            return out;
        if (!body_only && entry_ahead()) {
            out.is_map = true;
            NameSet keys;
            for (;;) {
                std::string_view key = ident_view();
                advance(); // the `:`
                if (!keys.insert(key)) {
                    err("`" + std::string(key) + "` is stated twice in one Map");
                    return out;
                }
                Expr v = expr();
                if (failed())
                    return out;
                out.map.emplace_back(std::string(key), std::move(v));
                bool more = separated(TokKind::RBrace, "a Map");
                if (failed() || !more)
                    return out;
                if (!entry_ahead()) {
                    err("a Map's entries are all 'k: v'");
                    return out;
                }
            }
        }
        for (;;) {
            if (k() == TokKind::State) {
                advance();
                std::string name = ident();
                if (failed())
                    return out;
                if (!eat(TokKind::ColonEq)) {
                    err("a local declares with `:=` — write `state " + name + " := <expr>`");
                    return out;
                }
                Expr e = expr();
                if (failed())
                    return out;
                out.body.locals.push_back(Local{std::move(name), std::move(e), true});
            } else if (k() == TokKind::Ident && peek(1) == TokKind::ColonEq) {
                std::string name(cur().text());
                advance();
                advance();
                Expr e = expr();
                if (failed())
                    return out;
                out.body.locals.push_back(Local{std::move(name), std::move(e), false});
            } else if (k() == TokKind::Port) {
                err("a local port cannot be durable — a body's line stands for many instances, and a durable "
                    "write rewrites one declaring line; write `state <name> := <expr>` (A7)");
                return out;
            } else {
                Expr e = expr();
                if (failed())
                    return out;
                out.body.values.push_back(std::move(e));
            }
            bool more = separated(TokKind::RBrace, "a brace");
            if (failed() || !more)
                return out;
        }
    }

    Expr brace_primary() {
        Braced b = braced_as(false, "a Map or a body");
        if (failed())
            return {};
        if (b.is_map)
            return Expr::Map{std::move(b.map)};
        if (b.body.values.size() != 1)
            return err("a body states one value, and this one states " +
                       std::to_string(b.body.values.size())),
                   Expr();
        return Expr::Body{std::move(b.body)};
    }

    Expr config_atom() {
        switch (k()) {
        case TokKind::LParen: {
            advance();
            Expr e = expr();
            if (failed())
                return {};
            if (!eat(TokKind::RParen))
                return err("expected `)`"), Expr();
            return e;
        }
        case TokKind::LBrace: {
            Braced b = braced_as(false, "a configuration Map");
            if (failed())
                return {};
            if (b.is_map)
                return Expr::Map{std::move(b.map)};
            if (b.body.locals.empty() && b.body.values.empty())
                return Expr::Map{};
            return err("a configuration Map holds 'k: v' entries, and this brace holds items"), Expr();
        }
        case TokKind::Ident: {
            Expr e;
            path_into(e.node.emplace<Expr::Name>().path);
            if (failed())
                return {};
            bool bare = true;
            for (;;) {
                if (k() == TokKind::LBracket) {
                    auto slices = selectors();
                    if (failed())
                        return {};
                    e = Expr::Index{std::move(e), std::move(slices)};
                } else if (k() == TokKind::LParen) {
                    if (!bare)
                        return err("only named functions can be called"), Expr();
                    auto args = arguments(e.as<Expr::Name>().path);
                    if (failed())
                        return {};
                    call_into(e, 0, std::move(args));
                } else {
                    return e;
                }
                bare = false;
            }
        }
        default:
            err("configuration is a Map, a name bound to one, or a parenthesized selection among them — "
                "found " +
                cur().debug());
            return {};
        }
    }

    Slice selector_inner() {
        auto closes = [&] { return k() == TokKind::RBracket || k() == TokKind::Comma; };
        if (k() == TokKind::DotDot || k() == TokKind::DotDotEq) {
            bool inclusive = k() == TokKind::DotDotEq;
            advance();
            if (closes()) {
                if (inclusive)
                    err("`..=` reaches a stated end — write it, or run to the box's end with `..`");
                return Slice{Slice::Range{}};
            }
            Expr hi = or_expr();
            return Slice{Slice::Range{std::nullopt, std::move(hi), inclusive}};
        }
        if (k() == TokKind::If)
            return Slice{Slice::Index{expr()}};
        Expr lo = or_expr();
        if (failed())
            return {};
        if (k() != TokKind::DotDot && k() != TokKind::DotDotEq)
            return Slice{Slice::Index{std::move(lo)}};
        bool inclusive = k() == TokKind::DotDotEq;
        advance();
        if (closes()) {
            if (inclusive)
                err("`..=` reaches a stated end — write it, or run to the box's end with `a..`");
            return Slice{Slice::Range{std::move(lo), std::nullopt, false}};
        }
        Expr hi = or_expr();
        return Slice{Slice::Index{Expr::Range{std::move(lo), std::move(hi), inclusive}}};
    }

    Expr product_literal() {
        std::size_t open = line();
        advance();
        SaveFlags s(*this);
        flags_ = Flags{};
        Expr::Product out;
        NameSet names;
        for (;;) {
            skip_seps();
            std::string_view name = ident_view();
            if (failed())
                return {};
            if (!eat(TokKind::Colon))
                return err("`" + std::string(name) +
                           "`: a component states its value after `:` — write `(a: 1.0, b: 2.0)`"),
                       Expr();
            if (!names.insert(name))
                return err("component `" + std::string(name) + "` is stated twice"), Expr();
            Expr v = expr();
            if (failed())
                return {};
            out.components.emplace_back(std::string(name), std::move(v));
            bool more = separated(TokKind::RParen, "a product");
            if (failed())
                return {};
            if (!more)
                break;
        }
        if (out.components.size() < 2)
            return err_at("a product states two components at least, and this one states " +
                              std::to_string(out.components.size()) +
                              " — `fiber P = { … }` declares a product of one and `P(x)` builds it",
                          open),
                   Expr();
        return out;
    }

    std::vector<NamedExpr> writes(std::string_view context) {
        std::vector<NamedExpr> out;
        if (k() != TokKind::LBrace) {
            err("expected `{` — " + std::string(context) + " states `port <- expr`");
            return out;
        }
        advance();
        skip_seps();
        if (eat(TokKind::RBrace))
            return out;
        for (;;) {
            std::string target = path();
            if (failed())
                return out;
            if (!eat(TokKind::LArrow)) {
                err("expected `<-` after target `" + target + "`");
                return out;
            }
            Expr v = expr();
            if (failed())
                return out;
            out.emplace_back(std::move(target), std::move(v));
            bool more = separated(TokKind::RBrace, "the writes");
            if (failed() || !more)
                return out;
        }
    }

    // ---- folds, comprehensions, taps ----------------------------------------------------------

    Header loop_header(bool driver_allowed) {
        Header h;
        h.head = expr();
        if (failed())
            return h;
        if (driver_allowed && eat(TokKind::For)) {
            std::string name = ident();
            if (failed())
                return h;
            if (!eat(TokKind::In)) {
                err("expected `in` — write the driver as `for x in seq`");
                return h;
            }
            Expr seq = expr();
            if (failed())
                return h;
            h.driver = NamedExpr{std::move(name), std::move(seq)};
        }
        if (eat(TokKind::While)) {
            Expr g = expr();
            if (failed())
                return h;
            h.guard = std::move(g);
        }
        return h;
    }

    Expr fold() {
        std::size_t kw_line = line();
        bool reduce = k() == TokKind::Reduce;
        std::string kw = reduce ? "reduce" : "fold";
        advance();
        std::string acc = ident();
        if (failed())
            return {};
        if (!eat(TokKind::Eq))
            return err("a " + kw + " seeds its accumulator: `" + kw + " u = u0 …`"), Expr();
        Header h;
        {
            SaveFlags s(*this);
            flags_.no_payload = true;
            flags_.no_config = true;
            h = loop_header(true);
        }
        if (failed())
            return {};
        std::vector<Expr> config;
        while (eat(TokKind::Colon)) {
            config.push_back(config_atom());
            if (failed())
                return {};
        }
        Braced b = braced_as(true, reduce ? "a reduce holds a body" : "a fold holds a body");
        if (failed())
            return {};
        if (b.body.values.size() != 1)
            return err_at("a " + kw +
                              "'s body states one bare item, the next accumulator — this one states " +
                              std::to_string(b.body.values.size()),
                          kw_line),
                   Expr();
        FoldAst f;
        f.acc = std::move(acc);
        f.init = std::move(h.head);
        f.driver = std::move(h.driver);
        f.guard = std::move(h.guard);
        f.config = std::move(config);
        f.body = std::move(b.body);
        f.kind = reduce ? 1 : 0;
        return Expr::Fold{Box<FoldAst>(std::move(f))};
    }

    Expr comprehension() {
        std::size_t for_line = line();
        advance();
        std::size_t binder_line = line();
        std::vector<Binder> binders;
        const char* lockstep_paren =
            "a lockstep binder takes its collection's element whole, and `(…)` destructures one element — "
            "bind "
            "the site with one name here, or state the destructuring over a single collection";
        if (eat(TokKind::LBracket)) {
            std::vector<std::string> names;
            do {
                if (k() == TokKind::LParen)
                    return err_at(lockstep_paren, binder_line), Expr();
                names.push_back(ident());
                if (failed())
                    return {};
            } while (eat(TokKind::Comma));
            if (!eat(TokKind::RBracket))
                return err("expected `]` after the lockstep binder list"), Expr();
            if (names.size() == 1)
                return err_at("a lockstep binder list walks several collections, and one collection takes a "
                              "bare "
                              "name: `for " +
                                  names[0] + " in A`",
                              binder_line),
                       Expr();
            for (auto& n : names)
                binders.emplace_back().v.emplace<Binder::Element>().name = std::move(n);
        } else if (eat(TokKind::LParen)) {
            std::vector<std::string> names;
            do {
                names.push_back(ident());
                if (failed())
                    return {};
            } while (eat(TokKind::Comma));
            if (!eat(TokKind::RParen))
                return err("expected `)` after the site pattern"), Expr();
            binders.emplace_back().v.emplace<Binder::Coords>().names = std::move(names);
        } else {
            std::string name = ident();
            if (failed())
                return {};
            binders.emplace_back().v.emplace<Binder::Element>().name = std::move(name);
        }
        if (!eat(TokKind::In))
            return err("a comprehension states its collection: `for i in 0..n { … }`"), Expr();
        Expr coll;
        {
            SaveFlags s(*this);
            flags_.no_payload = true;
            flags_.no_config = true;
            flags_.in_collection = true;
            coll = expr();
        }
        if (failed())
            return {};
        Body body = comprehension_body(for_line);
        if (failed())
            return {};
        return Expr::For{Box<ForAst>(ForAst{std::move(binders), std::move(coll), std::move(body)})};
    }

    Body comprehension_body(std::size_t for_line) {
        switch (k()) {
        case TokKind::Ident:
        case TokKind::Int:
        case TokKind::Real:
        case TokKind::Str:
        case TokKind::TripleStr:
        case TokKind::If:
        case TokKind::Not:
        case TokKind::True:
        case TokKind::False:
        case TokKind::None:
        case TokKind::Fold:
        case TokKind::Reduce:
        case TokKind::For:
        case TokKind::Tap: {
            Body b;
            b.values.push_back(expr());
            return b;
        }
        case TokKind::LBrace: {
            Braced b = braced_as(true, "a comprehension holds a body");
            if (failed())
                return {};
            if (b.body.values.size() != 1)
                err_at("a comprehension's body states one bare item, the site's value — this one states " +
                           std::to_string(b.body.values.size()),
                       for_line);
            return std::move(b.body);
        }
        default:
            err(BARE_BODY_MSG);
            return {};
        }
    }

    Expr tap() {
        std::size_t tap_line = line();
        advance();
        Expr::Tap out;
        while (!flags_.no_config && eat(TokKind::Colon)) {
            out.config.push_back(config_atom());
            if (failed())
                return {};
        }
        out.writes = writes("a tap");
        if (failed())
            return {};
        if (out.writes.empty())
            return err_at("a tap writes at least one port", tap_line), Expr();
        return out;
    }

    // ---- declarations ---------------------------------------------------------------------------

    void end_check(const std::string& context) {
        if (k() != TokKind::Newline && k() != TokKind::Eof)
            err("unexpected " + cur().debug() + " after " + context);
    }

    // A declaration whose tree is taller than later stages may walk is refused whole.
    // Each node the parser builds stands for a token of its own, but for `a<-b`, whose `<-`
    // makes two (the comparison and the negation): a declaration of few tokens holds no tall
    // tree, and most are spared the walk.
    bool too_tall(const Expr& e, std::size_t at) {
        if (2 * (pos_ - decl_start_) <= MAX_HEIGHT)
            return false;
        if (!ast::taller_than(e, MAX_HEIGHT))
            return false;
        err_at(nesting_msg(MAX_HEIGHT), at);
        return true;
    }

    void doc_string(Document& doc, bool first) {
        std::size_t at = line();
        std::string text(cur().text());
        advance();
        if (!first) {
            err_at(
                "a doc string stands as the document's first item — move it above the declarations, or bind "
                "it to a name to hold it as a value",
                at);
            return;
        }
        end_check("a doc string");
        if (!failed())
            doc.doc = std::move(text);
    }

    void use_line(Document& doc) {
        UseAst u;
        u.line = line();
        advance();
        if (k() != TokKind::Str) {
            err("expected a file string after `use`, found " + cur().debug());
            return;
        }
        u.path = cur().text();
        advance();
        if (eat(TokKind::As)) {
            std::string alias = ident();
            if (failed())
                return;
            u.alias = std::move(alias);
        }
        end_check("use");
        if (!failed())
            doc.uses.push_back(std::move(u));
    }

    void port_decl(Document& doc, bool state) {
        std::size_t kw_line = line();
        const char* kw = state ? "state" : "port";
        advance();
        std::string name = ident();
        if (failed())
            return;
        if (!eat(TokKind::Eq)) {
            err_at("`" + name + "`: every port carries an initial value — write `" + kw + " " + name +
                       " = <expr>`",
                   kw_line);
            return;
        }
        Expr e = expr();
        if (failed())
            return;
        end_check("`" + name + "`");
        if (failed() || too_tall(e, kw_line))
            return;
        Item item{std::move(name), {}, std::move(e), kw_line};
        if (state)
            item.kind.v = ItemKind::State{};
        else
            item.kind.v = ItemKind::Port{};
        doc.items.push_back(std::move(item));
    }

    std::vector<std::pair<std::string, TypeAst>> components(const std::string& context,
                                                            const std::string& example, std::size_t at) {
        std::vector<std::pair<std::string, TypeAst>> out;
        skip_seps();
        if (eat(TokKind::RBrace)) {
            err_at(context + ": a fiber states at least one component — write " + example, at);
            return out;
        }
        NameSet names;
        for (;;) {
            std::string_view name = ident_view();
            if (failed())
                return out;
            if (!eat(TokKind::Colon)) {
                err(context + ": `" + std::string(name) + "` states its type after `:` — write " + example);
                return out;
            }
            TypeAst t = type_ast();
            if (failed())
                return out;
            if (!names.insert(name)) {
                err(context + ": component `" + std::string(name) + "` is declared twice");
                return out;
            }
            out.emplace_back(std::string(name), std::move(t));
            bool more = separated(TokKind::RBrace, "a fiber declaration");
            if (failed() || !more)
                return out;
        }
    }

    TypeAst type_ast() {
        Deeper d(*this);
        if (failed())
            return {};
        if (k() == TokKind::LBrace) {
            std::size_t at = line();
            advance();
            auto comps = components("a fiber", "`{ a: Real, b: Real }`", at);
            return TypeAst{TypeAst::Record{std::move(comps)}};
        }
        TypeAst::Named named;
        named.name = ident();
        if (failed())
            return {};
        if (eat(TokKind::Lt)) {
            for (;;) {
                if (k() == TokKind::Int) {
                    named.args.push_back(
                        TypeArg{TypeArg::Width{static_cast<std::uint64_t>(cur().int_value)}});
                    advance();
                } else if (k() == TokKind::Ident || k() == TokKind::LBrace) {
                    TypeAst inner = type_ast();
                    if (failed())
                        return {};
                    named.args.push_back(TypeArg{TypeArg::Type{Box<TypeAst>(std::move(inner))}});
                } else {
                    err("expected a type or a width in `" + named.name + "<…>`, found " + cur().debug());
                    return {};
                }
                if (eat(TokKind::Gt))
                    break;
                if (eat(TokKind::Comma))
                    continue;
                err("expected `,` or `>` in `" + named.name + "<…>`");
                return {};
            }
        }
        return TypeAst{std::move(named)};
    }

    void fiber_decl(Document& doc) {
        std::size_t at = line();
        advance();
        std::string name = ident();
        if (failed())
            return;
        std::string example = "`fiber " + name + " = { a: Real, b: Real }`";
        if (!eat(TokKind::Eq) || !eat(TokKind::LBrace)) {
            err_at("`" + name + "`: a fiber states its components — write " + example, at);
            return;
        }
        auto comps = components("`" + name + "`", example, at);
        if (failed())
            return;
        end_check("`" + name + "`");
        if (failed())
            return;
        doc.items.push_back(Item{std::move(name), ItemKind::Fiber{std::move(comps)}, Expr(), at});
    }

    void agent(Document& doc) {
        std::size_t at = line();
        advance();
        Header h;
        {
            SaveFlags s(*this);
            flags_.no_payload = true;
            flags_.no_config = true;
            h = loop_header(false);
        }
        if (failed())
            return;
        auto w = writes("an agent");
        if (failed())
            return;
        if (w.empty()) {
            err_at("an agent must write at least one port", at);
            return;
        }
        end_check("agent");
        if (failed() || too_tall(h.head, at) || (h.guard && too_tall(*h.guard, at)))
            return;
        for (const auto& [target, value] : w)
            if (too_tall(value, at))
                return;
        doc.agents.push_back(AgentAst{std::move(h.head), std::move(h.guard), std::move(w), at});
    }

    void binding_or_function(Document& doc) {
        std::size_t at = line();
        std::string name = ident();
        if (failed())
            return;
        bool has_params = false;
        ItemKind::Function fn;
        if (eat(TokKind::LParen)) {
            has_params = true;
            skip_seps();
            if (!eat(TokKind::RParen)) {
                bool defaulted = false;
                for (;;) {
                    std::string param = ident();
                    if (failed())
                        return;
                    std::optional<Expr> def;
                    if (eat(TokKind::Eq)) {
                        def = expr();
                        if (failed())
                            return;
                        defaulted = true;
                    } else if (defaulted) {
                        err_at(
                            "`" + name + "`: `" + param +
                                "` follows a defaulted parameter — only a trailing run may declare defaults",
                            at);
                        return;
                    }
                    fn.params.emplace_back(std::move(param), std::move(def));
                    bool more = separated(TokKind::RParen, "a parameter list");
                    if (failed())
                        return;
                    if (!more)
                        break;
                }
            }
        }
        if (eat(TokKind::Colon)) {
            Braced b = braced_as(false, "a configuration Map");
            if (failed())
                return;
            if (!b.is_map) {
                err("`" + name + "`: the declaration's configuration is a Map of names and their defaults");
                return;
            }
            fn.config = std::move(b.map);
        }
        if (!eat(TokKind::Eq)) {
            err(has_params ? "function `" + name + "`: expected `=` and a body"
                           : "`" + name + "`: expected `=` and an expression");
            return;
        }
        Expr e = expr();
        if (failed())
            return;
        end_check("`" + name + "`");
        if (failed())
            return;
        if (!has_params && !fn.config.empty()) {
            err_at("`" + name + "`: a binding has no configuration — only a call form does", at);
            return;
        }
        if (too_tall(e, at))
            return;
        for (const auto& [p, def] : fn.params)
            if (def && too_tall(*def, at))
                return;
        for (const auto& [key, value] : fn.config)
            if (too_tall(value, at))
                return;
        Item item{std::move(name), {}, std::move(e), at};
        if (has_params)
            item.kind = std::move(fn);
        else
            item.kind = ItemKind::Binding{};
        doc.items.push_back(std::move(item));
    }

    void declaration(Document& doc, bool first) {
        switch (k()) {
        case TokKind::TripleStr:
            return doc_string(doc, first);
        case TokKind::Use:
            return use_line(doc);
        case TokKind::Port:
            return port_decl(doc, false);
        case TokKind::State:
            return port_decl(doc, true);
        case TokKind::Fiber:
            return fiber_decl(doc);
        case TokKind::Every:
            return agent(doc);
        default:
            return binding_or_function(doc);
        }
    }

    // Skips the rest of a failed declaration, from the token the failure stopped at: to the
    // end of the line on which the brackets opened from there close, or to the end of the
    // text. Brackets the declaration opened before that token are not counted, so one
    // unclosed bracket cannot hide the problems of the lines after it.
    void recover() {
        long depth = 0;
        for (;;) {
            TokKind t = k();
            if (t == TokKind::Eof || (depth <= 0 && t == TokKind::Newline))
                return;
            depth += bracket_step(t);
            advance();
        }
    }

    static int bracket_step(TokKind t) {
        switch (t) {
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

    Document document(std::string_view text) {
        Document doc;
        // The parser's problems wait here until the lexer, which runs ahead of the parser
        // and finishes first, has found all of its own: those come first.
        std::vector<Diag> parsed;
        DiagSink sink{&parsed};
        // Every declaration begins a line outside brackets, so those lines bound the items:
        // reserved at once, a document of a million short declarations is not moved again
        // at every doubling, with the old and the new copy held together.
        doc.items.reserve(top_level_lines(text));
        bool first = true;
        for (;;) {
            if (k() == TokKind::Newline) {
                advance();
                continue;
            }
            if (k() == TokKind::Eof) {
                Lexed& lexed = toks_.lexed();
                doc.diags = std::move(lexed.diags);
                DiagSink all{&doc.diags, lexed.unlisted, lexed.unlisted_line};
                for (Diag& d : parsed)
                    all.add(std::move(d));
                if (sink.unlisted > 0) {
                    if (all.unlisted == 0)
                        all.unlisted_line = sink.unlisted_line;
                    all.unlisted += sink.unlisted;
                }
                if (all.unlisted > 0)
                    doc.diags.push_back(unlisted_diag(all.unlisted, all.unlisted_line));
                return doc;
            }
            decl_start_ = pos_;
            declaration(doc, first);
            if (diag_) {
                sink.add(std::move(*diag_));
                diag_.reset();
                recover();
            }
            first = false;
        }
    }

    Result<Expr, Diag> standalone() {
        decl_start_ = pos_;
        std::size_t at = line();
        Expr e = expr();
        if (failed())
            return std::move(*diag_);
        if (k() != TokKind::Newline && k() != TokKind::Eof)
            return Diag{"unexpected " + cur().debug() + " after an expression", line()};
        if (too_tall(e, at))
            return std::move(*diag_);
        return e;
    }

private:
    lexer::Stream& toks_;
    std::size_t pos_ = 0;
    Flags flags_;
    std::size_t depth_ = 0;
    std::size_t decl_start_ = 0; // the first token of the declaration being read
    std::vector<Expr> stack_;    // see Stacked
    std::optional<Diag> diag_;
};

} // namespace

Result<Expr, Diag> parse_expr(std::string_view text) {
    lexer::Stream toks(text);
    toks.read_all();
    if (!toks.lexed().diags.empty())
        return std::move(toks.lexed().diags.front());
    return Parser(toks).standalone();
}

Document parse_document(std::string_view text) {
    lexer::Stream toks(text);
    return Parser(toks).document(text);
}

} // namespace glimmer::parser
