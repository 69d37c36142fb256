/*
 * Builds values from raw numbers with small helpers, runs each through both value::display and
 * value::preview, and compares the results with literal strings. A second test nests lists far
 * enough that the text has to be cut, and a third calls the helpers for vectors, rotations, rays
 * and sites directly on plain numbers. The comparisons are exact, so a change in rounding, spacing
 * or punctuation shows up here. The tests share only constants and may run in any order.
 */
#include "language/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "language/cmap.h"
#include "language/fmt.h"
#include "language/map.h"

namespace glimmer {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const value::NumFmt F = [](double x) { return fmt::fmt_f64(x); };

// The data is flat, with the components of one element side by side: shape {2} of three-component
// vectors takes six numbers, and shape {1, 3} of SO3 takes twelve. An empty shape makes a single
// element, and start gives the first index along each axis.
Value arr(std::vector<uint64_t> shape, Elem e, std::vector<double> data, std::vector<int64_t> start = {}) {
    return Value::array(ArrayData{std::move(shape), std::move(e), std::move(data), std::move(start)});
}

// Sample i is f(i), counted from zero. A plain function pointer is enough because the lambdas
// passed in capture nothing.
Value series(size_t n, double (*f)(size_t)) {
    std::vector<double> xs;
    for (size_t i = 0; i < n; ++i)
        xs.push_back(f(i));
    return Value::series(xs);
}

Value map(std::vector<std::pair<std::string, Value>> entries) {
    return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(entries))));
}

// Counts from 1 up to and including n, so ints(0) would be an empty list.
Value ints(size_t n) {
    Value::List items;
    for (size_t i = 1; i <= n; ++i)
        items.push_back(Value::integer(static_cast<int64_t>(i)));
    return Value::list(items);
}

struct Case {
    const char* what;
    Value v;
    std::string display;
    std::string preview;
};

TEST(Display, TextsAndPreviewsByVariant) {
    Camera cam{Camera::turntable(), {0, 0, 0}, 5};
    // An empty name leaves the fields in bare parentheses. The two element types show that each
    // field prints by its own type: 1 becomes 1.0 under a and 2 stays 2 under b.
    auto pair =
        std::make_shared<const ProductDef>(ProductDef{"", "", {{"a", Elem::real()}, {"b", Elem::integer()}}});
    // Fills the 3x4 grids with 0 to 11, hence the previewed range [0.0, 11.0].
    std::vector<double> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(i);
    // Eight items print in full, and a ninth brings in the ellipsis and the count. Arrays of more
    // than one axis show only type and extent; with a start of {-1, 2}, the 3x4 grid prints
    // half-open ranges, -1..2 and 2..6. The planar rotation holds cosine 0 and sine 1, a quarter
    // turn, so it prints 1.5708. A quaternion and its negative are the same rotation, so both
    // signs of the identity print zeros.
    const Case cases[] = {
        {"int", Value::integer(-3), "-3", "-3"},
        {"real", Value::real(3), "3.0", "3.0"},
        {"bool", Value::boolean(false), "false", "false"},
        {"quote stays raw", Value::str("a\"b"), "\"a\"b\"", "\"a\"b\""},
        {"eight items", ints(8), "[1, 2, 3, 4, 5, 6, 7, 8]", "n=8"},
        {"nine items", ints(9), "[1, 2, 3, 4, 5, 6, 7, 8, … n=9]", "n=9"},
        {"empty list", Value::list({}), "[]", "n=0"},
        {"twenty reals", series(20, [](size_t i) { return double(i); }),
         "[0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, … n=20]", "n=20 [0.0, 19.0]"},
        {"thirds", series(10, [](size_t i) { return double(i) / 3; }),
         "[0.0, 0.3333, 0.6667, 1.0, 1.3333, 1.6667, 2.0, 2.3333, … n=10]", "n=10 [0.0, 3.0]"},
        {"all NaN", Value::series({NaN, NaN, NaN}), "[NaN, NaN, NaN]", "n=3 [inf, -inf]"},
        {"NaN ignored", Value::series({2, NaN, -1}), "[2.0, NaN, -1.0]", "n=3 [-1.0, 2.0]"},
        {"empty series", Value::series({}), "[]", "0 (empty)"},
        {"ints", arr({3}, Elem::integer(), {1, -2.7, 1e300}), "[1, -2, 9223372036854775807]",
         "n=3 [-2, 9223372036854775807]"},
        {"bools", arr({9}, Elem::boolean(), {1, 0, 1, 0, 1, 0, 1, 0, 1}),
         "[true, false, true, false, true, false, true, false, … n=9]", "n=9 Bool (5 true)"},
        {"bool grid", arr({2, 2}, Elem::boolean(), {1, NaN, 0, 0}), "<Array<Bool, 2> 2x2>",
         "2x2 Bool (2 true)"},
        {"grid", arr({3, 4}, Elem::real(), twelve), "<Array<Real, 2> 3x4>", "3x4 [0.0, 11.0]"},
        {"located grid", arr({3, 4}, Elem::real(), twelve, {-1, 2}), "<Array<Real, 2> [-1..2, 2..6]>",
         "3x4 [0.0, 11.0]"},
        {"empty grid", arr({3, 0}, Elem::real(), {}), "<Array<Real, 2> 3x0>", "3x0 (empty)"},
        {"vectors", arr({2}, Elem::vec_of(Elem::real(), 3), {1, 2, 3, 4, 5, 6}),
         "<Array<Vector<Real, 3>, 1> 2>", "2 Vector<Real, 3>"},
        {"colours", arr({2}, Elem::color(), {1, 0, 0, 0, 0, 1}), "<Array<Color, 1> 2>", "n=2 #ff0000…"},
        {"complexes", arr({2}, Elem::complex(), {1, 0, 0, 1}), "<Array<Complex, 1> 2>", "n=2 Complex"},
        {"rotations", arr({1, 3}, Elem::so3(), std::vector<double>(12, 0.5)), "<Array<SO3, 2> 1x3>",
         "n=3 SO3"},
        {"frame", Value::frame(0, 1, Scale::Linear), "[0.0, 1.0]", "[0.0, 1.0] linear"},
        {"log frame", Value::frame(1, 100, Scale::Log), "frame([1.0, 100.0], \"log\")", "[1.0, 100.0] log"},
        {"range", Value::range(0, 10, false), "0..10", "0..10"},
        {"inclusive range", Value::range(-1, 3, true), "-1..=3", "-1..=3"},
        {"space", Value::space(IndexSpace::with_shape({4, 5})), "[0..4, 0..5]", "[0..4, 0..5]"},
        {"rel", Value::rel(Rel::site(-1)), "rel(-1)", "rel(-1)"},
        {"ray", Value::ray({0, 0, 1}, {1, 0, 0}), "ray([0.0, 0.0, 1.0], [1.0, 0.0, 0.0])",
         "o [0.0, 0.0, 1.0]"},
        {"vector", arr({}, Elem::vec_of(Elem::real(), 3), {1, 2, 0.5}), "vec(1.0, 2.0, 0.5)",
         "vec(1.0, 2.0, 0.5)"},
        {"int vector", arr({}, Elem::vec_of(Elem::integer(), 2), {1, 2}), "<Vector<Int, 2>>",
         "<Vector<Int, 2>>"},
        {"colour", Value::color(*cmap::parse_hex("#e06c75")), "hex(\"#e06c75\")", "hex(\"#e06c75\")"},
        {"complex", Value::complex(1, -2), "complex(1.0, -2.0)", "complex(1.0, -2.0)"},
        {"site", arr({}, Elem::site(1), {3}), "site(3)", "site(3)"},
        {"site pair", arr({}, Elem::site(2), {3, 4}), "(3, 4)", "(3, 4)"},
        {"planar rotation", arr({}, Elem::so2(), {0, 1}), "rot(1.5708)", "rot(1.5708)"},
        {"identity", arr({}, Elem::so3(), {1, 0, 0, 0}), "rot([0.0, 0.0, 0.0])", "rot([0.0, 0.0, 0.0])"},
        {"negated", arr({}, Elem::so3(), {-1, 0, 0, 0}), "rot([0.0, 0.0, 0.0])", "rot([0.0, 0.0, 0.0])"},
        {"matrix", arr({}, Elem::mat(2, 2), {1, 0, 0, 1}), "<Mat<2, 2>>", "<Mat<2, 2>>"},
        {"covector", arr({}, Elem::covector(3), {1, 0, 0}), "<Covector<Real, 3>>", "<Covector<Real, 3>>"},
        {"camera", cam.to_value(), "camera(vec(0.0, 0.0, 0.0), rot([-0.2739, -0.4744, -1.0223]), 5.0)",
         "az -60.0 el 30.0"},
        {"unnamed product", arr({}, Elem::product(pair), {1, 2}), "(a: 1.0, b: 2)", "(a: 1.0, b: 2)"},
        {"map", map({{"a", Value::real(1)}, {"b", ints(2)}}), "{a: 1.0, b: n=2}", "a b"},
        {"empty map", map({}), "{}", ""},
        {"absent", Value::absent(), "—", "—"},
        {"none", Value::none(), "none", "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value::display(c.v), c.display) << c.what;
        EXPECT_EQ(value::preview(c.v), c.preview) << c.what;
    }
}

TEST(Display, DeeplyNestedListsAreCut) {
    Value v = Value::integer(1);
    // Each round moves the value so far into a new one-item list, so v ends up 1000 lists deep
    // around a single integer.
    for (int i = 0; i < 1000; ++i) {
        Value::List items;
        items.push_back(std::move(v));
        v = Value::list(std::move(items));
    }
    // Uncut, the text would take 2001 bytes: a thousand brackets on each side and the digit. The
    // bound of 500 therefore fails unless the cut comes within the first 250 levels, and the
    // ellipsis must stand where the inner lists were dropped.
    std::string text = value::display(v);
    EXPECT_EQ(text.substr(0, 3), "[[[");
    EXPECT_NE(text.find("[…]"), std::string::npos);
    EXPECT_LT(text.size(), 500u);
}

TEST(CallTexts, VectorsRotationsRaysAndSites) {
    const double v[] = {1, 2, 0.5};
    EXPECT_EQ(value::vec_call(F, v), "vec(1.0, 2.0, 0.5)");
    // The arguments are the cosine and sine, in that order, and the angle is recovered from them.
    EXPECT_EQ(value::rot2_call(F, std::cos(0.5), std::sin(0.5)), "rot(0.5)");
    EXPECT_EQ(value::rot3_call(F, Quat::identity()), "rot([0.0, 0.0, 0.0])");
    EXPECT_EQ(value::rot3_call(F, Camera::turntable()), "rot([-0.2739, -0.4744, -1.0223])");
    // w < 0 is negated first, so zero components may print as -0.0.
    EXPECT_EQ(value::rot3_call(F, {-std::sqrt(0.5), 0, 0, -std::sqrt(0.5)}), "rot([-0.0, -0.0, 1.5708])");
    EXPECT_EQ(value::ray_call({0, 0, 1}, {1, 0, 0}, F), "ray([0.0, 0.0, 1.0], [1.0, 0.0, 0.0])");

    // The length of the array picks the form: one index is written as a call to site, two or more
    // as a bare tuple.
    const double one[] = {3}, two[] = {3, 4}, three[] = {1, 0, 2};
    EXPECT_EQ(value::site_call(one), "site(3)");
    EXPECT_EQ(value::site_call(two), "(3, 4)");
    EXPECT_EQ(value::site_call(three), "(1, 0, 2)");
    // Indices are stored as doubles, and these have no exact integer: -2.9 is cut toward zero to
    // -2, NaN becomes 0, and 1e300 stops at the largest 64-bit integer.
    const double odd[] = {-2.9, NaN, 1e300};
    EXPECT_EQ(value::site_call(odd), "(-2, 0, 9223372036854775807)");
}

} // namespace
} // namespace glimmer
