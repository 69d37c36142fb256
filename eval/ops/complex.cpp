// The complex operator family: + - * / ^ where a Complex-leafed field meets a number or
// another field.
//
//   complex_operands   the claim: numbers and arrays, one of them Complex-leafed
//   powers             `^`: a Complex base to whole powers, by squaring
//   sums               `+` `-`: promotion, then component by component
//   products           `*` `/`: one complex number against each entry of the other side
#include "eval/ops/ops.h"

#include <cmath>

#include "base/checked.h"

namespace glimmer::eval {

namespace {

using K = Elem::Kind;

struct Cx {
    double re, im;
};

Cx mul(Cx a, Cx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// No rescaling against overflow: a zero divisor yields infinities or NaNs by the formula.
Cx div(Cx a, Cx b) {
    const double d = b.re * b.re + b.im * b.im;
    return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
}

// z^n by squaring over the bits of |n| from the lowest; a negative n takes the reciprocal
// of the power. n = 0 gives 1, also for z = 0.
Cx power(Cx z, int64_t n) {
    uint64_t bits = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    Cx acc{1.0, 0.0};
    Cx square = z;
    while (bits) {
        if (bits & 1)
            acc = mul(acc, square);
        bits >>= 1;
        if (bits)
            square = {square.re * square.re - square.im * square.im, 2.0 * square.re * square.im};
    }
    if (n >= 0)
        return acc;
    const double d = acc.im * acc.im + acc.re * acc.re;
    return {acc.re / d, -acc.im / d};
}

bool exactly_complex(const Elem& e) {
    return e.is(K::Complex);
}

std::string tick(BinOp op) {
    return "`" + std::string(op_sym(op)) + "`";
}

const std::string VECTOR_RULE = " — a vector fiber admits +, - and scalar *";
const std::string GENERAL_POWER = " — write the general one as `exp(w * log(z))`, on the principal branch";

Answer complex_pow(const ArrayData& base, const ArrayData& exponent) {
    if (!exactly_complex(base.elem))
        return "`^` raises a Complex, and this base's fiber is " + base.elem.type_text() + VECTOR_RULE;
    if (!exponent.elem.is(K::Real) && !exponent.elem.is(K::Int))
        return "`^` over ℂ takes an integer power, and this exponent's fiber is " +
               exponent.elem.type_text() + GENERAL_POWER;
    for (double x : exponent.data)
        if (!std::isfinite(x) || std::trunc(x) != x)
            return "`^` over ℂ takes an integer power, and this exponent is " + value::debug_f64(x) +
                   GENERAL_POWER;
    auto plan = zip_plan("^", base, exponent);
    if (!plan) {
        // One exponent stated as a one-site field of its own box still raises every site.
        if (exponent.count() != 1 || !exponent.start.empty())
            return std::move(plan).error();
        plan = ZipPlan{base.shape, base.start, base.count(), false, true};
    }
    Elem fiber = Elem::complex();
    auto size = result_size("^", plan->count, fiber);
    if (!size)
        return std::move(size).error();
    Components out(static_cast<size_t>(*size));
    for (size_t s = 0; s < plan->count; ++s) {
        const double* z = base.data.data() + (plan->lift_left ? 0 : 2 * s);
        const double e = exponent.data[plan->lift_right ? 0 : s];
        const Cx w = power({z[0], z[1]}, checked::saturating_i64(e));
        out[2 * s] = w.re;
        out[2 * s + 1] = w.im;
    }
    return Value::array(std::move(*plan).field(std::move(fiber), std::move(out)));
}

Answer complex_sum(BinOp op, const ArrayData& l, const ArrayData& r, const Promotion& p) {
    if (!(p.left == p.right))
        return tick(op) + " needs equal fibers, got " + p.left.type_text() + " and " + p.right.type_text();
    auto out = field_zip_as(op, l, r, p.left);
    if (!out)
        return std::move(out).error();
    return Value::array(std::move(*out));
}

Answer complex_product(BinOp op, const ArrayData& l, const ArrayData& r, const Promotion& p) {
    std::optional<Elem> chosen;
    if (exactly_complex(p.right))
        chosen = p.left;
    else if (op != BinOp::Div && exactly_complex(p.left))
        chosen = p.right;
    else if (exactly_complex(p.left))
        return "`/` divides by a number, and this divisor's fiber is " + p.right.type_text() + VECTOR_RULE;
    else
        return tick(op) + " over ℂ multiplies two numbers, or scales a fiber by one, and this call is " +
               p.left.type_text() + " against " + p.right.type_text() + VECTOR_RULE;
    Elem fiber = std::move(*chosen);
    if (!fiber.leaf().is(K::Complex))
        return tick(op) + " between " + p.left.type_text() + " and " + p.right.type_text() +
               " — a Complex multiplies a number or scales a Vector, and " + fiber.type_text() +
               " takes no complex scaling";
    auto plan = zip_plan(op_sym(op), l, r, fiber);
    if (!plan)
        return std::move(plan).error();

    // Complex entries per site: the result's, and each side's (the result's, or one).
    const size_t width = static_cast<size_t>(fiber.dim() / 2);
    const size_t width_l = static_cast<size_t>(l.elem.dim() / 2),
                 width_r = static_cast<size_t>(r.elem.dim() / 2);
    const size_t site_l = plan->lift_left ? 0 : 2 * width_l, site_r = plan->lift_right ? 0 : 2 * width_r;
    const size_t step_l = width_l == width ? 2 : 0, step_r = width_r == width ? 2 : 0;
    Components out(static_cast<size_t>(plan->count * fiber.dim()));
    auto each = [&](auto f) {
        const double* x = l.data.data();
        const double* y = r.data.data();
        double* w = out.data();
        for (size_t s = 0; s < plan->count; ++s, x += site_l, y += site_r)
            for (size_t e = 0; e < width; ++e, w += 2) {
                const Cx v = f(Cx{x[e * step_l], x[e * step_l + 1]}, Cx{y[e * step_r], y[e * step_r + 1]});
                w[0] = v.re;
                w[1] = v.im;
            }
    };
    if (op == BinOp::Div)
        each(div);
    else
        each(mul);
    return Value::array(std::move(*plan).field(std::move(fiber), std::move(out)));
}

// A number as the family reads it: a rank-0 Real array, an Int converted.
std::optional<ArrayPtr> complex_side(const Value& v) {
    if (v.if_int() || v.if_real())
        return shared_array(ArrayData{{}, Elem::real(), {*value::as_f64(v)}, {}});
    if (v.if_array())
        return v.array_ptr();
    return std::nullopt;
}

} // namespace

std::optional<std::pair<ArrayPtr, ArrayPtr>> complex_operands(const Value& a, const Value& b) {
    auto l = complex_side(a);
    auto r = complex_side(b);
    if (!l || !r)
        return std::nullopt;
    if (!(*l)->elem.leaf().is(K::Complex) && !(*r)->elem.leaf().is(K::Complex))
        return std::nullopt;
    return std::pair{std::move(*l), std::move(*r)};
}

Answer complex_binop(BinOp op, const ArrayData& a, const ArrayData& b) {
    if (op == BinOp::Pow)
        return complex_pow(a, b);
    // An Int or Real leaf facing a Complex one is rewritten as complex pairs; an Int leaf
    // facing a Real one keeps its components under the Real fiber.
    Promotion p = promotion_of(a.elem, b.elem);
    std::optional<ArrayData> complex_a, complex_b;
    if (p.complexify_left)
        complex_a = complexify(a);
    if (p.complexify_right)
        complex_b = complexify(b);
    const ArrayData& l = complex_a ? *complex_a : a;
    const ArrayData& r = complex_b ? *complex_b : b;
    if (op == BinOp::Add || op == BinOp::Sub)
        return complex_sum(op, l, r, p);
    return complex_product(op, l, r, p);
}

} // namespace glimmer::eval
