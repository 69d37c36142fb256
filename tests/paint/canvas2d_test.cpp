// The 2D canvas read back from the recorded scene: plot areas, axis mapping, clipping of
// lines, segments and areas, markers and labels by their anchor, meshes as draws; and the
// fast paths for large data against the plain path, by image difference.
#include "tests/paint/paint_fixture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "base/parallel.h"
#include "paint/dense.h"

namespace glimmer::painttest {
namespace {

using paint::Rect;
using vector::Point;

const std::array<double, 3> WHITE{1, 1, 1};

WinScene plot(std::vector<ElemVal> elements, Range x = {0, 10}, Range y = {0, 10}, bool x_log = false,
              bool y_log = false) {
    WinScene::Canvas2D k;
    k.x = x;
    k.y = y;
    k.x_log = x_log;
    k.y_log = y_log;
    k.elements = std::move(elements);
    ControlVal nav;
    nav.kind = ControlKind::Nav;
    nav.ports = {Written{"x", "xf"}};
    k.controls = {nav};
    return WinScene{k};
}

ElemVal line(Components x, Components y, Column width = col({2}), Column color = rgb({WHITE}),
             bool step = false) {
    return ElemVal{
        ElemVal::Line{col(std::move(x)), col(std::move(y)), std::move(color), std::move(width), step}};
}

// Every point of every stroke, one list per stroke, with the stroke's verbs marking moves.
struct Polyline {
    std::vector<std::vector<Point>> pieces; // split at moves
    double width = 0;
};
std::vector<Polyline> strokes_of(const PaintBox& box) {
    std::vector<Polyline> out;
    for (const vector::Stroke* s : box.all<vector::Stroke>()) {
        Polyline p;
        p.width = s->style.width;
        auto verbs = s->path.verbs();
        auto pts = s->path.points();
        for (size_t i = 0; i < verbs.size(); ++i) {
            if (verbs[i] == vector::Path::Verb::Move)
                p.pieces.emplace_back();
            p.pieces.back().push_back(pts[i]);
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::pair<double, double> bounds_x(const vector::Path& p) {
    double lo = INFINITY, hi = -INFINITY;
    for (Point q : p.points()) {
        lo = std::min(lo, q.x);
        hi = std::max(hi, q.x);
    }
    return {lo, hi};
}

void expect_point(Point a, Point b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-9) << what;
    EXPECT_NEAR(a.y, b.y, 1e-9) << what;
}

TEST(Canvas2D, MissingFramesPaintOnlyTheSharedLines) {
    PaintBox box;
    WinScene::Canvas2D k;
    k.x = Range{0, 1};
    k.problems = {"no y frame"};
    k.running = true;
    k.elements = {line({0, 1}, {0, 1})};
    ControlVal c;
    k.controls = {c};
    box.painter.node(WinScene{k}, Rect{0, 0, 200, 100});
    EXPECT_TRUE(box.all<vector::Stroke>().empty());
    EXPECT_EQ(box.all<vector::Glyphs>().size(), 2u);
    EXPECT_TRUE(box.painter.ctrls.empty());
}

TEST(Canvas2D, EqualScalesCentreThePlotAreaAndTheControlsFollowIt) {
    PaintBox box;
    WinScene k = plot({line({0, 10}, {0, 10})});
    std::get<WinScene::Canvas2D>(k.v).equal = true;
    box.painter.node(k, Rect{0, 0, 400, 200});
    ASSERT_EQ(box.painter.ctrls.size(), 1u);
    EXPECT_EQ(box.painter.ctrls[0].rect, (Rect{100, 0, 300, 200}));
    const auto& f = box.painter.ctrls[0].frame;
    ASSERT_TRUE(f.x && f.y);
    EXPECT_EQ(f.x->pa, 100.0);
    EXPECT_EQ(f.x->pb, 300.0);
    EXPECT_EQ(f.y->pa, 200.0); // lo at the bottom
    EXPECT_EQ(f.y->pb, 0.0);
    auto s = strokes_of(box);
    ASSERT_EQ(s.size(), 1u);
    expect_point(s[0].pieces[0][0], {100, 200}, "start");
    expect_point(s[0].pieces[0][1], {300, 0}, "end");
}

TEST(Canvas2D, LinesBreakAtUnusablePointsAndAreCutExactlyAtTheEdges) {
    struct Case {
        const char* name;
        WinScene scene;
        std::vector<std::vector<Point>> pieces;
    } cases[] = {
        {"leaves and comes back",
         plot({line({0, 5, 10, 15, 20}, {5, 5, 15, 5, 5})}, {0, 20}, {0, 10}),
         {{{0, 50}, {50, 50}, {75, 0}}, {{125, 0}, {150, 50}, {200, 50}}}},
        {"y at or below 0 on a log axis",
         plot({line({0, 5, 10, 15}, {1, 10, 0, 10})}, {0, 15}, {1, 100}, false, true),
         {{{0, 100}, {66.666666666666671, 50}}}},
        {"a NaN x", plot({line({0, NAN, 10}, {5, 5, 5})}), {}},
        {"lo = hi on x puts every point on the left edge",
         plot({line({1, 2}, {0, 10})}, {3, 3}, {0, 10}),
         {{{0, 100}, {0, 0}}}},
        {"a step line runs flat across each bin",
         plot({line({0, 1, 2}, {1, 3}, col({2}), rgb({WHITE}), true)}, {0, 2}, {0, 4}),
         {{{0, 75}, {100, 75}, {100, 25}, {200, 25}}}},
    };
    for (const Case& c : cases) {
        PaintBox box;
        box.painter.node(c.scene, Rect{0, 0, 200, 100});
        auto s = strokes_of(box);
        if (c.pieces.empty()) {
            EXPECT_TRUE(s.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(s.size(), 1u) << c.name;
        ASSERT_EQ(s[0].pieces.size(), c.pieces.size()) << c.name;
        for (size_t p = 0; p < c.pieces.size(); ++p) {
            ASSERT_EQ(s[0].pieces[p].size(), c.pieces[p].size()) << c.name;
            for (size_t i = 0; i < c.pieces[p].size(); ++i)
                expect_point(s[0].pieces[p][i], c.pieces[p][i], c.name);
        }
    }
}

TEST(Canvas2D, LineWidthsAndColoursDecideBetweenOneStrokeAndOnePerSegment) {
    struct Case {
        const char* name;
        Column width;
        Column color;
        std::vector<double> widths; // of the strokes, in order
    } cases[] = {
        {"uniform", col({2}), rgb({WHITE}), {2}},
        {"two widths alternate", col({1, 3}), rgb({WHITE}), {1, 3, 1}},
        {"two colours", col({2}), rgb({WHITE, {1, 0, 0}}), {2, 2, 2}},
        {"empty width draws nothing", col({}), rgb({WHITE}), {}},
        {"a zero width is skipped", col({0, 3}), rgb({WHITE}), {3}},
    };
    for (const Case& c : cases) {
        for (double s : {1.0, 2.0}) {
            PaintBox box(s);
            box.painter.node(plot({line({0, 1, 2, 3}, {1, 2, 1, 2}, c.width, c.color)}),
                             Rect{0, 0, 200, 100});
            auto strokes = strokes_of(box);
            ASSERT_EQ(strokes.size(), c.widths.size()) << c.name;
            for (size_t i = 0; i < strokes.size(); ++i)
                EXPECT_EQ(strokes[i].width, c.widths[i] * s) << c.name;
        }
    }
}

TEST(Canvas2D, SegmentsAreClippedAndSkipped) {
    ElemVal segs{ElemVal::Segments{col({-5, 12, 2, 2}), col({10, 12, 2, NAN}), col({5, 15, 8, 8}),
                                   col({0, 15, 8, 8}), rgb({WHITE}), col({1, 1, NAN, 1})}};
    PaintBox box;
    box.painter.node(plot({segs}), Rect{0, 0, 100, 100});
    auto s = strokes_of(box);
    ASSERT_EQ(s.size(), 1u); // wholly outside, NaN width and NaN y are skipped
    expect_point(s[0].pieces[0][0], {0, 50}, "cut at the left edge");
    expect_point(s[0].pieces[0][1], {50, 100}, "cut at the bottom edge");
    EXPECT_EQ(box.all<vector::Stroke>()[0]->style.cap, vector::Cap::Round);
}

TEST(Canvas2D, AreasJoinValidQuadsOrFillThemOneByOne) {
    Components x{0, 1, NAN, 3, 4}, y0{0, 0, 0, 0, 0}, y1{1, 2, 1, 2, 1};
    struct Case {
        const char* name;
        Column color;
        std::vector<Rect> fills;
    } cases[] = {
        {"one colour: two polygons", rgb({WHITE}), {{0, 50, 10, 100}, {30, 50, 40, 100}}},
        {"five colours: quads 0 and 3",
         rgb({WHITE, WHITE, WHITE, WHITE, WHITE}),
         {{0, 50, 10, 100}, {30, 50, 40, 100}}},
    };
    for (const Case& c : cases) {
        PaintBox box;
        box.painter.node(
            plot({ElemVal{ElemVal::Area{col(x), col(y0), col(y1), c.color, false}}}, {0, 10}, {0, 4}),
            Rect{0, 0, 100, 200});
        auto fills = box.all<vector::Fill>();
        ASSERT_EQ(fills.size(), c.fills.size()) << c.name;
        for (size_t i = 0; i < fills.size(); ++i)
            EXPECT_EQ(bounds_x(fills[i]->path), (std::pair{c.fills[i].x0, c.fills[i].x1})) << c.name;
    }
    // Colour per quad: each fill takes the colour at its own quad's index.
    PaintBox coloured;
    Column five = rgb({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}});
    coloured.painter.node(plot({ElemVal{ElemVal::Area{col(x), col(y0), col(y1), five, false}}}),
                          Rect{0, 0, 100, 100});
    auto fills = coloured.all<vector::Fill>();
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0]->color, paint::encode_rgb({1, 0, 0}));
    EXPECT_EQ(fills[1]->color, paint::encode_rgb({1, 1, 0}));
}

TEST(Canvas2D, ValuesAtOrBelowZeroOnALogAxisDropMarkersAndBreakAreas) {
    PaintBox box;
    box.painter.node(plot({ElemVal{ElemVal::Points{col({1, 2, 3}), col({1, 0, -1}), col({4}), rgb({WHITE}),
                                                   Marker::Square}},
                           ElemVal{ElemVal::Area{col({0, 1, 2, 3, 4}), col({1, 1, 0, 1, 1}),
                                                 col({5, 5, 5, 5, 5}), rgb({WHITE}), false}}},
                          {0, 4}, {0.5, 10}, false, true),
                     Rect{0, 0, 100, 100});
    auto fills = box.all<vector::Fill>();
    ASSERT_EQ(fills.size(), 3u); // one marker, then the area in two polygons
    EXPECT_EQ(fills[0]->path.points().size(), 4u);
    EXPECT_EQ(bounds_x(fills[1]->path), (std::pair<double, double>{0, 25}));
    EXPECT_EQ(bounds_x(fills[2]->path), (std::pair<double, double>{75, 100}));
}

TEST(Canvas2D, AreasAreClippedToThePlotAreaAsPolygons) {
    struct Case {
        const char* name;
        std::vector<Point> polygon;
        size_t vertices; // 0: nothing filled
    } cases[] = {
        {"inside", {{10, 10}, {50, 10}, {50, 50}}, 3},
        {"over the right edge", {{50, 10}, {150, 10}, {150, 50}, {50, 50}}, 4},
        {"over a corner", {{50, 50}, {150, 50}, {150, 150}, {50, 150}}, 4},
        {"wholly outside", {{150, 10}, {180, 10}, {180, 50}}, 0},
        {"around the area", {{-10, -10}, {110, -10}, {110, 110}, {-10, 110}}, 4},
    };
    for (const Case& c : cases) {
        vector::Scene scene;
        paint::Painter::area(Rect{0, 0, 100, 100}, rgb({WHITE}), scene, c.polygon, 0);
        ASSERT_EQ(scene.commands().size(), c.vertices ? 1u : 0u) << c.name;
        if (!c.vertices)
            continue;
        const auto& f = std::get<vector::Fill>(scene.commands()[0]);
        EXPECT_EQ(f.path.points().size(), c.vertices) << c.name;
        for (Point p : f.path.points()) {
            EXPECT_GE(p.x, 0) << c.name;
            EXPECT_LE(p.x, 100) << c.name;
            EXPECT_GE(p.y, 0) << c.name;
            EXPECT_LE(p.y, 100) << c.name;
        }
    }
}

TEST(Canvas2D, PointsAndLabelsAreDrawnOrSkippedByTheirAnchor) {
    PaintBox box(2.0);
    // Scale 2: a cross of size 8 reaches 8 pixels from its centre at width 4.
    box.painter.node(
        plot({ElemVal{ElemVal::Points{col({5, 10, 10.001, 5}), col({5, 0, 5, -1}), col({8}), rgb({WHITE}),
                                      Marker::Cross}},
              ElemVal{ElemVal::Labels2D{
                  col({0, -0.001}), col({10, 5}), strings({"corner", "out"}), {1, 0}, rgb({WHITE})}}}),
        Rect{0, 0, 200, 200});
    auto s = strokes_of(box);
    ASSERT_EQ(s.size(), 4u); // two markers, two diagonals each
    EXPECT_EQ(s[0].width, 4.0);
    expect_point(s[0].pieces[0][0], {92, 92}, "first diagonal");
    expect_point(s[0].pieces[0][1], {108, 108}, "first diagonal");
    expect_point(s[1].pieces[0][0], {92, 108}, "second diagonal");
    auto runs = box.all<vector::Glyphs>();
    ASSERT_EQ(runs.size(), 1u); // the label on the corner, not the one a hair outside
}

TEST(Canvas2D, MarkersHaveTheirShapes) {
    struct Case {
        Marker m;
        size_t fills, strokes;
        Rect bounds; // of the first shape, for size 10 at (50, 50)
    } cases[] = {
        {Marker::Circle, 1, 0, {45, 45, 55, 55}},
        {Marker::Square, 1, 0, {45, 45, 55, 55}},
        {Marker::Diamond, 1, 0, {45, 45, 55, 55}},
        {Marker::Plus, 0, 2, {45, 50, 55, 50}},
    };
    for (const Case& c : cases) {
        PaintBox box;
        box.painter.node(plot({ElemVal{ElemVal::Points{col({5}), col({5}), col({10}), rgb({WHITE}), c.m}}}),
                         Rect{0, 0, 100, 100});
        EXPECT_EQ(box.all<vector::Fill>().size(), c.fills);
        EXPECT_EQ(box.all<vector::Stroke>().size(), c.strokes);
    }
}

ElemVal mesh(uint32_t arity) {
    IdColumn verts = Column(std::make_shared<const ArrayData>(
        ArrayData{{3}, Elem::vec_of(Elem::real(), 2), Components{0, 0, 10, 0, 0, 10}, {}}));
    if (arity == 3)
        return ElemVal{ElemVal::Faces{verts, ix({0, 1, 2, 0, 1, 2}), rgb({WHITE}), MeshPer::Prim}};
    return ElemVal{ElemVal::Edges{verts, ix({0, 1, 2, 0, 1, 2}), rgb({WHITE}), MeshPer::Prim, std::nullopt}};
}

TEST(Canvas2D, MeshesBecomeDrawsOfOneGroupLaterOnesNearer) {
    PaintBox box(1.0, 400, 200);
    ElemVal first = mesh(3);
    box.painter.node(plot({first, line({0, 1}, {0, 1}), mesh(2), mesh(3)}, {0, 10}, {1, 100}, false, true),
                     Rect{100.5, 50, 300.5, 150});
    ASSERT_EQ(box.painter.meshes.size(), 1u);
    const mesh3d::MeshGroup& g = box.painter.meshes[0];
    ASSERT_EQ(g.faces.size(), 2u);
    ASSERT_EQ(g.edges.size(), 1u);
    EXPECT_FLOAT_EQ(g.faces[0].first.mvp[14], 0.75f);
    EXPECT_FLOAT_EQ(g.edges[0].first.mvp[14], 0.5f);
    EXPECT_FLOAT_EQ(g.faces[1].first.mvp[14], 0.25f);
    const mesh3d::MeshJob& j = g.faces[0].first;
    EXPECT_EQ(j.scissor, (mesh3d::Scissor{100, 50, 200, 100}));
    EXPECT_EQ(j.prims, 2u);
    EXPECT_EQ(g.edges[0].first.prims, 3u);
    EXPECT_EQ(j.nvals, 1u);
    EXPECT_EQ(j.dim, 2u);
    EXPECT_FALSE(j.pervertex);
    EXPECT_FALSE(j.logx);
    EXPECT_TRUE(j.logy);
    // Data (0, T = 0) maps to the plot area's bottom-left corner, (10, T = 2) to its top-right.
    auto clip = [&](double x, double ty) {
        return std::pair{j.mvp[0] * x + j.mvp[12], j.mvp[5] * ty + j.mvp[13]};
    };
    auto [cx0, cy0] = clip(0, 0);
    EXPECT_NEAR(cx0, 2 * 100.5 / 400 - 1, 1e-6);
    EXPECT_NEAR(cy0, 1 - 2 * 150.0 / 200, 1e-6);
    auto [cx1, cy1] = clip(10, 2);
    EXPECT_NEAR(cx1, 2 * 300.5 / 400 - 1, 1e-6);
    EXPECT_NEAR(cy1, 1 - 2 * 50.0 / 200, 1e-6);
    EXPECT_EQ(g.faces[0].second.verts.get(), std::get<ElemVal::Faces>(first.v).verts.get()); // shared

    PaintBox none;
    none.painter.node(plot({line({0, 1}, {0, 1})}), Rect{0, 0, 100, 100});
    EXPECT_TRUE(none.painter.meshes.empty());
    PaintBox no_frame(1.0, 0, 0); // a frame of no size: the transform is not finite
    no_frame.painter.node(plot({mesh(3)}), Rect{0, 0, 100, 100});
    EXPECT_TRUE(no_frame.painter.meshes.empty());
}

// ---- the fast paths against the plain path

// A point in slices of a pixel column: x counts slices, so the reducer's cases read in them.
Point sliced(Point p) {
    return {p.x / paint::ColumnReducer::SLICES, p.y};
}

TEST(Dense, TheReducerKeepsFirstExtremesAndLastOfEachSliceInOrder) {
    vector::Path out;
    paint::ColumnReducer r(out);
    r.move_to(sliced({0.1, 5}));
    r.line_to(sliced({0.2, 9})); // max
    r.line_to(sliced({0.3, 1})); // min
    r.line_to(sliced({0.4, 4}));
    r.line_to(sliced({0.5, 6})); // last of slice 0
    r.line_to(sliced({1.5, 2})); // slice 1: one point
    r.line_to(sliced({2.2, 3}));
    r.line_to(sliced({2.3, 3}));
    r.move_to(sliced({2.4, 7})); // a move starts a fresh run in the same slice
    r.line_to(sliced({2.6, 8}));
    r.finish();
    std::vector<Point> want{{0.1, 5}, {0.2, 9}, {0.3, 1}, {0.5, 6}, {1.5, 2},
                            {2.2, 3}, {2.3, 3}, {2.4, 7}, {2.6, 8}};
    ASSERT_EQ(out.points().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(out.points()[i], sliced(want[i])) << i;
    EXPECT_EQ(out.verbs()[0], vector::Path::Verb::Move);
    EXPECT_EQ(out.verbs()[7], vector::Path::Verb::Move);
    EXPECT_EQ(out.verbs()[8], vector::Path::Verb::Line);
}

// A long path goes into pieces of whole pixel columns, each clipped to its columns and
// holding every segment whose stroke reaches them: the frame is the whole stroke's, to the
// renderer's rounding. A path that runs back and forth across the plot is stroked whole.
TEST(Dense, PiecesDrawEachPixelAsTheWholeStrokeDoes) {
    struct Case {
        const char* name;
        std::function<Point(int)> at; // NaN x: a gap
        size_t strokes;               // how many strokes the path becomes
    };
    const std::vector<Case> cases{
        {"a zigzag", [](int i) { return Point{i * 0.1, 20 + 11.0 * (i % 7) + 0.37 * (i % 3)}; }, 3},
        {"with gaps and jumps",
         [](int i) { return Point{i % 13 == 4 ? NAN : i * 0.1, 30 + 40.0 * ((i / 13) % 2) + (i % 5)}; },
         3},
        {"back and forth", [](int i) { return Point{i % 2 ? 290.5 : 9.5, 10 + i * 0.05}; }, 1},
    };
    for (const Case& c : cases) {
        vector::Path path;
        bool gap = true;
        for (int i = 0; i < 2900; ++i) {
            Point p = c.at(i);
            if (std::isnan(p.x)) {
                gap = true;
                continue;
            }
            if (gap)
                path.move_to(p.x, p.y);
            else
                path.line_to(p.x, p.y);
            gap = false;
        }
        vector::StrokeStyle style;
        style.width = 1.5;
        const vector::PaintColor colour{0.9f, 0.7f, 0.1f, 1.0f};
        vector::Scene pieces, whole;
        paint::stroke_in_pieces(pieces, style, colour, path);
        whole.stroke(style, vector::Affine::identity(), colour, path);
        size_t strokes = 0;
        for (const auto& cmd : pieces.commands())
            strokes += std::holds_alternative<vector::Stroke>(cmd);
        EXPECT_EQ(strokes, c.strokes) << c.name;
        vector::Frame a, b;
        ASSERT_TRUE(a.resize(300, 200).ok());
        ASSERT_TRUE(b.resize(300, 200).ok());
        ASSERT_TRUE(vector::render(pieces, a, {0, 0, 0, 1}).ok());
        ASSERT_TRUE(vector::render(whole, b, {0, 0, 0, 1}).ok());
        // The renderer rounds a pixel's coverage by the extent of the draw it is part of:
        // a level, here and there.
        imgtest::ImageDiff d = imgtest::diff_rgba(a.bytes(), b.bytes());
        EXPECT_TRUE(d.within(1, 8)) << c.name << ": largest " << d.largest[0] << ", summed " << d.summed[0];
    }
}

// The runs of one slice whose vertical extents overlap are drawn as one; runs apart stay
// apart however near, and the band that holds the slice's last point is drawn last. Points
// are in slices.
TEST(Dense, TheReducerMergesTheRunsOfASliceWhoseExtentsOverlap) {
    struct Step {
        bool move;
        Point p;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool merge;
        std::vector<Point> want;
        std::vector<size_t> moves; // the points that start subpaths
        uint64_t merged;
    };
    const std::vector<Case> cases{
        {"overlapping runs are one",
         {{true, {0.1, 5}}, {false, {0.2, 8}}, {true, {0.4, 7.5}}, {false, {0.5, 3}}},
         true,
         {{0.1, 5}, {0.2, 8}, {0.5, 3}},
         {0},
         1},
        {"runs near but apart stay apart",
         {{true, {0.1, 5}}, {false, {0.2, 6}}, {true, {0.3, 6.1}}, {false, {0.4, 7}}},
         true,
         {{0.1, 5}, {0.2, 6}, {0.3, 6.1}, {0.4, 7}},
         {0, 2},
         0},
        {"a level that comes back after a jump joins its own level only",
         {{true, {0.1, 5}},
          {false, {0.2, 6}},
          {true, {0.3, 9}},
          {false, {0.35, 10}},
          {true, {0.4, 6.5}},
          {false, {0.45, 5.5}}},
         true,
         {{0.3, 9}, {0.35, 10}, {0.1, 5}, {0.4, 6.5}, {0.45, 5.5}},
         {0, 2},
         1},
        {"a run across the jump joins both levels",
         {{true, {0.1, 5}},
          {false, {0.2, 6}},
          {true, {0.3, 9}},
          {false, {0.35, 10}},
          {true, {0.4, 5.5}},
          {false, {0.45, 9.5}}},
         true,
         {{0.1, 5}, {0.35, 10}, {0.45, 9.5}},
         {0},
         2},
        {"a gap across a slice's edge breaks the line",
         {{true, {0.1, 5}}, {false, {0.2, 6}}, {true, {1.3, 6}}, {false, {1.4, 5}}},
         true,
         {{0.1, 5}, {0.2, 6}, {1.3, 6}, {1.4, 5}},
         {0, 2},
         0},
        {"a merged band goes on into the next slice",
         {{true, {0.1, 5}}, {false, {0.2, 6}}, {true, {0.3, 5.5}}, {false, {0.4, 7}}, {false, {1.5, 7}}},
         true,
         {{0.1, 5}, {0.4, 7}, {1.5, 7}},
         {0},
         1},
        {"a band that goes on from the slice before, drawn after another, starts at that point",
         {{true, {0.5, 1}},
          {false, {0.9, 1}},
          {false, {1.1, 1}},
          {false, {1.2, 2}},
          {true, {1.3, 8}},
          {false, {1.4, 9}},
          {true, {1.5, 1.5}},
          {false, {1.6, 1.2}},
          {false, {2.5, 1.2}}},
         true,
         {{0.5, 1}, {0.9, 1}, {1.3, 8}, {1.4, 9}, {0.9, 1}, {1.1, 1}, {1.2, 2}, {1.6, 1.2}, {2.5, 1.2}},
         {0, 2, 4},
         1},
        {"unmerged, every gap starts a subpath",
         {{true, {0.1, 5}}, {false, {0.2, 8}}, {true, {0.4, 7.5}}, {false, {0.5, 3}}},
         false,
         {{0.1, 5}, {0.2, 8}, {0.4, 7.5}, {0.5, 3}},
         {0, 2},
         0},
    };
    for (const Case& c : cases) {
        const uint64_t before = paint::joined_gaps();
        vector::Path out;
        {
            paint::ColumnReducer r(out, c.merge);
            for (const Step& s : c.steps) {
                if (s.move)
                    r.move_to(sliced(s.p));
                else
                    r.line_to(sliced(s.p));
            }
            r.finish();
        }
        EXPECT_EQ(paint::joined_gaps() - before, c.merged) << c.name;
        ASSERT_EQ(out.points().size(), c.want.size()) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(out.points()[i], sliced(c.want[i])) << c.name << " " << i;
            const bool move = std::find(c.moves.begin(), c.moves.end(), i) != c.moves.end();
            EXPECT_EQ(out.verbs()[i] == vector::Path::Verb::Move, move) << c.name << " " << i;
        }
    }
}

// Fast and plain paths of one tree, rendered: at most `level` apart in any channel of any
// pixel, at most `mean` apart per pixel on average, and at most `share` of the pixels more
// than 64 levels apart.
void expect_close(const WinScene& tree, uint32_t w, uint32_t h, int level, double mean, double share) {
    vector::Frame fast = render(tree, w, h, true);
    vector::Frame plain = render(tree, w, h, false);
    imgtest::ImageDiff d = imgtest::diff_rgba(fast.bytes(), plain.bytes());
    ASSERT_TRUE(d.same_size);
    for (int c = 0; c < 3; ++c) {
        EXPECT_LE(d.largest[c], level) << "channel " << c;
        EXPECT_LE(static_cast<double>(d.summed[c]) / (w * h), mean) << "channel " << c;
    }
    size_t far = 0;
    for (size_t i = 0; i < fast.bytes().size(); ++i)
        far += i % 4 == 0 && std::abs(fast.bytes()[i] - plain.bytes()[i]) > 64;
    EXPECT_LE(static_cast<double>(far) / (w * h), share);
    // Something was drawn at all.
    EXPECT_GT(imgtest::diff_rgba(fast.bytes(), render(WinScene::text(""), w, h).bytes()).summed[1], 0u);
}

TEST(FastPaths, ADenseLineMatchesItsPlainStroke) {
    // 20,000 points over 300 pixel columns, with a break, a log axis and parts outside.
    for (bool log : {false, true}) {
        Components xs, ys;
        for (int i = 0; i < 20000; ++i) {
            double x = i / 2000.0;
            xs.push_back(x);
            double y = 5 + 4.5 * std::sin(3 * x) + 0.8 * std::sin(397 * x);
            ys.push_back(i == 7000 ? NAN : (log ? std::pow(10.0, y / 5) : y));
        }
        WinScene tree = plot({line(xs, ys, col({1.5}), rgb({{0.9, 0.7, 0.1}}))}, {0.5, 9.5},
                             log ? Range{1, 100} : Range{0, 10}, false, log);
        // Dropping a column's inner points moves the antialiased edges of the band the line
        // sweeps by up to a pixel; its body stays the same.
        expect_close(tree, 300, 200, 128, 3.0, 0.02);
    }
}

TEST(FastPaths, ASmoothDenseLineMatchesItsPlainStrokeClosely) {
    Components xs, ys;
    for (int i = 0; i < 30000; ++i) {
        double x = i / 3000.0;
        xs.push_back(x);
        ys.push_back(5 + 4 * std::sin(4 * x) * std::cos(0.7 * x));
    }
    expect_close(plot({line(xs, ys, col({1.5}), rgb({{0.9, 0.7, 0.1}}))}), 300, 200, 32, 0.2, 0.0);
}

// A dense line with gaps of several patterns, 67 samples a pixel column, its level stepping
// up and down at the gaps in turn by none to 64 pixels. Wherever the level jumps, the
// reduced line is within 17 levels of the plain stroke of every piece in any pixel (the
// anti-aliased edges move by no more than an eighth of a pixel); where no two runs of one
// slice are merged, it is the frame of the reducer that draws every run on its own, byte for
// byte. Drawn as two halves, it is the same line away from the split, to the renderer's
// rounding of a level.
TEST(FastPaths, ADenseLineWithGapsMatchesItsPlainStroke) {
    const int n = 20000;
    struct Pattern {
        const char* name;
        std::function<bool(int)> missing;
        // The level's steps at the gaps, in pixels of the 200-pixel plot (12 units high).
        std::vector<double> jumps;
        Range y{-1, 11}; // the line stays inside the plot, or (0 to 10) leaves it and comes back
    };
    auto hash = [](int i) { return (static_cast<uint32_t>(i) * 2654435761u) % 1000; };
    auto fifth = [&](int i) { return hash(i) < 200 && hash(i - 1) >= 200; }; // single gaps
    const std::vector<Pattern> patterns{
        {"none", [](int) { return false; }, {0}},
        {"isolated", [](int i) { return i % 97 == 5; }, {8}},
        {"a fifth, single", fifth, {0, 2, 8, 64}},
        {"every third", [](int i) { return i % 3 == 2; }, {8}},
        {"alternating", [](int i) { return i % 2 == 1; }, {0}}, // single points: nothing drawn
        {"runs inside a column", [](int i) { return i % 401 < 20; }, {64}},
        {"runs across columns", [](int i) { return i % 400 < 100; }, {64}},
        {"long runs", [](int i) { return i % 3000 >= 2000; }, {64}},
        {"leading and trailing", [](int i) { return i < 3000 || i >= n - 2500; }, {0}},
        {"all", [](int) { return true; }, {0}},
        {"scattered", [&](int i) { return hash(i) < 333; }, {2}},
        {"none, leaving the plot", [](int) { return false; }, {0}, {0, 10}},
        {"a fifth, leaving the plot", fifth, {64}, {0, 10}},
    };
    paint::Switches merged, apart, plain;
    apart.join_gaps = false;
    plain.dense_paths = false;
    auto line_of = [&](const Pattern& pat, double jump, int from, int to) {
        Components xs, ys;
        int gaps = 0;
        for (int i = 0; i < to; ++i) {
            const double x = i / 2000.0;
            const bool gap = pat.missing(i);
            gaps += gap;
            if (i < from)
                continue;
            xs.push_back(x);
            const double level = (gaps % 2) * jump * 12 / 200;
            ys.push_back(gap ? NAN : 5 + 4.5 * std::sin(3 * x) + 0.8 * std::sin(397 * x) + level);
        }
        return line(xs, ys, col({1.5}), rgb({{0.9, 0.7, 0.1}}));
    };
    uint64_t merging = 0; // the cases where runs were merged
    for (const Pattern& pat : patterns) {
        for (double jump : pat.jumps) {
            const std::string name = std::string(pat.name) + ", jump " + std::to_string(int(jump));
            WinScene tree = plot({line_of(pat, jump, 0, n)}, {0.5, 9.5}, pat.y);
            const uint64_t before = paint::joined_gaps();
            vector::Frame m = render(tree, 300, 200, merged);
            const bool merges = paint::joined_gaps() > before;
            merging += merges;
            vector::Frame p = render(tree, 300, 200, plain);
            imgtest::ImageDiff to_plain = imgtest::diff_rgba(m.bytes(), p.bytes());
            for (int c = 0; c < 3; ++c) {
                EXPECT_LE(to_plain.largest[c], 17) << name << " channel " << c;
                EXPECT_LE(static_cast<double>(to_plain.summed[c]) / (300 * 200), 0.3) << name;
            }
            if (!merges) {
                vector::Frame a = render(tree, 300, 200, apart);
                EXPECT_TRUE(std::equal(m.bytes().begin(), m.bytes().end(), a.bytes().begin())) << name;
            }
            // Two halves, split at a sample inside the plot: the pixel columns near the split
            // differ (the whole line has a segment there), no other.
            WinScene halves = plot({line_of(pat, jump, 0, n / 2), line_of(pat, jump, n / 2, n)}, {0.5, 9.5}, pat.y);
            vector::Frame h = render(halves, 300, 200, merged);
            const double split = (n / 2 / 2000.0 - 0.5) * 300 / 9;
            int far_from_split = 0;
            for (size_t i = 0; i < m.bytes().size(); ++i) {
                const double x = static_cast<double>((i / 4) % 300);
                if (std::abs(x - split) > 3)
                    far_from_split = std::max(far_from_split, std::abs(m.bytes()[i] - h.bytes()[i]));
            }
            EXPECT_LE(far_from_split, 1) << name;
        }
    }
    EXPECT_GT(merging, 0u);
}

TEST(FastPaths, StampedMarkersMatchTheirPlainFills) {
    Marker markers[] = {Marker::Circle, Marker::Square, Marker::Diamond, Marker::Cross, Marker::Plus};
    for (Marker m : markers) {
        Components xs, ys;
        for (int i = 0; i < 3000; ++i) {
            double ip;
            xs.push_back(std::modf(i * 0.6180339887, &ip) * 11 - 0.5);
            ys.push_back(std::modf(i * 0.7548776662, &ip) * 11 - 0.5);
        }
        // Two sizes and two colours in runs, so both stamped runs and single markers occur.
        Components sizes(3000, 5.0);
        for (int i = 1000; i < 1010; ++i)
            sizes[i] = 9.0;
        WinScene tree =
            plot({ElemVal{ElemVal::Points{col(xs), col(ys), col(sizes), rgb({{0.2, 0.6, 0.9}}), m}}});
        // Positions rounded to an eighth of a pixel move edge pixels by up to an eighth of
        // their coverage, and overlapping markers round their coverage once, not per marker.
        expect_close(tree, 240, 200, 40, 4.0, 0.0);
    }
}

// The markers of many points are worked out a block of points per thread, and stamped a
// band of rows per thread: the frame is the same, byte for byte, as on one thread (a frame
// painted inside an item of a pool job runs on that item's thread alone). Runs of two sizes
// cross the blocks' bounds; some points are unusable, some outside the plot.
TEST(FastPaths, MarkersComeOutTheSameOnOneThreadAndMany) {
    const int n = 220000; // the last run, from 40010 on, long enough to be stamped in bands
    Components xs, ys, sizes;
    std::vector<std::array<double, 3>> colours;
    for (int i = 0; i < n; ++i) {
        double ip;
        xs.push_back(i % 997 == 3 ? NAN : std::modf(i * 0.6180339887, &ip) * 11 - 0.5);
        ys.push_back(std::modf(i * 0.7548776662, &ip) * 11 - 0.5);
        sizes.push_back(i >= 16000 && i < 17000 ? 9.0 : (i >= 40000 && i < 40010 ? 2.0 : 5.0));
        colours.push_back({(i % 7) / 6.0, (i % 11) / 10.0, (i % 13) / 12.0});
    }
    WinScene tree =
        plot({ElemVal{ElemVal::Points{col(xs), col(ys), col(sizes), rgb(colours), Marker::Circle}}});
    const uint64_t banded = vector::banded_stamp_runs();
    vector::Frame many = render(tree, 240, 200, true), one;
    if (parallel::threads_for(8) > 1) {
        EXPECT_EQ(vector::banded_stamp_runs(), banded + 1);
    }
    parallel::on_threads(2, 2, [&](size_t item, size_t) {
        if (item == 0)
            one = render(tree, 240, 200, true);
    });
    ASSERT_EQ(one.bytes().size(), many.bytes().size());
    EXPECT_TRUE(std::equal(many.bytes().begin(), many.bytes().end(), one.bytes().begin()));
    EXPECT_GT(imgtest::diff_rgba(many.bytes(), render(WinScene::text(""), 240, 200).bytes()).summed[1], 0u);
}

} // namespace
} // namespace glimmer::painttest
