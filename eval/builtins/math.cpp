// The Math family: the elementary functions over numbers and fields, `atan2` and `clamp`,
// and `exp` and `log` between rotation vectors and rotations.
//
// The real functions are applied with no domain test: outside its domain a function yields
// NaN or an infinity, and those pass through. sqrt and abs are exact; the others are
// SLEEF's faithful (1-ulp) forms through eval/ops/wide.h, one implementation for a number,
// a field and a fused pass alike. The complex routines use the C library's functions.
#include "eval/builtins/math.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "elab/builtins.h"
#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "eval/builtins/intervals.h"
#include "eval/ops/kernels.h"
#include "eval/ops/scalar.h"
#include "eval/ops/operands.h"
#include "value/camera.h"

namespace glimmer::eval {

// ---- complex routines ----

namespace {
constexpr double HALF_PI = 1.5707963267948966;

// The argument of w in [−π, π], −π only for a negative-zero imaginary part.
double arg(std::pair<double, double> w) { return std::atan2(w.second, w.first); }
double modulus(std::pair<double, double> w) { return std::hypot(w.first, w.second); }

// iz + √(1 − z²), shared by the arc sine and the arc cosine.
std::pair<double, double> asin_w(double x, double y) {
    const std::pair<double, double> root = cx_sqrt(1.0 - x * x + y * y, -2.0 * x * y);
    return {-y + root.first, x + root.second};
}
} // namespace

std::pair<double, double> cx_sin(double x, double y) { return {std::sin(x) * std::cosh(y), std::cos(x) * std::sinh(y)}; }

std::pair<double, double> cx_cos(double x, double y) { return {std::cos(x) * std::cosh(y), -std::sin(x) * std::sinh(y)}; }

// sin z · conj(cos z) / |cos z|², with no special case for a zero denominator.
std::pair<double, double> cx_tan(double x, double y) {
    const std::pair<double, double> s = cx_sin(x, y);
    const std::pair<double, double> c = cx_cos(x, y);
    const double d = c.first * c.first + c.second * c.second;
    return {(s.first * c.first + s.second * c.second) / d, (s.second * c.first - s.first * c.second) / d};
}

std::pair<double, double> cx_exp(double x, double y) {
    const double e = std::exp(x);
    return {e * std::cos(y), e * std::sin(y)};
}

std::pair<double, double> cx_log(double x, double y) { return {std::log(std::hypot(x, y)), std::atan2(y, x)}; }

// The principal root. fmax picks 0 over a NaN, so a NaN under either root gives 0 for that
// part; a negative-zero imaginary part counts as not negative (√(−1 − 0i) is +i).
std::pair<double, double> cx_sqrt(double x, double y) {
    const double r = std::hypot(x, y);
    const double re = std::sqrt(std::fmax(0.0, (r + x) / 2.0));
    const double im = std::sqrt(std::fmax(0.0, (r - x) / 2.0));
    return {re, y < 0.0 ? -im : im};
}

std::pair<double, double> cx_asin(double x, double y) {
    const std::pair<double, double> w = asin_w(x, y);
    return {arg(w), -std::log(modulus(w))};
}

std::pair<double, double> cx_acos(double x, double y) {
    const std::pair<double, double> w = asin_w(x, y);
    return {HALF_PI - arg(w), std::log(modulus(w))};
}

std::pair<double, double> cx_atan(double x, double y) {
    const std::pair<double, double> p{1.0 + y, -x};
    const std::pair<double, double> q{1.0 - y, x};
    return {(arg(q) - arg(p)) / 2.0, (std::log(modulus(p)) - std::log(modulus(q))) / 2.0};
}

// ---- the one-argument engine ----

namespace {
using K = Elem::Kind;

Msg err_real_fibered(std::string_view name, const Elem& fiber) {
    return tick(name) + "needs a Real-fibered array, got fiber " + fiber.type_text();
}

} // namespace

// A complex function of each site's (re, im), for the real function of an elementwise
// builtin; none for `abs` (the modulus, a Real result, handled apart) and for `log10`, which
// a Complex field is refused by. Every real function is named, so one added to the table's
// `real` column is a compile error here until its complex case is settled.
CxRoutine complex_routine(kernels::RealFn f) {
    using R = kernels::RealFn;
    switch (f) {
    case R::Sin:
        return cx_sin;
    case R::Cos:
        return cx_cos;
    case R::Tan:
        return cx_tan;
    case R::Asin:
        return cx_asin;
    case R::Acos:
        return cx_acos;
    case R::Atan:
        return cx_atan;
    case R::Sqrt:
        return cx_sqrt;
    case R::Exp:
        return cx_exp;
    case R::Log:
        return cx_log;
    case R::Abs:
    case R::Log10:
        return nullptr;
    }
    return nullptr;
}

Elem real_fn_fiber(kernels::RealFn f, const Elem& operand) {
    return f == kernels::RealFn::Abs ? operand : Elem::real();
}

namespace {

// The real function of the row named `name`; none for a name that is no elementwise builtin.
std::optional<kernels::RealFn> real_of(std::string_view name) {
    auto id = builtins::find(name);
    return id ? builtins::row(*id).real : std::nullopt;
}

Answer complex_field(std::string_view name, std::optional<kernels::RealFn> fn, const ArrayData& a) {
    const size_t sites = a.data.size() / 2;
    const double* z = a.data.data();
    if (fn == kernels::RealFn::Abs) {
        auto data =
            kernels::generated(sites, [z](size_t i) noexcept { return std::hypot(z[2 * i], z[2 * i + 1]); });
        return Value::array(a.like(Elem::real(), std::move(data)));
    }
    CxRoutine routine = fn ? complex_routine(*fn) : nullptr;
    if (!routine)
        return err_real_fibered(name, a.elem);
    Components data(a.data.size());
    for (size_t i = 0; i < sites; ++i) {
        const std::pair<double, double> w = routine(z[2 * i], z[2 * i + 1]);
        data[2 * i] = w.first;
        data[2 * i + 1] = w.second;
    }
    return Value::array(a.like(a.elem, std::move(data)));
}

// One value, as `elementwise` reads it once the count is settled; also each part of a
// product. `fn` is the row's real function (it chooses the Int rule of `abs` and the complex
// routine); F is a noexcept double(double); with `wide`, a Real or Int field is run through
// fn's wide kernel, which gives the bits F gives.
template <class F>
Answer apply(std::string_view name, std::optional<kernels::RealFn> fn, const Value& v, F f, bool wide) {
    const bool is_abs = fn == kernels::RealFn::Abs;
    if (const int64_t* n = v.if_int()) {
        if (is_abs)
            return Value::integer(scalar::abs_int(*n));
        return Value::real(f(static_cast<double>(*n)));
    }
    if (const double* x = v.if_real())
        return Value::real(f(*x));
    const ArrayData* a = v.if_array();
    if (!a)
        return tick(name) + "expected number or array, got " + v.type_name();
    switch (a->elem.kind()) {
    case K::Product: {
        const auto& def = a->elem.def_ptr();
        std::vector<Value> parts = product_parts(*def, *a);
        for (size_t i = 0; i < parts.size(); ++i) {
            Answer part = apply(name, fn, parts[i], f, wide);
            if (!part)
                return "`" + std::string(name) + "` over " + def->name + ": component `" + def->fields[i].first +
                       "`: " + part.error();
            parts[i] = std::move(*part);
        }
        return product_join(name, def, std::move(parts));
    }
    case K::Complex:
        return complex_field(name, fn, *a);
    case K::Real:
    case K::Int: {
        const double* x = a->data.data();
        auto data = wide && fn ? kernels::mapped(*fn, a->data)
                               : kernels::generated(a->data.size(), [x, f](size_t i) noexcept { return f(x[i]); });
        return Value::array(a->like(fn ? real_fn_fiber(*fn, a->elem) : Elem::real(), std::move(data)));
    }
    case K::Site:
        return tick(name) + "reads a quantity, and a " + a->elem.type_text() +
               " names a position — `i[0]` reads a coordinate out, which is where ℤ's own arithmetic speaks";
    default:
        return err_real_fibered(name, a->elem);
    }
}

template <class F>
Answer unary(std::string_view name, std::optional<kernels::RealFn> fn, std::span<const Value> args, F f,
             bool wide) {
    if (auto count = arity(name, args.size(), 1, 1); !count)
        return count.error();
    return apply(name, fn, args[0], f, wide);
}

// ---- rotations ----

// `exp` of a Vector<Real, 3> field: one rotation per rotation vector.
Answer exp_rotations(const ArrayData& a) {
    const size_t sites = a.data.size() / 3;
    Components data(sites * 4);
    for (size_t i = 0; i < sites; ++i) {
        const double* v = a.data.data() + 3 * i;
        const Quat q = Quat::exp({v[0], v[1], v[2]});
        double* out = data.data() + 4 * i;
        out[0] = q.w;
        out[1] = q.x;
        out[2] = q.y;
        out[3] = q.z;
    }
    return Value::array(a.like(Elem::so3(), std::move(data)));
}

// `log` of an SO2 field: the angle of each planar rotation.
Answer log_so2(const ArrayData& a) {
    const double* r = a.data.data();
    auto data = kernels::generated(a.data.size() / 2,
                                   [r](size_t i) noexcept { return std::atan2(r[2 * i + 1], r[2 * i]); });
    return Value::array(a.like(Elem::real(), std::move(data)));
}

// `log` of an SO3 field: the rotation vector of each quaternion.
Answer log_so3(const ArrayData& a) {
    const size_t sites = a.data.size() / 4;
    Components data(sites * 3);
    for (size_t i = 0; i < sites; ++i) {
        const double* q = a.data.data() + 4 * i;
        const Vec3 v = Quat::log_so3({q[0], q[1], q[2], q[3]});
        data[3 * i] = v[0];
        data[3 * i + 1] = v[1];
        data[3 * i + 2] = v[2];
    }
    return Value::array(a.like(Elem::vec_of(Elem::real(), 3), std::move(data)));
}

// ---- the cases ----

// A real function of the table: a number and every component of a field get the same
// function, with the same bits.
Answer real_unary(std::string_view name, std::span<const Value> args, kernels::RealFn fn) {
    if (args.size() == 1)
        if (auto v = real_of_number(fn, args[0]))
            return std::move(*v);
    return unary(name, fn, args, [fn](double x) noexcept { return kernels::real_at(fn, x); }, true);
}

// The case of every row with a real function and no algorithm of its own: the row's
// function, found by its name.
Answer run_real(std::string_view name, std::span<const Value> args) {
    return real_unary(name, args, *real_of(name));
}

Answer run_exp(std::string_view name, std::span<const Value> args) {
    if (const ArrayData* a = args[0].if_array(); a && a->elem == Elem::vec_of(Elem::real(), 3))
        return exp_rotations(*a);
    return real_unary(name, args, *real_of(name));
}

Answer run_log(std::string_view name, std::span<const Value> args) {
    if (const ArrayData* a = args[0].if_array(); a && (a->elem.is(K::SO2) || a->elem.is(K::SO3)))
        return a->elem.is(K::SO2) ? log_so2(*a) : log_so3(*a);
    return real_unary(name, args, *real_of(name));
}

bool real_or_int(const Elem& e) { return e.is(K::Real) || e.is(K::Int); }

Answer run_atan2(std::string_view name, std::span<const Value> args) {
    auto y_num = value::as_f64(args[0]);
    auto x_num = value::as_f64(args[1]);
    if (y_num && x_num)
        return Value::real(std::atan2(*y_num, *x_num));
    auto y = as_operand(name, "y", args[0]);
    if (!y)
        return y.error();
    auto x = as_operand(name, "x", args[1]);
    if (!x)
        return x.error();
    for (const ArrayPtr& side : {*y, *x})
        if (!real_or_int(side->elem))
            return tick(name) + "needs Real operands, got fiber " + side->elem.type_text() +
                   " — use `arg` for the angle of a Complex value";
    // A number is a rank-0 array here, which the alignment reads at every site of the other.
    auto plan = zip_plan(name, **y, **x);
    if (!plan)
        return plan.error();
    auto data = kernels::zip_comps((*y)->data, plan->lift_left, (*x)->data, plan->lift_right, plan->count, 1,
                                   [](double a, double b) noexcept { return std::atan2(a, b); });
    return Value::array(std::move(*plan).field(Elem::real(), std::move(data)));
}

Answer run_clamp(std::string_view name, std::span<const Value> args) {
    auto range = want_interval(name, args[1]);
    if (!range)
        return range.error();
    const auto [lo, hi] = *range;
    // fmax and fmin ignore a NaN bound; a NaN value stays NaN.
    auto clamp = [lo = lo, hi = hi](double x) noexcept { return std::isnan(x) ? x : std::fmin(std::fmax(x, lo), hi); };
    if (const ArrayData* a = args[0].if_array()) {
        if (!real_or_int(a->elem))
            return err_real_fibered(name, a->elem);
        const double* x = a->data.data();
        auto data = kernels::generated(a->data.size(), [x, clamp](size_t i) noexcept { return clamp(x[i]); });
        return Value::array(a->like(Elem::real(), std::move(data)));
    }
    auto x = want_f64(name, args[0]);
    if (!x)
        return x.error();
    return Value::real(clamp(*x));
}

// The rows whose algorithm is more than their real function; every other row of the family
// with a real function runs `run_real`.
constexpr BuiltinCase OWN_CASES[] = {
    {builtins::id::Atan2, run_atan2},
    {builtins::id::Exp, run_exp},
    {builtins::id::Log, run_log},
    {builtins::id::Clamp, run_clamp},
};

std::vector<BuiltinCase> make_cases() {
    std::vector<BuiltinCase> cases(std::begin(OWN_CASES), std::end(OWN_CASES));
    for (const builtins::Builtin& row : builtins::table()) {
        const bool own = std::any_of(std::begin(OWN_CASES), std::end(OWN_CASES),
                                     [&](const BuiltinCase& c) { return c.id == row.id; });
        if (row.family == builtins::Family::Math && row.real && !own)
            cases.push_back({row.id, run_real});
    }
    return cases;
}

} // namespace

std::optional<Value> real_of_number(kernels::RealFn f, const Value& v) {
    if (const int64_t* n = v.if_int()) {
        if (f == kernels::RealFn::Abs) // two's complement: the most negative Int stays itself
            return Value::integer(*n < 0 ? static_cast<int64_t>(uint64_t(0) - static_cast<uint64_t>(*n)) : *n);
        return Value::real(kernels::real_at(f, static_cast<double>(*n)));
    }
    if (const double* x = v.if_real())
        return Value::real(kernels::real_at(f, *x));
    return std::nullopt;
}

Answer elementwise(std::string_view name, std::span<const Value> args, double (*f)(double)) {
    return unary(name, real_of(name), args, [f](double x) noexcept { return f(x); }, false);
}

std::span<const BuiltinCase> math_cases() {
    static const std::vector<BuiltinCase> CASES = make_cases();
    return CASES;
}

} // namespace glimmer::eval
