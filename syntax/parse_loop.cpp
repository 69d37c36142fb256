// Folds, comprehensions and taps: the constructs that read a loop header.
#include "syntax/parser_rules.h"

namespace glimmer::parser {

// Reads a head, then an optional `for x in seq`, then an optional `while guard`, in that fixed
// order. The caller sets the flags that keep a following `{` or `:` out of these expressions. On
// failure the Header is partly filled and must not be used.
Header Parser::loop_header(bool driver_allowed) {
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

// Reads `fold u = u0 for x in xs while g :c { body }`, or the same with `reduce`. The header's
// head is the seed of the accumulator; driver, guard and configuration may each be absent, the
// body may not.
Expr Parser::fold() {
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
        // In `fold u = 0 for x in xs { … }` the brace must stay unread here, or it would become a
        // payload of `xs`. The flags hold for this block alone.
        flags_.no_payload = true;
        flags_.no_config = true;
        h = loop_header(true);
    }
    if (failed())
        return {};
    std::vector<Expr> config;
    // Atoms are gathered until no `:` follows, so `:a :b` gives two entries in the order written.
    while (eat(TokKind::Colon)) {
        config.push_back(config_atom());
        if (failed())
            return {};
    }
    Braced b = braced_as(true, reduce ? "a reduce holds a body" : "a fold holds a body");
    if (failed())
        return {};
    // Neither an empty body nor one with two bare items tells what the next accumulator is, so
    // exactly one is required.
    if (b.body.values.size() != 1)
        return err_at("a " + kw + "'s body states one bare item, the next accumulator — this one states " +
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

// Reads binder, collection and body. Several Element binders mean a lockstep walk, a single
// Element means one name, and a single Coords holds all the names of a destructured site.
Expr Parser::comprehension() {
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
            // Tested before ident(), so that `for [(i, j), b] in …` gets the message about
            // destructuring.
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
        // One binder a name: `[a, b]` makes two Element binders, whereas `(i, j)` below makes a
        // single Coords with two names.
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
        // Changes only the message of postfix(): in `for i in 0..3 (i)` the `(` follows a number,
        // and the error then speaks of the body instead of calls.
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

// Accepts a bare expression or a brace. The bare case is limited to the tokens listed, since `(`,
// `[` or `-` after a collection can be read as its continuation: `for i in xs -i` has the
// collection `xs - i`.
Body Parser::comprehension_body(std::size_t for_line) {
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
        // May fail like any expression; the result is returned regardless, and comprehension()
        // tests failed() before using it.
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

// Reads `tap`, optional `:` atoms and then a brace of writes, at least one of which is required.
Expr Parser::tap() {
    std::size_t tap_line = line();
    advance();
    Expr::Tap out;
    // The flag is tested first because eat() would consume the colon, which under no_config is not
    // the tap's to take.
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

} // namespace glimmer::parser
