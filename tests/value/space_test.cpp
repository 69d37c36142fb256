/*
 * Checks the arithmetic of index boxes and of spans counted from either end of an axis. A box is a
 * signed 64-bit start and an unsigned 64-bit extent per axis, and the operations that derive a new
 * box answer an empty optional when a result does not fit or the arguments do not match the axes.
 * Most cases go through a one-axis helper, with boxes of two axes added where one axis must change
 * and another stay. The last tests cover the relative index itself, as a single site or as a span.
 */
#include "value/space.h"

#include <gtest/gtest.h>

#include <limits>

namespace glimmer {
namespace {

constexpr int64_t IMAX = std::numeric_limits<int64_t>::max();
constexpr int64_t IMIN = std::numeric_limits<int64_t>::min();
constexpr uint64_t UMAX = std::numeric_limits<uint64_t>::max();

IndexSpace axis(int64_t start, uint64_t extent) {
    return IndexSpace{{start}, {extent}};
}

TEST(IndexSpace, DisplayText) {
    // One axis prints as a bare half-open range, while two axes or none print inside brackets.
    EXPECT_EQ(axis(0, 10).text(), "0..10");
    EXPECT_EQ(axis(-2, 5).text(), "-2..3");
    EXPECT_EQ((IndexSpace{{0, 0}, {4, 5}}).text(), "[0..4, 0..5]");
    EXPECT_EQ(IndexSpace{}.text(), "[]");
    // An upper bound beyond int64 is still printed exactly.
    EXPECT_EQ(axis(IMAX, 2).text(), "9223372036854775807..9223372036854775809");
    EXPECT_EQ(debug_text(IndexSpace{{-1, 2}, {3, 4}}), "IndexSpace { start: [-1, 2], shape: [3, 4] }");
}

TEST(IndexSpace, CountUpperAndContains) {
    EXPECT_EQ(IndexSpace{}.count(), 1u);
    EXPECT_EQ(IndexSpace::with_shape({3, 0}).count(), 0u);
    // A zero extent decides the count even though the product of the other two, 2^80, does not fit
    // in 64 bits.
    EXPECT_EQ(IndexSpace::with_shape({1ULL << 40, 1ULL << 40, 0}).count(), 0u);
    // This expects no count at all, which differs from the count of 0 above.
    EXPECT_FALSE(IndexSpace::with_shape({1ULL << 40, 1ULL << 40}).count());
    EXPECT_EQ(axis(-2, 5).upper(), std::vector<int64_t>{3});
    EXPECT_FALSE(axis(IMAX, 1).upper());
    // The widest box whose upper bound still fits: -2^63 + (2^64 - 1) = 2^63 - 1. One more on the
    // start, or any extent at IMAX as above, leaves no upper bound to return.
    EXPECT_EQ(axis(IMIN, UMAX).upper(), std::vector<int64_t>{IMAX});

    const IndexSpace s{{0, -1}, {2, 3}};
    EXPECT_TRUE(s.contains({1, 1}));
    EXPECT_FALSE(s.contains({2, 0}));
    EXPECT_FALSE(s.contains({0, -2}));
    // A point must have exactly as many coordinates as the box has axes, neither more nor fewer.
    EXPECT_FALSE(s.contains({0, 0, 0}));
    EXPECT_FALSE(s.contains({0}));
    EXPECT_TRUE(axis(IMIN, UMAX).contains({IMAX - 1}));
    EXPECT_FALSE(axis(IMIN, UMAX).contains({IMAX}));
}

// A negative index counts from the end by adding n, and the result is clamped to 0..n: -1 of 10
// gives 9, -20 gives 0, and 15 gives 10. For IMIN of UMAX the answer is 2^63 - 1, so the sum
// cannot be taken through a signed extent.
TEST(IndexSpace, ResolveRel) {
    const struct {
        int64_t i;
        uint64_t n;
        uint64_t want;
    } cases[] = {
        {-1, 10, 9},
        {-20, 10, 0},
        {-10, 10, 0},
        {15, 10, 10},
        {3, 10, 3},
        {IMIN, 10, 0},
        {IMIN, UMAX, UMAX - (1ULL << 63)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value::resolve_rel(c.i, c.n), c.want) << c.i << " of " << c.n;
}

TEST(IndexSpace, RelativeSpans) {
    const struct {
        Rel::Span range;
        IndexSpace want;
    } cases[] = {
        {{1, -1, false}, axis(1, 8)},  {{-3, -1, true}, axis(7, 3)}, {{5, 2, false}, axis(5, 0)},
        {{0, 100, true}, axis(0, 10)}, {{-1, -1, true}, axis(9, 1)}, {{0, 9, true}, axis(0, 10)},
    };
    // Both ends are resolved against extent 10 before the size is taken. 1..-1 becomes 1..9, size
    // 8, and -3..=-1 becomes 7..=9, size 3. A reversed 5..2 gives an empty box at 5, and an
    // inclusive end of 100 stops at 10 rather than 11.
    for (const auto& c : cases)
        EXPECT_EQ(axis(0, 10).rel({c.range}), c.want) << Rel(c.range).text();
    // Later axes stay; the start moves with the resolved low end.
    EXPECT_EQ((IndexSpace{{5, 0}, {10, 4}}).rel({{2, 4, false}}), (IndexSpace{{7, 0}, {2, 4}}));
    // The low end 5 is valid within the extent, but IMAX - 1 + 5 does not fit, so there is no box.
    // The next case has more spans than axes.
    EXPECT_FALSE(axis(IMAX - 1, 10).rel({{5, 6, false}}));
    EXPECT_FALSE(axis(0, 10).rel({{0, 1, false}, {0, 1, false}}));
}

TEST(IndexSpace, PartitionSizesAndOffsets) {
    const struct {
        uint64_t extent, n;
        std::vector<std::pair<int64_t, uint64_t>> parts; // start, size
    } cases[] = {
        {10, 3, {{0, 4}, {4, 3}, {7, 3}}},
        {2, 3, {{0, 1}, {1, 1}, {2, 0}}},
        {9, 3, {{0, 3}, {3, 3}, {6, 3}}},
        {0, 2, {{0, 0}, {0, 0}}},
    };
    // The remainder goes one each to the first parts: 10 into 3 has base 3 and remainder 1, giving
    // sizes 4, 3, 3 at offsets 0, 4, 7. With more parts than sites, the surplus parts are empty
    // and start at the end. The parts always cover the extent without gaps.
    for (const auto& c : cases)
        for (uint64_t k = 0; k < c.n; ++k)
            EXPECT_EQ(axis(0, c.extent).partition(c.n, k, 0), axis(c.parts[k].first, c.parts[k].second))
                << c.extent << " into " << c.n << ", part " << k;
    // Another axis and a start carried along.
    EXPECT_EQ((IndexSpace{{1, 5}, {4, 10}}).partition(3, 2, 1), (IndexSpace{{1, 12}, {4, 3}}));
    // Broken preconditions and a start pushed past the range are refused, not undefined.
    EXPECT_FALSE(axis(0, 10).partition(0, 0, 0));
    EXPECT_FALSE(axis(0, 10).partition(3, 3, 0));
    EXPECT_FALSE(axis(0, 10).partition(3, 0, 1));
    // Part 1 of 2 begins at offset 5, and IMAX - 2 + 5 does not fit.
    EXPECT_FALSE(axis(IMAX - 2, 10).partition(2, 1, 0));
}

TEST(IndexSpace, Tile) {
    const IndexSpace s = IndexSpace::with_shape({10, 4});
    // The first list is the number of parts per axis, not the size of a tile. Part 1 of 10 into 3
    // is 4..7, and part 1 of 4 into 2 is 2..4.
    EXPECT_EQ(s.tile({3, 2}, {1, 1}), (IndexSpace{{4, 2}, {3, 2}}));
    EXPECT_FALSE(s.tile({3}, {1}));
    EXPECT_FALSE(s.tile({3, 0}, {1, 0}));
}

TEST(IndexSpace, GrowAndShrinkByFootprint) {
    const Footprint wide = {{-1, 1}};
    // With lo = -1 and hi = 1, the interior subtracts lo from the start and hi - lo from the
    // extent, giving 1 and 8. The exterior adds both instead, giving -1 and 12.
    EXPECT_EQ(axis(0, 10).interior(wide), axis(1, 8));
    EXPECT_EQ(axis(0, 10).exterior(wide), axis(-1, 12));
    // Taking 2 from an extent of 1 stops at 0, but the start still moves.
    EXPECT_EQ(axis(0, 1).interior(wide), axis(1, 0));
    // hi below lo moves the start only.
    EXPECT_EQ(axis(0, 10).exterior({{3, 1}}), axis(3, 10));
    EXPECT_EQ(axis(0, 10).interior({{3, 1}}), axis(-3, 10));
    // Axes beyond the footprint are unchanged.
    EXPECT_EQ((IndexSpace{{0, 0}, {5, 5}}).exterior({{0, 2}}), (IndexSpace{{0, 0}, {7, 5}}));
    // Overflow anywhere is refused.
    EXPECT_FALSE(axis(IMIN, 10).exterior({{-1, 0}}));
    EXPECT_FALSE(axis(0, UMAX).exterior({{0, 1}}));
    EXPECT_FALSE(axis(IMIN, 10).interior({{1, 2}}));
    EXPECT_EQ(axis(0, 10).exterior({{IMIN, IMAX}}),
              std::nullopt); // start + IMIN fits, but 10 + (2^64 - 1) does not
    EXPECT_EQ(axis(0, 10).interior({{IMIN, IMAX}}), std::nullopt); // 0 - IMIN does not fit
}

TEST(IndexSpace, ShiftIsChecked) {
    EXPECT_EQ((IndexSpace{{0, 0}, {2, 3}}).shift({5, -5}), (IndexSpace{{5, -5}, {2, 3}}));
    // Offsets may be fewer than the axes, leaving the later axes in place, but more offsets than
    // axes are refused below.
    EXPECT_EQ((IndexSpace{{0, 0}, {2, 3}}).shift({5}), (IndexSpace{{5, 0}, {2, 3}}));
    EXPECT_FALSE(axis(IMAX, 1).shift({1}));
    EXPECT_FALSE(axis(0, 1).shift({1, 1}));
}

TEST(Rel, Texts) {
    EXPECT_EQ(Rel::site(-1).text(), "rel(-1)");
    EXPECT_EQ(Rel::span(1, -1, false).text(), "rel(1..-1)");
    EXPECT_EQ(Rel::span(0, 2, true).text(), "rel(0..=2)");
    EXPECT_EQ(debug_text(Rel::site(-1)), "Site(-1)");
    EXPECT_EQ(debug_text(Rel::span(0, 2, true)), "Span { lo: 0, hi: 2, inclusive: true }");
    // Both hold a zero start, so only the kind tells them apart.
    EXPECT_NE(Rel::site(0), Rel::span(0, 0, false));
}

// A Rel is its ends and a tag: each one made, at the 64-bit extremes too, answers back exactly
// what it was made of, as a Site or as a Span and never both, and equals only the Rels made
// alike (a Site never a Span with the same start, nor an inclusive Span an exclusive one).
TEST(Rel, AnswersBackWhatItWasMadeOf) {
    // Each row here is matched by position with one in sites and one in spans, so a new entry
    // needs a row in all three. The entries must also differ from one another, since the inner
    // loop expects equality only at i == j.
    const Rel rels[] = {
        Rel(),
        Rel::site(IMIN),
        Rel::site(IMAX),
        Rel::site(-1),
        Rel::span(0, 0, false),
        Rel::span(0, 0, true),
        Rel::span(IMIN, IMAX, false),
        Rel::span(IMIN, IMAX, true),
        Rel::span(-1, 0, true),
    };
    const std::optional<Rel::Site> sites[] = {Rel::Site{0}, Rel::Site{IMIN}, Rel::Site{IMAX}, Rel::Site{-1},
                                              std::nullopt,  std::nullopt,    std::nullopt,    std::nullopt,
                                              std::nullopt};
    const std::optional<Rel::Span> spans[] = {std::nullopt,
                                              std::nullopt,
                                              std::nullopt,
                                              std::nullopt,
                                              Rel::Span{0, 0, false},
                                              Rel::Span{0, 0, true},
                                              Rel::Span{IMIN, IMAX, false},
                                              Rel::Span{IMIN, IMAX, true},
                                              Rel::Span{-1, 0, true}};
    for (size_t i = 0; i < std::size(rels); ++i) {
        SCOPED_TRACE(debug_text(rels[i]));
        EXPECT_EQ(rels[i].if_site(), sites[i]);
        EXPECT_EQ(rels[i].if_span(), spans[i]);
        // Exactly one of the two expected values is set in each row, which is what makes the
        // dereference in the else branch valid.
        if (sites[i])
            EXPECT_EQ(Rel(*sites[i]), rels[i]);
        else
            EXPECT_EQ(Rel(*spans[i]), rels[i]);
        for (size_t j = 0; j < std::size(rels); ++j)
            EXPECT_EQ(rels[i] == rels[j], i == j) << debug_text(rels[j]);
    }
}

} // namespace
} // namespace glimmer
