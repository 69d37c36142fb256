// The plot element builders: lines, areas, points and segments; marks, spans and labels;
// faces and edges. Arguments are given as elaboration fills them: the row's positional
// parameters, then its keyword parameters in registry order, defaults filled in.
#include "eval/builtins/families.h"
#include "tests/eval/ops_fixture.h"
#include "value/view_value.h"

namespace glimmer::eval {
namespace {
using namespace opstest;
using E = ElemVal;

// Fills a parameter the caller left out. What it leads to depends on the builder: a plane `line`
// takes width 1.5, `segments` takes 1.0, world edges keep no width, and `marks` refuses it.
Value A() {
    return Value::absent();
}
const Value TEAL = S("#56b6c2");


// The element of an answer, as the variant T.
template <class T> T as(const Answer& a) {
    // A mismatch records a failure and returns this default element, so the test carries on
    // without reading a null pointer. The result is returned by value; callers that bind it to a
    // const reference extend its lifetime to the end of their scope.
    const T none{};
    const ViewVal* view = a.ok() ? a.value().if_view() : nullptr;
    EXPECT_TRUE(view) << (a.ok() ? debug_text(a.value()) : a.error());
    if (!view)
        return none;
    // The element sits two variants deep: the view must hold an Elem, and that Elem must hold a T.
    // Either miss leaves `t` null.
    const auto* el = std::get_if<ViewVal::Elem>(&view->v);
    const T* t = el ? std::get_if<T>(&el->elem.v) : nullptr;
    EXPECT_TRUE(t) << debug_text(*view);
    return t ? *t : none;
}
// A null column reads as empty, so a comparison fails with a message instead of crashing. It also
// means that a missing column and an empty one look alike here, and tests that care must check the
// pointer or optional itself.
Components data(const std::shared_ptr<const ArrayData>& c) {
    return c ? c->data.copy() : Components{};
}
// Index entries are converted to the component type so that they can be compared with the same
// literals as the real columns.
Components data(const std::shared_ptr<const IndexTable>& t) {
    return t ? Components(t->data.begin(), t->data.end()) : Components{};
}
template <typename C> Components data(const std::optional<C>& c) {
    return c ? data(*c) : Components{};
}

// ---- lines, areas, points, segments ----

TEST(Lines, OverSamples) {
    Value ys = reals({3, 1, 2});
    const auto& l = as<E::Line>(call("line", {ys, TEAL, A()}));
    // With samples alone, x stays unset; the builder does not fill in 0, 1, 2.
    EXPECT_FALSE(l.x);
    EXPECT_EQ(l.y.get(), ys.if_array()); // shared, not copied
    EXPECT_EQ(data(l.width), Components{1.5});
    EXPECT_EQ(data(l.color).size(), 3u);
    // A `none` among the samples keeps its place, so the column still counts two entries and later
    // samples don't shift.
    EXPECT_EQ(data(as<E::Line>(call("line", {L({I(1), Value::none()}), TEAL, A()})).y).size(), 2u);

    // Stated x and a step: the edges are one more than the samples.
    const auto& s = as<E::Line>(call("line", {reals({0, 1, 2, 3}), ys, TEAL, R(2), S("step")}));
    EXPECT_TRUE(s.step);
    EXPECT_EQ(data(s.x), (Components{0, 1, 2, 3}));
    EXPECT_EQ(err(call("line", {reals({0, 1, 2}), ys, TEAL, R(2), S("step")})),
              "`line`: under step, x states the cell edges — one more than the samples (3 against 3)");
    // Outside step the rule is equal length, so the same pair of columns can't suit both readings:
    // three samples need four x values under step and three under linear.
    EXPECT_EQ(err(call("line", {reals({0, 1}), ys, TEAL, R(2), S("linear")})),
              "`line`: x and y must have equal length (2 vs 3)");
    EXPECT_EQ(err(call("line", {ys, TEAL, reals({1, 2})})),
              "`line`: `width` holds 2 value(s) against 3 position(s) — a channel states one apiece or one "
              "for all");
    // Both channels are wrong in this call, two colours and two widths against three positions.
    // The colour is the one named, which fixes the order of the checks.
    EXPECT_EQ(err(call("line", {ys, L({TEAL, TEAL}), reals({1, 2})})),
              "`line`: `color` holds 2 value(s) against 3 position(s) — a channel states one apiece or one "
              "for all");
}

TEST(Lines, OverPointTables) {
    // Two plane tables in a List draw one line through all their points.
    const auto& l =
        as<E::Line>(call("line", {L({F(vec2(), {2}, {0, 1, 2, 3}), F(vec2(), {1}, {4, 5})}), TEAL, A()}));
    // The (x, y) pairs are split into two columns and the tables are joined in list order: (0,1),
    // (2,3), then (4,5).
    EXPECT_EQ(data(l.x), (Components{0, 2, 4}));
    EXPECT_EQ(data(l.y), (Components{1, 3, 5}));
    EXPECT_FALSE(l.step);
    // No points at all: a line with empty columns.
    const auto& empty = as<E::Line>(call("line", {L({}), TEAL, A()}));
    // The 99 stands for a missing x, so this passes only when the column is present and empty.
    // Point tables set x even without points, unlike a line over bare samples.
    EXPECT_EQ(empty.x ? (*empty.x)->count() : 99u, 0u);
    EXPECT_EQ(empty.y->count(), 0u);

    const std::string rank1 = "is a rank-1 array of 2- or 3-vectors";
    // A fiber of four Reals states neither the plane nor space. Only the phrase about the rank and
    // fiber is matched, not the full message.
    EXPECT_NE(err(call("line", {F(Elem::vec_of(Elem::real(), 4), {1}, {1, 2, 3, 4}), TEAL, A()})).find(rank1),
              std::string::npos);
    // The fiber is a proper 2-vector here, but the array has two axes, and a 1x2 table is not
    // flattened into a run of points.
    EXPECT_EQ(
        err(call("line", {F(vec2(), {1, 2}, {0, 1, 2, 3}), TEAL, A()})),
        "`line`: `y` is a rank-1 array of 2- or 3-vectors — build one with `vec(x, y)` or `vec(x, y, z)`, "
        "whose fiber width states the space — and this one is Array<Vector<Real, 2>, 2> (1x2)");
    EXPECT_TRUE(starts(err(call("line", {F(Elem::complex(), {2}, {1, 2, 3, 4}), TEAL, A()})),
                       "`line`: an element draws Real samples, and this array's fiber is Complex"));
}

TEST(Lines, InAWorld) {
    // Three world points are two segments: a colour for each is accepted, three are not.
    Value pts = F(vec3(), {3}, {0, 0, 0, 1, 0, 0, 1, 1, 0});
    // The fiber's width picks the element: 3-vectors turn `line` into Edges, where 2-vectors gave
    // a Line. The colours are then counted against segments, one fewer than the points.
    const auto& e = as<E::Edges>(call("line", {pts, L({S("#f00"), S("#0f0")}), A()}));
    EXPECT_EQ(e.verts.get(), pts.if_array());
    // Neighbouring points are joined by index pairs, (0,1) and (1,2), so the vertex table can be
    // shared as it stands and the middle point is not duplicated.
    EXPECT_EQ(data(e.indexes), (Components{0, 1, 1, 2}));
    EXPECT_EQ(e.per, MeshPer::Prim);
    // An omitted width stays unset in the world form, while the plane form of the same call fills
    // in 1.5.
    EXPECT_FALSE(e.width);
    EXPECT_EQ(err(call("line", {pts, L({S("#f00"), S("#0f0"), S("#00f")}), A()})),
              "`line`: color holds 3 against 2 segment(s) — a channel states one apiece or one for all");
    EXPECT_EQ(data(as<E::Edges>(call("line", {pts, TEAL, R(3)})).width), Components{3});
}

TEST(Areas, Bounds) {
    const auto& a = as<E::Area>(call("area", {reals({0, 1, 2}), I(0), reals({1, 3, 2}), TEAL, S("linear")}));
    EXPECT_EQ(data(a.y0), (Components{0, 0, 0}));
    EXPECT_EQ(data(a.y1), (Components{1, 3, 2}));
    const auto& s = as<E::Area>(call("area", {reals({0, 1, 2}), R(1), reals({1, 3}), TEAL, S("step")}));
    EXPECT_TRUE(s.step);
    // A scalar bound lifts to the number of cells under step, not to the number of edges: three
    // edges make two cells, so y0 is {1, 1}.
    EXPECT_EQ(data(s.y0), (Components{1, 1}));
    // Both bounds are scalars and would lift to any length, so the single edge has to be refused
    // by its own check and not by a length mismatch.
    EXPECT_EQ(err(call("area", {reals({0}), I(0), I(1), TEAL, S("step")})),
              "`area`: under step, x states the cell edges, and one edge bounds no cell");
    EXPECT_EQ(err(call("area", {reals({0, 1, 2}), I(0), reals({1, 3}), TEAL, S("linear")})),
              "`area`: `y1` holds 2 value(s) against 3 — a scalar lifts, other lengths state which is meant");
    EXPECT_EQ(err(call("area", {reals({0, 1}), I(0), I(1), TEAL, S("smooth")})),
              "`area`: interp is \"linear\" or \"step\", and this holds Str");
}

TEST(Points, PlaneAndWorld) {
    // `points` has two forms. This one takes a single table followed by size, colour and marker;
    // the five-argument calls below state x and y as separate columns.
    const auto& p =
        as<E::Points>(call("points", {F(vec2(), {2}, {0, 1, 2, 3}), reals({4, 5}), TEAL, S("square")}));
    EXPECT_EQ(data(p.x), (Components{0, 2}));
    EXPECT_EQ(data(p.y), (Components{1, 3}));
    EXPECT_EQ(p.marker, Marker::Square);
    EXPECT_EQ(err(call("points", {reals({1, 2}), reals({1}), R(5), TEAL, S("circle")})),
              "`points`: x and y must have equal length (2 vs 1)");
    EXPECT_EQ(err(call("points", {reals({1, 2}), reals({1, 2}), reals({1, 2, 3}), TEAL, S("circle")})),
              "`points`: `size` holds 3 value(s) against 2 position(s) — a channel states one apiece or one "
              "for all");
    EXPECT_EQ(
        err(call("points", {I(3), R(5), TEAL, S("circle")})),
        "`points`: `at` is a rank-1 array of 2- or 3-vectors — build one with `vec(x, y)` or `vec(x, y, z)`, "
        "whose fiber width states the space — and this one is Int");

    Value world = F(vec3(), {2}, {0, 0, 0, 1, 1, 1});
    const auto& c = as<E::Cloud>(call("points", {world, R(5), TEAL, S("circle")}));
    // The world form keeps the caller's vertex table by pointer, whereas the plane form above had
    // to split its pairs into new columns.
    EXPECT_EQ(c.at.get(), world.if_array());
    // The same marker was accepted for plane points above, so the check depends on the fiber's
    // width and not on the name alone.
    EXPECT_EQ(
        err(call("points", {world, R(5), TEAL, S("square")})),
        "`points`: a cloud of space points draws as \"circle\" — the world canvas's glyph roster is the disc "
        "alone, and \"square\" is one a `canvas2d` draws");
}

TEST(Segments, PlaneAndWorld) {
    Value p0 = F(vec2(), {2}, {0, 1, 2, 3});
    Value p1 = F(vec2(), {2}, {4, 5, 6, 7});
    const auto& s = as<E::Segments>(call("segments", {p0, p1, TEAL, A()}));
    EXPECT_EQ(data(s.x0), (Components{0, 2}));
    EXPECT_EQ(data(s.y1), (Components{5, 7}));
    EXPECT_EQ(data(s.width), Components{1.0});

    Value w0 = F(vec3(), {2}, {0, 0, 0, 1, 1, 1});
    Value w1 = F(vec3(), {2}, {2, 2, 2, 3, 3, 3});
    const auto& e = as<E::Edges>(call("segments", {w0, w1, TEAL, A()}));
    // The two endpoint tables are interleaved into one vertex list: w0's first point, w1's first
    // point, then the second of each.
    EXPECT_EQ(data(e.verts), (Components{0, 0, 0, 2, 2, 2, 1, 1, 1, 3, 3, 3}));
    // Segment k therefore uses vertices 2k and 2k+1, and no vertex is shared between segments.
    EXPECT_EQ(data(e.indexes), (Components{0, 1, 2, 3}));

    EXPECT_EQ(err(call("segments", {p0, w1, TEAL, A()})),
              "`segments`: `p0` holds 2-vectors and `p1` holds 3-vectors — one pair of endpoints lives in "
              "one space, "
              "and the fiber's width states which");
    EXPECT_EQ(err(call("segments", {F(vec2(), {3}, {0, 0, 1, 1, 2, 2}),
                                    F(vec2(), {4}, {0, 0, 1, 1, 2, 2, 3, 3}), TEAL, A()})),
              "`segments`: `p0` holds 3 endpoint(s) and `p1` holds 4 — the two tables zip one for one");
    EXPECT_TRUE(
        starts(err(call("segments", {p0, reals({1}), TEAL, A()})), "`segments`: `p1` is a rank-1 array"));
}

// ---- marks, spans, labels ----

TEST(Marks, Channels) {
    Value at = reals({1, 2, 3});
    const auto& m = as<E::Marks>(
        call("marks", {at, L({R(0.9), R(0.1)}), R(0), R(1.5), TEAL, L({S("arrow"), S("flat")})}));
    // The pair was given as 0.9 then 0.1 and is stored in ascending order.
    EXPECT_EQ(data(m.across), (Components{0.1, 0.9}));
    // The caps keep the order in which they were written, even though the `across` pair given with
    // them was reversed into order.
    EXPECT_EQ(m.caps, (std::pair{Cap::Arrow, Cap::Flat}));
    EXPECT_EQ(m.at.get(), at.if_array());
    EXPECT_EQ(err(call("marks", {at, L({R(0), R(1)}), reals({1, 2}), R(1.5), TEAL, S("flat")})),
              "`marks`: `angle` holds 2 value(s) against 3 position(s) — a channel states one apiece or one "
              "for all");
    // Unlike `line` and `segments`, the builder has no fallback for an absent width, so the caller
    // must supply a number or a column.
    EXPECT_EQ(
        err(call("marks", {at, L({R(0), R(1)}), R(0), A(), TEAL, S("flat")})),
        "`marks`: `width` is a number or a Series1D — one value for all, or one apiece — and this one is "
        "Absent");
}

TEST(Spans, RangeAndColour) {
    const auto& s =
        as<E::Span>(call("span", {L({I(5), I(2)}), L({R(-0.5), R(0.5)}), L({S("#ff0000"), S("#00f")})}));
    // The range may be written backwards: {5, 2} is stored as lo 2 and hi 5.
    EXPECT_EQ(s.lo, 2.0);
    EXPECT_EQ(s.hi, 5.0);
    EXPECT_EQ(s.c0, -0.5);
    // `color` holds the first of the two stated colours, with each channel scaled so that ff
    // becomes 1.
    EXPECT_EQ(s.color, (std::array<double, 3>{1, 0, 0}));
    EXPECT_EQ(err(call("span", {S("a"), L({R(-0.5), R(0.5)}), TEAL})),
              "`span`: expected something conforming to Interval, got Str");
}

TEST(Labels, ZipToTheShorter) {
    Value four = reals({1, 2, 3, 4});
    struct Row {
        std::vector<std::string> texts;
        std::vector<std::string> shown;
    };
    // A single text is repeated at every position. Otherwise the shorter side wins: six texts over
    // four positions lose the last two, and two texts use only the first two positions.
    const Row rows[] = {
        {{"a"}, {"a", "a", "a", "a"}},
        {{"a", "b", "c", "d", "e", "f"}, {"a", "b", "c", "d"}},
        {{"a", "b"}, {"a", "b"}},
    };
    for (const Row& r : rows) {
        std::vector<Value> texts;
        for (const auto& t : r.texts)
            texts.push_back(S(t));
        const auto& l = as<E::Labels>(call("labels", {four, L(texts), S("n"), R(0.25), TEAL}));
        // The next line dereferences `strings`, so a missing column must stop the test here.
        ASSERT_TRUE(l.strings);
        EXPECT_EQ(*l.strings, r.shown);
        // The positions are cut to match the shown texts, so both columns can be walked with one
        // index.
        EXPECT_EQ(l.at->count(), r.shown.size());
        EXPECT_EQ(l.c, 0.25);
    }
    const auto& one = as<E::Labels>(call("labels", {reals({7}), L({S("x")}), S("c"), I(0), TEAL}));
    EXPECT_EQ(one.strings->size(), 1u);

    const auto& plane = as<E::Labels2D>(
        call("labels", {reals({1, 2, 3}), reals({4, 5}), L({S("p"), S("q"), S("r")}), S("sw"), TEAL}));
    // Three x, two y and three texts zip to the shortest, so x loses its 3 and the text "r" is
    // dropped.
    EXPECT_EQ(data(plane.x), (Components{1, 2}));
    EXPECT_EQ(plane.strings->size(), 2u);
    EXPECT_EQ(plane.anchor, *Anchor::parse("sw"));

    EXPECT_EQ(
        err(call("labels", {four, L({S("a")}), S("middle"), R(0), TEAL})),
        "`labels`: `anchor` is a compass point of the text box — one of \"c\" \"n\" \"s\" \"e\" \"w\" \"ne\" "
        "\"nw\" \"se\" \"sw\"");
    // A Str in the fourth place makes the plane form, which reads its strings third.
    EXPECT_EQ(err(call("labels", {four, L({S("a")}), S("c"), S("0.5"), TEAL})),
              "`labels`: expected a List of Str, got Str");
    // A Bool does not select the plane form as a Str does. The call stays in the first form and
    // fails on its own fourth parameter, `across`.
    EXPECT_EQ(err(call("labels", {four, L({S("a")}), S("c"), B(true), TEAL})),
              "`labels`: `across` is the fraction the run sits at, and this one is Bool");
}

// ---- faces and edges ----

Value square() {
    // The corners run (0,0), (1,0), (1,1), (0,1), so valid indexes are 0 to 3. The triples 0, 1, 2
    // and 0, 2, 3 split the square into two triangles.
    return F(vec2(), {4}, {0, 0, 1, 0, 1, 1, 0, 1});
}
// Builds a List of separate Int values, where `ints` builds one array. The mesh builders accept
// either, so the tests need both.
Value ints_list(std::vector<int64_t> xs) {
    std::vector<Value> out;
    for (int64_t x : xs)
        out.push_back(I(x));
    return L(out);
}

TEST(Meshes, IndexReadings) {
    const auto& flat =
        as<E::Faces>(call("faces", {square(), ints_list({0, 1, 2, 0, 2, 3}), TEAL, S("face")}));
    EXPECT_EQ(flat.indexes->count(), 6u);
    Value run = ints({0, 1, 2, 0, 2, 3});
    EXPECT_EQ(data(as<E::Faces>(call("faces", {square(), run, TEAL, S("face")})).indexes),
              (Components{0, 1, 2, 0, 2, 3}));

    // Three columns of two sites: site by site.
    const auto& cols = as<E::Faces>(
        call("faces", {square(), L({ints({0, 0}), ints_list({1, 2}), ints({2, 3})}), TEAL, S("face")}));
    // Column k holds corner k of every triangle. Reading across {0, 0}, {1, 2}, {2, 3} gives (0,
    // 1, 2) and then (0, 2, 3), and a List column may stand beside array columns.
    EXPECT_EQ(data(cols.indexes), (Components{0, 1, 2, 0, 2, 3}));
    // No indexes at all is valid topology: the element is built with an empty table instead of
    // being refused.
    EXPECT_EQ(as<E::Edges>(call("edges", {square(), L({}), TEAL, S("segment"), A()})).indexes->count(), 0u);

    EXPECT_EQ(
        err(call("faces", {square(), ints_list({0, 1, 2, 0, 2, 3, 1}), TEAL, S("face")})),
        "`faces`: the flat reading takes 3 indexes per triple, and this run holds 7 — a length the arity "
        "divides states whole triples");
    EXPECT_TRUE(starts(
        err(call("faces", {square(), L({ints({0, 0}), ints({1, 2, 3}), ints({2, 3})}), TEAL, S("face")})),
        "`faces` combines two fields over one box, and these differ — 0..2 against 0..3"));
    EXPECT_EQ(err(call("faces", {square(), Value::none(), TEAL, S("face")})),
              "`faces`: `indexes` is `none` — an index names a vertex and `none` names no vertex, so "
              "topology holds no "
              "gap; guard the source with `== none` (R:absence-value)");
    EXPECT_EQ(
        err(call("faces", {square(), L({ints({0}), S("a")}), TEAL, S("face")})),
        "`faces`: `indexes` states 3 vertex positions per triple, two ways — `3` Int columns over one box, "
        "`[i0, i1, i2]`, or one flat Int run read in order, `[0, 1, 2]` — and this is List (n=2)");
    // The values 0 and 1 are whole, but the array's fiber is Real, and it is the fiber that
    // decides.
    EXPECT_EQ(
        err(call("edges", {square(), reals({0, 1}), TEAL, S("segment"), A()})),
        "`edges`: `indexes` states 2 vertex positions per pair, two ways — `2` Int columns over one box, "
        "`[i0, i1]`, or one flat Int run read in order, `[0, 1]` — and this is Array<Real, 1> (2)");
}

TEST(Meshes, IndexesStayInsideTheVertices) {
    // Past the end, negative, NaN, or beyond every integer: each refused, naming the
    // primitive that holds it, and never read.
    struct Row {
        Value indexes;
        std::string want;
    };
    // The number in brackets is the triangle, not the entry: the 4 in the first row is entry 5,
    // and 5 / 3 gives 1. Converting NaN or 1e300 to an integer type is undefined in C++, so the
    // range has to be tested before any conversion.
    const Row rows[] = {
        {ints_list({0, 1, 2, 0, 2, 4}),
         "`faces`: `indexes[1]` holds 4, and an index counts the 4 vertices from zero"},
        {ints({0, -1, 2}), "`faces`: `indexes[0]` holds -1, and an index counts the 4 vertices from zero"},
        {ints({0, 1, 2, 3, NaN, 1}),
         "`faces`: `indexes[1]` holds NaN, and an index counts the 4 vertices from zero"},
        {ints_list({0, 1, I64_MIN}),
         "`faces`: `indexes[0]` holds -9223372036854775808, and an index counts the 4 vertices from zero"},
        {ints({0, 1, 1e300}),
         "`faces`: `indexes[0]` holds 1e300, and an index counts the 4 vertices from zero"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(err(call("faces", {square(), r.indexes, TEAL, S("face")})), r.want);
    // An index run whose shape claims more entries than it holds is refused, not read.
    Value lying(Value::Variant(std::in_place_type<std::shared_ptr<const ArrayData>>,
                               std::make_shared<const ArrayData>(array(Elem::integer(), {6}, {0, 1, 2}))));
    // The claimed count of 6 is a multiple of three and passes the arity rule, so only a
    // comparison with the three stored entries keeps the reader from running past the end.
    EXPECT_EQ(err(call("faces", {square(), lying, TEAL, S("face")})),
              "`faces`: `indexes` holds a run whose count and entries disagree");
    Value vast(
        Value::Variant(std::in_place_type<std::shared_ptr<const ArrayData>>,
                       std::make_shared<const ArrayData>(array(Elem::integer(), {uint64_t(1) << 40}, {}))));
    // 2^40 is not a multiple of three and the run holds no entries, yet the size refusal is the
    // one reported. It must come before the other checks and before any allocation.
    EXPECT_TRUE(
        starts(err(call("faces", {square(), vast, TEAL, S("face")})), "`faces`: the result would hold"));
}

// A long table is interleaved and checked a piece per thread: the columns come out site by
// site, and of several indexes out of range, in pieces read at once, the first is named.
TEST(Meshes, ALongIndexTableIsReadInOrder) {
    const size_t n = 300000;
    Components a(n), b(n), c(n);
    for (size_t i = 0; i < n; ++i) {
        // Triangle i has corners i, i+1 and i+2 modulo 4, so every index is valid at first and the
        // columns differ at each site, which would expose a swapped column.
        a[i] = static_cast<double>(i % 4);
        b[i] = static_cast<double>((i + 1) % 4);
        c[i] = static_cast<double>((i + 2) % 4);
    }
    const auto& faces = as<E::Faces>(call("faces", {square(), L({ints(a), ints(b), ints(c)}), TEAL, S("face")}));
    ASSERT_EQ(faces.indexes->data.size(), 3 * n);
    // A stride of 997 samples about 300 sites across the table. Entry 3i + 2 is the third corner
    // of triangle i, so it must match column `c`.
    for (size_t i = 0; i < n; i += 997)
        EXPECT_EQ(faces.indexes->data[3 * i + 2], c[i]) << i;
    EXPECT_EQ(faces.indexes->data[3 * (n - 1)], a[n - 1]);
    // The bad sites are far apart and listed out of order. The lowest, 70000, must be named
    // whichever piece of the table finishes first.
    for (size_t bad : {size_t(250000), size_t(70000), size_t(123456)})
        b[bad] = 4;
    EXPECT_EQ(err(call("faces", {square(), L({ints(a), ints(b), ints(c)}), TEAL, S("face")})),
              "`faces`: `indexes[70000]` holds 4, and an index counts the 4 vertices from zero");
}

// A long table is written in blocks whose checks are folded together: wherever the bad
// indexes fall (several in one block, at a block's first or last entry, at the table's end),
// the first in table order is named, read as columns and as one flat run.
TEST(Meshes, TheFirstBadIndexOfALongTableIsNamed) {
    const size_t sites = 100000;
    struct Row {
        std::vector<size_t> bad; // entries in table order, 3 per site
        size_t first;
    };
    // The first row separates table order from column order: entry 149972 belongs to site 49990
    // and comes before entry 150001 of site 50000, though a column-by-column search would meet
    // site 50000 first.
    const Row rows[] = {
        {{3 * 50000 + 1, 3 * 49990 + 2}, 3 * 49990 + 2}, // two in one block, the later column first
        {{3 * 1024, 3 * 1024 + 2, 5}, 5},
        {{3 * 1023 + 2, 3 * 90000}, 3 * 1023 + 2},
        {{3 * sites - 1}, 3 * sites - 1},
        {{0, 3 * sites - 1}, 0},
    };
    for (const Row& r : rows) {
        Components run(3 * sites);
        for (size_t p = 0; p < run.size(); ++p)
            run[p] = static_cast<double>(p % 4);
        // The parity of the entry picks the bad value, -1 at odd entries and 4 at even ones. Both
        // ends of the range are tested, and the message shows which kind was found.
        for (size_t p : r.bad)
            run[p] = p % 2 ? -1.0 : 4.0;
        Components cols[3];
        // Splits the flat run into its three columns, so that both readings describe the same
        // table.
        for (size_t c = 0; c < 3; ++c)
            for (size_t s = 0; s < sites; ++s)
                cols[c].push_back(run[3 * s + c]);
        // The expected text follows from the entry alone: entry 5 is in triangle 5 / 3 = 1 and is
        // odd, so it reads `indexes[1]` holds -1.
        const std::string want = "`faces`: `indexes[" + std::to_string(r.first / 3) + "]` holds " +
                                 (r.first % 2 ? "-1" : "4") +
                                 ", and an index counts the 4 vertices from zero";
        const Value columns = L({ints(cols[0]), ints(cols[1]), ints(cols[2])});
        EXPECT_EQ(err(call("faces", {square(), ints(run), TEAL, S("face")})), want) << r.first;
        EXPECT_EQ(err(call("faces", {square(), columns, TEAL, S("face")})), want) << r.first;
    }
}

TEST(Meshes, ColourSitesAndWidths) {
    // Two triangles over four vertices make the two colour counts differ, so a list can't satisfy
    // both the face rule and the vertex rule by accident.
    Value tri = ints_list({0, 1, 2, 0, 2, 3});
    const auto& perv = as<E::Faces>(
        call("faces", {square(), tri, L({S("#f00"), S("#0f0"), S("#00f"), S("#fff")}), S("vertex")}));
    EXPECT_EQ(perv.per, MeshPer::Vertex);
    EXPECT_EQ(err(call("faces", {square(), tri, L({S("#f00"), S("#0f0"), S("#00f")}), S("face")})),
              "`faces`: color holds 3 against 2 face(s) — a channel states one apiece or one for all");
    EXPECT_EQ(
        err(call("faces", {square(), tri, I(1), S("face")})),
        "`faces`: `color` is a Color channel — one per face, or one per vertex under per: \"vertex\", with a "
        "hex Str the scalar case; a scalar field reads through `interp(stops, colors, vals)` — and this one "
        "is "
        "Int");
    // Only the tail is compared. A Str that is no colour is quoted with the accepted spellings,
    // where the Int above is reported by its type.
    EXPECT_TRUE(err(call("faces", {square(), tri, S("red"), S("face")}))
                    .ends_with("— and this one is the text \"red\", which is no color — colors are written "
                               "\"#rrggbb\" (or \"#rgb\"), with no alpha, and names such as \"red\" are not colors"));
    // Each builder accepts its own primitive or "vertex": "segment" is valid for `edges` and
    // refused here, and "face" is the reverse.
    EXPECT_EQ(err(call("faces", {square(), tri, TEAL, S("segment")})),
              "`faces`: the color channel's site is \"face\" or \"vertex\", and this is \"segment\"");
    EXPECT_EQ(err(call("edges", {square(), ints_list({0, 1}), TEAL, S("face"), A()})),
              "`edges`: the color channel's site is \"segment\" or \"vertex\", and this is \"face\"");
    EXPECT_EQ(err(call("edges", {square(), ints_list({0, 1}), TEAL, I(0), A()})),
              "`edges`: the color channel's site is \"segment\" or \"vertex\", and this holds Int");

    // Three segments join the four vertices in a chain, 0-1, 1-2 and 2-3, so a channel of three is
    // counted by segment and not by vertex.
    Value three = ints_list({0, 1, 1, 2, 2, 3});
    Value colours3 = L({S("#f00"), S("#0f0"), S("#00f")});
    EXPECT_EQ(as<E::Edges>(call("edges", {square(), three, colours3, S("segment"), A()})).color->count(), 3u);
    EXPECT_EQ(err(call("edges", {square(), three, L({S("#f00"), S("#0f0")}), S("segment"), A()})),
              "`edges`: color holds 2 against 3 segment(s) — a channel states one apiece or one for all");
    EXPECT_EQ(err(call("edges", {square(), three, TEAL, S("segment"), R(2)})),
              "`edges`: `width` weights a world stroke (R:world-stroke), and these vertices are 2-vectors — "
              "a plane "
              "canvas strokes `edges` a hairline, and a weighted plane stroke is `segments` or `line` over "
              "the same "
              "points");
    // The same four-vertex topology with 3-vector vertices. A width is accepted here, one per
    // segment, where the plane vertices above refused even a scalar.
    Value cube = F(vec3(), {4}, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1});
    EXPECT_EQ(data(as<E::Edges>(call("edges", {cube, three, TEAL, S("segment"), reals({1, 2, 3})})).width),
              (Components{1, 2, 3}));
    EXPECT_EQ(err(call("edges", {cube, three, TEAL, S("segment"), reals({1, 2})})),
              "`edges`: width holds 2 against 3 segment(s) — a channel states one apiece or one for all");
    // Plain Reals are not vectors, so the vertices are refused before the valid indexes matter.
    // The comparison covers the first 35 characters and so ends inside a word.
    EXPECT_EQ(err(call("faces", {reals({1, 2}), tri, TEAL, S("face")})).substr(0, 35),
              "`faces`: `vertices` is a rank-1 arr");
}

} // namespace
} // namespace glimmer::eval
