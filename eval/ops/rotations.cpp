// The rotation groups under the arithmetic operators: composition with `*`, and the
// refusals that point each other operator at what a document means by it.
#include "eval/ops/rotations.h"

#include <cmath>

#include "eval/ops/operands.h"
#include "eval/ops/ops.h"

namespace glimmer::eval {

namespace {

bool is_rotation(const Value& v) {
    const ArrayData* a = v.if_array();
    return a && (a->elem.is(Elem::Kind::SO2) || a->elem.is(Elem::Kind::SO3));
}

// Planar rotations stored as (cos θ, sin θ) compose by adding angles; the pair is kept as
// the product gives it, unit or not.
void compose_so2(const double* l, const double* r, double* out) {
    out[0] = l[0] * r[0] - l[1] * r[1];
    out[1] = l[1] * r[0] + l[0] * r[1];
}

// The Hamilton product l·r brought back to unit length. Stored quaternions drift from unit
// length through repeated composition; a product that has no length to divide by (all
// components zero, or a NaN or infinity among them) stands for no rotation at all.
void compose_so3(const double* l, const double* r, double* out) {
    const double w = l[0] * r[0] - l[1] * r[1] - l[2] * r[2] - l[3] * r[3];
    const double x = l[0] * r[1] + l[1] * r[0] + l[2] * r[3] - l[3] * r[2];
    const double y = l[0] * r[2] - l[1] * r[3] + l[2] * r[0] + l[3] * r[1];
    const double z = l[0] * r[3] + l[1] * r[2] - l[2] * r[1] + l[3] * r[0];
    const double sq = x * x + w * w + y * y + z * z;
    const double n = std::sqrt(sq);
    if (sq == 0.0 || !std::isfinite(n)) {
        out[0] = 1.0;
        out[1] = out[2] = out[3] = 0.0;
        return;
    }
    out[0] = w / n;
    out[1] = x / n;
    out[2] = y / n;
    out[3] = z / n;
}

} // namespace

Answer compose_group(const ArrayData& left, const ArrayData& right) {
    auto plan = zip_plan("*", left, right, left.elem);
    if (!plan)
        return std::move(plan).error();
    const bool so2 = left.elem.is(Elem::Kind::SO2);
    const uint64_t d = so2 ? 2 : 4;
    Components out(static_cast<size_t>(plan->count * d));
    const double* l = left.data.data();
    const double* r = right.data.data();
    for (uint64_t s = 0; s < plan->count; ++s) {
        const double* ls = l + (plan->lift_left ? 0 : s * d);
        const double* rs = r + (plan->lift_right ? 0 : s * d);
        if (so2)
            compose_so2(ls, rs, out.data() + s * d);
        else
            compose_so3(ls, rs, out.data() + s * d);
    }
    return Value::array(std::move(*plan).field(left.elem, std::move(out)));
}

Claim group_binop(BinOp op, const Value& a, const Value& b) {
    const bool left = is_rotation(a), right = is_rotation(b);
    if (!left && !right)
        return std::nullopt;
    const ArrayData& rotation = left ? *a.if_array() : *b.if_array();
    const std::string group = rotation.elem.type_text();
    switch (op) {
    case BinOp::Add:
    case BinOp::Sub:
        return Answer("`" + std::string(op_sym(op)) + "` over a " + group +
                      " — a rotation composes through `*`, and the sum a document means lives in the algebra "
                      "`log` reaches (R:group-fiber)");
    case BinOp::Div:
        return Answer("`/` over a " + group + " — compose against the inverse: `a * inv(b)` (R:group-fiber)");
    case BinOp::Mul: {
        if (!left || !right)
            return Answer("`*` against a " + group +
                          " is the group's own composition — a rotation scales in the algebra, "
                          "`exp(t * log(r))`, and acts on a vector through `@` (R:group-fiber)");
        const ArrayData& l = *a.if_array();
        const ArrayData& r = *b.if_array();
        if (!(l.elem == r.elem))
            return Answer("`*` composes two rotations of one group, got " + l.elem.type_text() + " and " +
                          r.elem.type_text());
        return compose_group(l, r);
    }
    default:
        return Answer("`^` over a " + group +
                      " — a rotation's power lives in the algebra: `exp(n * log(r))` "
                      "(R:group-fiber)");
    }
}

} // namespace glimmer::eval
