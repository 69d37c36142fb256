/*
 * Pins down when two scenes or elements count as the same. Position columns, index tables and text
 * lists compare by which array they hold, attribute columns by their numbers, and plain numbers,
 * flags and styles by value. The helpers build columns whose identity the tests control; a test
 * then builds a scene, changes one thing in a copy and compares the two. Blocks are checked down
 * through rows and cells, and same_content is checked as the comparison that ignores identity.
 */
#include "paint/win_scene.h"

#include <cmath>

#include <gtest/gtest.h>

namespace glimmer::paint {
namespace {

// Each call allocates a new array, so two calls with the same numbers give columns equal in
// content but different in identity. Copies of one Column keep sharing its array.
Column col(Components xs) {
    return Column(std::make_shared<const ArrayData>(ArrayData::series(std::move(xs))));
}
// The numbers must be whole and within uint32_t, since converting a negative or too large double
// is undefined. Like col, each call makes a new table.
IdIndexes ix(const Components& xs) {
    IndexTable t;
    for (double x : xs)
        t.data.push_back(static_cast<uint32_t>(x));
    return IdIndexes(shared_indexes(std::move(t)));
}
// The index table of a position column's numbers: one table per column, so that a new
// column makes a new table as it makes a new identity column.
IdIndexes ix_of(const IdColumn& p) {
    // Found by the array's address, not its numbers. The list keeps a copy of each column, so its
    // array stays alive and a later column cannot turn up at the same address and be handed the
    // wrong table.
    static std::vector<std::pair<IdColumn, IdIndexes>> made;
    for (const auto& [col, table] : made)
        if (col.get() == p.get())
            return table;
    made.emplace_back(p, ix(p->data.copy()));
    return made.back().second;
}
Column colors() {
    return Column(std::make_shared<const ArrayData>(ArrayData::colors({{1, 0, 0}})));
}

// Copying this struct shares all four arrays, so a test gives a new identity only to the field it
// reassigns.
struct Columns {
    Column x = col({0, 1, 2});
    Column y = col({3, 4, 5});
    Column color = colors();
    Column width = col({1.5});
};

// Ranges and the flag are fixed here, so two results can differ only through the columns passed
// in.
WinScene canvas2d(const Columns& c) {
    WinScene::Canvas2D k;
    k.x = Range{0, 2};
    k.y = Range{3, 5};
    k.elements.push_back(ElemVal{ElemVal::Line{c.x, c.y, c.color, c.width, false}});
    return WinScene{k};
}

TEST(WinScene, ScenesFromTheSameValuesAreEqual) {
    Columns c;
    EXPECT_TRUE(WinScene::eq(canvas2d(c), canvas2d(c)));
    WinScene copy = canvas2d(c);
    WinScene copied = copy;
    EXPECT_TRUE(WinScene::eq(copy, copied));
}

TEST(WinScene, IdentityColumnsCompareByIdentityValueColumnsByContent) {
    Columns c;
    WinScene a = canvas2d(c);

    Columns new_x = c;
    new_x.x = col({0, 1, 2}); // the same numbers in a new array
    EXPECT_FALSE(WinScene::eq(a, canvas2d(new_x)));

    // Both attribute arrays are new but hold the same numbers, while x and y are still shared, so
    // the scenes stay equal.
    Columns new_color = c;
    new_color.color = colors();
    new_color.width = col({1.5});
    EXPECT_TRUE(WinScene::eq(a, canvas2d(new_color)));

    Columns other_width = c;
    other_width.width = col({2.0});
    EXPECT_FALSE(WinScene::eq(a, canvas2d(other_width)));

    // A NaN in a value column makes two distinct arrays unequal, never the same array.
    Columns nan1 = c, nan2 = c;
    // NaN is unequal to itself, so comparing two arrays number by number fails. One shared array
    // is equal by identity, without a look at its numbers, which is why the last check of the two
    // holds.
    nan1.width = col({std::nan("")});
    nan2.width = col({std::nan("")});
    EXPECT_FALSE(WinScene::eq(canvas2d(nan1), canvas2d(nan2)));
    EXPECT_TRUE(WinScene::eq(canvas2d(nan1), canvas2d(nan1)));

    // Absent x against a present one.
    WinScene::Canvas2D by_index = std::get<WinScene::Canvas2D>(a.v);
    // std::get copied the canvas out of `a`, so dropping x here leaves `a` with its own.
    std::get<ElemVal::Line>(by_index.elements[0].v).x.reset();
    EXPECT_FALSE(WinScene::eq(a, WinScene{by_index}));
}

// Every kind of element, built with one array for all its identity columns, one for all
// its attribute columns and one list of texts: a new array of the same numbers in any
// identity column makes it unequal, in any attribute column not, and as values both are
// equal throughout.
TEST(WinScene, EveryElementKindComparesPositionsByIdentityAttributesByContent) {
    using E = ElemVal;
    using Build = ElemVal (*)(const IdColumn&, const Column&, const Strings&);
    // One row for each kind of element. `build` is a plain function pointer, so the lambdas must
    // capture nothing and take all they use as arguments; `has_strings` marks the kinds that hold
    // the list of texts.
    struct Case {
        const char* name;
        Build build;
        bool has_strings;
    };
    const Case cases[] = {
        {"line",
         [](const IdColumn& p, const Column& a, const Strings&) {
             return E{E::Line{p, p, a, a, false}};
         },
         false},
        {"area",
         [](const IdColumn& p, const Column& a, const Strings&) {
             return E{E::Area{p, p, p, a, true}};
         },
         false},
        {"faces",
         [](const IdColumn& p, const Column& a, const Strings&) {
             // The index table goes with p: building again from the same p gets the same table
             // back, so the checks that expect equality are not upset by a fresh one.
             return E{E::Faces{p, ix_of(p), a, MeshPer::Prim}};
         },
         false},
        {"edges",
         [](const IdColumn& p, const Column& a, const Strings&) {
             return E{E::Edges{p, ix_of(p), a, MeshPer::Vertex, a}};
         },
         false},
        {"marks",
         [](const IdColumn& p, const Column& a, const Strings&) {
             return E{E::Marks{p, a, a, a, a, {Cap::Flat, Cap::Arrow}}};
         },
         false},
        {"labels",
         [](const IdColumn& p, const Column& a, const Strings& s) {
             return E{E::Labels{p, s, {0, 1}, 0.5, a}};
         },
         true},
        {"points",
         [](const IdColumn& p, const Column& a, const Strings&) {
             return E{E::Points{p, p, a, a, Marker::Plus}};
         },
         false},
        {"cloud",
         [](const IdColumn& p, const Column& a, const Strings&) {
             return E{E::Cloud{p, a, a}};
         },
         false},
        {"segments",
         [](const IdColumn& p, const Column& a, const Strings&) {
             return E{E::Segments{p, p, p, p, a, a}};
         },
         false},
        {"labels2d",
         [](const IdColumn& p, const Column& a, const Strings& s) {
             return E{E::Labels2D{p, p, s, {1, 0}, a}};
         },
         true},
    };
    // Every call makes a new list with the same single text, so calling it again changes identity
    // and not content.
    auto texts = [] { return Strings(std::make_shared<const std::vector<std::string>>(1, "a")); };
    const IdColumn pos = col({1, 2, 3});
    const Column attr = col({0.5});
    const Strings strs = texts();
    for (const Case& c : cases) {
        // The checks below rebuild this element with one argument changed at a time, so a failure
        // points to the column kind at fault.
        const ElemVal e = c.build(pos, attr, strs);
        EXPECT_TRUE(e == c.build(pos, attr, strs)) << c.name;
        EXPECT_TRUE(e == c.build(pos, col({0.5}), strs)) << c.name;
        EXPECT_FALSE(e == c.build(pos, col({0.25}), strs)) << c.name;
        EXPECT_FALSE(e == c.build(col({1, 2, 3}), attr, strs)) << c.name;
        if (c.has_strings) {
            // Texts follow the rule for positions: an equal list in a new allocation makes the
            // element unequal.
            EXPECT_FALSE(e == c.build(pos, attr, texts())) << c.name;
        }
        // Here positions, attributes and texts are all new allocations at once, and only their
        // contents can make the two equal.
        EXPECT_TRUE(same_content(e, c.build(col({1, 2, 3}), col({0.5}), texts()))) << c.name;
    }
}

TEST(WinScene, FlagsStylesAndNumbersCount) {
    WinScene t = WinScene::text("x");
    EXPECT_TRUE(WinScene::eq(t, WinScene::text("x")));
    EXPECT_FALSE(WinScene::eq(t, WinScene::text("x", true)));                    // running flips
    EXPECT_FALSE(WinScene::eq(WinScene::text("× no"), WinScene::error("× no"))); // style
    EXPECT_FALSE(WinScene::eq(t, WinScene::text("y")));

    // A Span with a NaN bound never equals even itself.
    WinScene::Canvas1D band;
    band.frame = Range{0, 1};
    band.elements.push_back(ElemVal{ElemVal::Span{std::nan(""), 1, 0, 1, {1, 1, 1}}});
    // The scene takes a copy of `band`, so the changes to `lo` below do not reach `b`, which keeps
    // its NaN.
    WinScene b{band};
    // The bounds are plain numbers inside the element, so there is no shared array to make NaN
    // pass as it does in a value column.
    EXPECT_FALSE(WinScene::eq(b, b));
    // The two zeros differ in their sign bit but compare equal as numbers; a bytewise comparison
    // would fail here.
    std::get<ElemVal::Span>(band.elements[0].v).lo = -0.0;
    WinScene z1{band};
    std::get<ElemVal::Span>(band.elements[0].v).lo = 0.0;
    EXPECT_TRUE(WinScene::eq(z1, WinScene{band})); // +0 equals −0

    // Different variants are unequal.
    EXPECT_FALSE(WinScene::eq(t, b));

    // Cameras compare as numbers.
    WinScene::Canvas3D k3;
    k3.camera = Camera{Camera::turntable(), {0, 0, 0}, 2.0};
    WinScene c3{k3};
    EXPECT_TRUE(WinScene::eq(c3, WinScene{k3}));
    k3.camera->distance = std::nan("");
    // Both sides are built from the same k3, so the NaN distance alone makes them unequal.
    EXPECT_FALSE(WinScene::eq(WinScene{k3}, WinScene{k3}));
    k3.camera.reset();
    // A scene with a camera is unequal to one without.
    EXPECT_FALSE(WinScene::eq(c3, WinScene{k3}));
}

TEST(WinScene, MeshesAndControls) {
    Column verts = col({0, 0, 1, 0, 1, 1});
    IdIndexes idx = ix({0, 1, 2});
    Column color = colors();
    ElemVal edges{ElemVal::Edges{verts, idx, color, MeshPer::Prim, col({1.0})}};
    // The copy shares every column with `edges`, so the missing width is the only difference; two
    // missing widths, as in the check of `bare` with itself, are equal.
    ElemVal bare = edges;
    std::get<ElemVal::Edges>(bare.v).width.reset();
    EXPECT_FALSE(edges == bare);
    EXPECT_TRUE(bare == bare);
    ElemVal faces{ElemVal::Faces{verts, idx, color, MeshPer::Vertex}};
    EXPECT_FALSE(faces == (ElemVal{ElemVal::Faces{verts, idx, color, MeshPer::Prim}}));
    // The columns and the MeshPer match and only the kind of element differs, which is enough.
    EXPECT_FALSE(faces == (ElemVal{ElemVal::Edges{verts, idx, color, MeshPer::Vertex, std::nullopt}}));

    WinScene::Canvas3D k;
    k.elements.push_back(faces);
    ControlVal ctl;
    ctl.kind = ControlKind::Nav;
    ctl.ports.push_back(Written{"frame", "view"});
    ctl.state.push_back(Value(1.0));
    k.controls.push_back(ctl);
    // `a` holds a copy of k, so the new state set below changes k alone. Control state counts in
    // the comparison: 1.0 against 2.0 is unequal.
    WinScene a{k};
    EXPECT_TRUE(WinScene::eq(a, WinScene{k}));
    k.controls[0].state[0] = Value(2.0);
    EXPECT_FALSE(WinScene::eq(a, WinScene{k}));
}

TEST(WinScene, BlocksCompareRowByRowAndCellByCell) {
    // Two rows, of two cells and one. Every variation below starts from a copy of this block and
    // differs from it in one respect.
    WinScene::Block blk;
    blk.rows = {{WinScene::text("a"), WinScene::text("b")}, {WinScene::text("c")}};
    WinScene a{blk};
    EXPECT_TRUE(WinScene::eq(a, WinScene{blk}));

    WinScene::Block more_rows = blk;
    // An empty row still counts: three rows against two.
    more_rows.rows.push_back({});
    EXPECT_FALSE(WinScene::eq(a, WinScene{more_rows}));

    WinScene::Block more_cells = blk;
    // The number of rows stays the same and the second row grows from one cell to two, so lengths
    // must be compared row by row.
    more_cells.rows[1].push_back(WinScene::text("d"));
    EXPECT_FALSE(WinScene::eq(a, WinScene{more_cells}));

    WinScene::Block deeper = blk;
    // Same shape and same text; only the running flag of one inner cell differs, so the comparison
    // has to go into the cells.
    deeper.rows[1][0] = WinScene::text("c", true);
    EXPECT_FALSE(WinScene::eq(a, WinScene{deeper}));

    WinScene::Block running = blk; // painted or not, the flag takes part
    running.running = true;
    EXPECT_FALSE(WinScene::eq(a, WinScene{running}));

    WinScene::Block sized = blk;
    sized.width = 100.0;
    EXPECT_FALSE(WinScene::eq(a, WinScene{sized}));
    // The width is cleared again so that the border is the only thing left to tell the two apart.
    sized.width.reset();
    sized.border = Rgb{1, 1, 1};
    EXPECT_FALSE(WinScene::eq(a, WinScene{sized}));
}

} // namespace
} // namespace glimmer::paint
