// Site arithmetic: sites are positions in ℤ^k, a module rather than a ring. Sites add and
// subtract axis for axis and an Int scales one; every other pairing with a site is claimed
// and refused with the rule that it breaks.
#include "eval/ops/ops.h"

namespace glimmer::eval {

namespace {

const ArrayData* site_array(const Value& v) {
    const ArrayData* a = v.if_array();
    return a && a->elem.is(Elem::Kind::Site) ? a : nullptr;
}

std::string tick(BinOp op) {
    return "`" + std::string(op_sym(op)) + "`";
}

// Every stored coordinate times the Int, computed in floats as the coordinates are stored.
Answer scale(const ArrayData& sites, int64_t k) {
    const double s = static_cast<double>(k);
    Components data = sites.data.copy();
    for (double& x : data)
        x *= s;
    return Value::array(sites.like(sites.elem, std::move(data)));
}

} // namespace

Claim site_binop(BinOp op, const Value& a, const Value& b) {
    const ArrayData* sa = site_array(a);
    const ArrayData* sb = site_array(b);
    if (!sa && !sb)
        return std::nullopt;
    const std::string w = std::to_string((sa ? sa : sb)->elem.width());
    const bool additive = op == BinOp::Add || op == BinOp::Sub;

    const int64_t* n = sa ? b.if_int() : a.if_int();
    if (n) {
        if (op == BinOp::Mul)
            return scale(sa ? *sa : *sb, *n);
        return Answer(
            tick(op) + " between a Site<" + w +
            "> and an Int — an Int scales a site through `*`, and a site translates by a site: `i + "
            "site(1, 0)` is the move by one along the first axis");
    }
    if ((sa && b.if_real()) || (sb && a.if_real()))
        return Answer(
            tick(op) + " between a Site<" + w + "> and a Real — ℤ^" + w +
            " scales by integers, and the result of a Real scale would name no site: `i[0]` reads a "
            "coordinate out where a quantity is meant");
    if (sa && sb) {
        if (!additive)
            return Answer(
                tick(op) + " between two positions — ℤ^" + w +
                " is a module rather than a ring: sites add and subtract, an Int scales one, and `i[0]` "
                "reads a coordinate out to ℤ's own arithmetic");
        if (!(sa->elem == sb->elem))
            return Answer(
                tick(op) + " between a " + sa->elem.type_text() + " and a " + sb->elem.type_text() +
                " — sites translate one another axis for axis, so the two name the same number of them");
        auto out = field_zip(op, *sa, *sb);
        if (!out)
            return Answer(std::move(out).error());
        return Answer(Value::array(std::move(*out)));
    }
    return Answer(tick(op) + " between " + a.type_name() + " and " + b.type_name() +
                  " — a site's arithmetic is ℤ^" + w +
                  "'s: sites add and subtract, an Int scales one, and `i[0]` reads a coordinate out");
}

} // namespace glimmer::eval
