#include "paint/tracks.h"

#include <cmath>

#include <gtest/gtest.h>

namespace glimmer::paint {
namespace {

constexpr double LINE = 1.35 * 16; // one line of a text scene at scale 1

WinScene text(std::string s) {
    return WinScene::text(std::move(s));
}
WinScene canvas2d() {
    return WinScene{WinScene::Canvas2D{}};
}
WinScene band(double thickness, bool vertical) {
    WinScene::Canvas1D b;
    b.thickness = thickness;
    b.vertical = vertical;
    return WinScene{b};
}
WinScene block(Rows rows, double gap = 0, double pad = 0, std::optional<double> width = std::nullopt,
               std::optional<double> height = std::nullopt) {
    WinScene::Block b;
    b.rows = std::move(rows);
    b.gap = gap;
    b.pad = pad;
    b.width = width;
    b.height = height;
    return WinScene{b};
}

class TracksTest : public ::testing::Test {
protected:
    vector::Scene scene;
    text::FontContext fonts;
    text::LayoutContext layouts;
    Canvas canvas{scene, fonts, layouts, 1.0};

    Demand row(std::vector<WinScene> cells, std::vector<double> widths) {
        return Demand::of_track(cells, widths, canvas);
    }
};

TEST_F(TracksTest, TextRowsTakeTheirTallestTextAndNoShare) {
    std::vector<double> wide{500, 500, 500};
    Demand texts = row({text("a"), text("b\nc"), text("d")}, wide);
    EXPECT_NEAR(texts.min, 2 * LINE, 0.01);
    EXPECT_EQ(texts.weight, 0.0);

    EXPECT_EQ(row({canvas2d()}, wide), (Demand{0, 1}));
    Demand both = row({text("a"), text("b\nc"), canvas2d()}, wide);
    EXPECT_NEAR(both.min, 2 * LINE, 0.01);
    EXPECT_EQ(both.weight, 1.0);

    // An error text takes a share; an empty text is measured as "…".
    Demand err = row({WinScene::error("× no")}, wide);
    EXPECT_NEAR(err.min, LINE, 0.01);
    EXPECT_EQ(err.weight, 1.0);
    EXPECT_NEAR(row({text("")}, wide).min, LINE, 0.01);

    // Text wraps in its column: a narrow column makes a taller row.
    Demand narrow = row({text("one two three four five six")}, {40});
    EXPECT_GT(narrow.min, 3 * LINE - 0.01);
    Demand zero = row({text("one two")}, {0}); // wrapped at max(w, 1)
    EXPECT_GE(zero.min, 2 * LINE - 0.01);
}

TEST_F(TracksTest, TrackSizesShareTheFreeLength) {
    struct Case {
        std::vector<Demand> demands;
        double available, gap;
        std::vector<double> sizes;
    } cases[] = {
        {{{0, 1}, {0, 1}}, 300, 0, {150, 150}},
        {{{40, 0}, {0, 1}}, 300, 0, {40, 260}},
        {{{40, 0}, {0, 1}}, 300, 10, {40, 250}},
        {{{0, 1}, {0, 3}}, 400, 0, {100, 300}},
        {{{40, 0}, {0, 1}}, 0, 0, {40, 1}},               // nothing available: max(1, min)
        {{{400, 0}, {300, 1}}, 500, 10, {400, 300}},      // overflowing tracks keep their min
        {{{10, 0}, {0, -1}, {0, 0}}, 100, 0, {10, 1, 1}}, // no share for weights <= 0
        {{{10, std::nan("")}, {0, 1}}, 100, 0, {10, 1}},  // a NaN weight spoils the sum: 1
        {{{0, 1}}, std::nan(""), 0, {1}},
        {{}, 100, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<double> got = track_sizes(c.demands, c.available, c.gap);
        ASSERT_EQ(got.size(), c.sizes.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_DOUBLE_EQ(got[i], c.sizes[i]) << "track " << i << " of " << c.demands.size();
    }
}

TEST_F(TracksTest, ColumnDemands) {
    // A vertical band of thickness 24 at scale 2 demands a 48-pixel column, no share.
    Rows rows{{band(24, true)}};
    EXPECT_EQ(Demand::of_track(rows, 0, 2.0), (Demand{48, 0}));
    EXPECT_EQ(Demand::of_track(Rows{{band(24, false)}}, 0, 2.0), (Demand{0, 1}));
    EXPECT_EQ(Demand::of_track(Rows{{text("x")}}, 0, 1.0), (Demand{0, 1}));
    EXPECT_EQ(Demand::of_track(Rows{{block({}, 0, 0, 30.0)}}, 0, 2.0), (Demand{60, 0}));

    // Rows of unequal length: as many columns as the longest row; short rows add nothing.
    Rows ragged{{band(10, true)}, {band(20, true), band(5, true), band(7, true)}, {}};
    std::vector<Demand> cols = column_demands(ragged, 1.0);
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[0], (Demand{20, 0}));
    EXPECT_EQ(cols[1], (Demand{5, 0}));
    EXPECT_EQ(cols[2], (Demand{7, 0}));
    EXPECT_TRUE(column_demands(Rows{}, 1.0).empty());
    EXPECT_TRUE(column_demands(Rows{{}, {}}, 1.0).empty());

    // A track whose scenes demand nothing still stretches.
    EXPECT_EQ(Demand::of_track(Rows{{block({})}}, 0, 1.0), (Demand{0, 1}));
}

TEST_F(TracksTest, NestedBlocks) {
    // Two columns demanding (40, 0) and (0, 1), gap 8, pad 4: 2·4 + 8 + 40 = 56, weight 1.
    WinScene nested = block({{block({}, 0, 0, 40.0), canvas2d()}}, 8, 4);
    EXPECT_EQ(Demand::of_track(Rows{{nested}}, 0, 1.0), (Demand{56, 1}));
    EXPECT_EQ(Demand::of_track(Rows{{nested}}, 0, 2.0), (Demand{112, 1}));

    // Its height: rows of text against the widths its own columns get, plus gaps and pads.
    WinScene tall = block({{text("a")}, {text("b")}, {canvas2d()}}, 8, 4);
    Demand h = row({tall}, {200});
    EXPECT_NEAR(h.min, 2 * LINE + 2 * 4 + 8 * 2, 0.01);
    EXPECT_EQ(h.weight, 1.0);

    // A stated height wins; an empty nested block demands nothing, so the row stretches.
    EXPECT_EQ(row({block({{text("a")}}, 0, 0, std::nullopt, 10.0)}, {200}), (Demand{10, 0}));
    EXPECT_EQ(row({block({})}, {200}), (Demand{0, 1}));

    // Text in a nested block wraps in the nested column's width, not the outer one's.
    WinScene narrow = block({{text("one two three four"), band(150, true)}}, 0, 0);
    Demand wrapped = row({narrow}, {200});
    EXPECT_GT(wrapped.min, LINE * 2 - 0.01);
}

} // namespace
} // namespace glimmer::paint
