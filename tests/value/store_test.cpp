/*
 * Checks the array record: a shape, an element type, a flat list of components and an optional
 * start per axis. Many cases build the record directly as an aggregate, so its parts can be set
 * freely, while the checking factory has a test of its own. The rest covers the texts and box
 * derived from the record, reads and writes by site, and equality.
 */
#include "value/store.h"

#include <gtest/gtest.h>

#include <limits>

namespace glimmer {
namespace {

// Builds the record without going through make, so nothing here compares the number of components
// with the shape.
ArrayData reals(std::vector<uint64_t> shape, Components data, std::vector<int64_t> start = {}) {
    return ArrayData{std::move(shape), Elem::real(), std::move(data), std::move(start)};
}

TEST(ArrayData, CountsAndBoxTexts) {
    EXPECT_EQ(reals({3, 0}, {}).count(), 0u);
    EXPECT_EQ(reals({}, {1.0}).count(), 1u);
    EXPECT_EQ(reals({3, 4}, Components(12, 0.0)).box_str(), "3x4");
    // With a start, each axis prints as a range from start to start + extent: -1 + 3 = 2 and 2 + 4
    // = 6. Without one, the extents are joined by x.
    EXPECT_EQ(reals({3, 4}, Components(12, 0.0), {-1, 2}).box_str(), "[-1..2, 2..6]");
    EXPECT_EQ(reals({3}, Components(3, 0.0), {5}).box_str(), "5..8");
    EXPECT_EQ(reals({5}, Components(5, 0.0)).shape_str(), "5");
    EXPECT_EQ(reals({}, {1.0}).box_str(), "");
}

TEST(ArrayData, LocatedStoresNoAllZeroStart) {
    ArrayData a = reals({2, 2}, Components(4, 0.0)).located({0, 0});
    // An all-zero start is stored as an empty list, yet space() still gives a zero for each axis.
    EXPECT_TRUE(a.start.empty());
    EXPECT_EQ(a.space(), (IndexSpace{{0, 0}, {2, 2}}));
    ArrayData b = std::move(a).located({0, 3});
    EXPECT_EQ(b.start, (std::vector<int64_t>{0, 3}));
    EXPECT_EQ(std::move(b).located({}).start, std::vector<int64_t>{});
}

TEST(ArrayData, LikeKeepsShapeAndStart) {
    const ArrayData a = reals({2}, {1.0, 2.0}, {4});
    // Two sites of two components each need four numbers, so the data grows while the shape stays
    // [2].
    const ArrayData c = a.like(Elem::complex(), {1, 2, 3, 4});
    EXPECT_EQ(c.shape, a.shape);
    EXPECT_EQ(c.start, a.start);
    EXPECT_EQ(c.elem, Elem::complex());
    EXPECT_EQ(c.data.size(), 4u);
}

TEST(ArrayData, ColourReadsAreCyclic) {
    // An empty list has no length to wrap by, so every index answers black.
    const ArrayData none = ArrayData::colors({});
    for (uint64_t i : {0, 1, 7})
        EXPECT_EQ(none.color_at(i), (std::array<double, 3>{0, 0, 0}));
    const ArrayData two = ArrayData::colors({{1, 0, 0}, {0, 1, 0}});
    // The index wraps by the number of colours: 3 mod 2 = 1 and 4 mod 2 = 0.
    EXPECT_EQ(two.color_at(3), (std::array<double, 3>{0, 1, 0}));
    EXPECT_EQ(two.color_at(4), (std::array<double, 3>{1, 0, 0}));
    EXPECT_EQ(two.as_colors().size(), 2u);
    // Data shorter than the shape claims answers black rather than reading past it.
    const ArrayData short_data{{4}, Elem::color(), {1, 1, 1}, {}};
    EXPECT_EQ(short_data.color_at(2), (std::array<double, 3>{0, 0, 0}));
}

TEST(ArrayData, SeriesAndSiteAccess) {
    EXPECT_TRUE(ArrayData::series({1, 2}).is_series());
    // A series needs both one axis and real elements; this case fails on the element and the next
    // on its two axes.
    EXPECT_FALSE((ArrayData{{2}, Elem::integer(), {1, 2}, {}}).is_series());
    EXPECT_FALSE(reals({1, 1}, {1}).is_series());

    const ArrayData q{{2}, Elem::so3(), {1, 0, 0, 0, 0, 1, 0, 0}, {}};
    // Four components make a site here, so site 1 is read from components 4 to 7.
    EXPECT_EQ(q.quat_at(1), (std::array<double, 4>{0, 1, 0, 0}));
    const ArrayData c{{2}, Elem::complex(), {1, 2, 3, 4}, {}};
    SiteRead r = c.read();
    EXPECT_EQ(r.dim, 2u);
    EXPECT_EQ(ArrayData::complex_at(r.at(1)), (std::pair<double, double>{3, 4}));

    SiteWrite w = SiteWrite::with_capacity(Elem::complex(), 2);
    // A whole site and single components go into the same flat buffer, which ends as 1, 2, 3, 4
    // and so matches c.
    w.push({1, 2});
    w.push_comp(3);
    w.push_comp(4);
    EXPECT_EQ(c.like(Elem::complex(), std::move(w).finish()), c);
}

TEST(ArrayData, MakeChecksTheInvariants) {
    constexpr int64_t IMAX = std::numeric_limits<int64_t>::max();
    EXPECT_TRUE(ArrayData::make({2, 3}, Elem::real(), Components(6, 0.0)));
    EXPECT_FALSE(ArrayData::make({2, 3}, Elem::real(), Components(5, 0.0)));
    // 2^32 times 2^32 sites is 2^64, which wraps to 0 in 64 bits; unchecked, the empty data would
    // seem to match. The next case does the same through the matrix's component count.
    EXPECT_FALSE(ArrayData::make({1ULL << 32, 1ULL << 32}, Elem::real(), {}));
    EXPECT_FALSE(ArrayData::make({1ULL << 32}, Elem::mat(1ULL << 32, 1ULL << 32), {}));
    EXPECT_FALSE(ArrayData::make({2}, Elem::real(), {1, 2}, {0, 0}));
    // The start has the right length, but IMAX + 2 is no valid upper bound.
    EXPECT_FALSE(ArrayData::make({2}, Elem::real(), {1, 2}, {IMAX}));
    // A fiber without components: any count is fine while it fits.
    EXPECT_TRUE(ArrayData::make({1ULL << 32, 1ULL << 31}, Elem::form(4, 3), {}));
    auto zero = ArrayData::make({2}, Elem::real(), {1, 2}, {0});
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->start.empty());
}

TEST(ArrayData, EqualityAndDebugText) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(reals({1}, {0.0}), reals({1}, {-0.0}));
    const ArrayData n = reals({1}, {NaN});
    // An array holding a NaN differs even from itself, so equality may not take a shortcut on the
    // same object.
    EXPECT_NE(n, n);
    EXPECT_NE(reals({1}, {1.0}), reals({1}, {1.0}, {1}));
    EXPECT_NE(reals({2}, {1.0, 2.0}), reals({1, 2}, {1.0, 2.0}));
    EXPECT_NE(reals({1}, {1.0}), (ArrayData{{1}, Elem::integer(), {1.0}, {}}));
    EXPECT_EQ(debug_text(reals({2}, {1.0, 0.5}, {-1})),
              "ArrayData { shape: [2], elem: Real, data: [1.0, 0.5], start: [-1] }");
}

} // namespace
} // namespace glimmer
