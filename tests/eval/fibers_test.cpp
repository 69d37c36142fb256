// Fiber constructors, product construction and product arithmetic, linear algebra and the
// contraction of fields, against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "eval/builtins/linalg.h"
#include "eval/builtins/products.h"
#include "tests/eval/ops_fixture.h"
#include "value/map.h"

namespace glimmer::eval {
namespace {

using namespace opstest;

// Goes through the `vec` builtin, so a test using this helper depends on that constructor working.
// The result is one rank-0 Vector<Real, 2> value, not a field of two numbers, which is what
// `reals({a, b})` gives.
Value vec(double a, double b) { return ok(call("vec", {R(a), R(b)})); }
// Takes the entries row by row: (a, b) is the first row and (c, d) the second. The fiber stores
// them in the same row-major order, so `mat2(1, 2, 3, 4)` reads back as 1, 2, 3, 4 and entry (1,
// 0) is the third argument.
Value mat2(double a, double b, double c, double d) {
    return ok(call("mat", {L({R(a), R(b)}), L({R(c), R(d)})}));
}
// Returns a reference into the array that `v` holds, so `v` has to stay alive while it is read. A
// Value that is no array yields the shared empty list: comparing it with expected components then
// fails on size instead of dereferencing null. Code that indexes the result needs `v` to be an
// array.
const Numbers& data(const Value& v) {
    static const Numbers none;
    return v.if_array() ? v.if_array()->data : none;
}
// A Value that is not a Real records a failure and comes back as NaN. NaN equals nothing, so an
// equality check on it fails too. Where a test expects NaN, the recorded failure is what tells a
// wrong kind of value from a true NaN answer.
double real(const Value& v) {
    EXPECT_TRUE(v.if_real()) << debug_text(v);
    return v.if_real() ? *v.if_real() : NaN;
}
// Only a Value that is no map records a failure here. A missing key or a stored error quietly
// gives the shared default Value, so the caller's own check must catch it. The reference can point
// into `map`, which is why the callers keep the map in a local variable.
const Value& entry(const Value& map, std::string_view key) {
    static const Value none;
    const MapVal* m = map.if_map();
    EXPECT_TRUE(m) << debug_text(map);
    const MapRead* r = m ? m->get(key) : nullptr;
    return r && r->ok() ? r->value() : none;
}
// The size check has to come first, since the loop indexes `want` by the length of `got`.
// ASSERT_EQ leaves just this helper, not the calling test, and it compiles only in a function
// returning void. `tol` is an absolute bound on each component, not a relative one.
void expect_near(std::span<const double> got, const Components& want, double tol = 1e-12) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// The wording names Bool as the offending kind, so this text fits a `vec` call whose refused
// component is a Bool. A refused field gets the same advice with its own type in that place.
const std::string ONE_VALUE_VEC =
    "`vec`: the components are numbers, and this one is Bool — `vec` states one value, and a field of them is "
    "stated site by site: `for i in space(x) { vec(x[i], y[i]) }` reads the sites, and `array([vec(…), …])` reads a "
                                  "List of them as the field";

TEST(FiberConstructors, ValuesAsStated) {
    Value v = vec(1, 2);
    EXPECT_EQ(v.if_array()->elem, Elem::vec_of(Elem::real(), 2));
    EXPECT_EQ(v.if_array()->rank(), 0u);
    EXPECT_EQ(data(v), (Components{1, 2}));
    // Complex components are stored as interleaved real and imaginary parts, so two of them take
    // four numbers: 1+2i and 3+4i become 1, 2, 3, 4.
    Value cv = ok(call("vec", {Value::complex(1, 2), Value::complex(3, 4)}));
    EXPECT_EQ(cv.if_array()->elem, Elem::vec_of(Elem::complex(), 2));
    EXPECT_EQ(data(cv), (Components{1, 2, 3, 4}));
    EXPECT_EQ(data(mat2(1, 2, 3, 4)), (Components{1, 2, 3, 4}));
    EXPECT_EQ(data(ok(call("diag", {L({I(2), I(3)})}))), (Components{2, 0, 0, 3}));
    // A none on the diagonal becomes NaN instead of a refusal. Index 3 is entry (1, 1) of the
    // row-major 2×2 matrix, where the second diagonal value lands.
    EXPECT_TRUE(std::isnan(data(ok(call("diag", {L({I(1), Value::none()})})))[3]));
    Value mink = ok(call("metric", {ok(call("diag", {L({I(-1), I(1), I(1), I(1)})}))}));
    EXPECT_EQ(mink.if_array()->elem, Elem::metric(4));
    // A metric keeps just its upper triangle, row by row: 4 + 3 + 2 + 1 = 10 numbers for 4
    // dimensions. The diagonal entries therefore sit at indexes 0, 4, 7 and 9.
    EXPECT_EQ(data(mink), (Components{-1, 0, 0, 0, 1, 0, 0, 1, 0, 1}));
    // Three plain numbers are taken as the packed triangle itself, in the order (0, 0), (0, 1),
    // (1, 1).
    EXPECT_EQ(data(ok(call("metric", {I(1), I(0), I(1)}))), (Components{1, 0, 1}));
    // A field of two numbers next to a single number gives a field of covectors, with the single
    // number repeated per site: (1, 5) at the first site and (2, 5) at the second.
    Value cov = ok(call("covec", {reals({1, 2}), R(5)}));
    EXPECT_EQ(cov.if_array()->elem, Elem::covector(2));
    EXPECT_EQ(data(cov), (Components{1, 5, 2, 5}));
    // A field of rows gives a field of matrices; a single row applies at every site.
    Value rows = F(Elem::vec_of(Elem::real(), 2), {2}, {1, 2, 3, 4}, {5});
    Value m = ok(call("mat", {rows, L({I(0), I(1)})}));
    EXPECT_EQ(m.if_array()->shape, (std::vector<uint64_t>{2}));
    // The box keeps its origin as well as its size: the rows began at index 5, and the field of
    // matrices must begin there too.
    EXPECT_EQ(m.if_array()->start, (std::vector<int64_t>{5}));
    EXPECT_EQ(data(m), (Components{1, 2, 0, 1, 3, 4, 0, 1}));
}

TEST(FiberConstructors, ComplexTakenApart) {
    EXPECT_EQ(real(ok(call("re", {I(3)}))), 3.0);
    EXPECT_EQ(real(ok(call("im", {I(3)}))), 0.0);
    EXPECT_EQ(real(ok(call("arg", {I(-1)}))), std::numbers::pi);
    EXPECT_EQ(real(ok(call("arg", {Value::complex(0, 2)}))), std::numbers::pi / 2);
    Value args = ok(call("arg", {reals({2, -3, NaN})}));
    // The components of `args` are checked one at a time because NaN is unequal to itself, so
    // comparing the whole list would fail even on the right answer.
    EXPECT_EQ(data(args)[0], 0.0);
    EXPECT_EQ(data(args)[1], std::numbers::pi);
    EXPECT_TRUE(std::isnan(data(args)[2]));
    // An Int passes through `conj` as an Int. Had it been widened to Real or Complex, `if_int`
    // would have nothing to return.
    EXPECT_EQ(*ok(call("conj", {I(2)})).if_int(), 2);
    Value c = ok(call("conj", {Value::complex(1, 0)}));
    // Conjugating 1+0i flips the sign of the zero. The sign bit is read directly because -0.0 ==
    // 0.0, so an equality check would accept either zero.
    EXPECT_TRUE(std::signbit(data(c)[1]));
    EXPECT_EQ(data(ok(call("conj", {Value::complex(1, -2)}))), (Components{1, 2}));
    Value v3 = ok(call("vec", {I(1), I(2), I(3)}));
    EXPECT_EQ(data(ok(call("conj", {v3}))), data(v3));
}

TEST(FiberConstructors, RefusalsAsWorded) {
    struct Row {
        std::string name;
        std::vector<Value> args;
        std::string want;
    };
    // Two sites of 2-vectors. The `mat` row that uses it pairs it with a field of three sites, so
    // the boxes disagree and there is no site-by-site pairing.
    const Value field_vec = F(Elem::vec_of(Elem::real(), 2), {2}, {1, 2, 3, 4});
    const Row rows[] = {
        {"vec", {I(1)}, "`vec`: expected 2..8 argument(s), got 1"},
        {"vec", {I(1), B(true)}, ONE_VALUE_VEC},
        {"vec", {Value::complex(1, 2), I(3)},
         "`vec`: a number stands for a Real component, and this call's fiber is Complex"},
        {"vec", {Value::complex(1, 2), vec(1, 2)},
         "`vec`: the components share one fiber, and this call mixes Complex with Vector<Real, 2>"},
        {"vec", {reals({1, 2}), reals({3, 4})},
         "`vec`: the components are numbers, and this one is Array<Real, 1> (2) — `vec` states one value, and a field "
         "of them is stated site by site: `for i in space(x) { vec(x[i], y[i]) }` reads the sites, and "
         "`array([vec(…), …])` reads a List of them as the field"},
        {"metric", {I(1), I(2)}, ""}, // the frame's count refusal, tested with the frame
        {"metric", {I(1)},
         "`metric`: two signatures — a symmetric `Mat`, which `diag([-1, 1, 1, 1])` states, or the upper triangle "
         "row-major, 3 components for 2 dimensions, 6 for 3, 10 for 4 — and this call states 1"},
        {"metric", {mat2(1, 2, 3, 4)},
         "`metric`: the form is symmetric, and this matrix holds 2.0 at (0, 1) against 3.0 at (1, 0) — `pull(g, m)` is "
         "the sandwich that makes a symmetric one out of a map (R:group-fiber)"},
        {"metric", {vec(1, 2)},
         "`metric`: one argument is the symmetric `Mat` the form is written as — `diag([-1, 1, 1, 1])` states "
         "Minkowski — and this fiber is Vector<Real, 2>"},
        {"mat", {L({I(1), I(2)}), L({I(3), I(4), I(5)})},
         "`mat`: the rows share one width, and this call mixes Vector<Real, 2> with Vector<Real, 3>"},
        {"mat", {L({}), L({I(1)})},
         "`mat`: each row is a Vector — `vec(a, b, …)`, or a numeric List written in place — and this is List (n=0)"},
        {"mat", {field_vec, F(Elem::vec_of(Elem::real(), 2), {3}, {1, 2, 3, 4, 5, 6})}, ""},
        {"diag", {L({I(5)})}, "`diag`: the width is 2 through 8, and this List states 1"},
        {"diag", {I(5)},
         "`diag`: the diagonal is a List of numbers written in place — `diag([1, 1, 1])` is the identity on 3 "
         "dimensions — and this is Int"},
        {"complex", {I(1), S("x")},
         "`complex`: the components are numbers, and this one is Str — `complex` states one value, and a field of "
         "them is stated site by site: `for i in space(x) { complex(x[i], y[i]) }` reads the sites, and "
         "`array([complex(…), …])` reads a List of them as the field"},
        {"re", {vec(1, 2)},
         "`re`: expected a Complex-fibered array, got fiber Vector<Real, 2> — a subscript reads a vector fiber's "
         "component, `v[k]`"},
        {"im", {S("x")}, "`im`: expected a number or a Complex-fibered array, got Str"},
        {"conj", {mat2(1, 0, 0, 1)}, "`conj`: expected a number or a Complex-fibered array, got Mat<2, 2>"},
    };
    for (const Row& row : rows) {
        // The call and `err` run before `want` is looked at, so a row with an empty `want` still
        // exercises the refusal and leaves just its wording unchecked.
        std::string got = err(call(row.name, row.args));
        if (!row.want.empty()) {
            EXPECT_EQ(got, row.want) << row.name;
        }
    }
}

TEST(LinearAlgebra, DeterminantsAndTraces) {
    struct Row {
        Value m;
        double want;
    };
    // Along the first row the cofactors give 2·(0·5 + 1·4) = 8, then 3·(2·5 + 1·1) = 33, then
    // 1·(2·4 − 0·1) = 8, for a sum of 49.
    const Value m3 = ok(call("mat", {L({I(2), I(-3), I(1)}), L({I(2), I(0), I(-1)}), L({I(1), I(4), I(5)})}));
    const Row rows[] = {
        {mat2(1, 2, 3, 4), -2.0},
        {mat2(0, 1, 1, 0), -1.0},
        {mat2(1, 0, 2, 0), 0.0},
        {m3, 49.0}, // cofactor expansion along the first row: 2·4 + 3·11 + 1·8
    };
    for (const Row& row : rows)
        EXPECT_NEAR(real(ok(call("det", {row.m}))), row.want, 1e-12);
    // A zero column stops at once with +0.
    EXPECT_FALSE(std::signbit(real(ok(call("det", {mat2(-1, 0, 2, 0)})))));
    // Near-singular: 1·(1 + 1e-10) − 1·1, to the rounding of 1 + 1e-10.
    EXPECT_NEAR(real(ok(call("det", {mat2(1, 1, 1, 1 + 1e-10)}))), 1e-10, 1e-16);
    // A NaN entry must reach the answer as a NaN Real, not be taken for a singular matrix with
    // determinant 0.
    EXPECT_TRUE(std::isnan(real(ok(call("det", {mat2(NaN, 1, 1, 1)})))));
    EXPECT_EQ(real(ok(call("trace", {ok(call("diag", {L({I(1), I(2), I(3)})}))}))), 6.0);
    Value m23 = ok(call("mat", {L({I(1), I(2), I(3)}), L({I(4), I(5), I(6)})}));
    // The three refusals here differ in kind: a matrix that is not square, an array whose fiber is
    // not a Mat, and a value that is no array at all.
    EXPECT_EQ(err(call("trace", {m23})), "`trace`: a square matrix has one, and this is Mat<2, 3>");
    EXPECT_EQ(err(call("det", {vec(1, 2)})), "`det` reads the Mat fiber, and this fiber is Vector<Real, 2>");
    EXPECT_EQ(err(call("det", {I(1)})), "`det`: expected a Mat-fibered array, got Int");
    // Per site over a field of matrices.
    Value field = F(Elem::mat(2, 2), {2}, {1, 2, 3, 4, 2, 0, 0, 4});
    // The determinants are 1·4 − 2·3 = −2 and 2·4 − 0·0 = 8, one number per site in site order.
    EXPECT_EQ(data(ok(call("det", {field}))), (Components{-2, 8}));
}

TEST(LinearAlgebra, InversesAndSolves) {
    expect_near(data(ok(call("inv", {mat2(2, 0, 0, 4)}))), {0.5, 0, 0, 0.25});
    // [[4, 7], [2, 6]]⁻¹ = [[6, −7], [−2, 4]] / 10.
    expect_near(data(ok(call("inv", {mat2(4, 7, 2, 6)}))), {0.6, -0.7, -0.2, 0.4});
    // The second row is twice the first, so the determinant is 1·4 − 2·2 = 0.
    EXPECT_EQ(err(call("inv", {mat2(1, 2, 2, 4)})),
              "`inv`: this matrix is singular — invertibility is data-dependent, so the refusal lives at the value "
              "rather than in the fiber grammar (R:failure-modes, R:group-fiber)");
    Value g = ok(call("metric", {I(1), I(0), I(-1)}));
    // diag(1, −1) is its own inverse, and the answer stays in the packed three-number form instead
    // of widening to a 2×2 Mat.
    EXPECT_EQ(data(ok(call("inv", {g}))), (Components{1, 0, -1}));
    // [[2, 1], [1, 2]]⁻¹ = [[2, −1], [−1, 2]] / 3, packed.
    expect_near(data(ok(call("inv", {ok(call("metric", {I(2), I(1), I(2)}))}))), {2.0 / 3, -1.0 / 3, 2.0 / 3});
    // All three packed entries are 1, so the determinant is 1·1 − 1² = 0. The wording says
    // degenerate and metric, where a Mat is called singular.
    EXPECT_EQ(err(call("inv", {ok(call("metric", {I(1), I(1), I(1)}))})),
              "`inv`: this metric is degenerate — a Determined failure, as a singular matrix inverse is "
              "(R:failure-modes, R:group-fiber)");
    Value rot = F(Elem::so2(), {}, {std::cos(0.3), std::sin(0.3)});
    // A rotation in the plane is held as its cosine and sine, so the inverse is the rotation by
    // −0.3: the same cosine with the sine negated.
    expect_near(data(ok(call("inv", {rot}))), {std::cos(-0.3), std::sin(-0.3)});
    // The first component is kept and the other three are negated. The input has squared length 1
    // + 4 + 9 + 16 = 30, and the expected answer is not divided by it: inversion here assumes unit
    // length and does not normalize.
    EXPECT_EQ(data(ok(call("inv", {F(Elem::so3(), {}, {1, 2, 3, 4})}))), (Components{1, -2, -3, -4}));
    EXPECT_EQ(err(call("inv", {vec(1, 2)})),
              "`inv`: inverts a group-, Mat- or Metric-fibered array, and this is Vector<Real, 2>");

    EXPECT_EQ(data(ok(call("solve", {mat2(2, 0, 0, 4), vec(2, 4)}))), (Components{1, 1}));
    Value listed = ok(call("solve", {mat2(2, 0, 0, 4), L({I(2), I(4)})}));
    // A List for `b` is read as a field with one site, so the answer has shape (1) and holds one
    // 2-vector, not two numbers in a box of 2.
    EXPECT_EQ(listed.if_array()->shape, (std::vector<uint64_t>{1}));
    EXPECT_EQ(data(listed), (Components{1, 1}));
    // x + y = 2, x + (1 + 1e-10)·y = 2 + 1e-10 has the solution (1, 1), to the conditioning.
    expect_near(data(ok(call("solve", {mat2(1, 1, 1, 1 + 1e-10), vec(2, 2 + 1e-10)}))), {1, 1}, 1e-5);
    // The width of the matrix fixes the length of `b`: a 2×2 matrix takes two numbers, and this
    // List states three.
    EXPECT_EQ(err(call("solve", {mat2(2, 0, 0, 4), L({I(1), I(2), I(3)})})),
              "`solve`: `b` is a Vector<Real,2> channel, and this is List (n=3)");
    EXPECT_EQ(err(call("solve", {mat2(1, 2, 2, 4), vec(1, 1)})),
              "`solve`: this system is singular — invertibility is data-dependent, so the refusal lives at the value "
              "(R:failure-modes, R:group-fiber)");
    EXPECT_EQ(err(call("solve", {vec(1, 2), vec(1, 2)})),
              "`solve`: `A` is a Mat-fibered array, and this fiber is Vector<Real, 2>");
    // A NaN pivot passes and flows into the answer.
    EXPECT_TRUE(std::isnan(data(ok(call("solve", {mat2(NaN, 0, 0, 1), vec(1, 1)})))[0]));
    // A field of matrices against a List (box [1]) meets the box rule.
    err(call("solve", {F(Elem::mat(2, 2), {2}, {1, 0, 0, 1, 1, 0, 0, 1}), L({I(1), I(2)})}));
}

TEST(LinearAlgebra, Pullbacks) {
    Value g = ok(call("metric", {I(1), I(0), I(1)}));
    // Pulling along the identity must give the metric back unchanged, still packed as three
    // numbers.
    EXPECT_EQ(data(ok(call("pull", {g, mat2(1, 0, 0, 1)}))), (Components{1, 0, 1}));
    // mᵀ·g·m with g = diag(−1, 1) and m = [[1, 2], [3, 4]]: [[8, 10], [10, 12]].
    Value mink = ok(call("metric", {I(-1), I(0), I(1)}));
    EXPECT_EQ(data(ok(call("pull", {mink, mat2(1, 2, 3, 4)}))), (Components{8, 10, 12}));
    // Three rows and two columns: a map from 2 dimensions into 3. `g` measures 2 dimensions, so it
    // cannot be pulled along it; a Metric<3> would fit and give a Metric<2>.
    Value m32 = ok(call("mat", {L({I(1), I(0)}), L({I(0), I(1)}), L({I(1), I(1)})}));
    EXPECT_EQ(err(call("pull", {g, m32})),
              "`pull`: the map lands in the metric's space, so its rows match — got Metric<2> along Mat<3, 2>");
    EXPECT_EQ(err(call("pull", {I(1), m32})), "`pull`: a Metric pulled along a Mat, got Int and Mat<3, 2>");
}

TEST(Contractions, DotAndNorm) {
    EXPECT_EQ(real(ok(call("dot", {ok(call("vec", {I(1), I(2), I(3)})), ok(call("vec", {I(4), I(5), I(6)}))}))), 32.0);
    EXPECT_EQ(real(ok(call("norm", {vec(3, 4)}))), 5.0);
    EXPECT_EQ(real(ok(call("norm", {Value::complex(3, 4)}))), 5.0);
    // conj(a)·a = |a|² with a zero imaginary part, per site.
    Value zs = F(Elem::complex(), {2}, {3, 4, 1, -1});
    EXPECT_EQ(data(ok(call("dot", {zs, zs}))), (Components{25, 0, 2, 0}));
    // The left complex operand is conjugated, the right one never.
    Value r2 = F(Elem::vec_of(Elem::real(), 2), {1}, {1, 2});
    Value c2 = F(Elem::vec_of(Elem::complex(), 2), {1}, {1, 1, 0, 1});
    // 1·(1 + i) + 2·i = 1 + 3i. With the operands swapped, the complex side is conjugated: (1 −
    // i)·1 + (−i)·2 = 1 − 3i. The order of the arguments therefore shows in the sign of the
    // imaginary part.
    EXPECT_EQ(data(ok(call("dot", {r2, c2}))), (Components{1, 3}));
    EXPECT_EQ(data(ok(call("dot", {c2, r2}))), (Components{1, -3}));
    // Vector<Vector<Real, 2>, 3> against Vector<Real, 3>: the inner vectors weighted.
    Value nested = F(Elem::vec_of(Elem::vec_of(Elem::real(), 2), 3), {}, {1, 2, 3, 4, 5, 6});
    Value w = ok(call("vec", {I(1), I(0), I(2)}));
    // The outer index is contracted and the inner vectors survive: 1·(1, 2) + 0·(3, 4) + 2·(5, 6)
    // = (11, 14).
    Value got = ok(call("dot", {nested, w}));
    EXPECT_EQ(got.if_array()->elem, Elem::vec_of(Elem::real(), 2));
    EXPECT_EQ(data(got), (Components{11, 14}));
    // Two operands of the same nested fiber contract all the way down to one Real, the sum of
    // squares 1 + 4 + 9 + 16 + 25 + 36 = 91.
    EXPECT_EQ(real(ok(call("dot", {nested, nested}))), 91.0);
    // Infinities flow through.
    EXPECT_EQ(real(ok(call("norm", {vec(INFINITY, 1)}))), INFINITY);

    struct Row {
        Value a, b;
        std::string want;
    };
    const Row rows[] = {
        {F(vec3(), {1}, {1, 2, 3}), F(Elem::vec_of(Elem::real(), 2), {1}, {1, 2}),
         "`dot`: contracts one index of each fiber, and Vector<Real, 3> against Vector<Real, 2> states no such pairing"},
        {reals({1, 2}), reals({1, 2}),
         "`dot`: contracts a fiber index, and this argument's fiber is Real — scale a Real-fibered array with `*`"},
        {F(Elem::color(), {1}, {1, 0, 0}), vec(1, 2),
         "`dot`: a Color is a fiber with no length and no angle — use `mix` to blend two of them, and a colormap to "
         "give values colors"},
        {vec(1, 2), F(Elem::so2(), {1}, {1, 0}),
         "`dot`: a SO2 carries no inner product — the algebra does: `log` reaches it, and `dot`/`norm` speak there "
         "(R:group-fiber)"},
        {ok(call("metric", {I(1), I(0), I(1)})), vec(1, 2),
         "`dot`: a Metric<2> is the pairing itself — `g @ a @ b` is the scalar it takes (R:group-fiber)"},
        {I(3), vec(1, 2), "`dot`: expected vector-fibered arrays, got Int — build one with `vec`"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(err(call("dot", {row.a, row.b})), row.want);
    EXPECT_EQ(err(call("norm", {I(3)})), "`norm`: expected vector-fibered arrays, got Int — build one with `vec`");
    const Value three[] = {vec(1, 2), vec(1, 2), vec(1, 2)};
    // Calls the function behind the builtin directly, so the count refusal seen here comes from
    // `dot_arrays` itself.
    EXPECT_EQ(err(dot_arrays("dot", three)), "`dot`: expected 2..2 argument(s), got 3");
}

// Each call makes a new definition object, so two calls give products that agree in their fields
// but are declared apart. A site takes three numbers: `x`, then the two components of `v`.
std::shared_ptr<const ProductDef> def_p(std::string name = "P") {
    return std::make_shared<const ProductDef>(
        ProductDef{name, name, {{"x", Elem::real()}, {"v", Elem::vec_of(Elem::real(), 2)}}});
}

TEST(Products, Construction) {
    auto p = def_p();
    Value one = ok(product_ctor(p, std::vector<Value>{I(1), ok(call("vec", {I(2), I(3)}))}));
    EXPECT_EQ(data(one), (Components{1, 2, 3}));
    EXPECT_EQ(err(product_ctor(p, std::vector<Value>{I(1)})), "`P` takes 2 component(s), and this call states 1");
    // Unlike a row of `mat` or the `b` of `solve`, a List of numbers is not read as a vector here;
    // the component must already be a Vector value.
    EXPECT_EQ(err(product_ctor(p, std::vector<Value>{R(1.5), L({I(2), I(3)})})),
              "`P`: component `v` is Vector<Real, 2>, and this argument is List (n=2)");
    Value field = F(Elem::vec_of(Elem::real(), 2), {2}, {1, 2, 3, 4});
    EXPECT_EQ(err(product_ctor(p, std::vector<Value>{I(1), field})),
              "`P`: component `v` is one Vector<Real, 2>, and this argument is a field, Array<Vector<Real, 2>, 1> (2) — "
              "a field of `P` is stated site by site, `for u in U { P(…) }`");
    auto q = std::make_shared<const ProductDef>(ProductDef{"Q", "Q", {{"n", Elem::integer()}}});
    // Widening goes one way: an Int fills a Real component, as in the first construction above,
    // but a Real is refused where the component is an Int.
    EXPECT_EQ(err(product_ctor(q, std::vector<Value>{R(2.5)})), "`Q`: component `n` is Int, and this argument is Real");
    // An Int vector fills a Real vector field.
    EXPECT_EQ(data(ok(product_ctor(p, std::vector<Value>{I(1), F(Elem::vec_of(Elem::integer(), 2), {}, {5, 6})}))),
              (Components{1, 5, 6}));

    const std::string names[] = {"a", "b"};
    // No definition is passed in: the component fibers are taken from the values themselves, so
    // `a` becomes Int and `b` becomes Bool.
    Value lit = ok(product_stated(names, std::vector<Value>{I(1), B(true)}));
    const ProductDef& d = lit.if_array()->elem.def();
    EXPECT_EQ(d.fields[0].second, Elem::integer());
    EXPECT_EQ(d.fields[1].second, Elem::boolean());
    // The span is cut to the first name so that names and values agree in number, and the refusal
    // is about the List and not the count.
    EXPECT_EQ(err(product_stated(std::span(names, 1), std::vector<Value>{L({I(1), I(2)})})),
              "component `a` is List (n=2), and a component holds one site — a number, or a fiber's own rank-0 value");

    // `norm` of a product takes `abs` of its Real fields, which the Math family answers.
    Answer norms = call("norm", {ok(product_ctor(p, std::vector<Value>{I(-3), vec(3, 4)}))});
    // Either outcome passes, depending on whether `abs` is available to the build. On success the
    // components are |−3| = 3 and √(3² + 4²) = 5. On failure the message must begin by naming `x`,
    // the component that needs `abs`; `rfind` at position 0 tests for that prefix.
    if (norms.ok()) {
        EXPECT_EQ(*entry(*norms, "x").if_real(), 3.0);
        EXPECT_EQ(*entry(*norms, "v").if_real(), 5.0);
    } else {
        EXPECT_EQ(norms.error().rfind("`norm` over P: component `x`: ", 0), 0u) << norms.error();
    }
}

TEST(Products, ArithmeticAndDots) {
    auto p = def_p();
    Value a = ok(product_ctor(p, std::vector<Value>{R(1), vec(2, 3)}));
    Value b = ok(product_ctor(p, std::vector<Value>{R(4), vec(5, 6)}));
    EXPECT_EQ(data(ok(binop(BinOp::Add, a, b))), (Components{5, 7, 9}));
    EXPECT_EQ(data(ok(binop(BinOp::Mul, a, I(2)))), (Components{2, 4, 6}));
    std::string wrapped = err(binop(BinOp::Div, I(2), a));
    // The 2 is lifted into both components. Dividing it by the Real `x` works, and dividing it by
    // the vector `v` does not, so the message names `v` although `x` comes first.
    EXPECT_EQ(wrapped.rfind("`/` over P: component `v`: ", 0), 0u) << wrapped;
    EXPECT_EQ(err(binop(BinOp::Add, a, reals({1, 2}))),
              "`+` between P and Array<Real, 1> (2) — a product combines with its own fiber factor by factor, or with a "
              "number lifted into every component (R:product-fiber)");
    // Declared apart with equal fields: they combine, and the left definition is kept.
    Value other = ok(product_ctor(def_p("P2"), std::vector<Value>{R(1), vec(1, 1)}));
    // `other` stands on the left so that the name of the result shows which definition was kept;
    // with `a` on the left it would be P.
    Value sum = ok(binop(BinOp::Add, other, a));
    EXPECT_EQ(sum.if_array()->elem.def().name, "P2");
    auto swapped = std::make_shared<const ProductDef>(
        ProductDef{"S", "S", {{"v", Elem::vec_of(Elem::real(), 2)}, {"x", Elem::real()}}});
    // The same two fields in the other order make a different fiber: order counts as well as names
    // and types.
    Value s = ok(product_ctor(swapped, std::vector<Value>{vec(1, 1), R(1)}));
    EXPECT_EQ(err(binop(BinOp::Add, a, s)),
              "`+` between P and S — a fiber is its components, and these state different ones (R:product-fiber)");

    // The answer is a map keyed by component name, not a single sum: `x` gives 1·4 = 4 and `v`
    // gives 2·5 + 3·6 = 28.
    Value dots = ok(call("dot", {a, b}));
    EXPECT_EQ(*entry(dots, "x").if_real(), 4.0);
    EXPECT_EQ(*entry(dots, "v").if_real(), 28.0);
    // The product is the right operand here, yet the message still names P first.
    EXPECT_EQ(err(call("dot", {vec(1, 2), a})),
              "`dot` between P and Vector<Real, 2> — a product combines with its own fiber factor by factor, or with "
                                                "a number lifted into every component (R:product-fiber)");
}

} // namespace
} // namespace glimmer::eval
