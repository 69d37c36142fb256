// Comparisons of values and of fields, their refusals, and the truth operators.
#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

std::shared_ptr<const ProductDef> product(std::string name, std::vector<std::pair<std::string, Elem>> fields) {
    return std::make_shared<const ProductDef>(ProductDef{std::move(name), "ctor", std::move(fields)});
}

TEST(ValueCompare, NumbersStrsRangesAndTruths) {
    struct Case {
        BinOp op;
        Value a, b;
        bool want;
    };
    // NaN is unequal to itself and fails every order, so `!=` is the one comparison that holds for
    // it. 2^53 + 1 has no exact double and rounds to 2^53, so the two Ints come out equal. Ranges
    // are compared by their stated bounds and flag, so (0, 3, false) and (0, 2, true) differ.
    const Case cases[] = {
        {BinOp::Eq, I(3), R(3.0), true},
        {BinOp::Lt, I(3), R(3.5), true},
        {BinOp::Ge, I(2), I(2), true},
        {BinOp::Ne, I(2), I(3), true},
        {BinOp::Eq, R(0.0), R(-0.0), true},
        {BinOp::Lt, R(-0.0), R(0.0), false},
        {BinOp::Eq, R(NaN), R(NaN), false},
        {BinOp::Ne, R(NaN), R(NaN), true},
        {BinOp::Lt, R(NaN), I(1), false},
        {BinOp::Ge, I(1), R(NaN), false},
        // Ints compare through 64-bit floats.
        {BinOp::Eq, I((int64_t(1) << 53) + 1), I(int64_t(1) << 53), true},
        {BinOp::Eq, S("abc"), S("abc"), true},
        {BinOp::Ne, S("abc"), S("abd"), true},
        {BinOp::Eq, B(true), B(true), true},
        {BinOp::Ne, B(true), B(false), true},
        {BinOp::Eq, Value::range(0, 3, false), Value::range(0, 3, false), true},
        {BinOp::Eq, Value::range(0, 3, false), Value::range(0, 2, true), false},
        {BinOp::Eq, Value::space(IndexSpace{{1}, {3}}), Value::space(IndexSpace{{1}, {3}}), true},
        {BinOp::Eq, Value::space(IndexSpace{{1}, {3}}), Value::space(IndexSpace{{0}, {3}}), false},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(same(ok(binop(c.op, c.a, c.b)), B(c.want)))
            << debug_text(c.a) << " " << op_sym(c.op) << " " << debug_text(c.b);
}

TEST(ValueCompare, Refusals) {
    // The verb follows the operator: `<` reports that it cannot order, `==` and `!=` that they
    // cannot compare. The types are named in the order written, so swapping the operands swaps
    // them in the text.
    EXPECT_EQ(err(binop(BinOp::Lt, S("a"), S("b"))), "cannot order Str and Str");
    EXPECT_EQ(err(binop(BinOp::Eq, B(true), I(1))), "cannot compare Bool and Int");
    EXPECT_EQ(err(binop(BinOp::Ne, I(1), B(true))), "cannot compare Int and Bool");
    EXPECT_EQ(err(binop(BinOp::Lt, B(true), B(false))), "cannot order Bool and Bool");
    EXPECT_EQ(err(binop(BinOp::Eq, Value::range(0, 3, false), I(3))), "cannot compare Range and Int");
    EXPECT_EQ(err(binop(BinOp::Eq, I(3), Value::range(0, 3, false))), "cannot compare Int and Range");
    // Frames have no equality here, not even between two with the same bounds and scale.
    EXPECT_EQ(err(binop(BinOp::Eq, Value::frame(0, 1, Scale::Log), Value::frame(0, 1, Scale::Log))),
              "cannot compare Frame (Log) and Frame (Log)");
    EXPECT_EQ(err(binop(BinOp::Eq, S("a"), I(1))), "cannot compare Str and Int");
    // Against none, a Str gets an answer, false, and not the refusal it gets against an Int.
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, S("a"), Value::none())), B(false)));
}

TEST(FieldCompare, SiteBySite) {
    EXPECT_TRUE(same(ok(binop(BinOp::Gt, reals({1, 5, NaN}), reals({2, 2, 2}))), bools({0, 1, 0})));
    EXPECT_TRUE(same(ok(binop(BinOp::Le, reals({1, 2, 3}), I(2))), bools({1, 1, 0})));
    // The number stays on the left as written: 2 >= 1, 2 >= 2 and 2 >= 3 give 1, 1, 0. Swapping
    // the operands without reversing the operator would give 0, 1, 1.
    EXPECT_TRUE(same(ok(binop(BinOp::Ge, R(2), reals({1, 2, 3}))), bools({1, 1, 0})));
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, reals({1, NaN, -0.0}), reals({1, NaN, 0.0}))), bools({1, 0, 1})));
    EXPECT_TRUE(same(ok(binop(BinOp::Ne, reals({1, NaN}), reals({1, NaN}))), bools({0, 1})));
    // An Int field meets a Real number as Real.
    EXPECT_TRUE(same(ok(binop(BinOp::Lt, ints({1, 2, 3}), R(2.5))), bools({1, 1, 0})));
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, bools({1, 0}), B(true))), bools({1, 0})));
    // Vectors are equal where every component is.
    Value v = F(vec3(), {2}, {1, 2, 3, 1, 2, NaN});
    // The second site matches in two components, but its NaN equals nothing, so the whole site is
    // unequal. One answer comes back per vector, not per component.
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, v, F(vec3(), {}, {1, 2, 3}))), bools({1, 0})));
    EXPECT_TRUE(same(ok(binop(BinOp::Ne, F(vec3(), {}, {1, 2, 3}), v)), bools({0, 1})));
    // A located field keeps its box; two rank-0 fields give a Bool.
    EXPECT_TRUE(same(ok(binop(BinOp::Lt, reals({1, 2}, -3), I(2))), F(Elem::boolean(), {2}, {1, 0}, {-3})));
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, F(vec3(), {}, {1, 2, 3}), F(vec3(), {}, {1, 2, 3}))), B(true)));
    // Complex fields meet Real fields as complex.
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, F(Elem::complex(), {2}, {1, 0, 1, 1}), reals({1, 1}))), bools({1, 0})));
}

TEST(FieldCompare, FiberRefusals) {
    // A Bool can meet a field as a rank-0 one, so here it is the fibers that clash. The Str in the
    // next check cannot, and is refused by its type.
    EXPECT_EQ(err(binop(BinOp::Eq, ints({1}), B(true))), "`==` needs equal fibers, got Int and Bool");
    EXPECT_EQ(err(binop(BinOp::Eq, reals({1}), S("x"))), "cannot compare Array<Real, 1> (1) and Str");
    EXPECT_EQ(err(binop(BinOp::Lt, Value::range(0, 1, false), reals({1}))), "cannot order Range and Array<Real, 1> (1)");
    // Both fields have two sites, but one starts at 1: the boxes must agree, not just the lengths.
    // Only the beginning of the message is checked.
    EXPECT_PRED2(starts, err(binop(BinOp::Eq, reals({1, 2}), reals({1, 2}, 1))),
              "`==` combines two fields over one box, and these differ — 0..2 against 1..3");

    Value v = F(vec3(), {1}, {1, 2, 3});
    EXPECT_EQ(err(binop(BinOp::Lt, v, v)),
              "`<` orders two numbers, and this one is a Vector<Real, 3> — a vector states no order, so order a "
              "component of it, which `v[0]` reads out");
    EXPECT_EQ(err(binop(BinOp::Gt, bools({1}), bools({0}))),
              "`>` orders two numbers, and this one is a Bool — truth declares no order: ask which truth a value "
              "holds with `==`, and count the sites that hold it with a `reduce`");
    // One complex side is enough for an order to be refused, although the other is Real.
    EXPECT_EQ(err(binop(BinOp::Le, reals({1}), F(Elem::complex(), {1}, {1, 0}))),
              "`<=` orders its operands, and ℂ states no order — order by modulus with `abs`, which is what a "
              "comparison over complex data means");
    EXPECT_EQ(err(binop(BinOp::Ge, F(Elem::site(2), {1}, {1, 2}), F(Elem::site(2), {1}, {1, 2}))),
              "`>=` over a Site fiber — ℤ^k carries no order of its own, and a lexicographic one would be a "
              "convention this language never states: compare a coordinate, which `i[0]` reads out");
    EXPECT_EQ(err(binop(BinOp::Lt, F(Elem::color(), {1}, {1, 1, 1}), reals({1}))),
              "`<` orders two numbers, and this one is a Color — a fiber declares no order, and the number a "
              "comparison over it means is the one the document names");
}

TEST(FieldCompare, RotationsAndProducts) {
    Value so2 = F(Elem::so2(), {1}, {1, 0});
    Value so3 = F(Elem::so3(), {1}, {1, 0, 0, 0});
    // The operand is compared with itself and still refused, so the refusal rests on the fiber and
    // not on the values. The advice differs by group: `abs` of the log for SO2, `norm` for SO3.
    EXPECT_EQ(err(binop(BinOp::Eq, so2, so2)),
              "`==` over a SO2 — a rotation round-trips through its chart within a rounding granule, and a unit "
              "quaternion double-covers the rotation it names, so exact equality decides less than it says: ask how "
              "far apart two rotations are, `abs(log(inv(a) * b)) < tol` (R:group-fiber)");
    EXPECT_EQ(err(binop(BinOp::Lt, reals({1}), so3)),
              "`<` over a SO3 — a group declares no order, and the angle between two rotations is what compares "
              "them: `norm(log(inv(a) * b))` (R:group-fiber)");

    // A site takes 3 + 4 = 7 components. Equality goes field by field, so `at` could be compared,
    // but the rotation in `pose` refuses for the whole product, and the message names that field.
    auto posed = product("Posed", {{"at", vec3()}, {"pose", Elem::so3()}});
    Value p = F(Elem::product(posed), {1}, {1, 2, 3, 1, 0, 0, 0});
    EXPECT_EQ(err(binop(BinOp::Eq, p, p)),
              "`==` over Posed: component `pose`: `==` over a SO3 — a rotation round-trips through its chart "
              "within a rounding granule, and a unit quaternion double-covers the rotation it names, so exact "
              "equality decides less than it says: ask how far apart two rotations are, `norm(log(inv(a) * b)) < "
              "tol` (R:group-fiber)");

    // A site takes 1 + 2 = 3 components, so `q` holds (1, 2, 3) and (4, 5, 6). `q2` differs in its
    // last number, part of `v` at the second site, which makes that site unequal and leaves the
    // first equal.
    auto pt = product("Pt", {{"x", Elem::real()}, {"v", Elem::vec_of(Elem::real(), 2)}});
    Value q = F(Elem::product(pt), {2}, {1, 2, 3, 4, 5, 6});
    Value q2 = F(Elem::product(pt), {2}, {1, 2, 3, 4, 5, 7});
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, q, q2)), bools({1, 0})));
    EXPECT_EQ(err(binop(BinOp::Lt, reals({1, 2}), q)),
              "`<` over Pt — a product declares no order; compare a component, one of `x`, `v` (R:product-fiber)");
}

TEST(TruthOperators, SiteBySiteAndRefusals) {
    EXPECT_TRUE(same(ok(binop(BinOp::And, B(true), B(false))), B(false)));
    EXPECT_TRUE(same(ok(binop(BinOp::Or, B(true), B(false))), B(true)));
    // A nonzero component counts as true, and the answer is written as 1: the 2 comes out as 1,
    // not 2.
    EXPECT_TRUE(same(ok(binop(BinOp::And, bools({1, 0, 2}), B(true))), bools({1, 0, 1})));
    EXPECT_TRUE(same(ok(binop(BinOp::Or, B(false), bools({1, 0}))), bools({1, 0})));
    // NaN is not zero, so it counts as true: the third site, 0 or NaN, gives 1.
    EXPECT_TRUE(same(ok(binop(BinOp::Or, bools({1, 0, 0}), bools({0, 0, NaN}))), bools({1, 0, 1})));
    EXPECT_EQ(err(binop(BinOp::And, Value::list({B(true)}), B(true))),
              "`and` joins two truths, got List (n=1) and Bool — the fiber it reads is `Bool`, which a comparison "
              "decides: `a > b` states one at every site of a field, and `if` selects a value from one");
    EXPECT_PRED2(starts, err(binop(BinOp::Or, reals({1}), B(true))), "`or` joins two truths, got Array<Real, 1> (1) and ");
    EXPECT_PRED2(starts, err(binop(BinOp::And, bools({1, 0}), bools({1, 0, 1}))),
              "`and` combines two fields over one box, and these differ — 0..2 against 0..3");
}

// Two Bools are joined without the rank-0 fields they read as; answer and refusal alike are
// what the same operands give as rank-0 Bool fields.
TEST(TruthOperators, TwoBoolsAnswerWhatTheirRankZeroFieldsAnswer) {
    // Turns a Bool into the rank-0 field it stands for, 1.0 or 0.0, and hands other values back
    // unchanged, so a mixed pair is converted on its Bool side alone.
    auto field = [](const Value& v) {
        const bool* t = v.if_bool();
        return t ? F(Elem::boolean(), {}, {*t ? 1.0 : 0.0}) : v;
    };
    // Seven values on either side give 49 pairs for each operator. The values that are not Bools
    // cover the pairs in which just one side, or neither, is a Bool.
    const Value sides[] = {B(true), B(false), I(1), R(0.0), R(NaN), Value::none(), bools({1, 0})};
    for (BinOp op : {BinOp::And, BinOp::Or})
        for (const Value& a : sides)
            for (const Value& b : sides) {
                const Answer direct = binop(op, a, b);
                const Answer plain = binop(op, field(a), field(b));
                const std::string what = debug_text(a) + " " + std::string(op_sym(op)) + " " + debug_text(b);
                // This has to be an ASSERT: if one side answered and the other refused,
                // dereferencing both below would not be valid.
                ASSERT_EQ(direct.ok(), plain.ok()) << what;
                if (direct.ok()) {
                    EXPECT_TRUE(same(*direct, *plain)) << what;
                }
            }
}

} // namespace
} // namespace glimmer::eval
