// The readers of the element builders: point tables, series, channels, across pairs, the
// small choices, and the shaping of computed colour lists.
#include "eval/builtins/channels.h"

#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

// The expectation is not fatal, so an unexpected success is recorded and the empty string then
// fails the caller's comparison as well, without reading an error that is not there.
template <class T> std::string error_of(const Result<T, Msg>& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error();
}
// The result is a reference into `r`, so with a temporary it is good only until the end of the
// full expression; callers that keep the value copy it with `auto`. On a failure it refers to a
// static default instead, which lets the test run on, and which requires T to be
// default-constructible.
template <class T> const T& got(const Result<T, Msg>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    static const T none{};
    return r.ok() ? r.value() : none;
}
// A null column reads as no components, so a missing channel fails the comparison instead of
// crashing the test.
Components data(const Column& c) {
    return c ? c->data.copy() : Components{};
}

TEST(Channels, SeriesReadShared) {
    // A Real series is the argument's own storage; everything else is converted once.
    Value shared = reals({1, 2});
    // These compare addresses, not contents: a copy with equal numbers would fail. `shared` has to
    // outlive both calls for the comparison to mean anything.
    EXPECT_EQ(got(want_series_shared("line", shared)).get(), shared.if_array());
    EXPECT_EQ(got(real_channel("marks", "angle", shared)).get(), shared.if_array());

    struct Row {
        Value v;
        Components want;
    };
    // `none` inside a List becomes NaN and keeps its place, so the samples after it do not shift.
    // Ints are widened to Real, and an empty List is a valid series of no samples.
    const Row rows[] = {
        {L({I(1), Value::none(), I(3)}), {1, NaN, 3}},
        {ints({4, 5}), {4, 5}},
        {L({}), {}},
    };
    for (const Row& r : rows) {
        auto s = got(want_series_shared("line", r.v));
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->is_series());
        EXPECT_TRUE(same(Value::array(*s), Value::series(r.want))) << debug_text(r.v);
    }
    // The plain reader refuses what has no samples.
    EXPECT_EQ(error_of(want_series("linspace", L({}))),
              "`linspace`: expected something conforming to Series1D, got List (n=0)");
    // Complex samples have the right shape but no single height to draw, so this refusal suggests
    // projections, whereas a Str below gets the plain conformance message.
    EXPECT_EQ(
        error_of(want_series_shared("line", F(Elem::complex(), {1}, {1, 2}))),
        "`line`: an element draws Real samples, and this array's fiber is Complex — use `re`, `im`, `abs` or "
        "`arg` to say which projection is on screen");
    EXPECT_EQ(error_of(want_series_shared("line", S("a"))),
              "`line`: expected something conforming to Series1D, got Str");
}

// A lone number becomes a column of one value, which stands for all positions, and a List may mix
// Int and Real.
TEST(Channels, NumberChannels) {
    EXPECT_EQ(data(got(real_channel("points", "size", I(2)))), Components{2.0});
    EXPECT_EQ(data(got(real_channel("points", "size", L({R(1), I(2)})))), (Components{1, 2}));
    // An Absent width falls back to the default passed as the last argument, here 1.5.
    EXPECT_EQ(data(got(width_channel("line", Value::absent(), 1.5))), Components{1.5});
    EXPECT_EQ(error_of(real_channel("points", "size", B(true))),
              "`points`: `size` is a number or a Series1D — one value for all, or one apiece — and this one "
              "is Bool");
    // The default is for Absent only. An empty List states no value at all and is refused,
    // although the series reader above accepts one.
    EXPECT_EQ(
        error_of(width_channel("marks", L({}), 1.5)),
        "`marks`: `width` is a number or a Series1D — one value for all, or one apiece — and this one is "
        "List (n=0)");
}

TEST(Channels, ColorChannels) {
    // Two colours of three numbers each. A column that already holds colours is handed on without
    // a copy, as the address check on the next line shows.
    Value column = F(Elem::color(), {2}, {1, 0, 0, 0, 0, 1});
    EXPECT_EQ(got(color_channel("line", "color", column)).get(), column.if_array());
    // The count is in colours, not numbers: one hex text gives 1, though its data holds three
    // components.
    EXPECT_EQ(got(color_channel("line", "color", S("#ff0000")))->count(), 1u);
    EXPECT_EQ(data(got(color_channel("line", "color", S("#ff0000")))), (Components{1, 0, 0}));
    EXPECT_EQ(got(color_channel("line", "color", L({S("#fff"), S("#000")})))->shape,
              std::vector<uint64_t>{2});
    EXPECT_EQ(
        error_of(color_channel("line", "color", L({}))),
        "`line`: `color` is a Color — one for all, or one apiece, with a hex Str the scalar case — and this "
        "one is List (n=0)");
    // Twenty characters are just enough to show that the refusal is about `color`; the full
    // wording is checked with "red" below.
    EXPECT_EQ(error_of(color_channel("line", "color", S("teal"))).substr(0, 20), "`line`: `color` is a");
    // A name is a text, and the refusal says how a colour is written; other values are told
    // nothing about texts.
    EXPECT_EQ(error_of(color_channel("line", "color", S("red"))),
              "`line`: `color` is a Color — one for all, or one apiece, with a hex Str the scalar case — and this "
              "one is the text \"red\", which is no color — colors are written \"#rrggbb\" (or \"#rgb\"), with no "
              "alpha, and names such as \"red\" are not colors");
    // Two digits after the `#` fit neither the three-digit nor the six-digit form, so this gets
    // the same advice as a colour name.
    EXPECT_NE(error_of(color_channel("line", "color", S("#ff"))).find("names such as"), std::string::npos);
    // A colour with an alpha is told that colours have none, and a long text is shown by its start.
    EXPECT_TRUE(error_of(color_channel("line", "color", S("#ff000080")))
                    .ends_with("and this one is the text \"#ff000080\", which is no color — colors are written "
                               "\"#rrggbb\" (or \"#rgb\"), with no alpha, and names such as \"red\" are not colors"));
    // The text is 40 letters and an accented one; the message keeps the first 24 and puts an
    // ellipsis in place of the rest.
    EXPECT_NE(error_of(color_channel("line", "color", S(std::string(40, 'x') + "é")))
                  .find("the text \"" + std::string(24, 'x') + "…\", which"),
              std::string::npos);
}

// A channel covers a table when it holds exactly one value, even for a table with no positions, or
// when its shape equals the table's. Three values against four positions are refused, not repeated
// or padded.
TEST(Channels, Coverage) {
    ArrayData four = ArrayData::series({1, 2, 3, 4});
    EXPECT_TRUE(channel_covers("points", "size", ArrayData::series({7}), four).ok());
    EXPECT_TRUE(channel_covers("points", "size", ArrayData::series({7}), ArrayData::series({})).ok());
    EXPECT_TRUE(channel_covers("points", "size", ArrayData::series({1, 2, 3, 4}), four).ok());
    EXPECT_EQ(error_of(channel_covers("points", "size", ArrayData::series({1, 2, 3}), four)),
              "`points`: `size` holds 3 value(s) against 4 position(s) — a channel states one apiece or one "
              "for all");
    // Shapes compare axis by axis: the same count over another shape does not cover.
    EXPECT_FALSE(channel_covers("marks", "width", array(Elem::real(), {2, 2}, {1, 2, 3, 4}), four).ok());
}

TEST(Channels, Across) {
    // The pair is written high to low and comes back as (0.2, 0.8), so callers can rely on the
    // lower fraction coming first.
    auto pair = got(across_fractions("span", L({R(0.8), R(0.2)})));
    EXPECT_EQ(pair, (std::pair<double, double>{0.2, 0.8}));
    EXPECT_EQ(error_of(across_fractions("span", S("x"))),
              "`span`: across is the pair of fractions the element spans, got Str");
    // A single pair becomes a column of one element with two components, again in ascending order.
    EXPECT_EQ(data(got(across_channel("marks", L({R(0.9), R(0.1)})))), (Components{0.1, 0.9}));

    // Both pairs already ascend, so the column can be shared as it is. The -1 shows that a
    // fraction below zero is not a reason to copy or refuse.
    Value sorted = F(vec2(), {2}, {0, 1, -1, 0.5});
    EXPECT_EQ(got(across_channel("marks", sorted)).get(), sorted.if_array());
    // One reversed pair and one holding a NaN: copied, each put in order, the NaN losing.
    auto fixed = got(across_channel("marks", F(vec2(), {3}, {0, 1, 0.7, 0.2, NaN, 0.4}, {5})));
    // The pair (0.7, 0.2) turns into (0.2, 0.7). In (NaN, 0.4) the number fills both ends, giving
    // (0.4, 0.4), so no NaN is left in the column.
    EXPECT_EQ(fixed->data, (Components{0, 1, 0.2, 0.7, 0.4, 0.4}));
    // The copy must keep the index origin 5 of the argument, or its pairs would line up with other
    // positions.
    EXPECT_EQ(fixed->start, std::vector<int64_t>{5});
}

// The interpolation is returned as a bool that is true for "step". Its refusal names only the
// kind, so a wrong text reads "holds Str", while the marker refusal quotes the text and names the
// kind only for a value that is no Str.
TEST(Channels, Choices) {
    EXPECT_EQ(got(want_interp("line", S("step"))), true);
    EXPECT_EQ(got(want_interp("line", S("linear"))), false);
    EXPECT_EQ(error_of(want_interp("line", S("cubic"))),
              "`line`: interp is \"linear\" or \"step\", and this holds Str");
    EXPECT_EQ(got(want_marker("points", S("diamond"))), Marker::Diamond);
    EXPECT_EQ(
        error_of(want_marker("points", S("star"))),
        "`points`: a marker is \"circle\" \"square\" \"diamond\" \"cross\" \"plus\", and this is \"star\"");
    EXPECT_EQ(
        error_of(want_marker("points", I(1))),
        "`points`: a marker is \"circle\" \"square\" \"diamond\" \"cross\" \"plus\", and this holds Int");

    // The pair is ordered trailing, then leading, so the arrow lands on the trailing end here. A
    // single Str is applied to both ends.
    EXPECT_EQ(got(want_caps("marks", L({S("arrow"), S("dot")}))), (std::pair{Cap::Arrow, Cap::Dot}));
    EXPECT_EQ(got(want_caps("marks", S("round"))), (std::pair{Cap::Round, Cap::Round}));
    EXPECT_EQ(error_of(want_caps("marks", L({S("flat"), S("flat"), S("flat")}))),
              "`marks`: `caps` is one Str applied to both ends, or the pair [trailing, leading] — this List "
              "holds 3");
    // One bad entry refuses the whole pair, and the message quotes the entry at fault, not the
    // valid one before it.
    EXPECT_EQ(error_of(want_caps("marks", L({S("round"), S("spiral")}))),
              "`marks`: \"spiral\" is no cap — \"flat\" \"round\" \"square\" \"arrow\" \"dot\" \"bar\" "
              "finish a mark");
    EXPECT_EQ(error_of(want_caps("marks", I(0))),
              "`marks`: `caps` is one Str, or the pair [trailing, leading], and this holds Int");

    EXPECT_EQ(got(want_strings("labels", L({S("a"), S("b")}))), (std::vector<std::string>{"a", "b"}));
    // The first entry that is no Str is the one reported: Int, not the Real after it.
    EXPECT_EQ(error_of(want_strings("labels", L({S("a"), I(1), R(2)}))),
              "`labels`: every label is a Str, and one is Int");
    EXPECT_EQ(error_of(want_strings("labels", S("a"))), "`labels`: expected a List of Str, got Str");
}

TEST(Channels, ColourLists) {
    // In `a` the lone value stretches to the common length 4. `b` has two different lengths above
    // one, and `c` shows that a channel of one value does not excuse the others from agreeing.
    const uint64_t a[] = {1, 4, 4}, b[] = {2, 3}, c[] = {3, 2, 1};
    EXPECT_EQ(got(zip_len(a)), 4u);
    // With no channels the length is 1, not 0, so the result is still one colour.
    EXPECT_EQ(got(zip_len({})), 1u);
    EXPECT_EQ(error_of(zip_len(b)), "the channels hold 2, 3 value(s) — each states one apiece or one for all");
    EXPECT_EQ(error_of(zip_len(c)), "the channels hold 3, 2, 1 value(s) — each states one apiece or one for all");

    const std::vector<cmap::Rgb> one = {{1, 0, 0}}, two = {{1, 0, 0}, {0, 1, 0}};
    // Both lists hold two channels; only `fielded` contains an array, and that alone changes the
    // shape of the result.
    const Value numbers[] = {R(1), R(0)};
    const Value fielded[] = {reals({1}), R(0)};
    // One colour from plain numbers is a rank-0 value. If a channel was an array, the same colour
    // stays a field of shape {1}, and two colours from plain numbers form a field of shape {2}.
    EXPECT_EQ(arr(color_field(numbers, one)).rank(), 0u);
    EXPECT_EQ(arr(color_field(fielded, one)).shape, std::vector<uint64_t>{1});
    EXPECT_EQ(arr(color_field(numbers, two)).shape, std::vector<uint64_t>{2});
}

TEST(Channels, PointTables) {
    Value plane = F(vec2(), {2}, {0, 1, 2, 3});
    // The reader answers on two levels: an error for a faulty table, and an empty optional for a
    // value that is no table. Hence the ASSERT on the optional before it is dereferenced.
    auto t = got(vertex_fiber("line", "y", plane));
    ASSERT_TRUE(t);
    // A rank-1 table of vectors is used in place, without copying the points.
    EXPECT_EQ(t->points.get(), plane.if_array());
    EXPECT_EQ(t->width, 2u);

    // A single vector is a table of one point; a List joins its tables in order.
    auto one = got(vertex_fiber("line", "y", F(vec3(), {}, {1, 2, 3})));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->points->shape, std::vector<uint64_t>{1});
    EXPECT_EQ(one->width, 3u);
    auto joined = got(vertex_fiber("line", "y", L({plane, F(vec2(), {}, {4, 5})})));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->points->shape, std::vector<uint64_t>{3});
    EXPECT_EQ(joined->points->data, (Components{0, 1, 2, 3, 4, 5}));
    // An empty List is a table of no points. There is no entry to read a width from, so it counts
    // as planar, with width 2.
    auto empty = got(vertex_fiber("line", "y", L({})));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(), 0u);
    EXPECT_EQ(empty->width, 2u);

    // Values that state no points are for the caller to read another way.
    for (const Value& v : {reals({1, 2}), L({I(1), I(2)}), F(vec2(), {1, 2}, {0, 1, 2, 3}),
                           F(Elem::vec_of(Elem::real(), 4), {1}, {1, 2, 3, 4}), S("a")})
        EXPECT_FALSE(got(vertex_fiber("line", "y", v))) << debug_text(v);

    // Compare the List of two Ints above, which is left to the caller: once one entry states
    // points, the List is taken for a table and an entry that does not fit is an error.
    EXPECT_EQ(error_of(vertex_fiber("line", "y", L({plane, I(3)}))),
              "`line`: `y` is a List of point tables — every entry states points and the List reads as their "
              "concatenation — and one entry is Int");
    EXPECT_EQ(
        error_of(vertex_fiber("line", "y", L({plane, F(vec3(), {1}, {1, 2, 3})}))),
        "`line`: `y` holds Vector<Real, 2> in one entry and Vector<Real, 3> in another — one table of points "
        "lives in one space, and the fiber's width states which");
    // On its own this array of 4-vectors is passed over; as an entry of a List it is refused.
    EXPECT_EQ(
        error_of(vertex_fiber("line", "y", L({F(Elem::vec_of(Elem::real(), 4), {1}, {1, 2, 3, 4})}))),
        "`line`: `y` is a rank-1 array of 2- or 3-vectors — build one with `vec(x, y)` or `vec(x, y, z)`, "
        "whose fiber width states the space — and this one is Array<Vector<Real, 4>, 1> (1)");

    // Component columns read every point once.
    EXPECT_EQ(fiber_column(*joined->points, 2, 1)->data, (Components{1, 3, 5}));
}

TEST(Channels, PointTablesWhoseSizeCannotBeHeld) {
    // A table whose count of points times its width passes 64 bits, or disagrees with its
    // data, is refused rather than read past its end.
    Value huge(Value::Variant(std::in_place_type<std::shared_ptr<const ArrayData>>,
                              std::make_shared<const ArrayData>(array(vec3(), {uint64_t(1) << 63}, {}))));
    EXPECT_TRUE(starts(error_of(vertex_fiber("faces", "vertices", huge)), "`faces`: the result would hold"));
    // Four points of width 2 need 8 components, and the data holds 2. The product fits in 64 bits
    // here, so it is the comparison with the data that has to catch it.
    Value short_data(Value::Variant(std::in_place_type<std::shared_ptr<const ArrayData>>,
                                    std::make_shared<const ArrayData>(array(vec2(), {4}, {0, 1}))));
    EXPECT_EQ(error_of(vertex_fiber("faces", "vertices", short_data)),
              "`faces`: `vertices` holds points whose count and components disagree");
}

} // namespace
} // namespace glimmer::eval
