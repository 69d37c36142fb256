// Numeric arithmetic: Int wrapping and exact powers, Real semantics, the result fibers of
// fields with numbers and with fields, scaling fibers and every refusal of the stage.
#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

// `want` fixes the kind of the result as well as its number: 6 / 3 expects Real 2.0, not Int 2.
struct ArithCase {
    BinOp op;
    Value a, b, want;
};

// Sums, differences and products of Ints wrap at 64 bits: I64_MAX * 2 is 2^64 - 2, which wraps to
// -2. Division gives a Real even when it comes out even. A power stays Int only while the exact
// result fits, so 3^39 is Int and 3^40 is Real, and (-2)^63 still fits where 2^63 does not. A
// negative exponent gives a Real, and so does 1 raised to 4294967296, although its value would
// fit.
TEST(NumberArithmetic, IntsWrapDivideAsRealsAndPowerExactly) {
    const ArithCase cases[] = {
        {BinOp::Add, I(I64_MAX), I(1), I(I64_MIN)},
        {BinOp::Sub, I(I64_MIN), I(1), I(I64_MAX)},
        {BinOp::Mul, I(I64_MIN), I(-1), I(I64_MIN)},
        {BinOp::Mul, I(I64_MAX), I(2), I(-2)},
        {BinOp::Div, I(I64_MIN), I(-1), R(9223372036854775808.0)},
        {BinOp::Div, I(7), I(2), R(3.5)},
        {BinOp::Div, I(6), I(3), R(2.0)},
        {BinOp::Div, I(1), I(0), R(INFINITY)},
        {BinOp::Div, I(-1), I(0), R(-INFINITY)},
        {BinOp::Pow, I(2), I(10), I(1024)},
        {BinOp::Pow, I(2), I(62), I(int64_t(1) << 62)},
        {BinOp::Pow, I(2), I(63), R(9223372036854775808.0)},
        {BinOp::Pow, I(-2), I(63), I(I64_MIN)},
        {BinOp::Pow, I(-2), I(64), R(18446744073709551616.0)},
        {BinOp::Pow, I(3), I(39), I(4052555153018976267)},
        {BinOp::Pow, I(3), I(40), R(std::pow(3.0, 40.0))},
        {BinOp::Pow, I(2), I(-1), R(0.5)},
        {BinOp::Pow, I(0), I(0), I(1)},
        {BinOp::Pow, I(-7), I(0), I(1)},
        {BinOp::Pow, I(-1), I(4294967295), I(-1)},
        {BinOp::Pow, I(1), I(4294967296), R(1.0)},
        {BinOp::Pow, I(0), I(-1), R(INFINITY)},
        {BinOp::Pow, I(int64_t(1) << 32), I(1), I(int64_t(1) << 32)},
        {BinOp::Add, I(1), R(2.0), R(3.0)},
        {BinOp::Sub, R(0.5), I(1), R(-0.5)},
        {BinOp::Pow, R(2.0), R(0.5), R(std::sqrt(2.0))},
        {BinOp::Pow, R(-8.0), R(1.0 / 3.0), R(NaN)},
        {BinOp::Div, R(0.0), R(0.0), R(NaN)},
        {BinOp::Div, R(1.0), R(-0.0), R(-INFINITY)},
        {BinOp::Add, R(-0.0), R(-0.0), R(-0.0)},
        {BinOp::Add, R(0.0), R(-0.0), R(0.0)},
        {BinOp::Mul, R(-0.0), I(5), R(-0.0)},
        {BinOp::Mul, R(1e308), R(10.0), R(INFINITY)},
    };
    // NaN is among the wanted values and never equals itself under ==, so the results are compared
    // through `same`. The signed zero rows follow IEEE rules: 1.0 / -0.0 is negative infinity, and
    // 0.0 + -0.0 is positive zero.
    for (const ArithCase& c : cases)
        EXPECT_TRUE(same(ok(binop(c.op, c.a, c.b)), c.want))
            << debug_text(c.a) << " " << op_sym(c.op) << " " << debug_text(c.b);
}

TEST(ArrayWithNumber, ResultFibersFollowTheIntRule) {
    Value i = ints({1, 2, 3});
    // The next five checks walk through the rule on one Int field: an Int factor keeps it Int, a
    // Real operand or any division makes it Real, and for powers the sign of the exponent decides,
    // so 2 keeps Int while -1 gives 1, 0.5 and 1/3.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, i, I(3))), ints({3, 6, 9})));
    EXPECT_TRUE(same(ok(binop(BinOp::Add, i, R(0.5))), reals({1.5, 2.5, 3.5})));
    EXPECT_TRUE(same(ok(binop(BinOp::Div, i, I(2))), reals({0.5, 1, 1.5})));
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, i, I(2))), ints({1, 4, 9})));
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, i, I(-1))), reals({1, 0.5, 1.0 / 3})));
    // Powers of an Int field are rounded back to integers, halves away from zero.
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, ints({-2, 9, 10}), I(3))), ints({-8, 729, 1000})));
    // The Int field i * 3 + 1 stays Int.
    Value step = ok(binop(BinOp::Mul, i, I(3)));
    EXPECT_TRUE(same(ok(binop(BinOp::Add, step, I(1))), ints({4, 7, 10})));
    // A located field keeps its box.
    EXPECT_TRUE(same(ok(binop(BinOp::Sub, reals({1, 2}, 5), I(1))), reals({0, 1}, 5)));
    // Vector<Int, 3> times 2 is realified; Color and vectors scale through * and /.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, F(ivec3(), {1}, {1, 2, 3}), I(2))), F(vec3(), {1}, {2, 4, 6})));
    // An empty shape means a single vector without axes, and it divides just as a field of vectors
    // does.
    EXPECT_TRUE(same(ok(binop(BinOp::Div, F(vec3(), {}, {2, 4, 6}), I(2))), F(vec3(), {}, {1, 2, 3})));
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, F(Elem::color(), {1}, {0.1, 0.2, 0.3}), I(2))),
                     F(Elem::color(), {1}, {0.2, 0.4, 0.6})));
    // Only scaling reaches into a vector fiber. Adding a bare number is refused rather than spread
    // over the components, and the message points to the operators that do work.
    EXPECT_EQ(err(binop(BinOp::Add, F(vec3(), {1}, {1, 2, 3}), I(1))),
              "`+` with a number needs a Real or Int fibered array, got Vector<Real, 3> — a number scales a vector "
              "fiber through `*` and `/`");
}

TEST(NumberWithArray, ResultFibersAndRefusals) {
    // With the field as exponent, its contents decide the fiber of the whole result. Exponents 0
    // and 3 give Ints 1 and 8, but a single -1 or NaN turns every site Real, so 2^3 becomes Real 8
    // beside it.
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, I(2), ints({0, 3}))), ints({1, 8})));
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, I(2), ints({-1, 3}))), reals({0.5, 8})));
    // An Int field can carry NaN because its components are stored as floating-point numbers.
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, I(2), ints({NaN, 3}))), reals({NaN, 8})));
    // Operand order must survive when the number stands on the left: 10 - 1 and 10 - 2 give 9 and
    // 8.
    EXPECT_TRUE(same(ok(binop(BinOp::Sub, I(10), ints({1, 2}))), ints({9, 8})));
    EXPECT_TRUE(same(ok(binop(BinOp::Div, I(1), ints({2, 4}))), reals({0.5, 0.25})));
    EXPECT_TRUE(same(ok(binop(BinOp::Sub, R(1), ints({1, 2}))), reals({0, -1})));
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, I(2), F(vec3(), {1}, {1, 2, 3}))), F(vec3(), {1}, {2, 4, 6})));
    // Subtraction and division share this wording and differ only in the operator symbol put in
    // front. Multiplication by a number on the left is accepted, as the check above shows.
    const std::string tail = " with a number on the left needs a Real or Int fibered array, got Vector<Real, 3> — a "
                             "number scales a vector fiber through `*`, and a vector fiber divides by a number";
    EXPECT_EQ(err(binop(BinOp::Sub, I(1), F(vec3(), {1}, {1, 2, 3}))), "`-`" + tail);
    EXPECT_EQ(err(binop(BinOp::Div, I(2), F(vec3(), {1}, {1, 2, 3}))), "`/`" + tail);
}

TEST(ArrayWithArray, FieldsCombineSiteBySite) {
    // The fiber rule for numbers holds between fields too: Int over Int is Real, and one negative
    // exponent makes the whole power field Real, so 2^2 is stored as Real 4 next to 1/3.
    EXPECT_TRUE(same(ok(binop(BinOp::Div, ints({1, 3}), ints({2, 2}))), reals({0.5, 1.5})));
    EXPECT_TRUE(same(ok(binop(BinOp::Add, ints({1, 3}), ints({2, 2}))), ints({3, 5})));
    EXPECT_TRUE(same(ok(binop(BinOp::Add, ints({1, 3}), reals({0.5, 0.5}))), reals({1.5, 3.5})));
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, ints({2, 3}), ints({2, 2}))), ints({4, 9})));
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, ints({2, 3}), ints({2, -1}))), reals({4, 1.0 / 3})));
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, reals({1, 2}), reals({3, 4}))), reals({3, 8})));
    // A rank-0 side lifts to every site, on either side.
    EXPECT_TRUE(same(ok(binop(BinOp::Sub, F(Elem::real(), {}, {10}), reals({1, 2}))), reals({9, 8})));
    // Lifting must not swap the operands: 1 - 10 is -9, where the mirrored check above has 10 - 1
    // = 9.
    EXPECT_TRUE(same(ok(binop(BinOp::Sub, reals({1, 2}), F(Elem::real(), {}, {10}))), reals({-9, -8})));
    // Components lie site after site, three per vector, so the lone vector is added once to 0, 0,
    // 0 and once to 10, 10, 10.
    EXPECT_TRUE(same(ok(binop(BinOp::Add, F(vec3(), {}, {1, 2, 3}), F(vec3(), {2}, {0, 0, 0, 10, 10, 10}))),
                     F(vec3(), {2}, {1, 2, 3, 11, 12, 13})));
    // Two Int vectors keep their fiber under +.
    EXPECT_TRUE(same(ok(binop(BinOp::Add, F(ivec3(), {}, {1, 2, 3}), F(ivec3(), {}, {1, 1, 1}))),
                     F(ivec3(), {}, {2, 3, 4})));
}

// Each scalar belongs to one site and applies to all components there: 2 scales the first three
// numbers and 10 the last three. The product is the same in either order, while the quotient has
// the vector field on the left, with 4 / 10 = 0.4 at the second site.
TEST(ArrayWithArray, ScalingFibers) {
    Value v = F(vec3(), {2}, {1, 2, 3, 4, 5, 6});
    Value s = reals({2, 10});
    Value scaled = F(vec3(), {2}, {2, 4, 6, 40, 50, 60});
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, v, s)), scaled));
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, s, v)), scaled));
    EXPECT_TRUE(same(ok(binop(BinOp::Div, v, s)), F(vec3(), {2}, {0.5, 1, 1.5, 0.4, 0.5, 0.6})));
    // An Int field promotes a Vector<Int, 3> meeting a Real field.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, F(ivec3(), {1}, {1, 2, 3}), reals({0.5}))), F(vec3(), {1}, {0.5, 1, 1.5})));
    // A Metric field scales; a rank-0 scalar lifts.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, F(Elem::metric(2), {1}, {1, 2, 3}), F(Elem::real(), {}, {2}))),
                     F(Elem::metric(2), {1}, {2, 4, 6})));
}

TEST(ArrayWithArray, FiberPairsThatAreRefused) {
    // These operands all hold one site over the same box, so each refusal below comes from the
    // pair of fibers and not from a mismatch of boxes.
    Value v = F(vec3(), {1}, {1, 2, 3});
    Value m = F(Elem::mat(3, 3), {1}, Components(9, 1.0));
    Value r = reals({2});
    EXPECT_EQ(err(binop(BinOp::Div, m, m)), "`/` over a Mat — multiply against the inverse: `a * inv(b)` (R:group-fiber)");
    EXPECT_EQ(err(binop(BinOp::Mul, v, m)), "`*` is the matrix product — a matrix acts on a vector through `@` (R:group-fiber)");
    EXPECT_EQ(err(binop(BinOp::Mul, m, v)), "`*` is the matrix product — a matrix acts on a vector through `@` (R:group-fiber)");
    Value g = F(Elem::metric(2), {1}, {1, 0, 1});
    EXPECT_EQ(err(binop(BinOp::Mul, g, g)),
              "`*` between metrics — a metric is no algebra: a scalar scales one elementwise, and `pull(g, m)` "
              "transforms one (R:group-fiber)");
    // Three Real components on both sides are not enough for a sum: the kind of fiber must match
    // as well.
    EXPECT_EQ(err(binop(BinOp::Add, v, F(Elem::covector(3), {1}, {1, 2, 3}))),
              "`+` needs equal fibers, got Vector<Real, 3> and Covector<Real, 3>");
    EXPECT_EQ(err(binop(BinOp::Mul, v, v)),
              "`*` between Vector<Real, 3> and Vector<Real, 3> — a Real or Int field scales a Vector, Covector, "
              "Form, Mat or Metric fiber over the same box, and two fibered values state no product: use `dot` to "
              "contract them, or `@` for an action");
    // A Color scales by a bare number, as tested earlier, but not by a field of numbers, even one
    // with a single site.
    EXPECT_EQ(err(binop(BinOp::Mul, F(Elem::color(), {1}, {1, 1, 1}), r)),
              "`*` between Color and Real — a Real or Int field scales a Vector, Covector, Form, Mat or Metric fiber "
              "over the same box, and Color is none of these");
    // The reverse order, a vector field over a Real field, is accepted, so this refusal depends on
    // which side the vector stands.
    EXPECT_EQ(err(binop(BinOp::Div, r, v)),
              "`/` between Real and Vector<Real, 3> — a Vector, Covector, Form, Mat or Metric fiber divides by a "
              "Real or Int field over the same box, and the divisor is a number or a Real or Int field alone");
    EXPECT_EQ(err(binop(BinOp::Pow, v, r)),
              "`^` between Vector<Real, 3> and Real — `^` raises a Real or Int field to a Real or Int power, and "
              "wedges two forms");
}

TEST(ArrayWithArray, BoxesMustAgree) {
    // Both fields have three sites, yet the first starts at 1 and covers 1..4 with the end
    // excluded. Equal length is not enough, since sites are matched by their global coordinates.
    EXPECT_EQ(err(binop(BinOp::Add, reals({1, 2, 3}, 1), reals({1, 2, 3}))),
              "`+` combines two fields over one box, and these differ — 1..4 against 0..3 — a bare number lifts, a "
              "range subscript restricts to a sub-box, and any other alignment is stated site by site: `for i in "
              "space(a) { … }` reads both fields at global coordinates (R:located-field)");
    // Here the origins agree and the lengths differ. Only the opening of the message is compared,
    // up to the two boxes.
    EXPECT_PRED2(starts, err(binop(BinOp::Mul, reals({1, 2, 3}), reals({1, 2, 3, 4}))),
              "`*` combines two fields over one box, and these differ — 0..3 against 0..4");
}

TEST(RoundIntPow, RoundsOnlyIntPowers) {
    // The array is changed in place. Halves move away from zero, so 2.5 becomes 3 and -2.5 becomes
    // -3, where rounding halves to even would give 2 and -2.
    ArrayData a = array(Elem::integer(), {3}, {2.5, -2.5, 1.4});
    round_int_pow(BinOp::Pow, a);
    EXPECT_EQ(a.data, (Components{3, -3, 1}));
    ArrayData b = array(Elem::integer(), {1}, {2.5});
    // For an operator other than a power the call leaves the data untouched, even though the fiber
    // is Int and 2.5 is no integer.
    round_int_pow(BinOp::Mul, b);
    EXPECT_EQ(b.data[0], 2.5);
}

} // namespace
} // namespace glimmer::eval
