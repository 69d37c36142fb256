// The complex operator family: which operands it claims, whole powers by squaring, sums
// after promotion, products and quotients against one complex number, and its refusals.
#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

Value C(double re, double im) {
    return Value::complex(re, im);
}
// A rank-1 Complex field of (re, im) pairs.
Value Cs(Components pairs, std::vector<int64_t> start = {}) {
    // Each site takes two components, so {1, 1, 0, 2} makes two sites, 1+i and 2i. The count is
    // taken before `pairs` is moved into the field, because a moved-from vector's size can't be
    // relied on.
    uint64_t n = pairs.size() / 2;
    return F(Elem::complex(), {n}, std::move(pairs), std::move(start));
}
// A fiber of this kind holds four components, the real and imaginary parts of entry 0 and then
// those of entry 1, so {1, 2, 3, 4} reads as (1+2i, 3+4i).
Elem cvec2() {
    return Elem::vec_of(Elem::complex(), 2);
}

struct ComplexCase {
    const char* what;
    BinOp op;
    Value a, b, want;
};

// An empty optional means the pair is not claimed, which is different from an error. One complex
// leaf on either side is enough, bare or inside a vector fiber, but a Str or a List as the partner
// still leaves the pair unclaimed.
TEST(ComplexOperands, ClaimsOnlyComplexLeavesBesideNumbersAndArrays) {
    EXPECT_TRUE(complex_operands(C(1, 2), I(3)).has_value());
    EXPECT_TRUE(complex_operands(R(0.5), F(cvec2(), {}, {1, 0, 0, 1})).has_value());
    EXPECT_FALSE(complex_operands(reals({1}), I(3)).has_value());
    EXPECT_FALSE(complex_operands(C(1, 2), S("x")).has_value());
    EXPECT_FALSE(complex_operands(Value::list({I(1)}), C(1, 2)).has_value());
    // A number becomes a rank-0 Real array, an Int converted.
    auto pair = complex_operands(I(3), C(1, 2));
    // This has to be an assert, since the lines below read through `pair` and dereferencing an
    // empty optional is undefined.
    ASSERT_TRUE(pair.has_value());
    // The number is still Real here although its partner is Complex, so a caller can't assume that
    // both halves of the pair hold (re, im) components.
    EXPECT_EQ(pair->first->elem, Elem::real());
    EXPECT_EQ(pair->first->data, (Components{3.0}));
    EXPECT_TRUE(pair->first->shape.empty());
}

TEST(ComplexArithmetic, NumbersAndFields) {
    // Negative powers end in a reciprocal: (1+i)^-1 is (1-i)/2, and 0^-1 divides by zero and gives
    // NaN in both parts. In the vector field quotient each site has its own divisor: site 0 is
    // halved, while site 1 divides (1, i) by i and gives (-i, 1).
    const ComplexCase cases[] = {
        {"i^2", BinOp::Pow, C(0, 1), I(2), C(-1, 0)},
        {"(1+i)^-1", BinOp::Pow, C(1, 1), I(-1), C(0.5, -0.5)},
        {"0^0", BinOp::Pow, C(0, 0), I(0), C(1, 0)},
        {"(1+i)^4 real exponent", BinOp::Pow, C(1, 1), R(4.0), C(-4, 0)},
        {"i^-3", BinOp::Pow, C(0, 1), I(-3), C(-0.0, 1)},
        {"(2+0i)^62", BinOp::Pow, C(2, 0), I(62), C(4611686018427387904.0, 0)},
        {"0^-1", BinOp::Pow, C(0, 0), I(-1), C(NaN, NaN)},
        {"field^2", BinOp::Pow, Cs({1, 1, 0, 2}), I(2), Cs({0, 2, -4, 0})},
        {"z + 1", BinOp::Add, C(1, 2), I(1), C(2, 2)},
        {"1 - z", BinOp::Sub, R(1.0), C(1, 2), C(0, -2)},
        {"z * z", BinOp::Mul, C(1, 2), C(3, -1), C(5, 5)},
        {"z / w", BinOp::Div, C(5, 5), C(3, -1), C(1, 2)},
        {"2 * z", BinOp::Mul, I(2), C(1, -3), C(2, -6)},
        {"z / 2", BinOp::Div, C(1, -3), I(2), C(0.5, -1.5)},
        {"1 / i", BinOp::Div, I(1), C(0, 1), C(0, -1)},
        {"z / 0", BinOp::Div, C(1, 0), C(0, 0), C(NaN, NaN)},
        {"reals + complex field", BinOp::Add, reals({1, 2}), Cs({0, 1, 0, -1}), Cs({1, 1, 2, -1})},
        {"ints * complex", BinOp::Mul, ints({1, 2}), C(0, 1), Cs({0, 1, 0, 2})},
        {"located fields keep their box", BinOp::Sub, Cs({1, 1}, {4}), Cs({1, 0}, {4}), Cs({0, 1}, {4})},
        {"real * vector", BinOp::Mul, R(2.0), F(cvec2(), {1}, {1, 2, 3, 4}), F(cvec2(), {1}, {2, 4, 6, 8})},
        {"vector * i", BinOp::Mul, F(cvec2(), {}, {1, 2, 3, 4}), C(0, 1), F(cvec2(), {}, {-2, 1, -4, 3})},
        {"i * vector", BinOp::Mul, C(0, 1), F(cvec2(), {}, {1, 2, 3, 4}), F(cvec2(), {}, {-2, 1, -4, 3})},
        {"vector field / complex field", BinOp::Div, F(cvec2(), {2}, {2, 4, 6, 8, 1, 0, 0, 1}),
         Cs({2, 0, 0, 1}), F(cvec2(), {2}, {1, 2, 3, 4, 0, -1, 1, 0})},
        {"vector + vector", BinOp::Add, F(cvec2(), {}, {1, 2, 3, 4}),
         F(Elem::vec_of(Elem::real(), 2), {}, {1, 1}), F(cvec2(), {}, {2, 2, 4, 4})},
    };
    // The rows that want NaN pass only if `same` matches NaN with NaN, which a plain == would not
    // do.
    for (const ComplexCase& c : cases)
        EXPECT_TRUE(same(ok(binop(c.op, c.a, c.b)), c.want)) << c.what;
}

TEST(ComplexArithmetic, OneExponentOverAnotherBox) {
    // A one-site Int exponent over 0..1 raises every site of a field over another box.
    Value base = Cs({0, 1, 2, 0, 1, 1}, {3});
    // The three sites i, 2 and 1+i square to -1, 4 and 2i, and the result keeps the base's box
    // starting at 3, not the exponent's.
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, base, ints({2}))), Cs({-1, 0, 4, 0, 0, 2}, {3})));
    // A located one-site exponent, or one of several sites, meets the box refusal.
    EXPECT_PRED2(starts, err(binop(BinOp::Pow, base, F(Elem::integer(), {1}, {2}, {1}))),
                 "`^` combines two fields over one box, and these differ");
    EXPECT_PRED2(starts, err(binop(BinOp::Pow, base, ints({2, 2}))),
                 "`^` combines two fields over one box, and these differ");
    // Exponents saturate to the 64-bit range: 1e300 raises to the odd 2^63 - 1, -1e300 to
    // the even -2^63.
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, C(-1, 0), R(1e300))), C(-1, 0)));
    // An even power of -1 is 1, and the reciprocal for the negative exponent leaves the imaginary
    // part as -0.0.
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, C(-1, 0), R(-1e300))), C(1, -0.0)));
    // I64_MIN has no positive 64-bit signed counterpart, so negating it to get the magnitude 2^63
    // would overflow.
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, C(-1, 0), I(I64_MIN))), C(1, -0.0)));
    // The magnitude shrinks far below the smallest double, so the answer underflows to zero
    // instead of being refused.
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, C(0.5, 0), I(I64_MAX))), C(0, 0)));
}

TEST(ComplexArithmetic, Refusals) {
    // These two tails are shared by the messages below. `power` closes the refusals about the
    // exponent and `vectors` those about a fiber that doesn't fit the operator.
    const std::string power = " — write the general one as `exp(w * log(z))`, on the principal branch";
    const std::string vectors = " — a vector fiber admits +, - and scalar *";
    Value field = Cs({1, 1, 2, 2});
    Value v = F(cvec2(), {2}, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(err(binop(BinOp::Pow, field, R(2.5))),
              "`^` over ℂ takes an integer power, and this exponent is 2.5" + power);
    // The exponents are checked site by site: 2 is a whole power and passes, so the message names
    // the NaN at the next site.
    EXPECT_EQ(err(binop(BinOp::Pow, field, reals({2, NaN}))),
              "`^` over ℂ takes an integer power, and this exponent is NaN" + power);
    // The exponent's fiber decides here, not its value: 2+0i equals a whole number and is still
    // refused.
    EXPECT_EQ(err(binop(BinOp::Pow, field, C(2, 0))),
              "`^` over ℂ takes an integer power, and this exponent's fiber is Complex" + power);
    EXPECT_EQ(err(binop(BinOp::Pow, v, I(2))),
              "`^` raises a Complex, and this base's fiber is Vector<Complex, 2>" + vectors);
    // A complex exponent claims the pair for this family, so the Int base is judged too, and it is
    // reported as Real because numbers are converted first.
    EXPECT_EQ(err(binop(BinOp::Pow, I(2), C(0, 1))),
              "`^` raises a Complex, and this base's fiber is Real" + vectors);
    EXPECT_EQ(
        err(binop(BinOp::Mul, v, v)),
        "`*` over ℂ multiplies two numbers, or scales a fiber by one, and this call is Vector<Complex, 2> "
        "against Vector<Complex, 2>" +
            vectors);
    EXPECT_EQ(err(binop(BinOp::Div, field, v)),
              "`/` divides by a number, and this divisor's fiber is Vector<Complex, 2>" + vectors);
    // A number promotes to a Complex dividend; a Real vector to a complex one.
    EXPECT_EQ(err(binop(BinOp::Div, R(1.0), v)),
              "`/` divides by a number, and this divisor's fiber is Vector<Complex, 2>" + vectors);
    // With vectors on both sides the message is about the pair, not about the divisor as in the
    // two cases before.
    EXPECT_EQ(
        err(binop(BinOp::Div, F(Elem::vec_of(Elem::real(), 2), {2}, {1, 2, 3, 4}), v)),
        "`/` over ℂ multiplies two numbers, or scales a fiber by one, and this call is Vector<Complex, 2> "
        "against Vector<Complex, 2>" +
            vectors);
    EXPECT_EQ(err(binop(BinOp::Add, field, v)), "`+` needs equal fibers, got Complex and Vector<Complex, 2>");
    EXPECT_EQ(
        err(binop(BinOp::Mul, F(Elem::mat(2, 2), {}, {1, 0, 0, 1}), C(0, 1))),
        "`*` between Mat<2, 2> and Complex — a Complex multiplies a number or scales a Vector, and Mat<2, 2> "
        "takes no complex scaling");
    EXPECT_EQ(err(binop(BinOp::Mul, C(0, 1), F(Elem::color(), {}, {1, 0, 0}))),
              "`*` between Complex and Color — a Complex multiplies a number or scales a Vector, and Color "
              "takes no "
              "complex scaling");
    EXPECT_PRED2(starts, err(binop(BinOp::Add, field, Cs({1, 1, 2, 2, 3, 3}))),
                 "`+` combines two fields over one box, and these differ");
    // A vector field times a huge one-site vector is refused before it is built.
    EXPECT_PRED2(
        starts,
        err(binop(BinOp::Mul, F(Elem::vec_of(Elem::complex(), uint64_t(1) << 40), {}, {}), Cs({1, 1, 2, 2}))),
        "`*`: the result would hold 2 sites of 2199023255552 components each");
}

} // namespace
} // namespace glimmer::eval
