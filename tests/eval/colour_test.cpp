// Colours and blends: the constructors, the viridis ramp, `mix`, `interp` and `step` over
// every fiber, and their refusals. Expected colours were computed apart from the code under
// test, with the published Oklab matrices and the sRGB transfer formula.
#include "eval/builtins/colour.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "eval/ops/operands.h"
#include "tests/eval/ops_fixture.h"
#include "value/cmap.h"

namespace glimmer::eval {
namespace {
using namespace opstest;


// Builds a List of Reals, not an array, so a case that passes it also tests that a List of numbers
// is read as a series. Cases that need the array form use `reals`.
Value nums(std::initializer_list<double> xs) {
    std::vector<Value> items;
    for (double x : xs)
        items.push_back(R(x));
    return list(std::move(items));
}
Value colours(std::vector<std::array<double, 3>> cs) { return Value::array(ArrayData::colors(cs)); }
// A rank-0 rotation is held as its cosine and sine, so 170 and -190 degrees give the same rotation
// up to rounding.
Value so2_deg(double degrees) {
    const double r = degrees * M_PI / 180.0;
    return F(Elem::so2(), {}, {std::cos(r), std::sin(r)});
}

// Every component of `got` within `tol` of `want` (colours go through Oklab and back, which
// keeps about eight digits), with the same fiber, shape and start.
::testing::AssertionResult near(const Value& got, const ArrayData& want, double tol = 1e-7) {
    const ArrayData* a = got.if_array();
    if (!a)
        return ::testing::AssertionFailure() << "not an array: " << debug_text(got);
    // Fiber, shape, start and length must agree exactly; the tolerance applies to the components
    // alone. The length has to be checked before the loop, which indexes `a->data` by the size of
    // `want.data`.
    if (!(a->elem == want.elem) || a->shape != want.shape || a->start != want.start ||
        a->data.size() != want.data.size())
        return ::testing::AssertionFailure() << "got " << debug_text(*a) << "\nwant " << debug_text(want);
    // The test inside is a negated `<=`, since NaN compares false with everything: a NaN component
    // gives a NaN difference and fails, where a check for `> tol` would let it through.
    for (size_t k = 0; k < want.data.size(); ++k)
        if (!(std::abs(a->data[k] - want.data[k]) <= tol))
            return ::testing::AssertionFailure() << "component " << k << ": got " << a->data[k] << ", want "
                                                 << want.data[k] << "\n" << debug_text(*a);
    return ::testing::AssertionSuccess();
}
ArrayData one(double r, double g, double b) { return ArrayData{{}, Elem::color(), {r, g, b}, {}}; }
ArrayData column(std::vector<std::array<double, 3>> cs) { return ArrayData::colors(cs); }

const double GREY = 0.21404114048223255; // sRGB 0.5, decoded
const std::array<double, 3> VIRIDIS0 = {0.05780543019106723, 0.0003035269835488375, 0.08865558628577294};

TEST(Colours, Constructors) {
    struct Row {
        std::string_view name;
        std::vector<Value> args;
        ArrayData want;
    };
    // Arguments of `rgb` are sRGB-encoded and the wanted components are linear. The third row
    // covers both parts of the curve and shows that nothing is clamped: 0.02 is divided by 12.92,
    // 1.2 becomes (1.255 / 1.055)^2.4, which is above 1, and -0.1 stays negative. Where one
    // channel is a list, the single values of the others repeat along it. With no chroma the hue
    // makes no difference, so both sites of that `oklch` row are white.
    const Row rows[] = {
        {"rgb", {I(1), I(0), I(0)}, one(1, 0, 0)},
        {"rgb", {R(0.5), R(0.5), R(0.5)}, one(GREY, GREY, GREY)},
        {"rgb", {R(0.02), R(1.2), R(-0.1)}, one(0.02 / 12.92, std::pow(1.255 / 1.055, 2.4), -0.1 / 12.92)},
        {"rgb", {nums({0, 1}), I(0), I(0)}, column({{0, 0, 0}, {1, 0, 0}})},
        // One site, but stated by an array: still a column.
        {"rgb", {reals({0.5}), I(0), I(0)}, column({{GREY, 0, 0}})},
        {"oklch", {R(0.7), R(0.1), I(200)}, one(0.051612162903219114, 0.4398430539804024, 0.47267388030651347)},
        {"oklch", {I(1), I(0), nums({0, 90})}, column({{1, 1, 1}, {1, 1, 1}})},
        {"hex", {S("#ff0000")}, one(1, 0, 0)},
        {"hex", {S("f00")}, one(1, 0, 0)},
        {"hex", {S("#FfFfFf")}, one(1, 1, 1)},
        {"hex", {S("808080")}, one(std::pow((128 / 255.0 + 0.055) / 1.055, 2.4),
                                   std::pow((128 / 255.0 + 0.055) / 1.055, 2.4),
                                   std::pow((128 / 255.0 + 0.055) / 1.055, 2.4))},
    };
    // The label reads `args[0]`, so a row needs at least one argument. `viridis` takes none and is
    // checked below the loop.
    for (const Row& r : rows)
        EXPECT_TRUE(near(ok(call(r.name, r.args)), r.want)) << r.name << " " << debug_text(r.args[0]);

    Value v = ok(call("viridis", {}));
    ASSERT_EQ(arr(v).shape, std::vector<uint64_t>{9});
    EXPECT_TRUE(near(Value::color(arr(v).color_at(0)), one(VIRIDIS0[0], VIRIDIS0[1], VIRIDIS0[2])));
    EXPECT_TRUE(same(v, ok(call("viridis", {}))));
}

TEST(Colours, ConstructorRefusals) {
    struct Row {
        std::string_view name;
        std::vector<Value> args;
        std::string want;
    };
    // Channels must share one length or hold a single value: with 3, 2 and 1 it is the two that
    // fails. An empty list is refused as a channel just as a Str is, and `hex` takes three or six
    // digits after at most one '#', so four digits and a doubled '#' both fail.
    const Row rows[] = {
        {"rgb", {nums({0, 1, 0.5}), nums({0, 1}), I(0)},
         "the channels hold 3, 2, 1 value(s) — each states one apiece or one for all"},
        {"rgb", {I(1), I(0)}, "`rgb`: expected 3..3 argument(s), got 2"},
        {"rgb", {S("red"), I(0), I(0)}, "`rgb`: r is a number or a Series1D, and this one is Str"},
        {"oklch", {R(0.5), R(0.1), B(true)}, "`oklch`: h is a number or a Series1D, and this one is Bool"},
        {"oklch", {R(0.5), list({}), I(0)}, "`oklch`: c is a number or a Series1D, and this one is List (n=0)"},
        {"hex", {S("#ff00")}, "`hex`: \"#ff00\" is no color — \"#rrggbb\" or \"#rgb\", the '#' optional"},
        {"hex", {S("##fff")}, "`hex`: \"##fff\" is no color — \"#rrggbb\" or \"#rgb\", the '#' optional"},
        {"hex", {I(1)}, "`hex`: expected the Str a color is written as, got Int"},
        {"viridis", {I(1)}, "`viridis`: expected 0..0 argument(s), got 1"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(err(call(r.name, r.args)), r.want) << r.name;
}

TEST(Blends, MixOverFibers) {
    const Value red = Value::color(1, 0, 0);
    const Value blue = Value::color(0, 0, 1);
    auto so2_at = [](double degrees) {
        const double r = degrees * M_PI / 180.0;
        return ArrayData{{}, Elem::so2(), {std::cos(r), std::sin(r)}, {}};
    };
    // sqrt(0.5) is both the cosine and the sine of 45 degrees, and a unit quaternion holds half
    // its angle, so (h, 0, 0, h) is a quarter turn about the third axis.
    const double h = std::sqrt(0.5);
    // Half of that quarter turn is 45 degrees, whose half angle is 22.5 degrees, or pi / 8.
    // Averaging the two quaternions by component would give one shorter than 1.
    const double c225 = std::cos(M_PI / 8), s225 = std::sin(M_PI / 8);
    struct Row {
        std::string what;
        std::vector<Value> args;
        ArrayData want;
    };
    // Each fiber has its own blend. From 170 to -170 degrees the short way is 20 degrees through
    // 180, so the middle is 180 and not 0. Vectors blend by component: at a quarter, the site (1,
    // 2, 3) moves towards (4, 4, 4) to (1.75, 2.5, 3.25), and the field's start of 5 is kept. A
    // fraction of 1.5 goes beyond the second colour instead of stopping there. The number 0
    // against the field (10, 20) gives (5, 10), an answer that does not keep the start 3.
    const Row rows[] = {
        {"black to white in Oklab", {S("#000000"), S("#ffffff"), R(0.5)},
         one(0.12500000869164013, 0.12499999753591316, 0.1249999673394252)},
        {"red to blue", {red, blue, R(0.25)}, one(0.5639688221207497, 0.06666295765830907, 0.1527822639892734)},
        {"red to blue, extrapolated", {red, blue, R(1.5)},
         one(0.06748681354193437, -0.2319677501409552, 2.002151997552517)},
        {"a column of four with one colour",
         {colours({{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 1}}), blue, R(0.25)},
         column({{0.5639688221207497, 0.06666295765830907, 0.1527822639892734},
                 {0.5639688221207497, 0.06666295765830907, 0.1527822639892734},
                 {0.5639688221207497, 0.06666295765830907, 0.1527822639892734},
                 {0, 0, 1}})},
        {"fractions apiece", {red, blue, nums({0, 1})}, column({{1, 0, 0}, {0, 0, 1}})},
        {"SO2 the short way", {so2_deg(170), so2_deg(-170), R(0.5)}, so2_at(180)},
        {"SO2 within a half turn", {so2_deg(10), so2_deg(100), R(0.5)}, so2_at(55)},
        {"SO3 slerp", {F(Elem::so3(), {}, {1, 0, 0, 0}), F(Elem::so3(), {}, {h, 0, 0, h}), R(0.5)},
         ArrayData{{}, Elem::so3(), {c225, 0, 0, s225}, {}}},
        {"vectors component by component",
         {F(vec3(), {2}, {0, 0, 0, 1, 2, 3}, {5}), F(vec3(), {}, {4, 4, 4}), R(0.25)},
         ArrayData{{2}, vec3(), {1, 1, 1, 1.75, 2.5, 3.25}, {5}}},
        {"complex", {F(Elem::complex(), {}, {0, 2}), F(Elem::complex(), {}, {4, -2}), R(0.5)},
         ArrayData{{}, Elem::complex(), {2, 0}, {}}},
        // The fractions are the first to hold all three sites: the answer lies over their box.
        {"over the box of t", {F(vec3(), {}, {0, 0, 0}), F(vec3(), {}, {1, 1, 1}), reals({0, 0.5, 1}, -1)},
         ArrayData{{3}, vec3(), {0, 0, 0, 0.5, 0.5, 0.5, 1, 1, 1}, {-1}}},
        {"a number against a field", {R(0.0), reals({10, 20}, 3), R(0.5)}, ArrayData::series({5, 10})},
        {"two numeric lists", {nums({0, 10}), nums({10, 20}), nums({0.5, 1})}, ArrayData::series({5, 20})},
    };
    for (const Row& r : rows)
        EXPECT_TRUE(near(ok(call("mix", r.args)), r.want)) << r.what;

    // With single values throughout, the answer is a plain Real: 0 + (10 - 0) * 0.25 = 2.5. An Int
    // endpoint is accepted beside a Real one; two Ints are refused in `MixRefusals`.
    EXPECT_TRUE(same(ok(call("mix", {R(0.0), I(10), R(0.25)})), R(2.5)));
    EXPECT_TRUE(same(ok(call("mix", {R(1.0), R(2.0), R(1.5)})), R(2.5)));
    EXPECT_TRUE(same(ok(call("mix", {reals({1}), reals({3}), R(0.5)})), reals({2})));
}

TEST(Blends, MixRefusals) {
    struct Row {
        std::vector<Value> args;
        std::string want;
    };
    // The ending shared by the refusals of fibers that a blend would leave: halfway between the
    // Ints 2 and 3 is 2.5, which is no Int.
    const std::string no_blend = " which no blend stays inside — `step` selects without blending";
    // The first endpoint decides how the second is read, and so which message appears. After a
    // colour, `v1` must be a colour; after a number, a number or a series; after an array, a field
    // of the same fiber. That is why `reals({1, 2})` against 0.0 is refused, while 0.0 against a
    // field is a valid row of `MixOverFibers`. In the row with lengths 3, 2 and 1 the fibers agree
    // and the lengths fail.
    const Row rows[] = {
        {{I(2), I(3), R(0.5)}, "`mix`: the values are Int," + no_blend},
        {{ints({1, 2}), ints({3, 4}), R(0.5)}, "`mix`: the values are Int," + no_blend},
        {{bools({1}), bools({0}), R(0.5)}, "`mix`: the values are Bool," + no_blend},
        {{F(Elem::site(2), {}, {1, 2}), F(Elem::site(2), {}, {3, 4}), R(0.5)},
         "`mix`: the values are Site<2>," + no_blend},
        {{reals({1, 2}), R(0.0), R(0.5)}, "`mix`: both endpoints share one fiber, got Array<Real, 1> (2) and Real"},
        {{reals({1, 2}), F(vec3(), {}, {1, 2, 3}), R(0.5)},
         "`mix`: both endpoints share one fiber, got Real and Vector<Real, 3>"},
        {{reals({1, 2, 3}), reals({1, 2}), R(0.5)},
         "the channels hold 3, 2, 1 value(s) — each states one apiece or one for all"},
        {{reals({1, 2}), reals({1, 2}), S("half")}, "`mix`: t is a number or a Series1D, and this one is Str"},
        {{Value::color(1, 0, 0), R(1.0), R(0.5)},
         "`mix`: `v1` is a Color — one for all, or one apiece, with a hex Str the scalar case — and this one is Real"},
        {{S("#000"), S("#fff"), B(true)}, "`mix`: t is a number or a Series1D, and this one is Bool"},
        {{B(true), R(1.0), R(0.5)},
         "`mix`: `v0` is a number or a Series1D — one value for all, or one apiece — and this one is Bool"},
        {{R(1.0), S("x"), R(0.5)},
         "`mix`: `v1` is a number or a Series1D — one value for all, or one apiece — and this one is Str"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(err(call("mix", r.args)), r.want) << debug_text(r.args[0]);
    }
}

std::shared_ptr<const ProductDef> product(std::string name, std::string field_b = "b") {
    return std::make_shared<const ProductDef>(
        ProductDef{name, name, {{"a", Elem::real()}, {field_b, Elem::color()}}});
}
// `data` lists the sites one after another, with the fields of a site in declared order. A site of
// `product` takes 1 + 3 components: {0, 1, 0, 0} is a = 0 and the colour red.
Value product_value(const std::shared_ptr<const ProductDef>& def, std::vector<uint64_t> shape,
                    Components data) {
    return F(Elem::product(def), std::move(shape), std::move(data));
}

TEST(Blends, ProductsFieldByField) {
    auto p = product("P");
    auto twin = product("Q");     // the same fields under another name: the same fiber
    auto other = product("O", "c");
    Value a = product_value(p, {}, {0, 1, 0, 0});
    Value b = product_value(twin, {}, {10, 0, 0, 1});
    // Each field is blended by its own fiber's rule: `a` goes from 0 to 10, giving 2.5 at a
    // quarter, and the colour goes from red to blue through Oklab, as `mix` does on two colours
    // alone.
    Value m = ok(call("mix", {a, b, R(0.25)}));
    auto parts = product_parts(*p, arr(m));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(same(parts[0], R(2.5)));
    EXPECT_TRUE(near(parts[1], one(0.5639688221207497, 0.06666295765830907, 0.1527822639892734)));

    EXPECT_EQ(err(call("mix", {a, product_value(other, {}, {0, 0, 0, 0}), R(0.5)})),
              "`mix` between P and O — distinct declarations are distinct fibers (R:product-fiber)");
    EXPECT_EQ(err(call("mix", {a, R(1.0), R(0.5)})),
              "`mix` between P and Real — a product combines with its own fiber factor by factor, or with a number "
              "lifted into every component (R:product-fiber)");
    // A refusal inside a field comes back wrapped: the outer text names the product and the field,
    // and the inner one is the message `mix` gives for that fiber alone.
    auto counted = std::make_shared<const ProductDef>(ProductDef{"N", "N", {{"n", Elem::integer()}}});
    EXPECT_EQ(err(call("mix", {product_value(counted, {}, {1}), product_value(counted, {}, {2}), R(0.5)})),
              "`mix` over N: component `n`: `mix`: the values are Int, which no blend stays inside — `step` "
              "selects without blending");

    // A table of product values is read field by field.
    Value table = product_value(p, {2}, {0, 1, 0, 0, 10, 0, 0, 1});
    Value at = ok(call("interp", {nums({0, 1}), table, R(0.25)}));
    parts = product_parts(*p, arr(at));
    EXPECT_TRUE(same(parts[0], R(2.5)));
    EXPECT_TRUE(near(parts[1], one(0.5639688221207497, 0.06666295765830907, 0.1527822639892734)));
    // The stops are matched against the values within the read of a field, so the refusal names
    // the first field, `a`, although the whole table has two sites against three stops.
    EXPECT_TRUE(starts(err(call("interp", {nums({0, 1, 2}), table, R(0.25)})),
                       "`interp` over P: component `a`: `interp`: the stops and the values zip — 3 stop(s) against "
                       "2 value(s)"));
}

TEST(Blends, TablesOfStops) {
    struct Row {
        std::string_view name;
        std::vector<Value> args;
        Value want;
    };
    const Value two = nums({0, 1});
    // Beyond the ends, `interp` holds the end value. `step` takes the last stop at or below the
    // query: 1.5 selects stop 1, holding 6. Below the first stop, and at NaN, it takes the first.
    // With the stops 0, 0, 1 the query 0 enters at the later zero and gives 2, -0.5 gives 1, and
    // 0.5 blends 2 and 3 to 2.5. A List of Ints is read as Reals, so `step` answers 6.0, while an
    // Int array keeps its fiber and answers 4.
    const Row rows[] = {
        {"interp", {two, nums({10, 20}), R(0.25)}, R(12.5)},
        {"interp", {two, nums({10, 20}), I(-5)}, R(10.0)},
        {"interp", {two, nums({10, 20}), I(7)}, R(20.0)},
        {"interp", {two, nums({10, 20}), R(INFINITY)}, R(20.0)},
        {"interp", {two, nums({10, 20}), R(-INFINITY)}, R(10.0)},
        {"step", {nums({0, 1, 2}), list({I(5), I(6), I(7)}), R(1.5)}, R(6.0)},
        {"step", {nums({0, 1, 2}), list({I(5), I(6), I(7)}), I(-1)}, R(5.0)},
        {"step", {nums({0, 1, 2}), list({I(5), I(6), I(7)}), R(2)}, R(7.0)},
        {"step", {nums({0, 1, 2}), list({I(5), I(6), I(7)}), R(NAN)}, R(5.0)},
        {"interp", {nums({0, 0, 1}), nums({1, 2, 3}), I(0)}, R(2.0)},
        {"interp", {nums({0, 0, 1}), nums({1, 2, 3}), R(0.5)}, R(2.5)},
        {"interp", {nums({0, 0, 1}), nums({1, 2, 3}), R(-0.5)}, R(1.0)},
        {"interp", {nums({3}), nums({9}), R(-100)}, R(9.0)},
        // Int and Bool values are selected as they are; a rank-0 answer is the plain value.
        {"step", {two, ints({4, 8}), R(0.5)}, I(4)},
        {"step", {two, bools({0, 1}), R(1)}, B(true)},
        // Queries over a box keep it; a List of queries gives one axis.
        {"interp", {two, nums({10, 20}), reals({0.5, 2}, 4)}, reals({15, 20}, 4)},
        {"interp", {two, nums({10, 20}), ints({0, 1})}, reals({10, 20})},
        {"step", {two, nums({10, 20}), nums({-1, 0.5, 1})}, reals({10, 10, 20})},
        {"interp", {reals({0, 2}), F(vec3(), {2}, {0, 0, 0, 2, 4, 6}), R(1)}, F(vec3(), {}, {1, 2, 3})},
        {"interp", {two, list({S("#f00"), S("#00f")}), R(1)}, Value::color(0, 0, 1)},
    };
    for (const Row& r : rows)
        EXPECT_TRUE(same(ok(call(r.name, r.args)), r.want)) << r.name << " at " << debug_text(r.args[2]);

    EXPECT_TRUE(near(ok(call("interp", {two, list({S("#f00"), S("#00f")}), R(0.25)})),
                     one(0.5639688221207497, 0.06666295765830907, 0.1527822639892734)));
    // A NaN query between two stops blends by NaN.
    EXPECT_TRUE(std::isnan(*ok(call("interp", {two, nums({10, 20}), R(NAN)})).if_real()));
    // Rotations blend as rotations.
    Value turns = Value::array(ArrayData{{2}, Elem::so2(), {std::cos(3.0), std::sin(3.0), std::cos(-3.0),
                                                           std::sin(-3.0)}, {}});
    // The angles 3 and -3 radians lie about 0.28 apart across the half turn, so the middle is (-1,
    // 0). Blending the angles as numbers would give 0, the opposite rotation.
    EXPECT_TRUE(near(ok(call("interp", {two, turns, R(0.5)})), ArrayData{{}, Elem::so2(), {-1, 0}, {}}));
}

TEST(Blends, ViridisOverAField) {
    std::vector<Value> stops;
    for (int k = 0; k < 9; ++k)
        stops.push_back(R(k / 8.0));
    // The queries run from 0 to 99 / 99 = 1, so the first and last sites fall exactly on the end
    // stops.
    Components grid(100);
    for (size_t k = 0; k < grid.size(); ++k)
        grid[k] = static_cast<double>(k) / 99.0;
    Value at = F(Elem::real(), {10, 10}, grid, {1, -2});
    Value got = ok(call("interp", {list(stops), ok(call("viridis", {})), at}));
    const ArrayData& a = arr(got);
    EXPECT_EQ(a.elem, Elem::color());
    EXPECT_EQ(a.shape, (std::vector<uint64_t>{10, 10}));
    EXPECT_EQ(a.start, (std::vector<int64_t>{1, -2}));
    EXPECT_TRUE(near(Value::color(a.color_at(0)), one(VIRIDIS0[0], VIRIDIS0[1], VIRIDIS0[2])));
    EXPECT_TRUE(near(Value::color(a.color_at(99)), arr(Value::color(cmap::viridis()[8]))));
}

// A long run of queries is answered a piece per thread, a colour table blending its stops'
// Oklab forms: each answer is `mix` of its two stops, bit for bit, and a plain fiber's is the
// blend of its two sites; below the first stop a query reads the first, beyond the last the last.
TEST(Blends, ALongRunOfQueriesIsEachQuerysBlend) {
    const std::vector<double> at = {0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0};
    std::vector<Value> stops;
    for (double s : at)
        stops.push_back(R(s));
    const size_t n = 200000; // several pieces
    Components xs(n);
    // The queries rise from -0.1 to 1.1, so both ends of the run lie outside the stops, and sites
    // 7, 1007, 2007 and so on are NaN.
    for (size_t i = 0; i < n; ++i)
        xs[i] = i % 1000 == 7 ? NAN : -0.1 + 1.2 * static_cast<double>(i) / (n - 1);
    const auto& ramp = cmap::viridis();
    const Value blended = ok(call("interp", {list(stops), ok(call("viridis", {})), reals(xs)}));
    const ArrayData& got = arr(blended);
    Components numbers(at.size());
    for (size_t k = 0; k < at.size(); ++k)
        numbers[k] = 10.0 * static_cast<double>(k * k);
    const Value lerped = ok(call("interp", {list(stops), reals(numbers), reals(xs)}));
    const ArrayData& plain = arr(lerped);
    ASSERT_EQ(got.data.size(), 3 * n);
    ASSERT_EQ(plain.data.size(), n);
    // Comparing bit patterns lets an expected NaN match the same NaN, which `==` never does, and
    // tells 0.0 from -0.0.
    auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
    for (size_t i = 0; i < n; ++i) {
        const double x = xs[i];
        // A plain linear search serves as the reference: it ends at the last stop at or below x,
        // so 0.3 gives k = 2, between 0.25 and 0.375. A query below the first stop, or NaN, leaves
        // k at 0.
        size_t k = 0;
        while (!std::isnan(x) && k + 1 < at.size() && at[k + 1] <= x)
            ++k;
        const bool last = k + 1 == at.size();
        // Clamping sends a query below the first stop to that stop: -0.1 gives -0.8, then 0.
        // `std::clamp` returns NaN unchanged, as neither of its comparisons holds, so a NaN query
        // is expected to blend by NaN.
        const double u = last ? 0.0 : std::clamp((x - at[k]) / (at[k + 1] - at[k]), 0.0, 1.0);
        const cmap::Rgb want = last ? ramp[k] : cmap::mix(ramp[k], ramp[k + 1], u);
        // The order of operations matters, since the answer must agree to the last bit; `a * (1 -
        // u) + b * u` can round differently.
        const double number = last ? numbers[k] : numbers[k] + (numbers[k + 1] - numbers[k]) * u;
        const cmap::Rgb c = got.color_at(i);
        for (int j = 0; j < 3; ++j)
            ASSERT_EQ(bits(c[j]), bits(want[j])) << i;
        ASSERT_EQ(bits(plain.data[i]), bits(number)) << i;
    }
}

// Evenly spaced stops are entered by arithmetic, which must land where the search does:
// on every stop and either side of it, between stops, outside them, at the infinities and
// at NaN, whether the spacing is exact (eighths) or rounded (tenths), tiny or huge. Stops
// too uneven, repeated or single are searched.
TEST(Blends, StopsEnteredByArithmeticAgreeWithTheSearch) {
    struct Row {
        std::vector<double> stops;
        bool by_arithmetic;
    };
    auto ramp = [](size_t n, double first, double step) {
        std::vector<double> xs;
        for (size_t k = 0; k < n; ++k)
            xs.push_back(first + static_cast<double>(k) * step);
        return xs;
    };
    std::vector<double> eighths, tenths;
    for (int k = 0; k < 9; ++k)
        eighths.push_back(k / 8.0);
    for (int k = 0; k <= 10; ++k)
        tenths.push_back(k * 0.1);
    // The flag says whether the stops are near enough to even. In 0, 0.12, 0.28, 0.4 the even step
    // is 0.1333 and the inner stops are off by 0.0133, a tenth of it. Moving 0.5 to 0.45 among the
    // eighths is 0.05 off with a step of 0.125, or 0.4 of it, and that row is searched. From
    // -1e308 to 1e308 the span overflows to infinity, and for 2, 2, 2 it is zero, so neither
    // yields a usable step.
    const Row rows[] = {
        {eighths, true},
        {tenths, true},
        {{-3, -1, 1, 3}, true},
        {{0, 1}, true},
        {ramp(50, 1e15, 1.0), true},
        {ramp(7, -2.5e-300, 1e-300), true},
        {{0, 0.12, 0.28, 0.4}, true}, // within a quarter step of even
        {{0, 0.125, 0.25, 0.375, 0.45, 0.625, 0.75, 0.875, 1}, false},
        {{0, 0, 1}, false},
        {{2, 2, 2}, false},
        {{-1e308, 0, 1e308}, false},
        {{5}, false},
    };
    for (const Row& r : rows) {
        const StopFinder finder(r.stops);
        // Without this check, a finder that searched every time would pass the comparison below
        // and the arithmetic would go untested.
        EXPECT_EQ(finder.by_arithmetic(), r.by_arithmetic) << r.stops.size() << " stops from " << r.stops[0];
        std::vector<double> queries = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 1e300, -1e300, DBL_MIN, -DBL_MAX};
        for (size_t k = 0; k < r.stops.size(); ++k) {
            const double s = r.stops[k];
            // A rounded quotient is most likely to pick the neighbouring interval right at a stop,
            // so the doubles next to it on both sides are tried as well.
            queries.insert(queries.end(), {s, std::nextafter(s, INFINITY), std::nextafter(s, -INFINITY)});
            if (k + 1 < r.stops.size())
                for (double u : {0.25, 0.5, 0.999})
                    queries.push_back(s + (r.stops[k + 1] - s) * u);
        }
        // For the stops from -1e308 to 1e308 the span is infinite and these queries become
        // infinities; for a single or repeated stop it is 0 and they equal the stop.
        const double span = r.stops.back() - r.stops.front();
        for (double u : {-2.0, -0.01, 1.01, 3.0})
            queries.push_back(r.stops.front() + span * u);
        for (double x : queries)
            EXPECT_EQ(finder.below(x), stop_searched(r.stops, x))
                << "x = " << x << " among " << r.stops.size() << " stops from " << r.stops[0];
    }
}

// `interp` and `step` take the arithmetic entry for a ramp's even stops, as a heat map's
// `for k in 0..9 { k / 8.0 }` writes them, and search the others.
TEST(Blends, EvenStopsAreEnteredByArithmetic) {
    // The two lists differ in stop 4 alone, 0.45 for 0.5, which is 0.4 of a step away from even
    // and enough to turn the arithmetic off.
    std::vector<Value> even, uneven;
    for (int k = 0; k < 9; ++k) {
        even.push_back(R(k / 8.0));
        uneven.push_back(R(k == 4 ? 0.45 : k / 8.0));
    }
    const Value ramp = ok(call("viridis", {}));
    const Value at = reals({-0.5, 0.3, 0.5, 2});
    struct Row {
        std::string_view name;
        Value stops;
        bool by_arithmetic;
    };
    const Row rows[] = {
        {"interp", list(even), true},
        {"step", list(even), true},
        {"interp", list(uneven), false},
        {"step", list(uneven), false},
    };
    for (const Row& r : rows) {
        // The counters are read before and after the call and compared by difference, so counts
        // from earlier calls do not matter.
        const TableReads before = table_reads();
        ok(call(r.name, {r.stops, ramp, at}));
        const TableReads after = table_reads();
        // The four queries in `at` add one count in total: the way in is counted once for a call,
        // not once for a query.
        EXPECT_EQ(after.by_arithmetic - before.by_arithmetic, r.by_arithmetic ? 1u : 0u) << r.name;
        EXPECT_EQ(after.searched - before.searched, r.by_arithmetic ? 0u : 1u) << r.name;
    }
}

TEST(Blends, TableRefusals) {
    struct Row {
        std::string_view name;
        std::vector<Value> args;
        std::string want;
    };
    const Value two = nums({0, 1});
    const std::string values_are = "the values are a rank-1 array of one fiber — colors, reals, vectors, rotations — and this is ";
    // Stops may repeat but not fall, and must be finite, although a query may be infinite or NaN.
    // A List of Bools is refused as values, where `step` accepts a Bool array, and a rank-0 vector
    // is no table. An empty array of stops gets as far as the check for at least one stop, while
    // an empty List already fails as no Series1D.
    const Row rows[] = {
        {"interp", {nums({1, 0}), nums({1, 2}), R(0.5)},
         "`interp`: the stops are ordered — sort them, and the values with them"},
        {"interp", {nums({0, NAN}), nums({1, 2}), I(0)},
         "`interp`: every stop is finite — they are where the values sit, in the data's own units"},
        {"step", {list({R(0), R(INFINITY)}), nums({1, 2}), I(0)},
         "`step`: every stop is finite — they are where the values sit, in the data's own units"},
        {"interp", {two, nums({1, 2, 3}), I(0)}, "`interp`: the stops and the values zip — 2 stop(s) against 3 value(s)"},
        {"step", {reals({}), reals({}), I(0)}, "`step`: at least one stop, holding the value every query answers"},
        {"interp", {two, bools({1, 0}), I(0)},
         "`interp`: the values are Bool, which no blend stays inside — `step` selects without blending"},
        {"interp", {two, ints({1, 0}), I(0)},
         "`interp`: the values are Int, which no blend stays inside — `step` selects without blending"},
        {"interp", {two, list({B(true), B(false)}), I(0)}, "`interp`: " + values_are + "List (n=2)"},
        {"step", {two, F(vec3(), {}, {1, 2, 3}), I(0)}, "`step`: " + values_are + "Vector<Real, 3>"},
        {"step", {S("0"), nums({1}), I(0)}, "`step`: expected something conforming to Series1D, got Str"},
        {"step", {list({}), nums({1}), I(0)}, "`step`: expected something conforming to Series1D, got List (n=0)"},
        {"interp", {F(Elem::complex(), {2}, {0, 0, 1, 0}), nums({1, 2}), I(0)},
         "`interp`: an element draws Real samples, and this array's fiber is Complex — use `re`, `im`, `abs` or "
         "`arg` to say which projection is on screen"},
        {"interp", {two, nums({1, 2}), B(true)}, "`interp`: expected something conforming to Series1D, got Bool"},
        {"interp", {two, nums({1, 2}), I(0), I(0)}, "`interp`: expected 3..3 argument(s), got 4"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(err(call(r.name, r.args)), r.want) << r.name;
    // `step` takes what `interp` refuses.
    EXPECT_TRUE(same(ok(call("step", {two, bools({1, 0}), R(0.5)})), B(true)));
}

} // namespace
} // namespace glimmer::eval
