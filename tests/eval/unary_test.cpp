// The prefix operators `-` and `not` over every kind of operand.
#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

TEST(Neg, NumbersAndFields) {
    // Negating twice must bring back the Int that went in, so the kind of number survives as well
    // as its value.
    EXPECT_TRUE(same(ok(neg(ok(neg(I(3))))), I(3)));
    // The lowest Int has no positive counterpart, as 2^63 does not fit in 64 signed bits. Negation
    // wraps back to the same number instead of failing.
    EXPECT_TRUE(same(ok(neg(I(I64_MIN))), I(I64_MIN)));
    EXPECT_TRUE(same(ok(neg(R(0.0))), R(-0.0)));
    // NaN equals nothing, not even itself, so the result is probed with `isnan` instead of being
    // compared.
    EXPECT_TRUE(std::isnan(*ok(neg(R(NaN))).if_real()));
    EXPECT_TRUE(same(ok(neg(F(Elem::complex(), {1}, {1, -2}))), F(Elem::complex(), {1}, {-1, 2})));
    EXPECT_TRUE(same(ok(neg(F(Elem::complex(), {}, {1, -2}))), F(Elem::complex(), {}, {-1, 2})));
    // Only the components change sign; the trailing `{5}` has to come back as it went in.
    EXPECT_TRUE(same(ok(neg(F(ivec3(), {1}, {1, 2, 3}, {5}))), F(ivec3(), {1}, {-1, -2, -3}, {5})));
    EXPECT_TRUE(same(ok(neg(F(Elem::site(2), {}, {1, -2}))), F(Elem::site(2), {}, {-1, 2})));
    // An integer field with an empty shape comes back as a plain Int, while the complex and site
    // fields of empty shape above stay fields.
    EXPECT_TRUE(same(ok(neg(F(Elem::integer(), {}, {4}))), I(-4)));
}

TEST(Neg, ProductsFieldByField) {
    // One Pt takes three numbers, one for `x` and two for `v`, so the two sites below hold six.
    auto pt = std::make_shared<const ProductDef>(
        ProductDef{"Pt", "pt", {{"x", Elem::real()}, {"v", Elem::vec_of(Elem::real(), 2)}}});
    EXPECT_TRUE(same(ok(neg(F(Elem::product(pt), {2}, {1, 2, 3, 4, 5, 6}))),
                     F(Elem::product(pt), {2}, {-1, -2, -3, -4, -5, -6})));
    // `x` alone could be negated, but one truth component refuses the whole product, and the
    // message names that component.
    auto flagged = std::make_shared<const ProductDef>(ProductDef{"Flag", "flag", {{"x", Elem::real()}, {"on", Elem::boolean()}}});
    EXPECT_EQ(err(neg(F(Elem::product(flagged), {1}, {1, 1}))),
              "`-` over Flag: component `on`: cannot negate a field of truth — truth carries no arithmetic, and the "
              "complement of one is `not`, stated site by site: `for h in hot { not h }`");
    // With an empty shape the wording changes from a field of truth to a Bool, and the advice to
    // go site by site is dropped.
    EXPECT_EQ(err(neg(F(Elem::product(flagged), {}, {1, 1}))),
              "`-` over Flag: component `on`: cannot negate a Bool — truth carries no arithmetic, and the complement "
              "of one is `not`");
}

TEST(Neg, Refusals) {
    EXPECT_EQ(err(neg(B(true))), "cannot negate a Bool — truth carries no arithmetic, and the complement of one is `not`");
    EXPECT_PRED2(starts, err(neg(bools({1}))), "cannot negate a field of truth");
    EXPECT_EQ(err(neg(F(Elem::so3(), {1}, {1, 0, 0, 0}))), "cannot negate a SO3 — `inv` is a rotation's inverse (R:group-fiber)");
    EXPECT_EQ(err(neg(F(Elem::so2(), {}, {1, 0}))), "cannot negate a SO2 — `inv` is a rotation's inverse (R:group-fiber)");
    // Both entries are numbers, yet a List is refused whole and not negated entry by entry.
    EXPECT_PRED2(starts, err(neg(Value::list({I(1), I(2)}))), "a List where an array belongs");
    EXPECT_PRED2(starts, err(neg(Value::none())), "`-` met `none` — absence answers");
    EXPECT_EQ(err(neg(S("x"))), "cannot negate Str");
    EXPECT_EQ(err(neg(Value::range(0, 1, false))), "cannot negate Range");
}

TEST(LogicalNot, TruthsOnly) {
    EXPECT_TRUE(same(ok(logical_not(B(true))), B(false)));
    // A nonzero component counts as true: the 2 turns into 0 just as the 1 does, and only the 0
    // turns into 1.
    EXPECT_TRUE(same(ok(logical_not(bools({1, 0, 2}))), bools({0, 1, 0})));
    EXPECT_TRUE(same(ok(logical_not(F(Elem::boolean(), {1}, {0}, {4}))), F(Elem::boolean(), {1}, {1}, {4})));
    EXPECT_EQ(err(logical_not(Value::none())),
              "`not` met `none` — absence answers `==` and `!=` alone; ask presence with `m != none`, or mark the "
              "argument absence flows through (`f(x?, y)`) (R:absence-value, R:absence-flow)");
    // An Int is not read as a truth value, so even 1 is refused.
    EXPECT_EQ(err(logical_not(I(1))),
              "`not` negates truth, got Int — the fiber it reads is `Bool`, which a comparison decides: `a > b` "
              "states one at every site of a field");
    EXPECT_PRED2(starts, err(logical_not(reals({1}))), "`not` negates truth, got Array<Real, 1> (1) — ");
}

} // namespace
} // namespace glimmer::eval
