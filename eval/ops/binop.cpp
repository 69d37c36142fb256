// The binary operator router: the stages in their fixed order. Absence, comparisons and
// truth operators are settled first, whatever the operands' fibers; index spaces are
// refused; then each operand family is asked in turn, and numeric arithmetic takes the rest.
#include "eval/ops/ops.h"

namespace glimmer::eval {

std::string_view op_sym(BinOp op) {
    static constexpr std::string_view TEXT[] = {"+",  "-",  "*", "/",  "^", "@",   "==",
                                                "!=", "<",  "<=", ">", ">=", "and", "or"};
    auto i = static_cast<size_t>(op);
    return i < std::size(TEXT) ? TEXT[i] : "?";
}

bool is_comparison(BinOp op) {
    return op >= BinOp::Eq && op <= BinOp::Ge;
}

Msg err_absence(std::string_view op_text) {
    return "`" + std::string(op_text) +
           "` met `none` — absence answers `==` and `!=` alone; guard the read with `== none`, mark the "
           "argument absence flows through (`f(x?, y)`), or state it in a container slot, where it draws "
           "nothing (R:absence-value, R:absence-flow)";
}

namespace {

bool is_index_space(const Value& v) {
    return v.if_range() || v.if_space();
}

} // namespace

Answer binop(BinOp op, const Value& a, const Value& b) {
    // Two texts joined skip the stages below, none of which claims them.
    if (auto text = two_texts(op, a, b))
        return std::move(*text);
    if (a.is_none() || b.is_none()) {
        bool both = a.is_none() && b.is_none();
        if (op == BinOp::Eq)
            return Value::boolean(both);
        if (op == BinOp::Ne)
            return Value::boolean(!both);
        return err_absence(op_sym(op));
    }
    if (is_comparison(op)) {
        if (a.if_array() || b.if_array())
            return fiber_compare(op, a, b);
        if ((a.if_list() && (is_number(b) || b.if_list())) || (is_number(a) && b.if_list()))
            return err_list_arith();
        return value_compare(op, a, b);
    }
    if (op == BinOp::And || op == BinOp::Or)
        return truth_binop(op, a, b);
    if (is_index_space(a) || is_index_space(b))
        return "`" + std::string(op_sym(op)) + "` is arithmetic, and " +
               (is_index_space(a) ? a : b).type_name() +
               " states an index space — `shape`, `len`, `start`, `upper`, `shift`, `interior` and "
               "`exterior` are what read one";
    if (op == BinOp::At)
        return action_binop(a, b);
    // Two numbers are numeric arithmetic's alone: every family below declines them, and the
    // complex claim would box both into shared arrays only to find that out.
    if (is_number(a) && is_number(b))
        return numeric_binop(op, a, b);
    if (auto claim = product_binop(op, a, b))
        return std::move(*claim);
    if (is_string_run(a) || is_string_run(b))
        return join_strings(op, a, b);
    if (auto claim = bool_arith(op, a, b))
        return std::move(*claim);
    if (auto claim = site_binop(op, a, b))
        return std::move(*claim);
    if (auto arrays = complex_operands(a, b))
        return complex_binop(op, *arrays->first, *arrays->second);
    if (auto claim = group_binop(op, a, b))
        return std::move(*claim);
    return numeric_binop(op, a, b);
}

} // namespace glimmer::eval
