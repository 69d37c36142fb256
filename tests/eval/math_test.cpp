// The elementwise math builtins over numbers, real, complex and product fields, the complex
// routines against the standard library's complex functions, atan2 and clamp.
#include "eval/builtins/math.h"

#include <bit>
#include <complex>
#include <numbers>

#include "elab/builtins.h"
#include "eval/compiled/fuse.h"
#include "eval/ops/kernels.h"
#include "tests/eval/ops_fixture.h"
#include "tests/fixtures/numbers.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

using Cx = std::pair<double, double>; // (re, im)



// A wrong kind of value is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a
// function that returns a value. NaN is then handed back, so the caller goes on and its own
// comparison fails too.
double real_of(const Answer& a) {
    Value v = ok(a);
    EXPECT_TRUE(v.if_real()) << debug_text(v);
    return v.if_real() ? *v.if_real() : NaN;
}

// Builds a product definition in which just the name and the fields vary; the middle member is
// fixed at "p" for every test here.
std::shared_ptr<const ProductDef> product_p(std::string name, std::vector<std::pair<std::string, Elem>> fields) {
    return std::make_shared<const ProductDef>(ProductDef{std::move(name), "p", std::move(fields)});
}

// Every row of the builtin table with a real function is an elementwise function whole: its
// case gives, for a number and for every component of a field, the bits of the function's
// wide kernel; a chain around it fuses; and a Complex field goes through its complex routine,
// the modulus for `abs`, or a refusal.
TEST(Elementwise, EveryRowWithARealFunctionHasItsKernel) {
    // Counts the rows really exercised, so that a table without real functions fails at the end
    // instead of passing with nothing checked.
    std::size_t rows = 0;
    for (const builtins::Builtin& row : builtins::table()) {
        if (!row.real)
            continue;
        ++rows;
        const kernels::RealFn fn = *row.real;
        const std::string name(row.name);
        // Bits are compared rather than doubles, because `==` calls two NaNs different and takes
        // 0.0 and -0.0 for equal.
        EXPECT_EQ(std::bit_cast<uint64_t>(real_of(call(name, {R(0.7)}))),
                  std::bit_cast<uint64_t>(kernels::real_at(fn, 0.7)))
            << name;
        // Some inputs lie outside the domain of some functions, such as -2.0 for `sqrt` or 3.5 for
        // `asin`, so the NaN results have to agree with the kernel's as well.
        const Components xs = {0.1, -2.0, 3.5, 0.0, NaN, INF};
        const Value got = ok(call(name, {ints({1, -2, 3})}));
        ASSERT_TRUE(got.if_array()) << name;
        // The fiber for Int input depends on the function: `abs` stays Int, while `sin` turns it
        // into Real.
        EXPECT_EQ(got.if_array()->elem, real_fn_fiber(fn, Elem::integer())) << name;
        const Value field = ok(call(name, {reals(xs)}));
        ASSERT_TRUE(field.if_array()) << name;
        const Components want = kernels::mapped(fn, xs);
        for (std::size_t k = 0; k < xs.size(); ++k)
            EXPECT_EQ(std::bit_cast<uint64_t>(field.if_array()->data[k]), std::bit_cast<uint64_t>(want[k])) << name;

        Graph g;
        const NodeId x = g.intern(Op::Port{"x"});
        // The chain is f(x * 2). Its plan must end in a Math step that carries this row's
        // function, which shows that the call was fused and not left outside the plan.
        const NodeId chain = g.intern(Op::Call{name, {g.intern(Op::Bin{BinOp::Mul, x, g.intern(Op::Real{2.0})})}});
        auto plan = fuse_plan(g, chain);
        ASSERT_TRUE(plan) << name << " does not fuse";
        EXPECT_EQ(plan->steps.back().kind, FuseStep::Kind::Math) << name;
        EXPECT_EQ(plan->steps.back().fn, fn) << name;

        // One complex input has three possible outcomes: the function's own complex routine, the
        // modulus for `abs`, or a refusal, as `log10` gives.
        const Answer cx = call(name, {Value::complex(0.3, 0.4)});
        if (CxRoutine routine = complex_routine(fn)) {
            const Value v = ok(cx);
            ASSERT_TRUE(v.if_array()) << name;
            // A single Complex value stores its real part first and its imaginary part second, the
            // order of the routine's pair.
            EXPECT_EQ(v.if_array()->data, (Components{routine(0.3, 0.4).first, routine(0.3, 0.4).second})) << name;
        } else if (fn == kernels::RealFn::Abs) {
            EXPECT_EQ(real_of(cx), std::hypot(0.3, 0.4));
        } else {
            EXPECT_EQ(err(cx), "`" + name + "`: needs a Real-fibered array, got fiber Complex");
        }
    }
    EXPECT_GT(rows, 0u);
}

TEST(Elementwise, NumbersAgainstThePlatform) {
    struct Row {
        std::string_view name;
        Value arg;
        double want;
    };
    const Row rows[] = {
        {"sin", R(1.0), std::sin(1.0)},     {"cos", I(2), std::cos(2.0)},      {"tan", R(0.5), std::tan(0.5)},
        {"asin", R(0.3), std::asin(0.3)},   {"acos", R(0.3), std::acos(0.3)},  {"atan", I(-4), std::atan(-4.0)},
        {"exp", R(1.5), std::exp(1.5)},     {"log", R(7.0), std::log(7.0)},    {"log10", I(1000), 3.0},
        {"sqrt", I(2), std::sqrt(2.0)},     {"abs", R(-2.5), 2.5},             {"log", R(0.0), -INF},
        {"exp", R(-INF), 0.0},              {"sqrt", R(INF), INF},             {"log10", R(0.0), -INF},
    };
    // The real functions are faithful, not the C library's own: within one ulp of it, and
    // exact where the result is (sqrt, abs, the infinities, log10 of a power of ten).
    for (const Row& r : rows) {
        const double got = real_of(call(r.name, {r.arg}));
        // The two bounds are the doubles next to the wanted value on either side. For a wanted
        // -INF the upper bound is the lowest finite double, so this alone would let a finite
        // result through; the exact check below closes that gap.
        EXPECT_GE(got, std::nextafter(r.want, -INF)) << r.name;
        EXPECT_LE(got, std::nextafter(r.want, INF)) << r.name;
        if (r.name == "sqrt" || r.name == "abs" || std::isinf(r.want) || r.want == 0.0 || r.name == "log10") {
            EXPECT_EQ(got, r.want) << r.name;
        }
    }
    // Domain errors are values.
    EXPECT_TRUE(std::isnan(real_of(call("sqrt", {R(-1.0)}))));
    // The Int 2 is taken as a real number and lies outside [-1, 1], so the answer is NaN and not
    // an error.
    EXPECT_TRUE(std::isnan(real_of(call("asin", {I(2)}))));
    EXPECT_TRUE(std::isnan(real_of(call("sin", {R(NaN)}))));
    EXPECT_TRUE(std::isnan(real_of(call("log", {R(-1.0)}))));
}

// The inputs sit at the edges of double: both zeros, subnormals, the largest finite value, both
// infinities, and NaN with either sign. For `exp`, 709.78… is just about the largest argument with
// a finite result, and -745.2 already underflows to zero.
TEST(Elementwise, NumbersAndFieldsGiveTheSameBits) {
    // A number, a field's component and a product field's component go through one
    // implementation of each function: the same input gives the same bits, NaN included.
    const Components xs = {0.0,  -0.0, 5e-324, -1e-310, 0.3,   -0.7,  1.0,    -1.0,   2.5,    1e22,
                                    -1e300, 709.7827128933839, -745.2, 1e-8, NaN, -NaN, INF, -INF, 1.7976931348623157e308};
    // Each input x is stored as the pair (x, -x), so mixing up the two components shows wherever
    // f(x) and f(-x) differ.
    auto def = product_p("Pair", {{"a", Elem::real()}, {"b", Elem::real()}});
    Components pairs;
    for (double x : xs)
        pairs.insert(pairs.end(), {x, -x});
    for (std::string_view name : {"sin", "cos", "tan", "asin", "acos", "atan", "exp", "log", "log10", "sqrt", "abs"}) {
        const Value field = ok(call(name, {reals(xs)}));
        const Value both = ok(call(name, {F(Elem::product(def), {xs.size()}, pairs)}));
        for (size_t i = 0; i < xs.size(); ++i) {
            const double one = real_of(call(name, {R(xs[i])}));
            EXPECT_EQ(std::bit_cast<uint64_t>(arr(field).data[i]), std::bit_cast<uint64_t>(one)) << name << " " << xs[i];
            // Components of a product lie side by side, two to a site here, so index 2 * i is
            // field `a` of site i.
            EXPECT_EQ(std::bit_cast<uint64_t>(arr(both).data[2 * i]), std::bit_cast<uint64_t>(one)) << name << " " << xs[i];
        }
    }
}

TEST(Elementwise, AbsKeepsIntegers) {
    EXPECT_TRUE(same(ok(call("abs", {I(-3)})), I(3)));
    // The magnitude of I64_MIN is 2^63, one more than an Int can hold, so the value comes back
    // unchanged.
    EXPECT_TRUE(same(ok(call("abs", {I(I64_MIN)})), I(I64_MIN)));
    // I64_MAX has no exact double; a detour through Real would round it to 2^63, so this holds
    // only if `abs` works on the integer itself.
    EXPECT_TRUE(same(ok(call("abs", {I(I64_MAX)})), I(I64_MAX)));
    EXPECT_TRUE(same(ok(call("abs", {ints({-1, 2, -3})})), ints({1, 2, 3})));
    EXPECT_TRUE(same(ok(call("sin", {ints({0, 1})})), reals({0.0, real_of(call("sin", {R(1.0)}))})));
    // A rank-0 Int array comes back as the plain number 4.
    EXPECT_TRUE(same(ok(call("abs", {F(Elem::integer(), {}, {-4})})), I(4)));
}

TEST(Elementwise, FieldsKeepShapeAndStart) {
    // The last braces give the start of the box, one per axis. The result must carry the same
    // start and shape, or it would no longer line up with the field it came from.
    Value x = F(Elem::real(), {2, 2}, {0.0, 1.0, 4.0, 9.0}, {-1, 3});
    EXPECT_TRUE(same(ok(call("sqrt", {x})), F(Elem::real(), {2, 2}, {0.0, 1.0, 2.0, 3.0}, {-1, 3})));
    // An empty field is valid input and gives an empty field.
    EXPECT_TRUE(same(ok(call("exp", {reals({})})), reals({})));
    // The components are checked one by one because the first is NaN, which no equality test on
    // doubles would accept.
    Value logs = ok(call("log", {reals({-1.0, 0.0, 1.0})}));
    EXPECT_TRUE(std::isnan(arr(logs).data[0]));
    EXPECT_EQ(arr(logs).data[1], -INF);
    EXPECT_EQ(arr(logs).data[2], 0.0);
    // A rank-0 Real array is a number.
    EXPECT_TRUE(same(ok(call("cos", {F(Elem::real(), {}, {0.0})})), R(1.0)));
}

TEST(Elementwise, ComplexRoutinesMatchTheStandardLibrary) {
    using C = std::complex<double>;
    // The library functions are wrapped in lambdas because `std::sin` and the others are
    // overloaded templates; a lambda without captures converts to the one plain function pointer
    // type the table needs.
    struct Routine {
        std::string_view name;
        Cx (*mine)(double, double);
        C (*theirs)(const C&);
    };
    const Routine routines[] = {
        {"sin", cx_sin, [](const C& z) { return std::sin(z); }},
        {"cos", cx_cos, [](const C& z) { return std::cos(z); }},
        {"tan", cx_tan, [](const C& z) { return std::tan(z); }},
        {"exp", cx_exp, [](const C& z) { return std::exp(z); }},
        {"log", cx_log, [](const C& z) { return std::log(z); }},
        {"sqrt", cx_sqrt, [](const C& z) { return std::sqrt(z); }},
        {"asin", cx_asin, [](const C& z) { return std::asin(z); }},
        {"acos", cx_acos, [](const C& z) { return std::acos(z); }},
        {"atan", cx_atan, [](const C& z) { return std::atan(z); }},
    };
    // Points off the branch cuts, in every quadrant, small and large. (Close to the cut of
    // the square root, (r + x)/2 and (r − x)/2 lose digits to cancellation, as stated.)
    const C points[] = {{0.5, 0.25}, {-1.5, 0.75}, {-0.3, -2.0}, {2.5, -0.1}, {0.0, 0.5}, {3.0, 4.0}, {-7.0, 0.5}};
    for (const Routine& r : routines)
        for (const C& z : points) {
            const C want = r.theirs(z);
            const Cx got = r.mine(z.real(), z.imag());
            // The tolerance is absolute below modulus 1 and relative above it. For `exp` at 3 + 4i
            // the modulus is e^3, about 20.1, so each part may be off by about 2e-12.
            const double tol = 1e-13 * std::max(1.0, std::abs(want));
            EXPECT_NEAR(got.first, want.real(), tol) << r.name << z;
            EXPECT_NEAR(got.second, want.imag(), tol) << r.name << z;
        }
}

TEST(Elementwise, ComplexCornersAsStated) {
    EXPECT_EQ(cx_sqrt(-1.0, 0.0), Cx(0.0, 1.0));
    EXPECT_EQ(cx_sqrt(-1.0, -0.0), Cx(0.0, 1.0)); // a negative zero counts as not negative
    // An imaginary part that is truly negative, however small, selects the lower root, unlike the
    // negative zero above.
    EXPECT_EQ(cx_sqrt(-4.0, -1e-300).second, -2.0);
    EXPECT_EQ(cx_sqrt(NaN, 0.0), Cx(0.0, 0.0)); // a NaN under either root gives 0
    EXPECT_EQ(cx_log(0.0, 0.0).first, -INF);
    // The logarithm does heed the sign of a zero: the angle of (-1, -0.0) is -PI, where `cx_sqrt`
    // treats the same zero as not negative.
    EXPECT_EQ(cx_log(-1.0, -0.0).second, -PI);
    EXPECT_EQ(cx_acos(0.0, 0.0), Cx(PI / 2, 0.0));
    EXPECT_TRUE(std::isinf(cx_atan(0.0, 1.0).second)); // the pole at i is not tested for

    // Through the builtins: a single complex number stays a rank-0 Complex array.
    EXPECT_TRUE(same(ok(call("sqrt", {Value::complex(-1.0, 0.0)})), Value::complex(0.0, 1.0)));
    EXPECT_TRUE(same(ok(call("abs", {Value::complex(3.0, 4.0)})), R(5.0)));
    // The field holds 3 + 4i and -2i, so the moduli are 5 and 2. The fiber turns from Complex into
    // Real, with one component per site, and the start 7 is kept.
    EXPECT_TRUE(same(ok(call("abs", {F(Elem::complex(), {2}, {3, 4, 0, -2}, {7})})), reals({5.0, 2.0}, 7)));
    Value e = ok(call("exp", {F(Elem::complex(), {1}, {0.0, PI})}));
    EXPECT_EQ(arr(e).elem, Elem::complex());
    // The sine of the double PI is tiny but not zero, so the wanted parts are computed rather than
    // written as -1 and 0.
    EXPECT_EQ(arr(e).data, (Components{std::cos(PI), std::sin(PI)}));
}

TEST(Elementwise, Refusals) {
    struct Row {
        std::string_view name;
        std::vector<Value> args;
        std::string want;
    };
    // Rows with a good first argument and one too many show that the count is checked before `exp`
    // or `log` turns to rotations. The Int vector shows that a length of three is not enough for
    // the rotation path: its components must be Real.
    const Row rows[] = {
        {"log10", {Value::complex(1, 1)}, "`log10`: needs a Real-fibered array, got fiber Complex"},
        {"sin", {B(true)}, "`sin`: expected number or array, got Bool"},
        {"cos", {S("x")}, "`cos`: expected number or array, got Str"},
        {"sin", {bools({1, 0})}, "`sin`: needs a Real-fibered array, got fiber Bool"},
        {"sqrt", {F(vec3(), {1}, {1, 2, 3})}, "`sqrt`: needs a Real-fibered array, got fiber Vector<Real, 3>"},
        {"sin",
         {F(Elem::site(2), {1}, {1, 2})},
         "`sin`: reads a quantity, and a Site<2> names a position — `i[0]` reads a coordinate out, which is where "
         "ℤ's own arithmetic speaks"},
        {"sin", {I(1), I(2)}, "`sin`: expected 1..1 argument(s), got 2"},
        {"sin", {}, "`sin`: expected 1..1 argument(s), got 0"},
        {"exp", {}, "`exp`: expected 1..1 argument(s), got 0"},
        {"log", {}, "`log`: expected 1..1 argument(s), got 0"},
        {"exp", {F(vec3(), {}, {0, 0, 0}), I(1)}, "`exp`: expected 1..1 argument(s), got 2"},
        {"exp", {F(ivec3(), {}, {0, 0, 0})}, "`exp`: needs a Real-fibered array, got fiber Vector<Int, 3>"},
        {"log", {F(Elem::so2(), {}, {1, 0}), I(1)}, "`log`: expected 1..1 argument(s), got 2"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(err(call(r.name, r.args)), r.want) << r.name;
    // Calls the shared helper directly with no arguments: it has to check the count itself before
    // it reads the first one.
    EXPECT_EQ(err(elementwise("abs", std::vector<Value>{}, [](double x) { return x; })),
              "`abs`: expected 1..1 argument(s), got 0");
}

TEST(Elementwise, RotationVectorsAndRotations) {
    // The zero vector has no axis to normalise, yet it must give the identity (1, 0, 0, 0), scalar
    // part first, and not NaN.
    EXPECT_TRUE(same(ok(call("exp", {F(vec3(), {}, {0, 0, 0})})), F(Elem::so3(), {}, {1, 0, 0, 0})));
    Value turn = ok(call("exp", {F(vec3(), {}, {0, 0, PI})}));
    // The quaternion holds half the angle: a turn by PI about z is (cos(PI/2), 0, 0, sin(PI/2)).
    EXPECT_TRUE(same(turn, F(Elem::so3(), {}, {std::cos(PI / 2), 0, 0, 1})));
    EXPECT_TRUE(same(ok(call("log", {turn})), F(vec3(), {}, {0, 0, PI})));
    // A field of rotation vectors keeps its box.
    Value many = ok(call("exp", {F(vec3(), {2}, {0, 0, 0, PI / 2, 0, 0}, {3})}));
    EXPECT_EQ(arr(many).elem, Elem::so3());
    EXPECT_EQ(arr(many).start, (std::vector<int64_t>{3}));
    // Each rotation takes four components, so index 4 opens the second one. Its vector is a turn
    // of PI/2 about x, giving cos(PI/4) and then sin(PI/4).
    EXPECT_NEAR(arr(many).data[4], std::cos(PI / 4), 1e-15);
    EXPECT_NEAR(arr(many).data[5], std::sin(PI / 4), 1e-15);

    // A plane rotation is stored as (cosine, sine) and its logarithm is the `atan2` of the two.
    // The angle therefore comes back within -PI..PI: 3 * PI / 2 goes in and about -PI/2 comes out.
    EXPECT_EQ(real_of(call("log", {F(Elem::so2(), {}, {std::cos(3 * PI / 2), std::sin(3 * PI / 2)})})),
              std::atan2(std::sin(3 * PI / 2), std::cos(3 * PI / 2)));
    EXPECT_NEAR(real_of(call("log", {F(Elem::so2(), {}, {std::cos(3 * PI / 2), std::sin(3 * PI / 2)})})), -PI / 2,
                1e-15);
    // At the half turn the sign of the zero sine decides between PI and -PI.
    EXPECT_EQ(real_of(call("log", {F(Elem::so2(), {}, {-1.0, -0.0})})), -PI);
    EXPECT_TRUE(same(ok(call("log", {F(Elem::so2(), {2}, {1, 0, 0, 1})})), reals({0.0, PI / 2})));

    // With h as the sine and cosine of PI/4, these quaternions are a quarter turn about y. A
    // quaternion and its negation stand for the same rotation, so both logarithms must give the
    // same short vector, with PI/2 in the y place.
    const double h = std::sqrt(0.5);
    Value neg = ok(call("log", {F(Elem::so3(), {}, {-h, 0, -h, 0})}));
    Value pos = ok(call("log", {F(Elem::so3(), {}, {h, 0, h, 0})}));
    EXPECT_TRUE(neg == pos); // numerically: the negation leaves negative zeros
    EXPECT_NEAR(arr(pos).data[1], PI / 2, 1e-15);
}

TEST(Elementwise, ProductsFieldByField) {
    auto mixed = product_p("Cell", {{"n", Elem::integer()}, {"x", Elem::real()}});
    // `abs` keeps Int as Int and Real as Real, so every component still fits the fiber its field
    // declares.
    EXPECT_TRUE(same(ok(call("abs", {F(Elem::product(mixed), {2}, {-1, -2.5, 3, 4})})),
                     F(Elem::product(mixed), {2}, {1, 2.5, 3, 4})));
    auto reals2 = product_p("Pair", {{"a", Elem::real()}, {"b", Elem::real()}});
    EXPECT_TRUE(same(ok(call("sqrt", {F(Elem::product(reals2), {1}, {4, 9})})),
                     F(Elem::product(reals2), {1}, {2, 3})));
    // The rotation path is the whole array's, never a part's.
    auto posed = product_p("Posed", {{"x", Elem::real()}, {"v", vec3()}});
    // `exp` accepts a lone Real vector of three, but inside a product the same vector is refused,
    // and the message names the component as well as the product.
    EXPECT_EQ(err(call("exp", {F(Elem::product(posed), {1}, {0, 0, 0, 0})})),
              "`exp` over Posed: component `v`: `exp`: needs a Real-fibered array, got fiber Vector<Real, 3>");
    // An Int field made Real no longer fits its declared fiber.
    EXPECT_PRED2(starts, err(call("sin", {F(Elem::product(mixed), {1}, {1, 2})})),
                 "`sin` over Cell: component `n` is Int, and `sin` returns Real there");
}

TEST(Atan2, NumbersAndFields) {
    // The first argument is y: (y, x) = (1, -1) lies in the second quadrant, at 3 * PI / 4.
    // Swapped arguments would give -PI / 4.
    EXPECT_EQ(real_of(call("atan2", {I(1), I(-1)})), 3 * PI / 4);
    EXPECT_EQ(real_of(call("atan2", {R(-0.0), R(-1.0)})), -PI);
    // A lone number is paired with every site of the field, and the result keeps the field's start
    // 4. With x = 0 the sign of y alone picks PI/2 or -PI/2.
    EXPECT_TRUE(same(ok(call("atan2", {reals({2.0, -3.0}, 4), I(0)})), reals({PI / 2, -PI / 2}, 4)));
    EXPECT_TRUE(same(ok(call("atan2", {R(1.0), ints({1, 0})})), reals({PI / 4, PI / 2})));
    EXPECT_TRUE(same(ok(call("atan2", {reals({1, 1}), reals({1, -1})})), reals({PI / 4, 3 * PI / 4})));
    // A rank-0 array counts as a number here, so the result takes its shape from the other
    // operand.
    EXPECT_TRUE(same(ok(call("atan2", {F(Elem::real(), {}, {1.0}), reals({-1})})), reals({3 * PI / 4})));

    // Both fields have two sites but start at different places, so equal length is not enough to
    // combine them.
    EXPECT_PRED2(starts, err(call("atan2", {reals({1, 1}), reals({1, 1}, 1)})),
                 "`atan2` combines two fields over one box, and these differ");
    EXPECT_EQ(err(call("atan2", {Value::complex(1, 1), I(1)})),
              "`atan2`: needs Real operands, got fiber Complex — use `arg` for the angle of a Complex value");
    EXPECT_EQ(err(call("atan2", {reals({1}), bools({1})})),
              "`atan2`: needs Real operands, got fiber Bool — use `arg` for the angle of a Complex value");
    // The message names the operand at fault, y here and x in the next case.
    EXPECT_EQ(err(call("atan2", {S("a"), I(1)})), "`atan2`: y is a number or an array, got Str");
    EXPECT_EQ(err(call("atan2", {I(1), B(false)})), "`atan2`: x is a number or an array, got Bool");
}

TEST(Clamp, ValuesIntoARange) {
    const Value unit = Value::list({I(0), I(1)});
    // The result is Real even though the value and both bounds are Int.
    EXPECT_TRUE(same(ok(call("clamp", {I(5), unit})), R(1.0)));
    // The bounds may come in either order: (1, 0) is read as 0..1, so -2 rises to 0.
    EXPECT_TRUE(same(ok(call("clamp", {R(-2.0), Value::list({R(1.0), I(0)})})), R(0.0)));
    // A frame serves as a range too, and its Log scale leaves 0.25 as it is.
    EXPECT_TRUE(same(ok(call("clamp", {R(0.25), Value::frame(0, 1, Scale::Log)})), R(0.25)));
    // A NaN value passes through and is not moved to either bound.
    EXPECT_TRUE(std::isnan(real_of(call("clamp", {R(NaN), unit}))));
    EXPECT_TRUE(same(ok(call("clamp", {ints({-1, 0, 3}), unit})), reals({0, 0, 1})));
    EXPECT_TRUE(same(ok(call("clamp", {F(Elem::integer(), {}, {7}), unit})), R(1.0)));
    // A NaN bound is ignored; the interval with a NaN end reads as (2, NaN).
    EXPECT_TRUE(same(ok(call("clamp", {R(5.0), Value::list({R(NaN), R(2.0)})})), R(5.0)));
    // With 2 as the lower end and no effective upper end, 1 rises to 2, while 5 above stayed as it
    // was.
    EXPECT_TRUE(same(ok(call("clamp", {R(1.0), Value::list({R(NaN), R(2.0)})})), R(2.0)));

    EXPECT_EQ(err(call("clamp", {Value::complex(1, 0), unit})),
              "`clamp`: needs a Real-fibered array, got fiber Complex");
    EXPECT_EQ(err(call("clamp", {S("x"), unit})), "`clamp`: expected a number, got Str");
    // The range is read before the value.
    EXPECT_EQ(err(call("clamp", {S("x"), S("a")})),
              "`clamp`: `range` is an Interval — a pair of numbers — and this one is Str");
    // A pair means a list of two numbers or a frame; an Int array with two entries is refused even
    // though it holds the same numbers.
    EXPECT_EQ(err(call("clamp", {R(0.5), ints({0, 1})})),
              "`clamp`: `range` is an Interval — a pair of numbers — and this one is Array<Int, 1> (2)");
}

} // namespace
} // namespace glimmer::eval
