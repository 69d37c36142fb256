// Rotation groups under the arithmetic operators: composition order and normalising, the
// lift of one rotation over a field, and the refusal of every other operator.
#include "eval/ops/rotations.h"

#include <numbers>

#include "tests/eval/ops_fixture.h"
#include "tests/fixtures/numbers.h"

namespace glimmer::eval {
namespace {
using namespace opstest;


Value so2(double theta) {
    return F(Elem::so2(), {}, {std::cos(theta), std::sin(theta)});
}
Value so3(double w, double x, double y, double z) {
    return F(Elem::so3(), {}, {w, x, y, z});
}
Value v3(double x, double y, double z) {
    return F(vec3(), {}, {x, y, z});
}

void expect_turned_near(const Value& got, const std::vector<double>& want, const std::string& what) {
    const Numbers& d = arr(got).data;
    ASSERT_EQ(d.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(d[i], want[i], TOL) << what << " component " << i;
}

TEST(RotationGroups, CompositionOrder) {
    const Value about_z = so3(C45, 0, 0, C45); // a quarter turn about z
    const Value about_x = so3(C45, C45, 0, 0); // a quarter turn about x
    // The right rotation acts first: x's quarter turn takes y to z, which z's leaves be; the
    // other order takes y to -x first, which x's quarter turn leaves be.
    const Value y = v3(0, 1, 0);
    Value zx = ok(binop(BinOp::Mul, about_z, about_x));
    Value xz = ok(binop(BinOp::Mul, about_x, about_z));
    expect_turned_near(ok(binop(BinOp::At, zx, y)), {0, 0, 1}, "(z * x) @ y");
    expect_turned_near(ok(binop(BinOp::At, xz, y)), {-1, 0, 0}, "(x * z) @ y");
    expect_turned_near(ok(binop(BinOp::At, about_z, ok(binop(BinOp::At, about_x, y)))), {0, 0, 1}, "z @ (x @ y)");
    // The products themselves, by hand: (½, ½, ½, ½) and (½, ½, -½, ½).
    expect_turned_near(zx, {0.5, 0.5, 0.5, 0.5}, "z * x");
    expect_turned_near(xz, {0.5, 0.5, -0.5, 0.5}, "x * z");
    EXPECT_EQ(arr(zx).elem, Elem::so3());

    // Planar rotations add their angles.
    Value quarter = ok(binop(BinOp::Mul, so2(PI / 6), so2(PI / 3)));
    EXPECT_EQ(arr(quarter).elem, Elem::so2());
    expect_turned_near(quarter, {0, 1}, "30° * 60°");
}

TEST(RotationGroups, DoubleCoverAndNormalising) {
    // Two half turns about z make a whole turn: the quaternion -1, not +1.
    Value half = so3(0, 0, 0, 1);
    expect_turned_near(ok(binop(BinOp::Mul, half, half)), {-1, 0, 0, 0}, "half * half");
    // A stored pair that is not unit is kept as the product gives it for SO2...
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, F(Elem::so2(), {}, {2, 0}), F(Elem::so2(), {}, {3, 1}))),
                     F(Elem::so2(), {}, {6, 2})));
    // ...and brought to unit length for SO3.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, so3(2, 0, 0, 0), so3(0, 0, 3, 0))), so3(0, 0, 1, 0)));
    // No length to divide by: the identity.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, so3(0, 0, 0, 0), so3(1, 0, 0, 0))), so3(1, 0, 0, 0)));
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, so3(NaN, 0, 0, 0), so3(1, 0, 0, 0))), so3(1, 0, 0, 0)));
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, so3(1e300, 0, 0, 0), so3(1e300, 0, 0, 0))), so3(1, 0, 0, 0)));
}

TEST(RotationGroups, FieldsComposeSiteBySite) {
    Value field = F(Elem::so3(), {2}, {1, 0, 0, 0, C45, 0, 0, C45}, {3});
    Value one = so3(C45, 0, 0, C45);
    for (bool one_left : {false, true}) {
        Value r = ok(one_left ? binop(BinOp::Mul, one, field) : binop(BinOp::Mul, field, one));
        EXPECT_EQ(arr(r).shape, std::vector<uint64_t>{2});
        EXPECT_EQ(arr(r).start, std::vector<int64_t>{3});
        expect_turned_near(r, {C45, 0, 0, C45, 0, 0, 0, 1}, "field and one value");
    }
    Value angles = F(Elem::so2(), {2}, {1, 0, 0, 1});
    expect_turned_near(ok(binop(BinOp::Mul, angles, angles)), {1, 0, -1, 0}, "SO2 fields");
    EXPECT_PRED2(starts, err(binop(BinOp::Mul, field, F(Elem::so3(), {2}, {1, 0, 0, 0, 1, 0, 0, 0}))),
                 "`*` combines two fields over one box, and these differ — ");
}

TEST(RotationGroups, EveryOtherOperatorIsRefused) {
    const Value r2 = so2(1.0);
    const Value r3 = F(Elem::so3(), {2}, {1, 0, 0, 0, 1, 0, 0, 0});
    const std::string scale = " is the group's own composition — a rotation scales in the algebra, "
                              "`exp(t * log(r))`, and acts on a vector through `@` (R:group-fiber)";
    const std::string sum = " — a rotation composes through `*`, and the sum a document means lives in the "
                            "algebra `log` reaches (R:group-fiber)";
    struct Row {
        BinOp op;
        Value a, b;
        std::string want;
    };
    const Row rows[] = {
        {BinOp::Mul, r3, R(2.0), "`*` against a SO3" + scale},
        {BinOp::Mul, R(2.0), r2, "`*` against a SO2" + scale},
        {BinOp::Mul, r3, F(vec3(), {2}, {1, 0, 0, 0, 1, 0}), "`*` against a SO3" + scale},
        {BinOp::Mul, r2, r3, "`*` composes two rotations of one group, got SO2 and SO3"},
        {BinOp::Mul, r3, r2, "`*` composes two rotations of one group, got SO3 and SO2"},
        {BinOp::Div, r2, r2, "`/` over a SO2 — compose against the inverse: `a * inv(b)` (R:group-fiber)"},
        {BinOp::Div, I(1), r3, "`/` over a SO3 — compose against the inverse: `a * inv(b)` (R:group-fiber)"},
        {BinOp::Add, r2, r2, "`+` over a SO2" + sum},
        {BinOp::Sub, r3, r3, "`-` over a SO3" + sum},
        {BinOp::Add, R(1.0), r3, "`+` over a SO3" + sum},
        {BinOp::Pow, r2, I(2),
         "`^` over a SO2 — a rotation's power lives in the algebra: `exp(n * log(r))` "
         "(R:group-fiber)"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(err(binop(r.op, r.a, r.b)), r.want) << op_sym(r.op);
}

} // namespace
} // namespace glimmer::eval
