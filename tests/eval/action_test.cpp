// `@`: rotations acting on vectors and composing, matrices on vectors, covectors paired with
// vectors, metrics lowering vectors and applied to covectors; the refusals of every other
// pairing and of boxes that do not align.
#include <numbers>

#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;


Value at(const Value& a, const Value& b) {
    return ok(binop(BinOp::At, a, b));
}
std::string refusal(const Value& a, const Value& b) {
    return err(binop(BinOp::At, a, b));
}

void expect_near(const Value& got, const std::vector<double>& want, const std::string& what) {
    const Numbers& d = arr(got).data;
    ASSERT_EQ(d.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(d[i], want[i], TOL) << what << " component " << i;
}

TEST(Action, RotationsTurnVectors) {
    struct Row {
        std::string what;
        Value rotation, vector;
        std::vector<double> want;
    };
    const Row rows[] = {
        {"SO2 at 90°", F(Elem::so2(), {}, {0, 1}), F(vec2(), {}, {1, 0}), {0, 1}},
        {"SO2 at 30°",
         F(Elem::so2(), {}, {std::sqrt(3.0) / 2, 0.5}),
         F(vec2(), {}, {2, 0}),
         {std::sqrt(3.0), 1}},
        {"identity", F(Elem::so3(), {}, {1, 0, 0, 0}), F(vec3(), {}, {1, -2, 3}), {1, -2, 3}},
        {"quarter turn about z", F(Elem::so3(), {}, {C45, 0, 0, C45}), F(vec3(), {}, {1, 0, 0}), {0, 1, 0}},
        // -p is the same rotation as p.
        {"its negative", F(Elem::so3(), {}, {-C45, 0, 0, -C45}), F(vec3(), {}, {1, 0, 0}), {0, 1, 0}},
        {"quarter turn about x", F(Elem::so3(), {}, {C45, C45, 0, 0}), F(vec3(), {}, {0, 1, 0}), {0, 0, 1}},
        {"half turn about y", F(Elem::so3(), {}, {0, 0, 1, 0}), F(vec3(), {}, {1, 2, 3}), {-1, 2, -3}},
        // The stored quaternion is used as it stands: (0, 0, 0, 2) is no unit quaternion, and
        // v + w t + q × t with t = 2 q × v gives (1 - 8, 0, 0).
        {"unnormalised", F(Elem::so3(), {}, {0, 0, 0, 2}), F(vec3(), {}, {1, 0, 0}), {-7, 0, 0}},
    };
    for (const Row& r : rows) {
        Value v = at(r.rotation, r.vector);
        EXPECT_EQ(arr(v).elem, arr(r.vector).elem) << r.what;
        expect_near(v, r.want, r.what);
    }
    // A rotation acting on one of its own group composes, as `*` does.
    EXPECT_TRUE(
        same(at(F(Elem::so2(), {}, {0, 1}), F(Elem::so2(), {}, {0, 1})), F(Elem::so2(), {}, {-1, 0})));
    Value q = F(Elem::so3(), {}, {C45, 0, 0, C45});
    expect_near(at(q, q), {0, 0, 0, 1}, "SO3 @ SO3");
}

TEST(Action, FieldsPairSiteBySite) {
    // A rotation field over a box and one vector: a vector field over that box.
    Value turns = F(Elem::so2(), {2}, {1, 0, 0, 1}, {-3});
    Value r = at(turns, F(vec2(), {}, {1, 0}));
    EXPECT_EQ(arr(r).elem, vec2());
    EXPECT_EQ(arr(r).shape, std::vector<uint64_t>{2});
    EXPECT_EQ(arr(r).start, std::vector<int64_t>{-3});
    expect_near(r, {1, 0, 0, 1}, "field @ one");
    // One rotation and a vector field.
    expect_near(at(F(Elem::so2(), {}, {0, 1}), F(vec2(), {2}, {1, 0, 0, 1})), {0, 1, -1, 0}, "one @ field");
    // Two fields over one box, site by site.
    expect_near(at(turns, F(vec2(), {2}, {2, 0, 2, 0}, {-3})), {2, 0, 0, 2}, "field @ field");
    EXPECT_EQ(
        refusal(turns, F(vec2(), {2}, {1, 0, 0, 1})),
        "`@` combines two fields over one box, and these differ — -3..-1 against 0..2 — a bare number lifts, "
        "a range subscript restricts to a sub-box, and any other alignment is stated site by site: "
        "`for i in space(a) { … }` reads both fields at global coordinates (R:located-field)");
    EXPECT_TRUE(same(at(F(Elem::so3(), {0}, {}), F(vec3(), {}, {1, 0, 0})), F(vec3(), {0}, {})));
}

TEST(Action, MatricesCovectorsAndMetrics) {
    // [[1, 2, 3], [4, 5, 6]] @ (1, 0, -1) = (-2, -2).
    Value m = F(Elem::mat(2, 3), {}, {1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(same(at(m, F(vec3(), {}, {1, 0, -1})), F(vec2(), {}, {-2, -2})));
    EXPECT_TRUE(
        same(at(F(Elem::mat(2, 3), {2}, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 1}), F(vec3(), {}, {1, 1, 1})),
             F(vec2(), {2}, {6, 15, 0, 1})));

    // A covector pairs with a vector to a number: a plain Real over the point box.
    Value c = F(Elem::covector(3), {}, {1, 2, 3});
    EXPECT_TRUE(same(at(c, F(vec3(), {}, {4, 5, 6})), R(32)));
    EXPECT_TRUE(same(at(c, F(vec3(), {2}, {1, 0, 0, 0, 0, 1}, {5})), reals({1, 3}, 5)));
    // The sums start from -0.0, so products that are all -0.0 stay -0.0.
    Value zero = at(F(Elem::covector(2), {}, {0, 0}), F(vec2(), {}, {-1, -1}));
    ASSERT_TRUE(zero.if_real());
    EXPECT_TRUE(std::signbit(*zero.if_real()));

    // g = [[1, 2], [2, 5]], stored as its upper triangle (1, 2, 5): g (3, 4) = (11, 26).
    Value g = F(Elem::metric(2), {}, {1, 2, 5});
    EXPECT_TRUE(same(at(g, F(vec2(), {}, {3, 4})), F(Elem::covector(2), {}, {11, 26})));
    EXPECT_TRUE(same(at(g, F(Elem::covector(2), {}, {3, 4})), F(vec2(), {}, {11, 26})));
    // A 3-metric reads (0, 2) and (2, 0) at the same slot: [[1, 2, 3], [2, 4, 5], [3, 5, 6]].
    Value g3 = F(Elem::metric(3), {}, {1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(same(at(g3, F(vec3(), {}, {1, 0, 0})), F(Elem::covector(3), {}, {1, 2, 3})));
    EXPECT_TRUE(same(at(g3, F(vec3(), {}, {0, 0, 1})), F(Elem::covector(3), {}, {3, 5, 6})));
}

TEST(Action, EveryOtherPairingIsRefused) {
    auto action = [](const std::string& l, const std::string& r) {
        return "`@` is the action a fiber declares, and " + l + " against " + r +
               " declares none (R:group-fiber)";
    };
    const Value so2 = F(Elem::so2(), {}, {1, 0});
    const Value so3 = F(Elem::so3(), {}, {1, 0, 0, 0});
    struct Row {
        Value a, b;
        std::string want;
    };
    const Row rows[] = {
        {R(2), F(vec3(), {}, {1, 0, 0}), action("Real", "Vector<Real, 3>")},
        {so3, R(2), action("SO3", "Real")},
        {I(1), I(2), action("Int", "Int")},
        {reals({1}), S("a"), action("Array<Real, 1> (1)", "Str")},
        {F(Elem::mat(2, 3), {}, {1, 2, 3, 4, 5, 6}), F(vec2(), {}, {1, 0}),
         action("Mat<2, 3>", "Vector<Real, 2>")},
        {F(Elem::mat(1, 2), {1}, {1, 2}), F(Elem::vec_of(Elem::integer(), 2), {1}, {1, 0}),
         action("Mat<1, 2>", "Vector<Int, 2>")},
        {F(Elem::metric(2), {}, {1, 0, 1}), F(Elem::vec_of(Elem::complex(), 2), {}, {1, 0, 0, 1}),
         action("Metric<2>", "Vector<Complex, 2>")},
        {F(Elem::metric(2), {}, {1, 0, 1}), F(Elem::covector(3), {}, {1, 0, 0}),
         action("Metric<2>", "Covector<Real, 3>")},
        {F(Elem::covector(2), {}, {1, 0}), F(Elem::covector(2), {}, {1, 0}),
         action("Covector<Real, 2>", "Covector<Real, 2>")},
        {F(Elem::form(2, 3), {}, {1, 0, 0}), F(vec3(), {}, {1, 0, 0}),
         action("Form<2, 3>", "Vector<Real, 3>")},
        {so2, F(vec3(), {}, {1, 0, 0}), action("SO2", "Vector<Real, 3>")},
        {so3, so2, action("SO3", "SO2")},
        {so2, so3, action("SO2", "SO3")},
        {F(vec3(), {}, {1, 0, 0}), so3, action("Vector<Real, 3>", "SO3")},
        {reals({1, 2}), reals({1, 2}), action("Real", "Real")},
    };
    for (const Row& r : rows)
        EXPECT_EQ(refusal(r.a, r.b), r.want);
}

} // namespace
} // namespace glimmer::eval
