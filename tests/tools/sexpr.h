/*
 * Turns an expression or type tree into text. The text functions start a string, and write walks
 * an expression into it by node kind; bodies, named lists and slices have writers of their own,
 * which call back into write for the expressions they hold. These writers only append to the
 * caller's string, and children are mostly preceded by their own space, so no trailing blank has
 * to be cut. Golden files compare this text, so spacing and head words are part of the format.
 */
#pragma once
// A compact, stable S-expression text of syntax trees, for golden files and parser tests:
// (+ a (* 2 b)), (call f x), (index m 1 [..3]), (body x := 1 | (+ x 1)).
// Header-only so that both qrl-dump and the unit tests can use it.

#include <string>

#include "syntax/ast.h"
#include "syntax/lexer.h"

namespace glimmer::sexpr {

// The enum's numeric value is the index, so the table must keep the order in which BinOp declares
// its operators; a new operator needs its text at the same position here.
inline const char* op_text(BinOp op) {
    static const char* const TEXT[] = {
        "+", "-", "*", "/", "^", "@", "==", "!=", "<", "<=", ">", ">=", "and", "or"};
    return TEXT[static_cast<int>(op)];
}

// Declared ahead because the helpers below call it and it calls them in turn.
inline void write(const Expr& e, std::string& out);

// Locals come first, then values, with the bar between them only when there are locals: a body of
// one value reads (body (+ x 1)). A state local reads (body state n := 0 | n).
inline void write_body(const Body& b, std::string& out) {
    out += "(body";
    for (const auto& l : b.locals) {
        out += l.state ? " state " : " ";
        out += l.name + " := ";
        write(l.expr, out);
    }
    if (!b.locals.empty())
        out += " |";
    for (const auto& v : b.values) {
        out += ' ';
        write(v, out);
    }
    out += ')';
}

// Every pair brings its own leading space, so the list can follow a head directly and an empty one
// adds nothing: (map a: 1 b: 2), but (map). The separator carries its own spacing.
inline void write_named(const std::vector<NamedExpr>& xs, const char* sep, std::string& out) {
    for (const auto& [name, value] : xs) {
        out += ' ' + name + sep;
        write(value, out);
    }
}

// A single index is written bare and a range in brackets, which keeps m at 1 apart from m from 1
// on: 1 against [1..]. A missing end is left blank, so a full range is [..].
inline void write_slice(const Slice& s, std::string& out) {
    if (auto* i = std::get_if<Slice::Index>(&s.v)) {
        write(i->expr, out);
        return;
    }
    const auto& r = std::get<Slice::Range>(s.v);
    out += '[';
    if (r.lo)
        write(*r.lo, out);
    out += r.inclusive ? "..=" : "..";
    if (r.hi)
        write(*r.hi, out);
    out += ']';
}

inline void write(const Expr& e, std::string& out) {
    // Opens the parenthesis that the last line of write closes. No space follows the name; a
    // caller that appends raw text next passes one itself, as "call " does.
    auto head = [&](const char* name) {
        out += '(';
        out += name;
    };
    auto arg = [&](const Expr& x) {
        out += ' ';
        write(x, out);
    };
    // Cases that break share the closing parenthesis after the switch; those that return have
    // written their whole text. A kind without a case would leave a lone closing parenthesis, so
    // each new ExprKind needs one here.
    switch (e.kind()) {
    case ExprKind::Int:
        out += std::to_string(e.as<Expr::Int>().value);
        return;
    case ExprKind::Real:
        // std::to_string would print six decimals and turn 1e-9 into 0.000000.
        out += lexer::real_debug(e.as<Expr::Real>().value);
        return;
    case ExprKind::Bool:
        out += e.as<Expr::Bool>().value ? "true" : "false";
        return;
    case ExprKind::None:
        out += "none";
        return;
    case ExprKind::Str:
        out += lexer::str_debug(e.as<Expr::Str>().text);
        return;
    case ExprKind::Name:
        out += e.as<Expr::Name>().path;
        return;
    case ExprKind::List:
        out += '[';
        for (std::size_t i = 0; i < e.as<Expr::List>().size(); ++i) {
            if (i)
                out += ' ';
            write(e.as<Expr::List>().item(i), out);
        }
        out += ']';
        return;
    case ExprKind::Neg:
        // A word of its own, so that negation (neg a) does not share a head with subtraction (- a
        // b).
        head("neg");
        arg(*e.as<Expr::Neg>().operand);
        break;
    case ExprKind::Not:
        head("not");
        arg(*e.as<Expr::Not>().operand);
        break;
    case ExprKind::Binary: {
        const auto& b = e.as<Expr::Binary>();
        head(op_text(b.op));
        arg(*b.lhs);
        arg(*b.rhs);
        break;
    }
    // Both ends are dereferenced, so a range expression needs both, unlike a slice range: (.. 0 4)
    // or, with its end included, (..= 0 4).
    case ExprKind::Range: {
        const auto& r = e.as<Expr::Range>();
        head(r.inclusive ? "..=" : "..");
        arg(*r.lo);
        arg(*r.hi);
        break;
    }
    case ExprKind::If: {
        const auto& i = e.as<Expr::If>();
        head("if");
        arg(*i.cond);
        arg(*i.then_branch);
        arg(*i.else_branch);
        break;
    }
    case ExprKind::Call: {
        const auto& c = e.as<Expr::Call>();
        head("call ");
        out += c.name;
        for (const auto& a : c.args)
            arg(a);
        break;
    }
    case ExprKind::Product:
        head("product");
        write_named(e.as<Expr::Product>().components, ": ", out);
        break;
    case ExprKind::Diff: {
        const auto& d = *e.as<Expr::Diff>().diff;
        head("diff ");
        out += std::to_string(d.order) + " " + d.name;
        for (const auto& [marks, a] : d.args) {
            // The marks are a count, written as that many colons before the argument: order 1 of u
            // with x unmarked and t marked once reads (diff 1 u x :t).
            out += ' ' + std::string(marks, ':');
            write(a, out);
        }
        break;
    }
    case ExprKind::Maybe:
        head("?");
        arg(*e.as<Expr::Maybe>().inner);
        break;
    case ExprKind::Index: {
        const auto& ix = e.as<Expr::Index>();
        head("index");
        arg(*ix.base);
        for (const auto& s : ix.slices) {
            out += ' ';
            write_slice(s, out);
        }
        break;
    }
    case ExprKind::Field: {
        const auto& f = e.as<Expr::Field>();
        head(".");
        arg(*f.base);
        out += ' ' + f.name;
        break;
    }
    case ExprKind::Config: {
        const auto& c = e.as<Expr::Config>();
        head("config");
        arg(*c.head);
        arg(*c.config);
        break;
    }
    case ExprKind::Map:
        head("map");
        write_named(e.as<Expr::Map>().entries, ": ", out);
        break;
    case ExprKind::Payload: {
        const auto& p = e.as<Expr::Payload>();
        head("payload");
        arg(*p.head);
        out += ' ';
        // The payload holds a Body and not an Expr, so arg cannot take it and the space is written
        // by hand.
        write_body(p.body, out);
        break;
    }
    case ExprKind::Body:
        write_body(e.as<Expr::Body>().body, out);
        // The body has closed its own parenthesis; a break here would add a second one.
        return;
    case ExprKind::With: {
        const auto& w = e.as<Expr::With>();
        head("with");
        arg(*w.host);
        arg(*w.control);
        break;
    }
    case ExprKind::Tap: {
        const auto& t = e.as<Expr::Tap>();
        head("tap");
        for (const auto& c : t.config) {
            // The colon marks a config entry, which keeps it apart from the writes that follow:
            // (tap :c x <- y).
            out += " :";
            write(c, out);
        }
        write_named(t.writes, " <- ", out);
        break;
    }
    case ExprKind::Writes: {
        const auto& w = e.as<Expr::Writes>();
        head("writes");
        arg(*w.head);
        write_named(w.writes, " <- ", out);
        break;
    }
    // Driver, guard and config are each left out when absent. With a driver and a guard it reads
    // (fold s = 0 for x in xs while (< s 9) (body (+ s x))).
    case ExprKind::Fold: {
        const auto& f = *e.as<Expr::Fold>().fold;
        head(f.kind == 1 ? "reduce " : "fold ");
        out += f.acc + " =";
        arg(f.init);
        if (f.driver) {
            out += " for " + f.driver->first + " in";
            arg(f.driver->second);
        }
        if (f.guard) {
            out += " while";
            arg(*f.guard);
        }
        for (const auto& c : f.config) {
            out += " :";
            write(c, out);
        }
        out += ' ';
        write_body(f.body, out);
        break;
    }
    case ExprKind::For: {
        const auto& f = *e.as<Expr::For>().comprehension;
        head("for");
        for (const auto& b : f.binders) {
            // An element binder is a bare name and a coordinate binder a parenthesised group, so
            // (for (i j) in m ...) differs from (for i j in m ...).
            if (auto* el = std::get_if<Binder::Element>(&b.v)) {
                out += ' ' + el->name;
            } else {
                out += " (";
                const auto& names = std::get<Binder::Coords>(b.v).names;
                for (std::size_t i = 0; i < names.size(); ++i)
                    out += (i ? " " : "") + names[i];
                out += ')';
            }
        }
        out += " in";
        arg(f.coll);
        out += ' ';
        write_body(f.body, out);
        break;
    }
    }
    out += ')';
}

inline std::string text(const Expr& e) {
    std::string out;
    write(e, out);
    return out;
}

// Records read {x: Real, y: Int} and named types Vector<Real, 3>, where an argument is either a
// width or a type written by recursion. A name without arguments returns early and gets no empty
// angle brackets.
inline std::string text(const TypeAst& t) {
    if (auto* r = std::get_if<TypeAst::Record>(&t.v)) {
        std::string out = "{";
        for (std::size_t i = 0; i < r->components.size(); ++i)
            out += (i ? ", " : "") + r->components[i].first + ": " + text(r->components[i].second);
        return out + "}";
    }
    const auto& n = std::get<TypeAst::Named>(t.v);
    std::string out = n.name;
    if (n.args.empty())
        return out;
    out += '<';
    for (std::size_t i = 0; i < n.args.size(); ++i) {
        if (i)
            out += ", ";
        if (auto* w = std::get_if<TypeArg::Width>(&n.args[i].v))
            out += std::to_string(w->value);
        else
            out += text(*std::get<TypeArg::Type>(n.args[i].v).type);
    }
    return out + '>';
}

} // namespace glimmer::sexpr
