/*
 * Checks the one-line texts that values are shown as: a full display, a shorter preview, and the
 * call-like texts for vectors, rotations, rays and sites. Small builders at the top of each group
 * turn plain numbers into values, so that a table row can state a value next to both of its
 * expected texts. The two tables run every row through display and preview alike. The remaining
 * tests cover what a table can't show: where nested lists are cut, how odd coordinates convert,
 * and that showing a deferred map leaves its entries unread.
 */
#include "value/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/fixtures/failing_map.h"
#include "tests/fixtures/numbers.h"
#include "value/cmap.h"
#include "value/fmt.h"
#include "value/map.h"
#include "value/view_value.h"

namespace glimmer {
namespace {

using glimmer::testing::NaN;

// Number formatter passed to the call-text helpers. It keeps at most four decimals in the plain
// range, so pi/2 comes out as 1.5708.
const value::NumFmt F = [](double x) { return fmt::fmt_f64(x); };

// The components are flat: one run of numbers per element, as many as the element's dimension.
// Shape {2} of 3-vectors therefore takes six numbers, and an empty shape means a single element,
// which takes three. The optional start gives the first index of each axis: {-1, 2} with shape {3,
// 4} shows as [-1..2, 2..6].
Value arr(std::vector<uint64_t> shape, Elem e, Components data, std::vector<int64_t> start = {}) {
    return Value::array(ArrayData{std::move(shape), std::move(e), std::move(data), std::move(start)});
}

// Takes a plain function pointer, so a lambda passed here can't capture anything. The function
// gets the index counted from 0.
Value series(size_t n, double (*f)(size_t)) {
    Components xs;
    for (size_t i = 0; i < n; ++i)
        xs.push_back(f(i));
    return Value::series(xs);
}

// Wraps entries whose values are already at hand, unlike the deferred map built in the last test.
Value map(std::vector<std::pair<std::string, Value>> entries) {
    return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(entries))));
}

// Builds a list value holding 1 to n, not a numeric series. The difference shows in the preview: a
// list gives only its count, while a series adds its range.
Value ints(size_t n) {
    Value::List items;
    for (size_t i = 1; i <= n; ++i)
        items.push_back(Value::integer(static_cast<int64_t>(i)));
    return Value::list(items);
}

using testing::failing_map;

// One table row. The label is used only in the failure message, to tell which row broke.
struct Case {
    const char* what;
    Value v;
    std::string display;
    std::string preview;
};

TEST(Display, TextsAndPreviewsByVariant) {
    Camera cam{Camera::turntable(), {0, 0, 0}, 5};
    // The empty name makes the product show as bare fields in parentheses. Field b is an integer,
    // so its component 2 prints as "2", while the real field a prints as "1.0".
    auto pair =
        std::make_shared<const ProductDef>(ProductDef{"", "", {{"a", Elem::real()}, {"b", Elem::integer()}}});
    // Values 0 to 11 fill a 3x4 grid, which is why the grid rows preview the range [0.0, 11.0].
    Components twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(i);
    // Some rows pin conversions from the stored doubles. Integer elements drop the fraction toward
    // zero and stop at the 64-bit limit, so -2.7 gives -2 and 1e300 gives 9223372036854775807. A
    // Bool element counts as true when it isn't zero, NaN included, so {1, NaN, 0, 0} has two.
    // Lists and series show eight items, and a ninth brings in the "… n=9" mark. The quaternion
    // {-1, 0, 0, 0} is the same rotation as {1, 0, 0, 0} and must print the same zero vector.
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
        {"all NaN", Value::series({NaN, NaN, NaN}), "[NaN, NaN, NaN]", "n=3 all NaN"},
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
        {"rotations", arr({1, 3}, Elem::so3(), Components(12, 0.5)), "<Array<SO3, 2> 1x3>", "n=3 SO3"},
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

// For a ViewVal::Elem argument this overload and the template below match equally well, and the
// language then prefers the non-template one.
Value view(ViewVal::Elem e) {
    return Value::view(std::make_shared<const ViewVal>(ViewVal{std::move(e)}));
}
// Takes the other view kinds, such as canvases, blocks, text and controls, and moves each into a
// shared ViewVal.
template <typename T> Value view(T host) {
    return Value::view(std::make_shared<const ViewVal>(ViewVal{std::move(host)}));
}

// The indexes are all zero because the tests look only at how many there are, from which faces and
// edges derive their count.
IdIndexes indexes(size_t n) {
    IndexTable t;
    t.data.assign(n, 0);
    return IdIndexes(shared_indexes(std::move(t)));
}
// A column of n ones. Its length is what matters to the expected texts, not its contents.
Column column(size_t n) {
    return std::make_shared<const ArrayData>(ArrayData::series(Components(n, 1.0)));
}

// Each string becomes the second argument of a port, and that is the part shown after "›" in the
// text of a control.
ControlVal control(ControlKind kind, std::vector<std::string> ports) {
    ControlVal c;
    c.kind = kind;
    for (auto& p : ports)
        c.ports.emplace_back("port", p);
    return c;
}

// The display text is the preview inside angle brackets, without the "·" that follows the name of
// a canvas or block.
TEST(Display, ViewsPreviewTheirPartsAndDisplayInBrackets) {
    // Three equal children are enough here, since a canvas or block shows only counts of its
    // parts.
    std::vector<Child> three(3, Child{Child::Node{7}});
    auto strings = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
    // The element counts are derived from column lengths. Seven indexes make 7 / 3 = 2 faces or 7
    // / 2 = 3 edges, with the remainder dropped. A step area has one more x than it has values, so
    // 6 and 5 give n=5, just like a plain area with 5 and 5. With empty columns the step area must
    // give 0 and not wrap around below zero.
    const Case cases[] = {
        {"2d canvas", view(ViewVal::Canvas2D{three, {control(ControlKind::Nav, {"fx"})}, 1, 2, 3}),
         "<canvas2d 3 element(s), 1 control(s)>", "canvas2d · 3 element(s), 1 control(s)"},
        {"1d canvas", view(ViewVal::Canvas1D{{}, {}, 1, 2, 3}), "<canvas1d 0 element(s), 0 control(s)>",
         "canvas1d · 0 element(s), 0 control(s)"},
        {"3d canvas", view(ViewVal::Canvas3D{three, {}, 4}), "<canvas3d 3 element(s), 0 control(s)>",
         "canvas3d · 3 element(s), 0 control(s)"},
        {"block", view(ViewVal::Block{{three, three}, {}, 1, 2, 3, 4, std::nullopt, std::nullopt}),
         "<block 2 row(s)>", "block · 2 row(s)"},
        {"text", view(ViewVal::Text{Child{Child::Node{1}}, {}}), "<text>", "text"},
        {"scrub", view(ViewVal::Control{control(ControlKind::Scrub, {"t"})}), "<scrub ›t>", "scrub ›t"},
        {"scrub of two", view(ViewVal::Control{control(ControlKind::Scrub, {"a", "b"})}), "<scrub ›a ›b>",
         "scrub ›a ›b"},
        {"tap of none", view(ViewVal::Control{control(ControlKind::Tap, {})}), "<tap ›>", "tap ›"},
        {"line",
         view(ViewVal::Elem{ElemVal{ElemVal::Line{std::nullopt, column(5), column(1), column(1), false}}}),
         "<line>", "line"},
        {"area",
         view(ViewVal::Elem{ElemVal{ElemVal::Area{column(5), column(5), column(5), column(1), false}}}),
         "<area n=5>", "area n=5"},
        {"step area",
         view(ViewVal::Elem{ElemVal{ElemVal::Area{column(6), column(5), column(5), column(1), true}}}),
         "<area n=5>", "area n=5"},
        {"empty step area",
         view(ViewVal::Elem{ElemVal{ElemVal::Area{column(0), column(0), column(0), column(1), true}}}),
         "<area n=0>", "area n=0"},
        {"faces",
         view(ViewVal::Elem{ElemVal{ElemVal::Faces{column(4), indexes(7), column(1), MeshPer::Prim}}}),
         "<faces n=2>", "faces n=2"},
        {"edges",
         view(ViewVal::Elem{
             ElemVal{ElemVal::Edges{column(4), indexes(7), column(1), MeshPer::Prim, std::nullopt}}}),
         "<edges n=3>", "edges n=3"},
        {"marks",
         view(ViewVal::Elem{ElemVal{ElemVal::Marks{column(4), column(1), column(1), column(1), column(1)}}}),
         "<marks n=4>", "marks n=4"},
        {"span", view(ViewVal::Elem{ElemVal{ElemVal::Span{0.5, 2, 0, 1, {1, 0, 0}}}}), "<span [0.5, 2.0]>",
         "span [0.5, 2.0]"},
        {"labels", view(ViewVal::Elem{ElemVal{ElemVal::Labels{column(2), strings, {}, 0.5, column(1)}}}),
         "<labels n=2>", "labels n=2"},
        {"labels 2d",
         view(ViewVal::Elem{ElemVal{ElemVal::Labels2D{column(2), column(2), strings, {}, column(1)}}}),
         "<labels n=2>", "labels n=2"},
        {"points", view(ViewVal::Elem{ElemVal{ElemVal::Points{column(9), column(9), column(1), column(1)}}}),
         "<points n=9>", "points n=9"},
        {"cloud", view(ViewVal::Elem{ElemVal{ElemVal::Cloud{column(3), column(1), column(1)}}}),
         "<points n=3>", "points n=3"},
        {"segments",
         view(ViewVal::Elem{
             ElemVal{ElemVal::Segments{column(2), column(2), column(2), column(2), column(1), column(1)}}}),
         "<segments n=2>", "segments n=2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value::display(c.v), c.display) << c.what;
        EXPECT_EQ(value::preview(c.v), c.preview) << c.what;
    }
    // A map displays the preview of each value.
    EXPECT_EQ(value::display(map({{"v", cases[0].v}})), "{v: canvas2d · 3 element(s), 1 control(s)}");
}

// Guards the two ways nesting can blow up: depth, with one item a level, and width, with eight
// items a level.
TEST(Display, DeeplyNestedListsAreCut) {
    Value v = Value::integer(1);
    // Moving the previous list into the new one adds a level each round, ending with 1000 lists
    // around a single number.
    for (int i = 0; i < 1000; ++i) {
        Value::List items;
        items.push_back(std::move(v));
        v = Value::list(std::move(items));
    }
    std::string text = value::display(v);
    EXPECT_EQ(text.substr(0, 3), "[[[");
    EXPECT_NE(text.find("[…]"), std::string::npos);
    // Uncut, the text would need 1000 opening and 1000 closing brackets, so a size under 500 shows
    // that the writing stopped at some depth.
    EXPECT_LT(text.size(), 500u);

    // Shared items: each level lists the one below eight times, so the text cut at eight
    // items a level would still hold 8^40 numbers. It stops near its byte budget instead.
    Value wide = Value::integer(7);
    for (int i = 0; i < 40; ++i)
        wide = Value::list(Value::List(8, wide));
    // The text starts out non-empty to check that display_into appends to what is there and
    // doesn't replace it.
    std::string cut = "before ";
    value::display_into(cut, wide);
    EXPECT_EQ(cut.substr(0, 12), "before [[[[[");
    // The budget is not an exact ceiling. The text runs somewhat past it, since the open lists
    // still get their cut marks and closing brackets, but it must stay below twice the budget.
    EXPECT_GT(cut.size(), value::DISPLAY_BYTES);
    EXPECT_LT(cut.size(), 2 * value::DISPLAY_BYTES);
    EXPECT_TRUE(cut.ends_with(", …]"));
}

TEST(CallTexts, VectorsRotationsRaysAndSites) {
    const double v[] = {1, 2, 0.5};
    EXPECT_EQ(value::vec_call(F, v), "vec(1.0, 2.0, 0.5)");
    // A planar rotation is given by its cosine and sine, and the text recovers the angle: 0.5 goes
    // in as cos and sin and comes back as 0.5.
    EXPECT_EQ(value::rot2_call(F, std::cos(0.5), std::sin(0.5)), "rot(0.5)");
    EXPECT_EQ(value::rot3_call(F, Quat::identity()), "rot([0.0, 0.0, 0.0])");
    // Same pose as in the camera row of the first table, so both places must change together.
    EXPECT_EQ(value::rot3_call(F, Camera::turntable()), "rot([-0.2739, -0.4744, -1.0223])");
    // w < 0 is negated first, so zero components may print as -0.0.
    EXPECT_EQ(value::rot3_call(F, {-std::sqrt(0.5), 0, 0, -std::sqrt(0.5)}), "rot([-0.0, -0.0, 1.5708])");
    EXPECT_EQ(value::ray_call({0, 0, 1}, {1, 0, 0}, F), "ray([0.0, 0.0, 1.0], [1.0, 0.0, 0.0])");

    // The number of coordinates picks the form: a single one is written as site(3), several as a
    // plain tuple.
    const double one[] = {3}, two[] = {3, 4}, three[] = {1, 0, 2};
    EXPECT_EQ(value::site_call(one), "site(3)");
    EXPECT_EQ(value::site_call(two), "(3, 4)");
    EXPECT_EQ(value::site_call(three), "(1, 0, 2)");
    // Site coordinates are stored as doubles but written as whole numbers: -2.9 drops its fraction
    // toward zero, NaN becomes 0, and 1e300 stops at the largest 64-bit integer.
    const double odd[] = {-2.9, NaN, 1e300};
    EXPECT_EQ(value::site_call(odd), "(-2, 0, 9223372036854775807)");
}

// A deferred map's fields show as listed, unread, the same before and after a read (one that
// fails included): what a map shows does not depend on what touched it first. An entry of a
// held map, or one refused when listed, is left out when it does not read.
TEST(Display, AMapShowsItsListedFieldsUnreadAndLeavesOutWhatFails) {
    Value m = failing_map();
    EXPECT_EQ(value::preview(m), "a b c"); // reads nothing
    // For an unread field the text gives the listed length and element type in place of values.
    EXPECT_EQ(value::display(m), "{a: n=2 Real, b: n=2 Real, c: n=2 Real}");
    // Displaying the map must not have filled in any entry, so this has to run before the explicit
    // get below.
    for (const MapEntry& e : m.if_map()->entries)
        EXPECT_FALSE(e.held.get()) << e.key;
    // Forces a read that fails. The display that follows must still list b exactly as before.
    EXPECT_FALSE(m.if_map()->get("b")->ok());
    EXPECT_EQ(value::display(m), "{a: n=2 Real, b: n=2 Real, c: n=2 Real}");

    // One member of each kind. Small carries its value and shows it, Refused is dropped from the
    // text, and Group shows its names in the way a nested map previews its keys, which leaves "{a:
    // 1.0, c: x y}".
    std::vector<std::pair<std::string, Member>> members;
    members.emplace_back("a", Member{Member::Small{Value::real(1)}});
    members.emplace_back("b", Member{Member::Refused{"unreadable"}});
    members.emplace_back("c", Member{Member::Group{{"x", "y"}}});
    Value listed = Value::map(std::make_shared<const MapVal>(
        MapVal::deferred(std::move(members), std::make_shared<testing::FailingSource>())));
    EXPECT_EQ(value::display(listed), "{a: 1.0, c: x y}");
}

} // namespace
} // namespace glimmer
