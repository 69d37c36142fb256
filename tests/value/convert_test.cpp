/*
 * Checks how loosely typed values are read as intervals, frames, colours, series, shapes and index
 * spaces, and how a value's type is named in text. The small builders below make the inputs, and
 * what matters throughout is which form a value has: a list of integers and an integer array with
 * the same numbers may be treated differently. Most conversions answer an empty result when they
 * refuse; as_space answers an error whose wording is compared in full and contains the type names
 * tested at the end.
 */
#include "value/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "value/map.h"
#include "value/typename.h"

namespace glimmer {
namespace {

using Pair = std::pair<double, double>;

// A rank-1 array of Real, as opposed to the list that ints builds.
Value real_array(Components xs) {
    return Value::series(std::move(xs));
}
// The result of make is dereferenced at once, so shape, element and data must fit together: shape
// {3, 4} of Real needs 12 numbers. Without a start the axes begin at 0.
Value array(std::vector<uint64_t> shape, Elem elem, Components data, std::vector<int64_t> start = {}) {
    return Value::array(
        *ArrayData::make(std::move(shape), std::move(elem), std::move(data), std::move(start)));
}
Value site(Components coords) {
    // Read before the coordinates are moved away in the call below.
    uint64_t n = coords.size();
    return array({}, Elem::site(n), std::move(coords));
}
// Builds a list of separate Int values and not an array; several tests depend on the difference.
Value ints(std::vector<int64_t> xs) {
    Value::List items;
    for (int64_t x : xs)
        items.push_back(Value::integer(x));
    return Value::list(std::move(items));
}

TEST(Convert, Intervals) {
    // The two ends are put in ascending order, whichever way they were given.
    EXPECT_EQ(value::as_interval(ints({3, 1})), (Pair{1, 3}));
    EXPECT_EQ(value::as_interval(Value::list({Value::integer(1), Value::real(2.5)})), (Pair{1, 2.5}));
    // A frame gives its ends in order too, and its scale is dropped.
    EXPECT_EQ(value::as_interval(Value::frame(2, 1, Scale::Log)), (Pair{1, 2}));
    EXPECT_EQ(value::as_interval(real_array({4, -1})), (Pair{-1, 4}));
    EXPECT_FALSE(value::as_interval(Value::list({Value::integer(1), Value::str("2")})));
    EXPECT_FALSE(value::as_interval(real_array({1, 2, 3})));
    EXPECT_FALSE(value::as_interval(ints({1})));
    // Refused although the list of the same two integers would pass: of arrays, the accepted case
    // above is one of Real.
    EXPECT_FALSE(value::as_interval(array({2}, Elem::integer(), {1, 2})));
    EXPECT_FALSE(value::as_interval(Value::range(0, 2, false)));
    // A pair holding a NaN puts the second number first.
    auto nan = value::as_interval(Value::list({Value::real(std::nan("")), Value::real(1)}));
    ASSERT_TRUE(nan);
    EXPECT_EQ(nan->first, 1);
    EXPECT_TRUE(std::isnan(nan->second));
}

TEST(Convert, Frames) {
    auto stored = value::as_frame(Value::frame(2, 1, Scale::Log));
    ASSERT_TRUE(stored);
    // A stored frame is passed on as it is, descending ends and scale included, while a bare pair,
    // as in the next check, is sorted and becomes linear.
    EXPECT_EQ(*stored, (Value::Frame{2, 1, Scale::Log}));
    EXPECT_EQ(value::as_frame(ints({2, 1})), (Value::Frame{1, 2, Scale::Linear}));
    EXPECT_EQ(value::as_frame(real_array({0, 5})), (Value::Frame{0, 5, Scale::Linear}));
    EXPECT_FALSE(value::as_frame(Value::str("linear")));
}

TEST(Convert, Colours) {
    auto two = value::as_colors(Value::list({Value::str("#fff"), Value::str("000000")}));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<cmap::Rgb>{{1, 1, 1}, {0, 0, 0}}));
    EXPECT_EQ(value::as_colors(Value::color(0.1, 0.2, 0.3)), (std::vector<cmap::Rgb>{{0.1, 0.2, 0.3}}));
    Value ramp = Value::array(ArrayData::colors({{1, 0, 0}, {0, 1, 0}}));
    Value nested =
        Value::list({ramp, Value::list({Value::str("#00f"), Value::list({Value::color(0, 0, 0)})})});
    // Nested lists and colour arrays are flattened in reading order, so the ramp's two colours
    // come before the blue and the black from the inner lists.
    EXPECT_EQ(value::as_colors(nested), (std::vector<cmap::Rgb>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}));

    // One entry that is no colour refuses the whole list instead of being skipped.
    EXPECT_FALSE(value::as_colors(Value::list({Value::str("#fff"), Value::integer(1)})));
    EXPECT_FALSE(value::as_colors(Value::list({})));
    // An empty list is refused at any depth, so a result holds at least one colour.
    EXPECT_FALSE(value::as_colors(Value::list({Value::str("#fff"), Value::list({})})));
    EXPECT_FALSE(value::as_colors(Value::str("red")));
    // A single colour or a row of them is accepted, but not a grid, even one of 1 by 1.
    EXPECT_FALSE(value::as_colors(array({1, 1}, Elem::color(), {1, 1, 1})));

    // Nested lists are walked with an explicit stack.
    Value deep = Value::str("#fff");
    // Wraps one colour in 2000 lists, moving the value so far into each new one.
    for (int i = 0; i < 2000; ++i) {
        Value::List items;
        items.push_back(std::move(deep));
        deep = Value::list(std::move(items));
    }
    EXPECT_EQ(value::as_colors(deep)->size(), 1u);
}

TEST(Convert, Series) {
    auto s = value::as_series(Value::list({Value::integer(1), Value::none(), Value::real(2.5)}));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 3u);
    EXPECT_EQ((*s)[0], 1);
    // None marks a gap in a list and becomes NaN, so the later entries keep their positions.
    EXPECT_TRUE(std::isnan((*s)[1]));
    EXPECT_EQ((*s)[2], 2.5);
    EXPECT_EQ(value::as_series(array({2}, Elem::integer(), {4, 5})), (Components{4, 5}));
    // An empty Real array is an empty series, while the empty list further down is refused.
    EXPECT_EQ(value::as_series(real_array({})), Components{});
    EXPECT_FALSE(value::as_series(array({2}, Elem::boolean(), {1, 0})));
    EXPECT_FALSE(value::as_series(array({1, 2}, Elem::real(), {1, 0})));
    EXPECT_FALSE(value::as_series(Value::integer(3)));
    EXPECT_FALSE(value::as_series(Value::list({})));
    // Absent is not read as a gap, unlike None above.
    EXPECT_FALSE(value::as_series(Value::list({Value::absent()})));
}

TEST(Convert, SitesAndShapes) {
    constexpr double HUGE_X = 1e300;
    // Coordinates are cut towards zero, so 2.9 gives 2 and -3.9 gives -3; NaN becomes 0, and 1e300
    // stops at the largest int64 because a plain cast would be undefined there.
    EXPECT_EQ(value::site_axes(site({2.9, -3.9, std::nan(""), HUGE_X})),
              (std::vector<int64_t>{2, -3, 0, std::numeric_limits<int64_t>::max()}));
    // Only a single site has axes to give, not an array of sites.
    EXPECT_FALSE(value::site_axes(array({2}, Elem::site(1), {1, 2})));
    EXPECT_FALSE(value::site_axes(ints({1})));

    using Shape = std::vector<uint64_t>;
    // A lone integer is a shape of one axis, and an extent of 0 is allowed.
    EXPECT_EQ(value::as_shape(Value::integer(0)), Shape{0});
    EXPECT_EQ(value::as_shape(ints({2, 3})), (Shape{2, 3}));
    EXPECT_EQ(value::as_shape(site({2, 3})), (Shape{2, 3}));
    EXPECT_EQ(value::as_shape(site({1, 1, 1, 1, 1, 1, 1, 1, 1, 1})), Shape(10, 1)); // no axis limit here
    EXPECT_FALSE(value::as_shape(site({2, -1})));
    // Nine entries are too many for a list, although the site above may have ten.
    EXPECT_FALSE(value::as_shape(ints({1, 1, 1, 1, 1, 1, 1, 1, 1})));
    EXPECT_FALSE(value::as_shape(Value::list({})));
    EXPECT_FALSE(value::as_shape(Value::list({Value::integer(2), Value::range(0, 3, false)})));
    EXPECT_FALSE(value::as_shape(Value::integer(-1)));
    EXPECT_FALSE(value::as_shape(Value::real(2)));
}

TEST(Convert, Spaces) {
    auto s = value::as_space(Value::list({Value::integer(3), Value::range(0, 4, true)}));
    ASSERT_TRUE(s.ok());
    // An integer n is the axis 0..n, and an inclusive end moves up by one: 0 to 4 included prints
    // as 0..5.
    EXPECT_EQ(s->text(), "[0..3, 0..5]");
    auto empty = value::as_space(Value::range(5, 2, false));
    ASSERT_TRUE(empty.ok());
    // A range that runs backwards is an empty axis that keeps its start: 5 to 2 gives start 5 and
    // extent 0.
    EXPECT_EQ(*empty, (IndexSpace{{5}, {0}}));
    auto given = IndexSpace{{-1, 2}, {3, 4}};
    EXPECT_EQ(*value::as_space(Value::space(given)), given);
    EXPECT_EQ(*value::as_space(Value::integer(7)), IndexSpace::with_shape({7}));

    constexpr int64_t MIN = std::numeric_limits<int64_t>::min(), MAX = std::numeric_limits<int64_t>::max();
    // From MIN to MAX the extent is 2^64 - 1, the largest a uint64 holds. With the end included it
    // would be 2^64, so the next check expects it to stay at that same largest value and not wrap
    // to 0.
    EXPECT_EQ(*value::as_space(Value::range(MIN, MAX, false)),
              (IndexSpace{{MIN}, {std::numeric_limits<uint64_t>::max()}}));
    EXPECT_EQ(*value::as_space(Value::range(MIN, MAX, true)),
              (IndexSpace{{MIN}, {std::numeric_limits<uint64_t>::max()}}));

    EXPECT_EQ(value::as_space(Value::list({})).error(),
              "an index space states one axis per entry, at most 8, and this states 0");
    EXPECT_EQ(value::as_space(ints({1, 1, 1, 1, 1, 1, 1, 1, 1})).error(),
              "an index space states one axis per entry, at most 8, and this states 9");
    // The shared beginning of the messages below, which go on with the axis, counted from 0, and
    // the type name of what stood there.
    const std::string axis =
        "an index space's axis is a range (`0..10`) or a non-negative Int extent (`10`, the "
        "axis `0..10`), and axis ";
    EXPECT_EQ(value::as_space(ints({3, -1})).error(), axis + "1 is Int");
    // A value that is not a list counts as a single entry, so the message names axis 0.
    EXPECT_EQ(value::as_space(Value::real(2.5)).error(), axis + "0 is Real");
    EXPECT_EQ(value::as_space(Value::list({Value::integer(1), Value::list({})})).error(),
              axis + "1 is List (n=0)");
}

TEST(TypeName, EveryVariant) {
    auto camera = array({}, CAMERA.elem(), {0, 0, 0, 1, 0, 0, 0, 5});
    auto map = std::make_shared<const MapVal>(
        MapVal::held({{"a", Value::integer(1)}, {"b", Value::integer(2)}, {"c", Value::integer(3)}}));
    // An array prints its extents when its axes start at 0 and its bounds otherwise: extent 5 from
    // 2 reads (2..7). A single element of rank 0 prints its element type alone, as Camera and
    // Vector do.
    const std::pair<Value, const char*> cases[] = {
        {Value::integer(1), "Int"},
        {Value::real(1), "Real"},
        {Value::boolean(true), "Bool"},
        {Value::str(""), "Str"},
        {Value::complex(1, 2), "Complex"},
        {camera, "Camera"},
        {array({}, Elem::form(1, 3), {1, 2, 3}), "Covector<Real, 3>"},
        {array({}, Elem::vec_of(Elem::real(), 3), {1, 2, 3}), "Vector<Real, 3>"},
        {array({3, 4}, Elem::real(), Components(12, 0)), "Array<Real, 2> (3x4)"},
        {array({5}, Elem::integer(), Components(5, 0)), "Array<Int, 1> (5)"},
        {array({5}, Elem::real(), Components(5, 0), {2}), "Array<Real, 1> (2..7)"},
        {Value::series({}), "Array<Real, 1> (0)"},
        {Value::range(0, 1, false), "Range"},
        {Value::space(IndexSpace::with_shape({2, 3})), "IndexSpace (rank 2)"},
        {Value::rel(Rel::site(-1)), "Rel"},
        {Value::list({}), "List (n=0)"},
        {Value::frame(1, 10, Scale::Log), "Frame (Log)"},
        {Value::frame(0, 1, Scale::Linear), "Frame (Linear)"},
        {Value::ray({0, 0, 0}, {0, 0, 1}), "Ray"},
        {Value::map(map), "Map (n=3)"},
        {Value::absent(), "Absent"},
        {Value::none(), "None"},
    };
    for (const auto& [v, text] : cases) {
        // The free function and the method must agree; the value's debug text in the message tells
        // which row failed.
        EXPECT_EQ(value::type_name(v), text) << debug_text(v);
        EXPECT_EQ(v.type_name(), text) << debug_text(v);
    }
}

// The type text of a deferred map counts its entries without reading any.
class CountingSource : public MapSource {
public:
    // Mutable because read is const and still has to count its calls.
    mutable int reads = 0;
    std::string debug_text() const override { return "CountingSource"; }
    MapRead read(const std::string&) const override {
        ++reads;
        return MapRead(Msg("unreadable"));
    }
    MapRead read_rows(const std::string&, uint64_t, uint64_t) const override {
        return MapRead(Msg("unreadable"));
    }
};

TEST(TypeName, ReadsNoMapEntry) {
    // Held here as well as by the map, so that the counter can be looked at after the name was
    // made.
    auto src = std::make_shared<CountingSource>();
    Member f{Member::Field{Elem::real(), IndexSpace::with_shape({2})}};
    auto m = std::make_shared<const MapVal>(MapVal::deferred({{"a", f}, {"b", f}, {"c", f}}, src));
    EXPECT_EQ(value::type_name(Value::map(m)), "Map (n=3)");
    // A deferred entry may be costly or fail to read, and this source answers with an error, so
    // the count of 3 has to come from the member list alone.
    EXPECT_EQ(src->reads, 0);
}

} // namespace
} // namespace glimmer
