// Primaries and their suffixes: names, literals, groups and lists, calls and their arguments, subscripts,
// payloads.
#include "syntax/parser_rules.h"

namespace glimmer::parser {

// Reads one primary, then applies suffixes left to right, each wrapping what came before: `a[0].b`
// is a Field of an Index. `bare` is true only while `e` is still a plain name, the one thing that
// may be called or primed.
Expr Parser::postfix() {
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
        // Nothing is assigned: the default-built Expr already serves as the value for this token.
        advance();
        break;
    case TokKind::LParen:
        // Two tokens of lookahead tell `(a: 1, …)` from a group. A paren followed by a name and a
        // colon is therefore a product literal even where a configured name would parse.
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
            // Under the flag the brace belongs to the construct around the expression, so the
            // operand ends here with the brace unread.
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
            // A reference into the node of `e`. It is good until call_into() replaces that node
            // and must not be used afterwards.
            const std::string& head = e.as<Expr::Name>().path;
            std::size_t primes = 0;
            while (eat(TokKind::Prime))
                ++primes;
            // `f''(x)` counts two primes and then needs the paren; a primed name alone is refused,
            // as there is no node for a derivative without arguments.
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
            // While a control is being read, a further `with` is left to the outer loop, so `a
            // with b with c` groups as `(a with b) with c`.
            if (flags_.in_with)
                return e;
            advance();
            Expr control;
            {
                SaveFlags s(*this);
                flags_.in_with = true;
                // The control is a primary with its suffixes and takes no operators: in `a with b
                // + c` the sum is of `a with b` and `c`.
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
        // Any suffix ends the plain name, so `f(x)(y)` and `f(x)'` are refused.
        bare = false;
    }
}

// `( … )`: a group, or a site literal of two items or more. `bare` tells whether the
// group is a single name, which stays callable.
Expr Parser::group(bool& bare) {
    std::size_t open = line();
    advance();
    SaveFlags s(*this);
    // The closing paren marks the end without doubt, so restrictions from an enclosing header are
    // lifted inside: `fold u = (h { 1 }) …` may hold a payload. The same is done for list items.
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
            // Reset at each run of separators, so it tells about the last one. It matters only for
            // a single item: `(3,)` is refused, while a 3 followed by just a newline is an
            // ordinary group.
            comma = false;
            while (at_sep()) {
                comma = comma || k() == TokKind::Comma;
                advance();
            }
            ran = true;
        }
        if (eat(TokKind::RParen))
            break;
        // Two items with no separator between them end here, as in `(a b)`.
        if (!ran)
            return err("expected `)`"), Expr();
        items.push(expr());
        if (failed())
            return {};
    }
    if (items.size() >= 2)
        return Expr::Call{"site", items.take()};
    if (comma)
        return err_at("a comma inside parens builds a site, and the literal names two coordinates at least "
                      "— drop the comma and the parens group the number, or write `site(3)` for the "
                      "one-wide site",
                      open),
               Expr();
    // Passed back to postfix() so that `(f)(x)` still calls `f`. Nested parens work too, since the
    // inner group returns the same Name.
    bare = items[0].is<Expr::Name>();
    return std::move(items[0]);
}

Expr Parser::list() {
    advance();
    skip_seps();
    Expr::List out;
    if (eat(TokKind::RBracket))
        return out;
    Stacked items(*this);
    // Number literals are gathered as numbers for as long as nothing else comes.
    NumberList numbers;
    // While this holds, `items` is empty and every element so far is in `numbers`; once it is
    // false, `numbers` is empty. An element is thus in just one of the two and order is kept.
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
                // At the first other item the gathered numbers move over first: for `[1, 2, x]`
                // the items become 1, 2 and then `x`.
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
    // A shorter list of numbers is stored as ordinary items instead, so code that walks a List
    // must handle both forms.
    if (only_numbers && numbers.size() >= NUMBER_LIST_FROM) {
        out.numbers = std::move(numbers);
        return out;
    }
    // Copies nothing after a mixed list, whose numbers were already moved and cleared.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        items.push(numbers.item(i));
    out.items = items.take();
    return out;
}

// Whether the current token starts a number literal, perhaps negated, that is a whole
// list item: what follows it ends the item. One that would pass the nesting bound (a
// level for the literal and one for the `-`) is read as any item is, to be refused.
bool Parser::number_item() const {
    std::size_t minus = k() == TokKind::Minus ? 1 : 0;
    TokKind literal = peek(minus);
    // With depth_ one below MAX_NESTING, `5` is still taken, since it reaches the bound exactly,
    // while `-5` would pass it and goes through expr().
    if ((literal != TokKind::Int && literal != TokKind::Real) || depth_ + 1 + minus > MAX_NESTING)
        return false;
    TokKind next = peek(minus + 1);
    // In `[1 + 2, 3]` a Plus follows the 1, so that item is read as an expression.
    return next == TokKind::Comma || next == TokKind::Newline || next == TokKind::RBracket;
}

// How many arguments the list that starts at the current token holds, counted ahead by
// its top-level separators over a short stretch, so that the list is allocated once at
// about its size; a long list gets a plain guess and grows.
std::size_t Parser::argument_estimate() const {
    std::size_t n = 1;
    int depth = 0;
    // For `a, [b, c], d)` the count goes 1, 2 at the first comma, stays there inside the brackets,
    // becomes 3 at the last comma, and the paren returns 3.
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
            // A closer at depth 0 is the one that ends the argument list itself.
            if (depth-- == 0)
                return n;
            break;
        case TokKind::Comma:
        case TokKind::Newline:
            // Doubled or trailing separators count as well; the result only sizes a reservation,
            // so being off costs nothing but room.
            n += depth == 0;
            break;
        default:
            break;
        }
    }
    return 4;
}

// Reads the arguments after a call head, each with the number of colons before it. `marks` stays
// empty until the first colon is met; from then on it runs parallel to `exprs`.
Parser::Args Parser::arguments(const std::string& head) {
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
        // `f(x = 1)` is refused here, before expr() would stop at the `=` with a vaguer message.
        // `f(x == 1)` is not affected, as `==` is a token of its own.
        if (k() == TokKind::Ident && peek(1) == TokKind::Eq) {
            std::string name(cur().text());
            advance();
            err("`" + head + "`: `" + name +
                " =` names a parameter, and the parens fill in order — configuration rides after `:`");
            return args;
        }
        if (marks > 0 && !args.marked) {
            // Fills in zeros for the arguments already read: in `f(a, b, :c)` marks becomes 0, 0
            // and then 1.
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
void Parser::call_into(Expr& e, std::size_t primes, Args&& args) {
    // The name is moved out first because emplace() below destroys the node that holds it.
    std::string head = std::move(e.as<Expr::Name>().path);
    // Only a call with neither primes nor marks becomes a plain Call. `f'(x)` and `f(:x)` both
    // become a Diff, with 1 and 0 primes.
    if (primes == 0 && !args.marked) {
        auto& call = e.node.emplace<Expr::Call>();
        call.name = std::move(head);
        call.args = std::move(args.exprs);
        return;
    }
    std::vector<MarkedArg> marked;
    marked.reserve(args.exprs.size());
    // Without marks every argument gets 0, as args.marks is then empty and must not be indexed.
    for (std::size_t i = 0; i < args.exprs.size(); ++i)
        marked.emplace_back(args.marked ? args.marks[i] : 0, std::move(args.exprs[i]));
    e.node.emplace<Expr::Diff>(Expr::Diff{Box<DiffAst>(DiffAst{primes, std::move(head), std::move(marked)})});
}

// `[s, …]` after a head or inside a configuration atom.
std::vector<Slice> Parser::selectors() {
    advance();
    std::vector<Slice> slices;
    for (;;) {
        {
            SaveFlags s(*this);
            // Stops postfix() at a `:` inside a selector, leaving the colon unread instead of
            // taking it as a configuration.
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
Expr Parser::payload_or_writes(Expr head) {
    // Looks ahead by index only and consumes nothing, so either reader below starts at the opening
    // brace.
    std::size_t j = pos_ + 1;
    while (kind_at(j) == TokKind::Newline || kind_at(j) == TokKind::Comma)
        ++j;
    bool writes_brace = false;
    if (kind_at(j) == TokKind::Ident) {
        ++j;
        // Steps over a dotted target two tokens at a time, so `{ a.b <- 1 }` is recognized as
        // writes.
        while (kind_at(j) == TokKind::Dot && kind_at(j + 1) == TokKind::Ident)
            j += 2;
        // The arrow decides: `h { a<-b }` writes `b` to `a`, although cmp_tail() reads the same
        // tokens as a comparison elsewhere. An empty brace holds no arrow and goes to the payload.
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

} // namespace glimmer::parser
