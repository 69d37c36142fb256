// Declarations: doc strings, `use`, ports, types, fibers, agents, bindings and functions; recovery after a
// failed declaration, and the whole document.
#include "syntax/parser_rules.h"

#include "base/heap.h"

namespace glimmer::parser {

// Runs once a declaration has been read in full. It only looks: the Newline stays unread, for
// document() to skip or, after a failure, for recover() to stop at.
void Parser::end_check(const std::string& context) {
    if (k() != TokKind::Newline && k() != TokKind::Eof)
        err("unexpected " + cur().debug() + " after " + context);
}

// A declaration whose tree is taller than later stages may walk is refused whole.
// Each node the parser builds stands for a token of its own, but for `a<-b`, whose `<-`
// makes two (the comparison and the negation): a declaration of few tokens holds no tall
// tree, and most are spared the walk.
bool Parser::too_tall(const Expr& e, std::size_t at) {
    // At most two nodes a token bound the height by twice the tokens read. Were MAX_HEIGHT 100, a
    // declaration of 50 tokens would return here and one of 51 would be walked. The count runs
    // from decl_start_, so document() and standalone() set that before parsing; it spans the whole
    // declaration and so bounds each expression in it.
    if (2 * (pos_ - decl_start_) <= MAX_HEIGHT)
        return false;
    if (!ast::taller_than(e, MAX_HEIGHT))
        return false;
    err_at(nesting_msg(MAX_HEIGHT), at);
    return true;
}

// Takes the text only from the first declaration. document() clears `first` after a failed
// declaration too, so a string that follows a refused line is itself refused.
void Parser::doc_string(SyntaxTree& doc, bool first) {
    std::size_t at = line();
    std::string text(cur().text());
    advance();
    if (!first) {
        // The string is already passed, so the error carries the line saved on entry.
        err_at("a doc string stands as the document's first item — move it above the declarations, or bind "
               "it to a name to hold it as a value",
               at);
        return;
    }
    end_check("a doc string");
    // Stored only when the line ends after the string: `"""a""" + 1` leaves doc.doc untouched.
    if (!failed())
        doc.doc = std::move(text);
}

// Reads `use "file"` and an optional `as name`. The entry is filled locally and appended last, so
// a line that fails at any step adds nothing to doc.uses.
void Parser::use_line(SyntaxTree& doc) {
    UseAst u;
    u.line = line();
    advance();
    if (k() != TokKind::Str) {
        err("expected a file string after `use`, found " + cur().debug());
        return;
    }
    // Taken before advance(), after which cur() is the next token.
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

// Serves both `port` and `state`, which differ here only in the word the message quotes and in the
// kind given to the Item.
void Parser::port_decl(SyntaxTree& doc, bool state) {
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
    // Both checks come before `name` and `e` are moved into the Item, and a refused declaration
    // leaves doc.items as it was.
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

// Reads `name: type` pairs up to the closing brace; the caller has already consumed the opening
// one. On failure the pairs read so far are returned, so callers test failed() before using them.
std::vector<std::pair<std::string, TypeAst>> Parser::components(const std::string& context,
                                                                const std::string& example, std::size_t at) {
    std::vector<std::pair<std::string, TypeAst>> out;
    skip_seps();
    if (eat(TokKind::RBrace)) {
        err_at(context + ": a fiber states at least one component — write " + example, at);
        return out;
    }
    NameSet names;
    for (;;) {
        // The view is still used after type_ast() has moved on, so it must point at storage that
        // outlives the current token.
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
        // Tested after the type is read, so in `{ a: Real, a: Real }` the second component is
        // parsed whole before it is refused, and an error inside its type is the one reported.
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

// Reads either a record in braces or a name with optional arguments. It recurses for each argument
// that is a type, and through components() for each field, so Deeper takes a level on every entry
// to bound the recursion.
TypeAst Parser::type_ast() {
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
        // Each round must read an argument before `,` or `>` is looked for, so both `A<>` and
        // `A<B,>` are refused. `A<Real, 3>` gives a Type argument and then a Width of 3.
        for (;;) {
            // A negative width cannot get here: `-3` starts with a Minus token and falls to the
            // error below.
            if (k() == TokKind::Int) {
                named.args.push_back(TypeArg{TypeArg::Width{static_cast<std::uint64_t>(cur().int_value)}});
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

// Reads `fiber name = { … }`. The example text is built from the name at once because both this
// method and components() quote it in their errors.
void Parser::fiber_decl(SyntaxTree& doc) {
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
    // A fiber has no value, so its Item carries an empty Expr, and there is no expression to
    // measure with too_tall().
    doc.items.push_back(Item{std::move(name), ItemKind::Fiber{std::move(comps)}, Expr(), at});
}

// Reads `every head while guard { port <- value }`, the guard being optional. The header comes
// from loop_header() without a driver, so a `for` after the head is left unread and does not
// become part of the agent.
void Parser::agent(SyntaxTree& doc) {
    std::size_t at = line();
    advance();
    Header h;
    {
        SaveFlags s(*this);
        // Without this flag postfix() would take the brace that opens the agent's writes as a
        // suffix of the head's or guard's last operand.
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
    // Head, guard and every written value are separate trees, so each is measured; one that is too
    // tall drops the whole agent.
    if (failed() || too_tall(h.head, at) || (h.guard && too_tall(*h.guard, at)))
        return;
    for (const auto& [target, value] : w)
        if (too_tall(value, at))
            return;
    doc.agents.push_back(AgentAst{std::move(h.head), std::move(h.guard), std::move(w), at});
}

// Reads `name = e`, `name(params) = e` and the latter with `: {…}` before the `=`. What decides
// between function and binding is the presence of parens, not of parameters, so `f() = 1` is a
// Function with an empty list.
void Parser::binding_or_function(SyntaxTree& doc) {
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
                    // Stays set for the rest of the list: in `f(a, b = 2, c)` the default of `b`
                    // sets it, and `c`, having none, is refused.
                    defaulted = true;
                } else if (defaulted) {
                    err_at("`" + name + "`: `" + param +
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
    // Looked at only after the body and line end were read, so a syntax error in the body is
    // reported in preference to this one.
    if (!has_params && !fn.config.empty()) {
        err_at("`" + name + "`: a binding has no configuration — only a call form does", at);
        return;
    }
    if (too_tall(e, at))
        return;
    // Defaults and configuration values are trees of their own, which the check of the body does
    // not reach.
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

// The first token alone picks the rule. Whatever starts no keyword form goes to
// binding_or_function(), whose ident() has to accept or refuse it.
void Parser::declaration(SyntaxTree& doc, bool first) {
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
void Parser::recover() {
    long depth = 0;
    for (;;) {
        TokKind t = k();
        // The test is `<= 0` because a closer can come first: if `x = (1 + )` fails at `)`, depth
        // falls to -1 and the next Newline must still end the skip. That Newline is not consumed.
        if (t == TokKind::Eof || (depth <= 0 && t == TokKind::Newline))
            return;
        depth += lexer::bracket_step(t);
        advance();
    }
}

// Reads declarations until Eof, collecting at most one problem from each, then merges the
// diagnostics and trims the items. `text` serves only to size the reservation; the tokens come
// from toks_.
SyntaxTree Parser::document(std::string_view text) {
    SyntaxTree doc;
    // The parser's problems wait here until the lexer, which runs ahead of the parser
    // and finishes first, has found all of its own: those come first.
    std::vector<Diag> parsed;
    DiagSink sink{&parsed};
    // Every declaration begins a line, so the lines bound the items: reserved at once, a
    // document of a million short declarations is not moved again at every doubling, with
    // the old and the new copy held together. Room that a text of long declarations leaves
    // unused is address space that was never touched, and is given back below.
    heap::reserve_huge(doc.items, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    bool first = true;
    for (;;) {
        if (k() == TokKind::Newline) {
            advance();
            continue;
        }
        if (k() == TokKind::Eof) {
            Lexed& lexed = toks_.lexed();
            doc.diags = std::move(lexed.diags);
            // Starts from the lexer's counts, so the parser's problems are added to what the lexer
            // has already listed or left out.
            DiagSink all{&doc.diags, lexed.unlisted, lexed.unlisted_line};
            for (Diag& d : parsed)
                all.add(std::move(d));
            if (sink.unlisted > 0) {
                // The line kept belongs to the first problem left out. If the lexer left out 2 and
                // the sink 3, with none dropped in the merge, the total is 5 and the lexer's line
                // stands.
                if (all.unlisted == 0)
                    all.unlisted_line = sink.unlisted_line;
                all.unlisted += sink.unlisted;
            }
            if (all.unlisted > 0)
                doc.diags.push_back(unlisted_diag(all.unlisted, all.unlisted_line));
            // With room for 1000, 499 items are shrunk and 500 are not, so the move is made only
            // when more than half would be wasted.
            if (doc.items.capacity() / 2 > doc.items.size())
                doc.items.shrink_to_fit();
            return doc;
        }
        decl_start_ = pos_;
        declaration(doc, first);
        if (diag_) {
            sink.add(std::move(*diag_));
            // Must be cleared before the next declaration, whose rules stop as soon as failed() is
            // true. recover() then passes the offending token unless it is a Newline or Eof, so
            // the loop always moves forward.
            diag_.reset();
            recover();
        }
        first = false;
    }
}

// Parses one expression outside any document. Nothing collects diagnostics here, so the first
// problem is returned in place of the tree.
Result<Expr, Diag> Parser::standalone() {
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

} // namespace glimmer::parser
