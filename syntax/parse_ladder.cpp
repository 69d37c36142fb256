// The precedence ladder: ranges, `if`, the logical, comparison, additive, multiplicative and power levels,
// and the prefix operators.
#include "syntax/parser_rules.h"

namespace glimmer::parser {

// The ladder returns its named result on every path, failure included, so that the
// compiler can build it in place; callers look at `failed()`, never at a failed value.

Expr Parser::expr() {
    // `if` is accepted only where a whole expression may start. As an operand, as in `1 + if …`,
    // it reaches postfix() and is refused unless parenthesized.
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
    // A third endpoint is caught here, so `a..b..c` gets this message rather than a general one
    // about an unexpected token.
    if (k() == TokKind::DotDot || k() == TokKind::DotDotEq) {
        err("a range states two endpoints — write `a..b`, and parenthesize where a range is an endpoint "
            "of "
            "its own");
        return e;
    }
    // The Range is built from the old `e` before the assignment replaces it, which is what lets
    // `e` be moved into its own successor. The levels below use the same pattern.
    e = Expr::Range{std::move(e), std::move(hi), inclusive};
    return e;
}

Expr Parser::if_expr() {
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
    // The last branch is a full expression, so it takes all that follows: `if c then a else b + 1`
    // adds 1 only in the else branch, and `else if` chains nest to the right, one Deeper level
    // each.
    Expr b = expr();
    if (failed())
        return e;
    e = Expr::If{std::move(cond), std::move(a), std::move(b)};
    return e;
}

Expr::Binary Parser::binary(BinOp op, Expr&& lhs, Expr&& rhs) {
    return Expr::Binary{op, Box<Expr>(std::move(lhs)), Box<Expr>(std::move(rhs))};
}

// Each level reads the level below, then its own tail of operators.
Expr Parser::or_expr() {
    Expr lhs = and_expr();
    or_tail(lhs);
    return lhs;
}

void Parser::or_tail(Expr& lhs) {
    // failed() is tested first because the operand before the tail may have failed, and then no
    // further token should be consumed. The loop groups to the left: `a or b or c` is `(a or b) or
    // c`.
    while (!failed() && eat(TokKind::Or)) {
        Expr rhs = and_expr();
        if (failed())
            break;
        lhs = binary(BinOp::Or, std::move(lhs), std::move(rhs));
    }
}

Expr Parser::and_expr() {
    Expr lhs = not_expr();
    and_tail(lhs);
    return lhs;
}

void Parser::and_tail(Expr& lhs) {
    while (!failed() && eat(TokKind::And)) {
        Expr rhs = not_expr();
        if (failed())
            break;
        lhs = binary(BinOp::And, std::move(lhs), std::move(rhs));
    }
}

// Binds looser than comparison: `not a == b` negates the result of `a == b`. Repeated `not`
// recurses, hence the Deeper level.
Expr Parser::not_expr() {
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

// The first operand must absorb its `*`, `/` and `@` before add_tail() runs, so `a * b + c` is `(a
// * b) + c`.
Expr Parser::sum() {
    Expr e = unary();
    if (!failed())
        mul_tail(e);
    if (!failed())
        add_tail(e);
    return e;
}

std::optional<BinOp> Parser::comparison(TokKind t) {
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

Expr Parser::cmp_expr() {
    Expr lhs = sum();
    if (!failed())
        cmp_tail(lhs);
    return lhs;
}

void Parser::cmp_tail(Expr& lhs) {
    if (k() == TokKind::LArrow) {
        // `a<-b` is the comparison `a < -b`, whatever the spacing.
        advance();
        Expr rhs = unary();
        if (failed())
            return;
        // The negation is applied before the tails, as unary() would do it: `a<-b * c + d` becomes
        // `a < (((-b) * c) + d)`.
        rhs = Expr::Neg{std::move(rhs)};
        mul_tail(rhs);
        if (!failed())
            add_tail(rhs);
        if (!failed())
            lhs = binary(BinOp::Lt, std::move(lhs), std::move(rhs));
        return;
    }
    // At most one comparison is read. In `a < b < c` the second `<` is left unread, and for a
    // declaration end_check() then reports it.
    auto op = comparison(k());
    if (!op)
        return;
    advance();
    Expr rhs = sum();
    if (!failed())
        lhs = binary(*op, std::move(lhs), std::move(rhs));
}

// Extends `lhs` in place with `+` and `-` operands.
void Parser::add_tail(Expr& lhs) {
    while (k() == TokKind::Plus || k() == TokKind::Minus) {
        BinOp op = k() == TokKind::Plus ? BinOp::Add : BinOp::Sub;
        advance();
        Expr rhs = unary();
        if (failed())
            return;
        // The right operand takes its own products first, so `a - b * c - d` becomes `(a - (b *
        // c)) - d`.
        mul_tail(rhs);
        if (failed())
            return;
        lhs = binary(op, std::move(lhs), std::move(rhs));
    }
}

// Extends `lhs` in place with `*`, `/` and `@` operands.
void Parser::mul_tail(Expr& lhs) {
    while (k() == TokKind::Star || k() == TokKind::Slash || k() == TokKind::At) {
        // The three operators share one level and group to the left: `a / b * c` is `(a / b) * c`.
        BinOp op = k() == TokKind::Star ? BinOp::Mul : k() == TokKind::Slash ? BinOp::Div : BinOp::At;
        advance();
        Expr rhs = unary();
        if (failed())
            return;
        lhs = binary(op, std::move(lhs), std::move(rhs));
    }
}

// A minus covers the power after it: `-a^2` is `-(a^2)`, because the inner call reads the operand
// together with its pow_tail().
Expr Parser::unary() {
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

void Parser::pow_tail(Expr& e) {
    if (k() != TokKind::Caret)
        return;
    advance();
    Deeper d(*this);
    if (failed())
        return;
    // Reading the exponent with unary() allows `2^-3` and groups to the right: `2^3^2` is
    // `2^(3^2)`, that is 2^9.
    Expr exponent = unary();
    if (!failed())
        e = binary(BinOp::Pow, std::move(e), std::move(exponent));
}

} // namespace glimmer::parser
