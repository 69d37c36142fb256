// Subscripts: Lists, fields, one fiber value, sites and member rows, and selectors at the
// edges of the 64-bit range.
#include "eval/subscript.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "value/display.h"
#include "value/map.h"

namespace glimmer::eval {
namespace {

// The two ends of the Int range serve as selectors, as box starts and as an expected clamped
// coordinate: in SiteCoords a stored 1e300 must read as MAX.
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

// Names a site by its global coordinate, so the box's start matters: on a field over [5..10],
// at(5) is the first site and at(0) is refused.
SelVal at(std::int64_t i) {
    return SelVal{SelVal::Int{i}};
}
// A missing bound is taken from the box. The high bound is exclusive unless inclusive is set, so
// rng(2, 5) keeps sites 2, 3 and 4, and rng(0, 9, true) keeps all ten sites of [0..10].
SelVal rng(std::optional<std::int64_t> lo, std::optional<std::int64_t> hi, bool inclusive = false) {
    return SelVal{SelVal::Range{lo, hi, inclusive}};
}
SelVal all() {
    return rng(std::nullopt, std::nullopt);
}
// Counts from the axis's own ends wherever the box starts: 0 is the first site and -1 the last.
// The one-argument overload builds a point, which drops its axis; the overload with two bounds
// builds a span, which keeps it.
SelVal rel(std::int64_t i) {
    return SelVal{SelVal::Rel{Rel::site(i)}};
}
// Unlike a plain range, a span that reaches past the box is cut to it and not refused: rel(-20,
// 30) over ten sites answers the whole field.
SelVal rel(std::int64_t lo, std::int64_t hi, bool inclusive = false) {
    return SelVal{SelVal::Rel{Rel::span(lo, hi, inclusive)}};
}

// A Real field over start..start+n holding start, start+1, …
Value field(std::int64_t start, std::uint64_t n) {
    ArrayData a;
    a.shape = {n};
    for (std::uint64_t i = 0; i < n; ++i)
        a.data.write().push_back(double(start) + double(i));
    // Locating the box at start makes a site's value equal its global coordinate, so an expected
    // value can be read straight off the selector.
    return Value::array(std::move(a).located({start}));
}

// Components hold their own flat index in row-major order. With one component per site, site (r,
// c) holds r * cols + c, so grid(3, 4) has 11 at (2, 3).
Value grid(std::uint64_t rows, std::uint64_t cols, Elem elem = Elem::real()) {
    ArrayData a;
    a.shape = {rows, cols};
    a.elem = elem;
    // A fiber of several components stores them side by side, so the count is sites times
    // elem.dim(): grid(2, 1) of 3-vectors holds 0 to 5, and site (1, 0) is {3, 4, 5}.
    for (std::uint64_t i = 0; i < rows * cols * elem.dim(); ++i)
        a.data.write().push_back(double(i));
    return Value::array(std::move(a));
}

// The shape stays empty, so the value has no axes, and a bracket on it names a component of the
// fiber where it would otherwise name a site.
Value one(Elem elem, Components comps) {
    ArrayData a;
    a.elem = std::move(elem);
    a.data = std::move(comps);
    return Value::array(std::move(a));
}

// Folds an answer into one string, marking a refusal with a leading "! ", so a single table of
// expected texts can cover values and refusals alike.
std::string sub(const Value& base, std::vector<SelVal> sels) {
    Answer a = subscript_value(base, sels);
    return a.ok() ? debug_text(*a) : "! " + a.error();
}

// The caller passes the box already written out, because the forms differ: a field's box is
// "[0..10]" and a List's is a bare "0..3".
std::string outside(std::int64_t site, std::string box) {
    return "! site " + std::to_string(site) + " is outside this field's box " + box +
           " — a subscript is a global coordinate, and `rel` counts from an axis's own ends (`rel(-1)` is "
           "the last "
           "site)";
}
// The range in the message is the resolved half-open one, not the selector as written: an
// inclusive 0 to 10 is reported as 0..11, and an open low end as the box's start.
std::string restriction(std::string r, std::string box) {
    return "! the restriction " + r + " reaches outside this field's box " + box +
           " — a range subscript states a sub-box of it";
}
std::string rel_outside(std::int64_t i, std::string box, std::uint64_t n) {
    return "! `rel(" + std::to_string(i) + ")` reaches outside this field's box " + box + ", which holds " +
           std::to_string(n) + " site(s) on this axis";
}

// One field starts at 0 and the other at 5. On the second, a global coordinate and an offset from
// the start differ, so mixing them up would show.
TEST(Subscript, FieldAxes) {
    Value f = field(0, 10);
    Value g = field(5, 5);
    struct Case {
        const Value& base;
        std::vector<SelVal> sels;
        std::string want;
    };
    // Empty ranges are still checked against the box. 3..3 answers an empty field located at 3,
    // and the reversed 5..2 an empty one at 5, but 11..11 is refused because it lies beyond the
    // end, 10.
    const Case cases[] = {
        {f, {rng(3, 3)}, debug_text(Value::array(ArrayData::series({}).located({3})))},
        {f, {rng(5, 2)}, debug_text(Value::array(ArrayData::series({}).located({5})))},
        {f, {rng(11, 11)}, restriction("11..11", "[0..10]")},
        {f, {rng(0, 9, true)}, debug_text(f)},
        {f, {rng(0, 10, true)}, restriction("0..11", "[0..10]")},
        {f, {rng(2, 5)}, debug_text(Value::array(ArrayData::series({2, 3, 4}).located({2})))},
        {f, {rng(std::nullopt, 2)}, debug_text(Value::series({0, 1}))},
        {g, {at(5)}, "Real(5.0)"},
        {g, {at(0)}, outside(0, "[5..10]")},
        {g, {rel(0)}, "Real(5.0)"},
        {g, {rng(2, 4)}, restriction("2..4", "[5..10]")},
        {f, {rel(-1)}, "Real(9.0)"},
        {f, {rel(-11)}, rel_outside(-11, "[0..10]", 10)},
        {f, {rel(-20, 30)}, debug_text(f)},
        {f, {rel(1, -1)}, debug_text(Value::array(ArrayData::series({1, 2, 3, 4, 5, 6, 7, 8}).located({1})))},
        {f, {rel(-3, -1, true)}, debug_text(Value::array(ArrayData::series({7, 8, 9}).located({7})))},
        {f,
         {at(1), at(2)},
         "! the brackets name every axis: this field's box has rank 1 and the subscript states 2 selector(s) "
         "— one "
         "per axis, with `f[1, ..]` keeping a whole axis and a site naming them all (R:subscript-type)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sub(c.base, c.sels), c.want);
}

// A point drops its axis and a range keeps it, even when the range holds no sites. These cases pin
// which axes and starts survive each mix of the two.
TEST(Subscript, RowsColumnsAndSites) {
    Value m = grid(3, 4);
    ArrayData row = ArrayData::series({4, 5, 6, 7});
    EXPECT_EQ(sub(m, {at(1), all()}), debug_text(Value::array(row)));
    EXPECT_EQ(sub(m, {all(), at(2)}), debug_text(Value::series({2, 6, 10})));
    EXPECT_EQ(sub(m, {at(2), at(3)}), "Real(11.0)");
    // Rows 1 and 2 by columns 1 and 2 of the 3 by 4 grid hold 1*4+1 = 5, then 6, 9 and 10. The
    // block keeps its place at {1, 1}, so its sites have the same coordinates as in the grid.
    ArrayData block;
    block.shape = {2, 2};
    block.data = {5, 6, 9, 10};
    EXPECT_EQ(sub(m, {rng(1, 3), rng(1, 3)}), debug_text(Value::array(std::move(block).located({1, 1}))));
    // An empty row range still leaves a two-axis field: shape {0, 4}, starting at row 1, with the
    // column axis untouched.
    EXPECT_EQ(sub(m, {rng(1, 1), all()}),
              debug_text(Value::array(ArrayData::make({0, 4}, Elem::real(), {}, {1, 0}).value())));

    ArrayData bools;
    bools.shape = {2};
    bools.elem = Elem::boolean();
    bools.data = {0, 1};
    EXPECT_EQ(sub(Value::array(bools), {at(1)}), "Bool(true)");
    // A vector field's site is the vector, which a second subscript reads.
    Value vecs = grid(2, 1, Elem::vec_of(Elem::real(), 3));
    Answer v = subscript_value(vecs, std::vector<SelVal>{at(1), at(0)});
    // Stops the test here on a refusal, because the lines below dereference the answer.
    ASSERT_TRUE(v);
    EXPECT_EQ(debug_text(*v), debug_text(one(Elem::vec_of(Elem::real(), 3), {3, 4, 5})));
    EXPECT_EQ(sub(*v, {at(2)}), "Real(5.0)");
}

// A point on every axis answers the one site as the sub-box of that site would after dropping
// its axes: the same type, fiber, components and text, for every fiber, a located box, and
// more axes than a subscript resolves without an allocation.
TEST(Subscript, APointOnEveryAxisAnswersItsSiteAsASubBoxWould) {
    // Fills the components by repeating cycle and adding the number of full passes made so far,
    // which keeps neighbouring repeats apart. A cycle of {1, -2} over eight components gives 1,
    // -2, 2, -1, 3, 0, 4, 1.
    auto filled = [](std::vector<std::uint64_t> shape, Elem elem, std::vector<std::int64_t> start,
                     std::vector<double> cycle) {
        const std::uint64_t n = *ArrayData::site_count(shape) * elem.dim();
        Components data;
        for (std::uint64_t i = 0; i < n; ++i)
            data.push_back(cycle[i % cycle.size()] + double(i / cycle.size()));
        return Value::array(ArrayData::make(std::move(shape), std::move(elem), std::move(data), std::move(start)).value());
    };
    const double nan = std::nan("");
    auto def = std::make_shared<const ProductDef>(ProductDef{"Pt", "Pt", {{"x", Elem::real()}, {"y", Elem::integer()}}});
    struct Case {
        Value base;
        std::vector<SelVal> point;
    };
    // The picks aim at awkward stored numbers. In the Int rows, at(1) reads 1e300, rel(-2) reads
    // NaN and rel(-1) reads -2.7. In the Bool rows the data is 0, NaN, 1, NaN, so at(1) reads NaN
    // and at(2) reads 1. In the 3 by 4 field starting at {2, -1}, at(3) with rel(-1) is row index
    // 1 and column index 3, which holds 1.25 + 7 = 8.25.
    const Case cases[] = {
        {filled({6}, Elem::real(), {}, {0.5, -0.0, nan}), {rel(-1)}},
        {filled({6}, Elem::real(), {-3}, {0.5, -0.0, nan}), {at(-2)}},
        {filled({6}, Elem::real(), {}, {-0.0}), {rel(0)}},
        {filled({5}, Elem::integer(), {}, {3, 1e300, -1e300, nan, 2.7}), {at(1)}},
        {filled({5}, Elem::integer(), {}, {3, 1e300, -1e300, nan, -2.7}), {rel(-2)}},
        {filled({5}, Elem::integer(), {}, {3, 1e300, -1e300, nan, -2.7}), {rel(-1)}},
        {filled({4}, Elem::boolean(), {}, {0, nan}), {at(1)}},
        {filled({4}, Elem::boolean(), {}, {0, nan}), {at(2)}},
        {filled({3, 4}, Elem::real(), {2, -1}, {1.25}), {at(3), rel(-1)}},
        {filled({2, 3}, Elem::vec_of(Elem::real(), 3), {}, {1, 2, 3}), {at(1), at(2)}},
        {filled({4}, Elem::complex(), {1}, {1, -2}), {rel(-1)}},
        {filled({4}, Elem::color(), {}, {0.1, 0.2, 0.3}), {at(2)}},
        {filled({4}, Elem::site(2), {}, {4, -7}), {at(3)}},
        {filled({2, 2}, Elem::mat(2, 2), {}, {1, 2, 3, 4}), {rel(-1), at(0)}},
        {filled({3}, Elem::product(def), {}, {0.5, 7}), {at(1)}},
        {filled({2, 1, 3, 2, 2}, Elem::real(), {0, 4, 0, 0, -1}, {9.5}), {at(1), at(4), rel(-1), at(0), at(0)}},
        {filled({2, 1, 3, 2, 2}, Elem::vec_of(Elem::integer(), 2), {}, {9, 8}), {at(1), at(0), rel(1), at(1), rel(-1)}},
    };
    for (const Case& c : cases) {
        // The same site as a sub-box of one site on every axis, its axes then dropped.
        std::vector<SelVal> boxed;
        const ArrayData& base = *c.base.if_array();
        for (std::size_t k = 0; k < c.point.size(); ++k) {
            // An empty start list stands for a box that begins at 0 on its axes, so it must not be
            // indexed.
            const std::int64_t start = base.start.empty() ? 0 : base.start[k];
            auto resolved = resolve_sel(c.point[k], start, base.shape[k], "");
            ASSERT_TRUE(resolved.ok());
            // The resolved coordinate becomes both ends of an inclusive range. On an axis of 2
            // sites starting at -1, at(0) turns into 0..0, a box of one site.
            boxed.push_back(rng(resolved->at, resolved->at, true));
        }
        Answer box = subscript_value(c.base, boxed);
        ASSERT_TRUE(box);
        const ArrayData& one_site = *box->if_array();
        ASSERT_EQ(one_site.count(), 1u);
        // Rebuilding the array with the same element type and components but no shape or start is
        // what drops the axes. The fast answer is compared with this value.
        const Value want = Value::array(ArrayData{{}, one_site.elem, one_site.data.copy(), {}});
        Answer got = subscript_value(c.base, c.point);
        ASSERT_TRUE(got) << debug_text(c.base);
        EXPECT_EQ(got->type_name(), want.type_name()) << debug_text(c.base);
        EXPECT_EQ(debug_text(*got), debug_text(want)) << debug_text(c.base);
        EXPECT_EQ(value::display(*got), value::display(want)) << debug_text(c.base);
        // A site of plain numbers comes back as a scalar and not as an array, so the shape and
        // fiber checks apply just where an array is answered.
        if (const ArrayData* a = got->if_array()) {
            EXPECT_TRUE(a->shape.empty() && a->start.empty());
            EXPECT_EQ(a->elem, want.if_array()->elem);
        }
    }
}

// A List is treated as one axis starting at 0. A point answers the item itself and a range answers
// a List, while a Str is refused although it too is a sequence.
TEST(Subscript, Lists) {
    Value xs = Value::list({Value::integer(1), Value::integer(2), Value::integer(3)});
    EXPECT_EQ(sub(xs, {rel(-1)}), "Int(3)");
    EXPECT_EQ(sub(xs, {rng(1, std::nullopt)}), "List([Int(2), Int(3)])");
    EXPECT_EQ(sub(xs, {at(0), at(1)}), "! a List is one-dimensional — one subscript only");
    EXPECT_EQ(sub(xs, {at(5)}), outside(5, "0..3"));
    EXPECT_EQ(sub(Value::str("abc"), {at(0)}), "! cannot index Str");
}

// A point of a List or of a one-axis field of numbers is found on its axis without resolving
// a box: it answers what resolving answers (the same value to the bit, NaN, -0.0 and the
// infinities too), and it is taken exactly where resolving answers such a point, never for a
// refusal, a range, another fiber or more axes.
TEST(Subscript, APointOfOneAxisAnswersWhatResolvingAnswers) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    auto line = [](Elem elem, std::int64_t start, std::vector<double> xs) {
        // The numbers given are components, so the site count divides by the fiber's size: four
        // numbers make two Complex sites.
        const std::uint64_t n = xs.size() / elem.dim();
        std::vector<std::int64_t> starts;
        // A start of 0 is left out, so the table covers boxes with an empty start list as well as
        // located ones.
        if (start != 0)
            starts.push_back(start);
        return Value::array(ArrayData::make({n}, std::move(elem), Components(xs.begin(), xs.end()), starts).value());
    };
    struct Base {
        Value value;
        bool points; // a List, or one axis of a number fiber
    };
    // The box at MAX - 2 covers MAX - 2 and MAX - 1 and ends at MAX, the highest end an Int can
    // state. The empty List and the empty field are marked as having points, yet no selector
    // reaches one, so point_at must find nothing there.
    const Base bases[] = {
        {Value::list({Value::integer(0), Value::integer(-5), Value::integer(7)}), true},
        {Value::list({Value::real(-0.0), Value::str("a text longer than its inline room"),
                      Value::list({Value::integer(2)})}),
         true},
        {Value::list({}), true},
        {line(Elem::real(), 0, {nan, -0.0, inf, -inf, 1.5}), true},
        {line(Elem::real(), -3, {0.5, -0.0, nan, 2.0}), true},
        {line(Elem::real(), MAX - 2, {1.0, 2.0}), true},
        {line(Elem::real(), MIN, {1.0, 2.0, 3.0}), true},
        {line(Elem::integer(), 2, {3, 1e300, -1e300, nan, -2.7}), true},
        {line(Elem::boolean(), 0, {0, nan, -0.0, 1}), true},
        {line(Elem::real(), 0, {}), true},
        {line(Elem::complex(), 0, {1, -2, 3, 4}), false},
        {line(Elem::vec_of(Elem::real(), 2), 1, {1, 2, 3, 4}), false},
        {grid(2, 3), false},
        {one(Elem::vec_of(Elem::real(), 3), {1, 2, 3}), false},
        {Value::real(2.5), false},
        {Value::str("abc"), false},
    };
    // Small places fall in and around the short boxes, and the extremes fall in and around the two
    // boxes at the ends of the range. Each place is tried both as a global coordinate and as a
    // count from the ends.
    const std::int64_t places[] = {-6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, MIN, MIN + 1, MAX - 1, MAX};
    std::vector<SelVal> sels;
    for (std::int64_t i : places) {
        sels.push_back(at(i));
        sels.push_back(rel(i));
    }
    for (SelVal other : {rng(0, 1), all(), rel(-1, 0, true), rel(0, -1)})
        sels.push_back(other);
    auto text = [](const Answer& a) { return a.ok() ? debug_text(*a) : "! " + a.error(); };
    // Counts the points point_at found, so that the test cannot pass with the short route never
    // taken.
    int taken = 0;
    for (const Base& b : bases)
        for (const SelVal& sel : sels) {
            const std::vector<SelVal> one_sel{sel};
            // The same selector goes through the ordinary entry and straight to full resolving.
            // Comparing the texts covers the refusals' wording too.
            const Answer got = subscript_value(b.value, one_sel);
            const Answer want = subscript_resolved(b.value, one_sel);
            // The selector's index comes from its address, so the loop must go over sels by
            // reference; a copy would make the subtraction meaningless.
            const std::string where = debug_text(b.value) + " at selector " + std::to_string(&sel - sels.data());
            ASSERT_EQ(text(got), text(want)) << where;
            // Bits are compared because == on doubles would fail for two equal NaNs and would
            // accept 0.0 in place of -0.0.
            if (got.ok() && got->if_real()) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*got->if_real()), std::bit_cast<std::uint64_t>(*want->if_real()))
                    << where;
            }
            const bool point = !std::holds_alternative<SelVal::Range>(sel.v) &&
                               !(std::holds_alternative<SelVal::Rel>(sel.v) && std::get<SelVal::Rel>(sel.v).rel.if_span());
            const std::optional<std::uint64_t> found = point_at(b.value, sel);
            // A position is expected just when all three hold: the base has points, the selector
            // is a point, and resolving accepts it. An out-of-reach point must yield none, which
            // leaves the refusal to the resolver.
            EXPECT_EQ(found.has_value(), b.points && point && want.ok()) << where;
            taken += found.has_value();
        }
    // Every base of points has some in reach: the table reaches the path.
    EXPECT_GT(taken, 40);
    // Two selectors on one axis are refused by resolving, whatever the first one picks.
    Value xs = Value::list({Value::integer(1)});
    EXPECT_EQ(text(subscript_value(xs, std::vector<SelVal>{at(0), at(0)})),
              "! a List is one-dimensional — one subscript only");
}

TEST(Subscript, OneFiberValue) {
    // A colour's component is not read back as stored: 0.5 must answer about 0.735 and 0.002 about
    // 0.02584.
    Value colour = one(Elem::color(), {0.5, 0.002, 0});
    Answer red = subscript_value(colour, std::vector<SelVal>{at(0)});
    EXPECT_DOUBLE_EQ(*red->if_real(), 0.7353569830524495);
    Answer green = subscript_value(colour, std::vector<SelVal>{at(1)});
    EXPECT_NEAR(*green->if_real(), 0.02584, 1e-12);

    // Six stored numbers stand for a symmetric 3 by 3 metric, packed as the upper triangle row by
    // row: (0,0), (0,1), (0,2), (1,1), (1,2), (2,2). Each number equals its packed place, so (2,
    // 0) and (0, 2) both read 2, and (1, 2) reads 4.
    Value g3 = one(Elem::metric(3), {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(sub(g3, {at(2), at(0)}), "Real(2.0)");
    EXPECT_EQ(sub(g3, {at(0), at(2)}), "Real(2.0)");
    EXPECT_EQ(sub(g3, {at(1), at(2)}), "Real(4.0)");
    Value m23 = one(Elem::mat(2, 3), {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(sub(m23, {at(1), at(2)}), "Real(5.0)");
    EXPECT_EQ(
        sub(m23, {at(1)}),
        "! an entry of a Mat<2, 3> is named by its pair of indices, `m[i, j]` — this subscript states 1 "
        "selector(s) (R:subscript-type)");
    // The row index is in range, and the refusal names the column index 3 that is not.
    EXPECT_EQ(sub(m23, {at(0), at(3)}), "! fiber Mat<2, 3> has no component 3");

    Value v = one(Elem::vec_of(Elem::real(), 3), {1, 2, 3});
    const std::string ordinal =
        "! a component is named by its Int ordinal, counted from 0 — a range and a `rel` "
        "mark read a field's box, and Vector<Real, 3> is the fiber's one value over the "
        "point box (R:subscript-type)";
    // A component index does not count from the end as rel does on an axis: -1 is refused and does
    // not mean the last component.
    EXPECT_EQ(sub(v, {at(-1)}), "! fiber Vector<Real, 3> has no component -1");
    EXPECT_EQ(sub(v, {rng(0, 1)}), ordinal);
    EXPECT_EQ(sub(v, {at(0), at(1)}),
              "! fiber Vector<Real, 3> states one component index, and this subscript states 2");
    EXPECT_EQ(sub(one(Elem::complex(), {1, 2}), {at(1)}), "Real(2.0)");
    // The component's type follows the fiber: a Site answers Int where a Complex answers Real.
    EXPECT_EQ(sub(one(Elem::site(2), {4, -7}), {at(1)}), "Int(-7)");

    // The next three fibers refuse a flat index altogether, each with a message that points to the
    // proper way of reading it.
    EXPECT_EQ(
        sub(one(Elem::so2(), {1, 0}), {at(0)}),
        "! SO2 stores its chart internally, and a component would read the chart — `log` reads the algebra's "
        "coordinates (R:subscript-type)");
    EXPECT_EQ(sub(one(Elem::covector(2), {1, 0}), {at(0)}),
              "! Covector<Real, 2> packs its components in a stated basis order that a flat index would "
              "expose — `@` "
              "pairs a form with a vector (R:subscript-type)");
    auto def = std::make_shared<const ProductDef>(
        ProductDef{"Pt", "Pt", {{"x", Elem::real()}, {"y", Elem::real()}}});
    EXPECT_EQ(
        sub(one(Elem::product(def), {1, 2}), {at(0)}),
        "! Pt names its components — `x`, `y` — and `.name` reads one; a bracket reads a site of a field "
        "(R:product-fiber)");
}

TEST(Subscript, SiteCoords) {
    ArrayData s;
    s.elem = Elem::site(3);
    s.data = {1, 2, 3};
    EXPECT_EQ(*site_coords("", "w", s, 3), (std::vector<std::int64_t>{1, 2, 3}));
    // The first argument leads the rank refusal, while the second, "w" here, opens the refusal of
    // a many-site field tested below.
    EXPECT_EQ(site_coords("`x`: ", "w", s, 2).error(),
              "`x`: this space has rank 2, and this Site<3> names 3 coordinate(s)");
    ArrayData many;
    many.shape = {4};
    many.elem = Elem::site(1);
    many.data = {0, 1, 2, 3};
    EXPECT_EQ(
        site_coords("", "a site subscript names every axis of the field's box at once", many, 1).error(),
        "a site subscript names every axis of the field's box at once, and this is a field of 4 sites — one "
        "position is what this reads, and a subscript picks one out");
    // Coordinates are stored as doubles, so out-of-range numbers need a defined reading: 1e300 is
    // held to MAX and NaN becomes 0.
    ArrayData huge;
    huge.elem = Elem::site(2);
    huge.data = {1e300, std::nan("")};
    EXPECT_EQ(*site_coords("", "w", huge, 2), (std::vector<std::int64_t>{MAX, 0}));
}

// Selectors at the ends of the 64-bit range are refused or kept by what they mean.
TEST(Subscript, EdgesOfTheIntegerRange) {
    Value f = field(0, 10);
    EXPECT_EQ(sub(f, {at(MAX)}), outside(MAX, "[0..10]"));
    EXPECT_EQ(sub(f, {at(MIN)}), outside(MIN, "[0..10]"));
    // Counting back from the end gives 10 + MIN, which is still far below 0, so it must be refused
    // and not wrap round into the box.
    EXPECT_EQ(sub(f, {rel(MIN)}), rel_outside(MIN, "[0..10]", 10));
    EXPECT_EQ(sub(f, {rel(MAX)}), rel_outside(MAX, "[0..10]", 10));
    // Making an inclusive MAX exclusive gives 9223372036854775808, one more than a signed 64-bit
    // Int holds. The message must show that number and not a wrapped negative one.
    EXPECT_EQ(sub(f, {rng(0, MAX, true)}), restriction("0..9223372036854775808", "[0..10]"));
    EXPECT_EQ(sub(f, {rng(MIN, MAX)}), restriction("-9223372036854775808..9223372036854775807", "[0..10]"));
    // A reversed range is read as empty at its low bound, hence MAX..MAX in the message. It is
    // refused because that place is outside the box, where the reversed 5..2 was inside.
    EXPECT_EQ(sub(f, {rng(MAX, MIN)}), restriction("9223372036854775807..9223372036854775807", "[0..10]"));
    EXPECT_EQ(sub(f, {rel(MIN, MAX, true)}), debug_text(f));
    // Both ends of a span are cut to the box: the start comes down to 10, and the end cannot lie
    // before it, so an empty field located at 10 is left.
    EXPECT_EQ(sub(f, {rel(MAX, MIN)}), debug_text(Value::array(ArrayData::series({}).located({10}))));
    Value xs = Value::list({Value::integer(1)});
    EXPECT_EQ(sub(xs, {at(MIN)}), outside(MIN, "0..1"));
    EXPECT_EQ(sub(xs, {rel(MIN)}), rel_outside(MIN, "0..1", 1));

    // A box that ends at the last coordinate there is.
    Value top = field(MAX - 2, 2);
    // Near MAX a double cannot tell neighbouring coordinates apart. The stored double(MAX - 2) + 1
    // and the expected double(MAX - 1) both round to 2^63, so the texts agree.
    EXPECT_EQ(sub(top, {at(MAX - 1)}), "Real(" + value::debug_f64(double(MAX - 1)) + ")");
    // The box's end is exclusive, so MAX is the end itself and the last site is MAX - 1.
    EXPECT_EQ(sub(top, {at(MAX)}), outside(MAX, "[9223372036854775805..9223372036854775807]"));
    EXPECT_EQ(sub(top, {rel(-1)}), "Real(" + value::debug_f64(double(MAX - 1)) + ")");
    EXPECT_EQ(sub(top, {rng(std::nullopt, MAX, true)}),
              restriction("9223372036854775805..9223372036854775808",
                          "[9223372036854775805..9223372036854775807]"));
    Value bottom = field(MIN, 2);
    EXPECT_EQ(sub(bottom, {at(MIN)}), "Real(" + value::debug_f64(double(MIN)) + ")");
    EXPECT_EQ(sub(bottom, {rng(MIN, MIN + 1, true)}), debug_text(bottom));
}

// A source whose rows are counted, to show that the fast path reads only rows.
class RowSource : public MapSource {
public:
    // The counters are mutable because the read methods are const and the test holds the source
    // through a pointer to const.
    mutable int whole = 0;
    mutable int rows = 0;
    std::string debug_text() const override { return "RowSource"; }
    MapRead read(const std::string&) const override {
        ++whole;
        return field(0, 6);
    }
    // The rows come back located at first, just as a slice of the whole column would be, so the
    // two ways of reading can be compared by text.
    MapRead read_rows(const std::string&, std::uint64_t first, std::uint64_t count) const override {
        ++rows;
        return field(static_cast<std::int64_t>(first), count);
    }
};

TEST(Subscript, MemberRows) {
    // One source backs the maps made below, so its counters run on through the test and the order
    // of the calls matters.
    auto source = std::make_shared<const RowSource>();
    // Each call builds a new map whose column has not been read. The member states its type and
    // its six rows up front, so its extent is known before any read.
    auto deferred = [&] {
        Member col{Member::Field{Elem::real(), IndexSpace::with_shape({6})}};
        return Value::map(std::make_shared<const MapVal>(MapVal::deferred({{"x", col}}, source)));
    };
    auto rows = [](const Value& m, Value key, Value lo, Value hi) {
        Value args[] = {m, std::move(key), std::move(lo), std::move(hi)};
        Answer a = member_rows(args);
        return a.ok() ? debug_text(*a) : "! " + a.error();
    };
    using V = Value;
    Value m = deferred();
    EXPECT_EQ(rows(m, V::str("x"), V::integer(2), V::integer(4)), debug_text(field(2, 2)));
    // Rows 2..4 must cost one read_rows call, with first 2 and count 2, and no read of the whole
    // column.
    EXPECT_EQ(source->rows, 1);
    EXPECT_EQ(source->whole, 0);
    // Past the member's extent the whole member is read and the range check refuses.
    EXPECT_EQ(rows(m, V::str("x"), V::integer(2), V::integer(7)), restriction("2..7", "[0..6]"));
    EXPECT_EQ(source->whole, 1);
    // Once read, the held column answers by ordinary subscripting.
    EXPECT_EQ(rows(m, V::str("x"), V::integer(4), V::integer(2)),
              debug_text(Value::array(ArrayData::series({}).located({4}))));
    // Still one row read: the refused request before this left the column held in m, so 4..2 was
    // answered without going back to the source.
    EXPECT_EQ(source->rows, 1);
    EXPECT_EQ(rows(m, V::str("y"), V::integer(0), V::integer(1)), "! no key `y` — this Map holds `x`");
    EXPECT_EQ(rows(V::integer(1), V::str("x"), V::integer(0), V::integer(1)),
              "! a Str index reads an entry of a Map, and this is Int");
    EXPECT_EQ(rows(m, V::str("x"), V::real(0), V::integer(1)),
              "! a range's start is an Int, and this is Real");
    EXPECT_EQ(rows(m, V::str("x"), V::integer(0), V::str("1")), "! a range's end is an Int, and this is Str");
    EXPECT_EQ(rows(m, V::integer(0), V::integer(0), V::integer(1)),
              "! rows of a member take a Map, a name and two bounds");
    Value list = Value::map(std::make_shared<const MapVal>(
        MapVal::held({{"xs", Value::list({V::integer(1), V::integer(2), V::integer(3)})}})));
    EXPECT_EQ(rows(list, V::str("xs"), V::integer(1), V::integer(3)), "List([Int(2), Int(3)])");
    // A new map is needed because m already holds its column. The width of MIN..MAX does not fit a
    // signed 64-bit Int, so the bounds must be refused before a row count is taken from their
    // difference.
    EXPECT_EQ(rows(deferred(), V::str("x"), V::integer(MIN), V::integer(MAX)),
              restriction("-9223372036854775808..9223372036854775807", "[0..6]"));
}

} // namespace
} // namespace glimmer::eval
