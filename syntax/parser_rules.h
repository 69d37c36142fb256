#pragma once
// The parser's state and the rules it reads, shared by the files of the parser (private to
// syntax/; the public entry points are in parser.h). Each rule is a member of `Parser`,
// defined in the file of its grammar area:
//
//   parse_ladder.cpp    the precedence ladder
//   parse_primary.cpp   primaries and suffixes
//   parse_brace.cpp     braces, configuration atoms, selectors, products, writes
//   parse_loop.cpp      folds, comprehensions, taps
//   parse_decl.cpp      declarations, recovery, whole documents and standalone expressions
//
// Every routine returns its value or records the first problem in `diag_` and returns a
// placeholder; callers test `failed()` after each call and give up at once, so the first
// problem ends the expression's parse.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "syntax/ast.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace glimmer::parser {

inline constexpr const char* BARE_BODY_MSG =
    "a comprehension states its body, braced or bare — and a bare body may not open with `(`, `[` or an "
    "operator, since juxtaposition there reads as a call or a subscript on the box: brace it, as "
    "`for i in … { … }`";

inline std::string nesting_msg(std::size_t n) {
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

    // ---- the precedence ladder -----------------------------------------------------------------

    Expr expr();
    Expr if_expr();
    static Expr::Binary binary(BinOp op, Expr&& lhs, Expr&& rhs);
    Expr or_expr();
    void or_tail(Expr& lhs);
    Expr and_expr();
    void and_tail(Expr& lhs);
    Expr not_expr();
    Expr sum();
    static std::optional<BinOp> comparison(TokKind t);
    Expr cmp_expr();
    void cmp_tail(Expr& lhs);
    void add_tail(Expr& lhs);
    void mul_tail(Expr& lhs);
    Expr unary();
    void pow_tail(Expr& e);

    // ---- primaries and suffixes ----------------------------------------------------------------

    Expr postfix();
    Expr group(bool& bare);
    Expr list();
    bool number_item() const;
    // A call's arguments; `marks` counts each one's leading `:` marks, kept only once one
    // has any, so that a plain call moves its arguments only once.
    struct Args {
        std::vector<Expr> exprs;
        std::vector<std::size_t> marks;
        bool marked = false;
    };

    std::size_t argument_estimate() const;
    Args arguments(const std::string& head);
    static void call_into(Expr& e, std::size_t primes, Args&& args);
    std::vector<Slice> selectors();
    Expr payload_or_writes(Expr head);

    // ---- braces, configuration atoms, selectors, products, writes ------------------------------

    bool entry_ahead() const;
    Braced braced_as(bool body_only, std::string_view context);
    Expr brace_primary();
    Expr config_atom();
    Slice selector_inner();
    Expr product_literal();
    std::vector<NamedExpr> writes(std::string_view context);

    // ---- folds, comprehensions, taps -----------------------------------------------------------

    Header loop_header(bool driver_allowed);
    Expr fold();
    Expr comprehension();
    Body comprehension_body(std::size_t for_line);
    Expr tap();

    // ---- declarations --------------------------------------------------------------------------

    void end_check(const std::string& context);
    bool too_tall(const Expr& e, std::size_t at);
    void doc_string(SyntaxTree& doc, bool first);
    void use_line(SyntaxTree& doc);
    void port_decl(SyntaxTree& doc, bool state);
    std::vector<std::pair<std::string, TypeAst>> components(const std::string& context,
                                                            const std::string& example, std::size_t at);
    TypeAst type_ast();
    void fiber_decl(SyntaxTree& doc);
    void agent(SyntaxTree& doc);
    void binding_or_function(SyntaxTree& doc);
    void declaration(SyntaxTree& doc, bool first);
    void recover();
    SyntaxTree document(std::string_view text);
    Result<Expr, Diag> standalone();

private:
    lexer::Stream& toks_;
    std::size_t pos_ = 0;
    Flags flags_;
    std::size_t depth_ = 0;
    std::size_t decl_start_ = 0; // the first token of the declaration being read
    std::vector<Expr> stack_;    // see Stacked
    std::optional<Diag> diag_;
};

} // namespace glimmer::parser
