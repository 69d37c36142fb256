// Numeric arithmetic: the last stage of the router, and the refusal of arithmetic on truths.
//
//   truth arithmetic   bool_arith
//   the stage          numeric_binop: chooses an entry by the operands' kinds
//   number ∘ number    two_numbers: wrapping Int + - *, Real /, exact Int powers, orderings
//   array ∘ number     number ∘ array, array ∘ array (fiber pairs, promotion, scaling)
//   Int results        the Int rule for result fibers, round_int_pow
//   refusals           err_list_arith, err_fiber_scale
#include "eval/ops/ops.h"

#include <algorithm>
#include <cmath>

#include "base/checked.h"
#include "eval/ops/kernels.h"

namespace glimmer::eval {

namespace {

using K = Elem::Kind;

// The fibers that a Real or Int field scales site by site.
bool is_scaling(const Elem& e) {
    return e.is(K::Vec) || e.is(K::Mat) || e.is(K::Form) || e.is(K::Metric);
}

// A truth here is a Bool scalar or an array whose fiber is Bool, so bool_arith refuses a whole
// field of truths in the same way as a single one.
bool is_truth(const Value& v) {
    const ArrayData* a = v.if_array();
    return v.if_bool() || (a && a->elem.is(K::Bool));
}

Msg unsupported(const Value& a, const Value& b) {
    return "unsupported operands: " + a.type_name() + " and " + b.type_name();
}

// The fiber of an Int result: Int under + - * and under ^ with no negative exponent; Real
// under / and under ^ with one.
Elem int_rule(BinOp op, bool exponents_nonnegative) {
    if (op == BinOp::Div || (op == BinOp::Pow && !exponents_nonnegative))
        return Elem::real();
    return Elem::integer();
}

// Every component at least 0; a NaN counts as negative.
bool all_nonnegative(std::span<const double> xs) {
    // An empty span passes, so an Int field with no components raised to another such field keeps
    // the Int fiber.
    return std::all_of(xs.begin(), xs.end(), [](double x) { return x >= 0.0; });
}

// Whatever is not an Int is taken for Real, so callers must first know that v is a number;
// numeric_binop checks is_number before it reaches either user.
Elem number_fiber(const Value& v) {
    return v.if_int() ? Elem::integer() : Elem::real();
}

// The fiber of a numeric pair whose exponents, if they matter, are the components `exponents`.
Elem numeric_fiber_of(BinOp op, const Elem& left, const Elem& right, std::span<const double> exponents) {
    // The scan of the exponents runs only for Int ^ Int, the one case where their signs decide the
    // fiber. Other pairs pass nullopt and leave the data unread.
    const bool ask = op == BinOp::Pow && left.is(K::Int) && right.is(K::Int);
    // The dereference relies on op not being At, And or Or, for which numeric_fiber has no answer.
    // Its other empty case, an Int power of unknown sign, is ruled out by `ask`.
    return *numeric_fiber(op, left, right, ask ? std::optional<bool>(all_nonnegative(exponents)) : std::nullopt);
}

// base ^ e exactly when 0 <= e < 2^32 and the power fits 64 bits, by binary
// exponentiation that stops after the last bit; otherwise the float power.
Value int_pow(int64_t base, int64_t e) {
    if (e >= 0 && e < (int64_t(1) << 32)) {
        int64_t acc = 1;
        int64_t square = base;
        uint64_t bits = static_cast<uint64_t>(e);
        bool exact = true;
        // For 3 ^ 5 the bits are 101: acc becomes 3, square goes 3, 9, 81, and the last bit gives
        // acc = 243. With e = 0 the loop does not run and the answer is 1, for base 0 too.
        while (bits) {
            if (bits & 1) {
                auto next = checked::mul<int64_t>(acc, square);
                if (!next) {
                    exact = false;
                    break;
                }
                acc = *next;
            }
            bits >>= 1;
            // Leaving before the next squaring matters: for 2 ^ 62 the last factor used is 2^32,
            // and squaring it once more would overflow and turn an exact Int into a Real.
            if (!bits)
                break;
            // Bits remain at this point, so a later multiplication needs this square or a higher
            // one. If it does not fit, the power does not fit either.
            auto next = checked::mul<int64_t>(square, square);
            if (!next) {
                exact = false;
                break;
            }
            square = *next;
        }
        if (exact)
            return Value::integer(acc);
    }
    // The kind of the result depends on the values: 2 ^ 62 comes back as an Int, while 2 ^ 63 and
    // any negative exponent end here as a Real.
    return Value::real(kernels::power(static_cast<double>(base), static_cast<double>(e)));
}

Answer finish(BinOp op, ArrayData result) {
    // Rounding comes before the array is wrapped as a Value. For every operation but an
    // Int-fibered power this step changes nothing.
    round_int_pow(op, result);
    return Value::array(std::move(result));
}

Answer array_number(BinOp op, const ArrayData& a, const Value& b) {
    const std::string sym(op_sym(op));
    // `*` and `/` pass this guard whatever the fiber, since with them a number scales or divides
    // the components of a vector fiber.
    if ((op == BinOp::Add || op == BinOp::Sub || op == BinOp::Pow) && !is_numeric(a.elem))
        return "`" + sym + "` with a number needs a Real or Int fibered array, got " + a.elem.type_text() +
               " — a number scales a vector fiber through `*` and `/`";
    const int64_t* n = b.if_int();
    // When b is Real, n is null and the flag is false, which does no harm: a Real operand already
    // makes the result Real before the flag is read. For an Int array, ^ 2 stays Int and ^ -1
    // gives Real.
    Elem fiber = is_numeric(a.elem) ? *numeric_fiber(op, a.elem, number_fiber(b), n && *n >= 0) : a.elem.realified();
    const double s = *value::as_f64(b);
    const double* x = a.data.data();
    if (op == BinOp::Pow) {
        // One exponent serves the whole array, so the power function is chosen once from s and the
        // loop applies it to each component with a single argument.
        auto data = kernels::with_power(s, [&](auto f) {
            return kernels::generated(a.data.size(), [x, f](size_t i) noexcept { return f(x[i]); });
        });
        return finish(op, a.like(std::move(fiber), std::move(data)));
    }
    // The array component goes first and the number second; `-` and `/` depend on this order, and
    // number_array has the reverse.
    auto data = kernels::with_arith(op, [&](auto f) {
        return kernels::generated(a.data.size(), [x, s, f](size_t i) noexcept { return f(x[i], s); });
    });
    return finish(op, a.like(std::move(fiber), std::move(data)));
}

Answer number_array(BinOp op, const Value& a, const ArrayData& b) {
    const std::string sym(op_sym(op));
    if (op != BinOp::Mul && !is_numeric(b.elem))
        return "`" + sym + "` with a number on the left needs a Real or Int fibered array, got " +
               b.elem.type_text() +
               " — a number scales a vector fiber through `*`, and a vector fiber divides by a number";
    // One negative exponent changes the fiber of the whole result: 2 ^ [1, 2] is an Int field, but
    // 2 ^ [1, -1] is Real at both sites.
    Elem fiber = is_numeric(b.elem) ? numeric_fiber_of(op, number_fiber(a), b.elem, b.data) : b.elem.realified();
    const double s = *value::as_f64(a);
    const double* y = b.data.data();
    auto data = kernels::with_arith(op, [&](auto f) {
        return kernels::generated(b.data.size(), [y, s, f](size_t i) noexcept { return f(s, y[i]); });
    });
    return finish(op, b.like(std::move(fiber), std::move(data)));
}

Answer array_array(BinOp op, const ArrayData& a, const ArrayData& b) {
    const std::string sym(op_sym(op));
    const K ka = a.elem.kind();
    const K kb = b.elem.kind();
    // Pairs that mean another product, decided on the fibers as written.
    if (op == BinOp::Pow && ka == K::Form && kb == K::Form)
        return wedge(a, b);
    // This and the refusals below come before the general paths so that the message can name the
    // right operation; err_fiber_scale would otherwise answer with its broader text.
    if (op == BinOp::Div && ka == K::Mat && kb == K::Mat)
        return Msg("`/` over a Mat — multiply against the inverse: `a * inv(b)` (R:group-fiber)");
    if (op == BinOp::Mul && ((ka == K::Vec && kb == K::Mat) || (ka == K::Mat && kb == K::Vec)))
        return Msg("`*` is the matrix product — a matrix acts on a vector through `@` (R:group-fiber)");
    if (op == BinOp::Mul && ka == K::Mat && kb == K::Mat)
        return mat_product(a, b);
    if (op == BinOp::Mul && ka == K::Metric && kb == K::Metric)
        return Msg("`*` between metrics — a metric is no algebra: a scalar scales one elementwise, and `pull(g, m)` "
               "transforms one (R:group-fiber)");

    // A side promoted from Int to Real keeps its components and is read in place; only a
    // complex promotion makes a copy.
    Promotion p = promotion_of(a.elem, b.elem);
    // These hold the promoted copies for the rest of the function, because l and r below may refer
    // into them.
    std::optional<ArrayData> complex_a, complex_b;
    if (p.complexify_left)
        complex_a = complexify(a);
    if (p.complexify_right)
        complex_b = complexify(b);
    // After an Int to Real promotion l.elem and r.elem still say Int, so the choices below go by
    // p.left and p.right, not by the fibers of l and r.
    const ArrayData& l = complex_a ? *complex_a : a;
    const ArrayData& r = complex_b ? *complex_b : b;

    auto zipped = [&](Elem fiber) -> Answer {
        auto out = field_zip_as(op, l, r, std::move(fiber));
        if (!out)
            return std::move(out).error();
        return finish(op, std::move(*out));
    };
    if (op == BinOp::Add || op == BinOp::Sub) {
        // Equality is tested after promotion, so Int + Real passes as Real + Real, while a Vec
        // plus a number field is refused.
        if (!(p.left == p.right))
            return "`" + sym + "` needs equal fibers, got " + p.left.type_text() + " and " + p.right.type_text();
        // Numeric pairs ask the Int rule, so Int + Int stays Int; other equal fibers, such as two
        // Vecs, are added component by component and keep their fiber.
        return zipped(is_numeric(p.left) ? numeric_fiber_of(op, p.left, p.right, r.data) : p.left);
    }
    const bool num_l = is_numeric(p.left);
    const bool num_r = is_numeric(p.right);
    if (num_l && num_r)
        return zipped(numeric_fiber_of(op, p.left, p.right, r.data));
    // scale_sections_as takes the scaled field first and the scalar field second. The flag is true
    // when the scalar stood on the left, as in the call below, where the arguments are swapped.
    // Division has only this order.
    if (is_scaling(p.left) && num_r && (op == BinOp::Mul || op == BinOp::Div))
        return scale_sections_as(op, l, r, false, p.left);
    if (num_l && is_scaling(p.right) && op == BinOp::Mul)
        return scale_sections_as(op, r, l, true, p.right);
    return err_fiber_scale(op, p.left, p.right);
}

} // namespace

// Gives nullopt in two cases: an operator with no numeric result (At, And, Or), and Int ^ Int when
// the caller has not said whether the exponents are nonnegative. Comparisons are settled first and
// give Bool for any pair.
std::optional<Elem> numeric_fiber(BinOp op, const Elem& left, const Elem& right,
                                  std::optional<bool> exponents_nonnegative) {
    if (is_comparison(op))
        return Elem::boolean();
    if (op == BinOp::At || op == BinOp::And || op == BinOp::Or)
        return std::nullopt;
    if (!(left.is(K::Int) && right.is(K::Int)))
        return Elem::real();
    if (op == BinOp::Pow && !exponents_nonnegative)
        return std::nullopt;
    // The test on op short-circuits, so the optional is read only for a power, where the line
    // above has made sure it holds a value.
    return int_rule(op, op != BinOp::Pow || *exponents_nonnegative);
}

Msg err_list_arith() {
    // It names only the ways this language has of building an array.
    return "a List where an array belongs — arithmetic and comparison run over arrays: "
           "`array([…])` makes one of a List of numbers, a comprehension `for i in 0..n { … }` makes "
           "one of a formula, and `reshape` gives one another shape";
}

// An empty claim means neither side is a truth and the caller may go on to other stages. When both
// are, the message names the left one.
Claim bool_arith(BinOp op, const Value& a, const Value& b) {
    const Value* truth = is_truth(a) ? &a : is_truth(b) ? &b : nullptr;
    if (!truth)
        return std::nullopt;
    return Answer("`" + std::string(op_sym(op)) + "` over " + truth->type_name() +
                  " — truth carries no arithmetic: `and`, `or` and `not` combine two truths, `if` selects a "
                  "value from one, and one answer over a whole field of them is the `reduce` that states what "
                  "one truth adds");
}

// Returns nullopt when a side is not a number or when op is At, And or Or; numeric_binop turns
// that into the unsupported-operands refusal.
std::optional<Value> two_numbers(BinOp op, const Value& a, const Value& b) {
    const std::int64_t* xi = a.if_int();
    const std::int64_t* yi = b.if_int();
    const double* xr = xi ? nullptr : a.if_real();
    const double* yr = yi ? nullptr : b.if_real();
    if (!(xi || xr) || !(yi || yr))
        return std::nullopt;
    // Int pairs leave this block for `/` and the comparisons, which continue in floats below: 7 /
    // 2 is the Real 3.5.
    if (xi && yi) {
        switch (op) {
        case BinOp::Add:
            return Value::integer(scalar::int_binary<BinOp::Add>(*xi, *yi));
        case BinOp::Sub:
            return Value::integer(scalar::int_binary<BinOp::Sub>(*xi, *yi));
        case BinOp::Mul:
            return Value::integer(scalar::int_binary<BinOp::Mul>(*xi, *yi));
        case BinOp::Pow:
            return int_pow(*xi, *yi);
        default:
            break;
        }
    }
    // Ordered and compared as 64-bit floats, as every number is.
    const double x = xi ? static_cast<double>(*xi) : *xr;
    // Past 2^53 the conversion rounds, so 2^53 + 1 and 2^53 compare equal here.
    const double y = yi ? static_cast<double>(*yi) : *yr;
    switch (op) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Div:
    case BinOp::Pow:
        return Value::real(kernels::with_arith(op, [x, y](auto f) { return f(x, y); }));
    case BinOp::Eq:
        return truth_value(x == y);
    case BinOp::Ne:
        return truth_value(!(x == y));
    case BinOp::Lt:
        return truth_value(x < y);
    case BinOp::Le:
        return truth_value(x <= y);
    case BinOp::Gt:
        return truth_value(x > y);
    case BinOp::Ge:
        return truth_value(x >= y);
    case BinOp::At:
    case BinOp::And:
    case BinOp::Or:
        break;
    }
    return std::nullopt;
}

Answer numeric_binop(BinOp op, const Value& a, const Value& b) {
    // Lists are tested before the other kinds on each side, so that they get the advice on
    // building an array and not the plain unsupported-operands message.
    if (a.if_list())
        return err_list_arith();
    if (const ArrayData* x = a.if_array()) {
        if (is_number(b))
            return array_number(op, *x, b);
        if (b.if_list())
            return err_list_arith();
        if (const ArrayData* y = b.if_array())
            return array_array(op, *x, *y);
        return unsupported(a, b);
    }
    if (b.if_list())
        return err_list_arith();
    if (const ArrayData* y = b.if_array())
        return is_number(a) ? number_array(op, a, *y) : Answer(unsupported(a, b));
    if (std::optional<Value> v = two_numbers(op, a, b))
        return std::move(*v);
    return unsupported(a, b);
}

void round_int_pow(BinOp op, ArrayData& result) {
    // Only an Int-fibered power goes further, so other results return before writable data is
    // requested. A Real power keeps its fractions.
    if (op != BinOp::Pow || !result.elem.is(K::Int))
        return;
    // Powers of array components are computed in floats, and rounding restores the whole values
    // that an Int fiber promises.
    for (double& x : result.data.write())
        x = std::round(x);
}

Msg err_fiber_scale(BinOp op, const Elem& left, const Elem& right) {
    const std::string pair = " between " + left.type_text() + " and " + right.type_text();
    switch (op) {
    case BinOp::Mul:
        if (!is_numeric(left) && !is_numeric(right))
            return "`*`" + pair +
                   " — a Real or Int field scales a Vector, Covector, Form, Mat or Metric fiber over the same box, "
                   "and two fibered values state no product: use `dot` to contract them, or `@` for an action";
        // Exactly one side is numeric here. array_array has already scaled the fibers the message
        // lists, so the other side, named at the end, is none of them.
        return "`*`" + pair +
               " — a Real or Int field scales a Vector, Covector, Form, Mat or Metric fiber over the same box, and " +
               (is_numeric(left) ? right : left).type_text() + " is none of these";
    case BinOp::Div:
        return "`/`" + pair +
               " — a Vector, Covector, Form, Mat or Metric fiber divides by a Real or Int field over the same box, "
               "and the divisor is a number or a Real or Int field alone";
    // Among the arithmetic operators this is reached by `^`, for example a Vec raised to a Real
    // field; `+` and `-` are answered earlier in array_array.
    default:
        return "`" + std::string(op_sym(op)) + "`" + pair +
               " — `^` raises a Real or Int field to a Real or Int power, and wedges two forms";
    }
}

} // namespace glimmer::eval
