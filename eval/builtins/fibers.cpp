// The fiber constructors: one value of a structured fiber stated from numbers (`vec`,
// `covec`, `mat`, `diag`, `metric`, `complex`), and complex numbers taken apart (`re`, `im`,
// `arg`, `conj`). The frame has checked every count before a case runs.
#include <cmath>
#include <cstring>

#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "eval/ops/operands.h"
#include "value/convert.h"
#include "value/fmt.h"

namespace glimmer::eval {

namespace {

// `if_real()` is dereferenced without a test, so the argument must already be a number; the
// callers here check `is_number` first.
double number(const Value& v) { return v.if_int() ? static_cast<double>(*v.if_int()) : *v.if_real(); }

// A single value stated in place: rank 0, one site.
Value single(Elem elem, Components data) {
    return Value::array(ArrayData{{}, std::move(elem), std::move(data), {}});
}

// Works in two passes: the first settles the one fiber the components share and makes the
// refusals, the second copies the data. For `vec(1, 2.5)` no array is met, so the fiber is Real
// and the data is {1, 2.5} at width 2.
Answer vec_case(std::string_view name, std::span<const Value> args) {
    std::optional<Elem> common;
    bool number_met = false;
    for (const Value& arg : args) {
        if (is_number(arg)) {
            number_met = true;
            continue;
        }
        const ArrayData* a = arg.if_array();
        // Products and sites are refused ahead of the rank test below, so a field of either gets
        // the message about its fiber rather than the general one.
        if (a && a->elem.is(Elem::Kind::Product))
            return quoted(name) + ": a component is a number or another fiber's own scalar, and this one is " +
                   a->elem.type_text() + " — a product's components are named, and a vector of products is no fiber";
        if (a && a->elem.is(Elem::Kind::Site))
            return quoted(name) + ": a component is a number or another fiber's own scalar, and this one is " +
                   a->elem.type_text() +
                   " — `vec` claims the ℝ-linear structure, where `site(i, j)` states a position in ℤ^k";
        // After this test an argument that is not a number is known to be an array of rank 0,
        // which is what lets the second pass dereference `if_array()` unchecked.
        if (!a || a->rank() > 0)
            return err_zipper(name, arg);
        // The first array argument sets the fiber and later ones must equal it. Numbers leave
        // `common` alone, since which fiber they meet may not be known yet.
        if (!common)
            common = a->elem;
        else if (!(*common == a->elem))
            return quoted(name) + ": the components share one fiber, and this call mixes " + common->type_text() +
                   " with " + a->elem.type_text();
    }
    const Elem fiber = common ? *common : Elem::real();
    // This waits until the loop is over because a number may come before the array that fixes the
    // fiber: in `vec(1, z)` with a Complex `z`, `common` is still empty when the 1 is read.
    if (number_met && !fiber.is(Elem::Kind::Real))
        return quoted(name) + ": a number stands for a Real component, and this call's fiber is " + fiber.type_text();
    Components data;
    // A component wider than one number adds its whole run. Two Complex arguments 1+2i and 3+4i
    // give {1, 2, 3, 4}, while the width stays the argument count, 2.
    for (const Value& arg : args) {
        if (is_number(arg))
            data.push_back(number(arg));
        else
            data.insert(data.end(), arg.if_array()->data.begin(), arg.if_array()->data.end());
    }
    return single(Elem::vec_of(fiber, args.size()), std::move(data));
}

Answer covec_case(std::string_view name, std::span<const Value> args) {
    return zip_components(name, args, Elem::covector(args.size()));
}

// Takes either one array, read as a square `Mat` per site, or the upper triangle as separate
// components. Both end in the same packed layout: the matrix of `diag([-1, 1])` is stored as {-1,
// 0, 1}.
Answer metric_case(std::string_view name, std::span<const Value> args) {
    if (args.size() == 1 && args[0].if_array()) {
        const ArrayData& m = *args[0].if_array();
        if (!m.elem.is(Elem::Kind::Mat))
            return Msg("`metric`: one argument is the symmetric `Mat` the form is written as — `diag([-1, 1, 1, 1])` "
                       "states Minkowski — and this fiber is " +
                       m.elem.type_text());
        if (m.elem.rows() != m.elem.cols())
            return "`metric`: a bilinear form is square, and this is " + m.elem.type_text();
        const uint64_t n = m.elem.rows();
        const uint64_t count = m.count();
        Components data;
        // A site shrinks from n·n entries to n(n+1)/2, so a 4 by 4 matrix gives 10 components out
        // of 16.
        data.reserve(static_cast<size_t>(count * (n * (n + 1) / 2)));
        for (uint64_t s = 0; s < count; ++s) {
            const double* at = m.data.data() + s * n * n;
            for (uint64_t i = 0; i < n; ++i)
                for (uint64_t j = i; j < n; ++j) {
                    const double a = at[i * n + j];
                    const double b = at[j * n + i];
                    // The comparison is exact, with no tolerance, so entries that differ by
                    // rounding alone are refused. A NaN is refused even on the diagonal, where it
                    // is compared with itself.
                    if (!(a == b))
                        return "`metric`: the form is symmetric, and this matrix holds " + fmt::fmt_f64(a) + " at (" +
                               std::to_string(i) + ", " + std::to_string(j) + ") against " + fmt::fmt_f64(b) +
                               " at (" + std::to_string(j) + ", " + std::to_string(i) +
                               ") — `pull(g, m)` is the sandwich that makes a symmetric one out of a map "
                               "(R:group-fiber)";
                    data.push_back(a);
                }
        }
        return Value::array(m.like(Elem::metric(n), std::move(data)));
    }
    // Finds the dimension whose triangle has this many entries: 6 arguments match n = 3, since
    // 3·4/2 = 6. A single argument that is no array matches no n and falls through to the refusal
    // below.
    for (uint64_t n = 2; n <= 8; ++n)
        if (n * (n + 1) / 2 == args.size())
            return zip_components(name, args, Elem::metric(n));
    return "`metric`: two signatures — a symmetric `Mat`, which `diag([-1, 1, 1, 1])` states, or the upper "
           "triangle row-major, 3 components for 2 dimensions, 6 for 3, 10 for 4 — and this call states " +
           std::to_string(args.size());
}

Answer diag_case(std::string_view, std::span<const Value> args) {
    std::optional<Components> xs;
    // The List test comes first because `as_series` also reads one-axis arrays, and this builtin
    // takes just a List written in place.
    if (args[0].if_list())
        xs = value::as_series(args[0]);
    if (!xs)
        return "`diag`: the diagonal is a List of numbers written in place — `diag([1, 1, 1])` is the identity on 3 "
               "dimensions — and this is " +
               args[0].type_name();
    const size_t n = xs->size();
    // Checked before the n·n allocation, so an empty or very long List is refused by its length.
    if (n < 2 || n > 8)
        return "`diag`: the width is 2 through 8, and this List states " + std::to_string(n);
    // Everything starts at zero and the diagonal is then written at i·n + i: for n = 3 those are
    // indexes 0, 4 and 8.
    Components data(n * n, 0.0);
    for (size_t i = 0; i < n; ++i)
        data[i * n + i] = (*xs)[i];
    return single(Elem::mat(n, n), std::move(data));
}

// The argument as complex data, or the refusal of `re`, `im` and `arg`.
Result<ArrayPtr, Msg> complex_data(std::string_view name, const Value& v) {
    // A plain number x becomes the single value x + 0i, so `part_case` has one layout to read
    // whatever the argument was.
    if (is_number(v))
        return shared_array(ArrayData{{}, Elem::complex(), {number(v), 0.0}, {}});
    const ArrayData* a = v.if_array();
    if (!a)
        return quoted(name) + ": expected a number or a Complex-fibered array, got " + v.type_name();
    // Complex data is handed on through the argument's own pointer; Real data below is widened
    // into a new array.
    if (a->elem.is(Elem::Kind::Complex))
        return v.array_ptr();
    if (a->elem.is(Elem::Kind::Real))
        return shared_array(complexify(*a));
    return quoted(name) + ": expected a Complex-fibered array, got fiber " + a->elem.type_text() +
           " — a subscript reads a vector fiber's component, `v[k]`";
}

// The reader is a template parameter because `BuiltinCase::Run` is a plain function pointer with
// no room for extra state; each instantiation is a function of its own to list in the table.
template <double (*F)(double, double)> Answer part_case(std::string_view name, std::span<const Value> args) {
    auto z = complex_data(name, args[0]);
    if (!z)
        return std::move(z).error();
    // `c` refers into the array that `z` holds, so `z` has to stay in scope until the result is
    // built.
    const ArrayData& c = **z;
    const uint64_t count = c.count();
    Components data;
    data.reserve(static_cast<size_t>(count));
    // Each site holds a real part followed by an imaginary part: site 3 is read from indexes 6 and
    // 7 and gives one Real.
    for (uint64_t s = 0; s < count; ++s)
        data.push_back(F(c.data[2 * s], c.data[2 * s + 1]));
    return Value::array(c.like(Elem::real(), std::move(data)));
}

double re_of(double re, double) { return re; }
double im_of(double, double im) { return im; }
// `atan2` takes the imaginary part first. The result is in radians and follows the sign of a zero:
// −1 + 0i gives π and −1 − 0i gives −π.
double arg_of(double re, double im) { return std::atan2(im, re); }

} // namespace

// Turns each argument into an array with a Real vector fiber, checks that the widths agree, then
// lets `join_parts` stack them. `mat([1, 2, 3], [4, 5, 6])` is 2 rows of width 3.
Answer mat_ctor(std::string_view name, std::span<const Value> args) {
    std::vector<ArrayPtr> rows;
    rows.reserve(args.size());
    for (const Value& arg : args) {
        const ArrayData* a = arg.if_array();
        if (a && a->elem.is(Elem::Kind::Vec) && a->elem.element().is(Elem::Kind::Real)) {
            rows.push_back(arg.array_ptr());
            continue;
        }
        if (arg.if_list())
            if (auto xs = value::as_series(arg)) {
                // The width is read before the numbers are moved out of `xs`, which must not be
                // asked for its size afterwards.
                const uint64_t k = xs->size();
                rows.push_back(
                    shared_array(ArrayData{{}, Elem::vec_of(Elem::real(), k), std::move(*xs), {}}));
                continue;
            }
        return quoted(name) + ": each row is a Vector — `vec(a, b, …)`, or a numeric List written in place — and this is " +
               arg.type_name();
    }
    // Reading `rows[0]` relies on the frame's count check, which leaves at least one row here.
    const Elem& width = rows[0]->elem;
    for (const ArrayPtr& r : rows)
        if (!(r->elem == width))
            return quoted(name) + ": the rows share one width, and this call mixes " + width.type_text() + " with " +
                   r->elem.type_text();
    return join_parts(name, rows, Elem::mat(rows.size(), width.width()),
                      [&](const ArrayData& a, const ArrayData& b) { return err_boxes(name, a, b); });
}

Answer complex_ctor(std::string_view name, std::span<const Value> args) {
    for (const Value& arg : args)
        if (!is_number(arg))
            return err_zipper(name, arg);
    return Value::complex(number(args[0]), number(args[1]));
}

// Tests the leaf of the fiber rather than the fiber itself, so vectors of Complex are conjugated
// too, unlike in `complex_data`.
Answer conj_array(std::string_view name, std::span<const Value> args) {
    const Value& v = args[0];
    if (is_number(v))
        return v;
    const ArrayData* a = v.if_array();
    if (a && a->elem.leaf().is(Elem::Kind::Real))
        return v;
    if (!a || !a->elem.leaf().is(Elem::Kind::Complex))
        return quoted(name) + ": expected a number or a Complex-fibered array, got " + v.type_name();
    // The argument is borrowed and must not change, so the signs are flipped in a copy.
    ArrayData out = *a;
    // Flipping the sign bit turns a zero imaginary part into −0, as negation of a stored
    // component would not for +0 − 0.
    Components& data = out.data.write();
    // Imaginary parts sit at the odd indexes whatever fiber wraps the Complex leaf: {1, 2, 3, −4}
    // becomes {1, −2, 3, 4}.
    for (size_t i = 1; i < data.size(); i += 2)
        data[i] = std::copysign(data[i], std::signbit(data[i]) ? 1.0 : -1.0);
    return Value::array(std::move(out));
}

std::span<const BuiltinCase> fibers_cases() {
    // Static because the returned span borrows the table, which therefore has to outlive the call.
    static const BuiltinCase cases[] = {
        {builtins::id::Vec, vec_case},          {builtins::id::Covec, covec_case},
        {builtins::id::Mat, mat_ctor},          {builtins::id::Diag, diag_case},
        {builtins::id::Metric, metric_case},    {builtins::id::Complex, complex_ctor},
        {builtins::id::Re, part_case<re_of>},   {builtins::id::Im, part_case<im_of>},
        {builtins::id::Arg, part_case<arg_of>}, {builtins::id::Conj, conj_array},
    };
    return cases;
}

} // namespace glimmer::eval
