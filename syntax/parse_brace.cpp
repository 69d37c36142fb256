// Braces (maps and bodies), configuration atoms, selectors, product literals and writes.
#include "syntax/parser_rules.h"

namespace glimmer::parser {

// Looks at two tokens and consumes neither. A local's `:=` is a token kind of its own, so `a := 1`
// is not taken for an entry.
bool Parser::entry_ahead() const {
    return k() == TokKind::Ident && peek(1) == TokKind::Colon;
}

// The first two tokens after the brace decide between map and body, and the rest must keep to that
// choice. On an error the part read so far comes back, so callers check `failed()` before using
// it. An empty brace returns with `is_map` unset and an empty body, which each caller judges for
// itself; `body_only` sends even `{a: 1}` down the body path.
Braced Parser::braced_as(bool body_only, std::string_view context) {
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
            // `entry_ahead` held before each round, so the name and its `:` are taken without a
            // check.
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
            // A separator promised another entry, and the brace is already a map: `{a: 1, b}`
            // stops here instead of turning into a body.
            if (!entry_ahead()) {
                err("a Map's entries are all 'k: v'");
                return out;
            }
        }
    }
    // Locals and values go into separate lists, so their order relative to each other is not kept.
    // Any number of values is accepted here; the count is the caller's to check.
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
            // Copied before the two advances, which move the current token past the name and the
            // `:=`.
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

// Turns a brace into an expression. The one-value rule is applied here because `braced_as` does
// not count: `{}` and `{a := 1}` both fail with 0 values stated.
Expr Parser::brace_primary() {
    Braced b = braced_as(false, "a Map or a body");
    if (failed())
        return {};
    if (b.is_map)
        return Expr::Map{std::move(b.map)};
    if (b.body.values.size() != 1)
        return err("a body states one value, and this one states " + std::to_string(b.body.values.size())),
               Expr();
    return Expr::Body{std::move(b.body)};
}

// Reads one of three forms: a parenthesized expression, a brace that must be a map, or a name
// followed by any run of `[…]` and `(…)`. Whether a name or a parenthesized expression really
// yields a map is not checked here.
Expr Parser::config_atom() {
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
        // `braced_as` reports `{}` as an empty body; here it means a configuration with no
        // entries, whereas `brace_primary` rejects it.
        if (b.body.locals.empty() && b.body.values.empty())
            return Expr::Map{};
        return err("a configuration Map holds 'k: v' entries, and this brace holds items"), Expr();
    }
    case TokKind::Ident: {
        Expr e;
        path_into(e.node.emplace<Expr::Name>().path);
        if (failed())
            return {};
        // True until the first suffix is read. `f(x)[0]` passes, while `f[0](x)` and `f(x)(y)` are
        // refused. It also guards the `as<Expr::Name>()` below, since `e` is sure to be a plain
        // name only while no suffix has wrapped it.
        bool bare = true;
        for (;;) {
            if (k() == TokKind::LBracket) {
                auto slices = selectors();
                if (failed())
                    return {};
                // The expression so far moves inside the new node, so suffixes nest from left to
                // right.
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

// A range with an open end (`..`, `..b`, `a..`) becomes a `Slice::Range`; a single index, or
// `a..b` with both ends, becomes a `Slice::Index`. Several paths return a slice even after an
// error, so the caller must look at `failed()` before using it.
Slice Parser::selector_inner() {
    // A `]` or `,` right after the dots means that no end was stated.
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
    // A conditional goes whole to `expr`, and no `..` is looked for after it.
    if (k() == TokKind::If)
        return Slice{Slice::Index{expr()}};
    // Bounds are read with `or_expr`, which leaves the dots for the test below.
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
    // With both ends stated the range is an ordinary expression, so it is passed on as an index.
    return Slice{Slice::Index{Expr::Range{std::move(lo), std::move(hi), inclusive}}};
}

// Expects the current token to be the opening parenthesis and skips it unchecked. Each component
// needs a name, a `:` and a value, and names may not repeat.
Expr Parser::product_literal() {
    // Kept for the component count error, which is known only once the closing parenthesis has
    // been passed.
    std::size_t open = line();
    advance();
    // The surrounding flags are saved before the reset, so the components are parsed under default
    // flags whatever the context outside the parentheses.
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
    // Tested after the loop because only then is the count final: `(a: 1.0)` reads without trouble
    // up to here and is then refused.
    if (out.components.size() < 2)
        return err_at("a product states two components at least, and this one states " +
                          std::to_string(out.components.size()) +
                          " — `fiber P = { … }` declares a product of one and `P(x)` builds it",
                      open),
               Expr();
    return out;
}

// Returns the target and expression pairs in source order. `{}` gives an empty list without an
// error, and a failure returns the pairs read before it, so an empty or short list alone does not
// tell the two apart; `failed()` does.
std::vector<NamedExpr> Parser::writes(std::string_view context) {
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
        // The target is read as a path, not a single identifier, and is kept as text.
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

} // namespace glimmer::parser
