// The Spaces family: boxes read from values, moved, grown, cut and sliced, sites stated, and
// the 64-bit edges where a result would stand past the range of coordinates.
#include "eval/builtins/coerce.h"
#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

// The lower corner comes first, then the extent of each axis, so the upper corner is start plus
// shape and lies outside the box: box({2}, {5}) covers 2 to 6.
Value box(std::vector<int64_t> start, std::vector<uint64_t> shape) {
    return Value::space(IndexSpace{std::move(start), std::move(shape)});
}
Value sites(std::vector<int64_t> coords) { return site_value(std::span<const int64_t>(coords)); }
// The third argument makes the upper end part of the range, so incl(-1, 1) covers three sites.
// Footprints must be written this way.
Value incl(int64_t lo, int64_t hi) { return Value::range(lo, hi, true); }

// `space` reads a bare Int as a value without axes, so 5 gives the box of rank 0. Within a list
// the same kind of Int is an axis: 10 stands for 0..10, next to a range that brings its own start.
TEST(SpaceBuiltins, SpaceOfValues) {
    EXPECT_TRUE(same(ok(call("space", {I(5)})), box({}, {})));
    EXPECT_TRUE(same(ok(call("space", {Value::range(2, 7, false)})), box({2}, {5})));
    EXPECT_TRUE(same(ok(call("space", {reals({1, 2, 3}, -4)})), box({-4}, {3})));
    EXPECT_TRUE(same(ok(call("space", {list({I(10), Value::range(5, 10, false)})})), box({0, 5}, {10, 5})));
    Value b = box({1}, {2});
    EXPECT_TRUE(same(ok(call("space", {b})), b));
    EXPECT_TRUE(starts(err(call("space", {sites({1, 2})})), "`space`: a site names a position"));
    EXPECT_EQ(err(call("space", {S("x")})),
              "`space`: an array states a box, and a box is written as a range (`0..10`) or a list of axes "
              "(`[0..10, 5..10]`, `[10, 10]`) — got Str");
}

// `upper` gives the excluded end, 7 for 2..7. A box of rank 0 has no coordinates to put in a site,
// so its `start` is the empty list.
TEST(SpaceBuiltins, CornersAndMoves) {
    Value b = Value::range(2, 7, false);
    EXPECT_TRUE(same(ok(call("start", {b})), sites({2})));
    EXPECT_TRUE(same(ok(call("upper", {b})), sites({7})));
    EXPECT_TRUE(same(ok(call("start", {box({}, {})})), list({})));
    // `delta` may be a list of Ints or a site, with one entry per axis either way; the shape is
    // untouched.
    EXPECT_TRUE(same(ok(call("shift", {box({0, 0}, {3, 3}), list({I(1), I(-2)})})), box({1, -2}, {3, 3})));
    EXPECT_TRUE(same(ok(call("shift", {box({0, 0}, {3, 3}), sites({4, 5})})), box({4, 5}, {3, 3})));
    EXPECT_EQ(err(call("shift", {box({0, 0}, {3, 3}), list({I(1), R(2.5)})})),
              "`shift`: `delta` is one Int per axis, and one of them is Real");
    EXPECT_EQ(err(call("shift", {box({0, 0}, {3, 3}), list({I(1)})})),
              "`shift`: this space has rank 2, and `delta` is one Int per axis — this states 1");
    // Corners are signed 64-bit, and a result beyond them is an error rather than a wrapped
    // number: I64_MAX - 1 moved by 5 here, and I64_MAX plus an extent of 2 below.
    EXPECT_TRUE(starts(err(call("shift", {box({I64_MAX - 1}, {1}), I(5)})), "`shift`: the result of"));
    EXPECT_TRUE(starts(err(call("upper", {box({I64_MAX}, {2})})), "`upper`: the result of"));
    EXPECT_TRUE(starts(err(call("start", {reals({1})})), "`start`: an array *has* a box rather than being one — "
                                                          "write `start(space(a), …)`"));
    // For a box the start becomes zero on each axis; for an array the data also stays as it was. A
    // list of Ints is refused, though `shift` and `interior` read one as a delta or a box.
    EXPECT_TRUE(same(ok(call("rebase", {box({3, -2}, {4, 5})})), box({0, 0}, {4, 5})));
    EXPECT_TRUE(same(ok(call("rebase", {reals({1, 2}, 5)})), reals({1, 2})));
    EXPECT_EQ(err(call("rebase", {list({I(1)})})), "`rebase` moves a field or a box to the origin, shape kept, got "
                                                   "List (n=1)");
}

// `interior` keeps the sites whose whole footprint stays in the box, and `exterior` adds those the
// footprint reaches. With -1..=1 over 0..10, the interior runs from 0 + 1 to 10 - 1, an extent of
// 8, and the exterior from -1 to 11, an extent of 12.
TEST(SpaceBuiltins, Stencils) {
    Value b = list({I(10), I(10)});
    Value fp = list({incl(-1, 1), incl(-1, 1)});
    EXPECT_TRUE(same(ok(call("interior", {b, fp})), box({1, 1}, {8, 8})));
    EXPECT_TRUE(same(ok(call("exterior", {b, fp})), box({-1, -1}, {12, 12})));
    // The footprint is wider than the box: the lower corner moves to 0 + 2 = 2 and the upper to 1
    // - 2 = -1. The extent stops at zero instead of going negative, and the start stays at 2.
    EXPECT_TRUE(same(ok(call("interior", {I(1), incl(-2, 2)})), box({2}, {0})));
    EXPECT_EQ(err(call("interior", {b, list({Value::range(-1, 1, false), incl(-1, 1)})})),
              "`interior`: a footprint names the sites a stencil touches, both ends included — write it "
              "inclusively, as `-1..=1`");
    EXPECT_EQ(err(call("exterior", {b, list({incl(-1, 1)})})),
              "`exterior`: this space has rank 2, and the footprint states 1");
    // Past the 64-bit range: refused, never wrapped.
    EXPECT_TRUE(starts(err(call("exterior", {box({I64_MIN}, {4}), incl(-1, 1)})), "`exterior`: the result of"));
    // Here the start stays at 0 and it is the extent that overflows: UINT64_MAX + 2 does not fit
    // in 64 unsigned bits.
    EXPECT_TRUE(starts(err(call("exterior", {box({0}, {UINT64_MAX}), incl(0, 2)})), "`exterior`: the result of"));
}

// The arguments are box, count, part and axis. The remainder goes to the first parts: 10 in 3
// gives extents 4, 3 and 3, starting at 0, 4 and 7. With more parts than sites, 2 in 4 gives 1, 1,
// 0 and 0, so part 3 is an empty box at the upper end.
TEST(SpaceBuiltins, PartitionAndTile) {
    Value b = I(10);
    EXPECT_TRUE(same(ok(call("partition", {b, I(3), I(0), I(0)})), box({0}, {4})));
    EXPECT_TRUE(same(ok(call("partition", {b, I(3), I(1), I(0)})), box({4}, {3})));
    EXPECT_TRUE(same(ok(call("partition", {b, I(3), I(2), I(0)})), box({7}, {3})));
    EXPECT_TRUE(same(ok(call("partition", {I(2), I(4), I(3), I(0)})), box({2}, {0})));
    EXPECT_EQ(err(call("partition", {b, I(0), I(0), I(0)})), "`partition`: `count` is one part or more");
    EXPECT_EQ(err(call("partition", {b, I(3), I(3), I(0)})), "`partition`: `part` runs 0..3, and this one is 3");
    EXPECT_EQ(err(call("partition", {b, I(3), I(0), I(1)})), "`partition`: this space has rank 1, and `axis` is 1");
    // A negative Int gets the same message as a value of the wrong type, which is why the text
    // ends by naming Int.
    EXPECT_EQ(err(call("partition", {b, I(-1), I(0), I(0)})),
              "`partition`: `count` is how many parts, so it is a non-negative Int, and this is Int");
    EXPECT_EQ(err(call("partition", {b, I(1), I(0), R(0)})),
              "`partition`: `axis` is which axis is divided, so it is a non-negative Int, and this is Real");
    Value tb = list({I(10), I(6)});
    // Each axis is divided on its own: 10 in 2 gives extents of 5, so tile 1 starts at 5; 6 in 3
    // gives extents of 2, so tile 2 starts at 4.
    EXPECT_TRUE(same(ok(call("tile", {tb, list({I(2), I(3)}), list({I(1), I(2)})})), box({5, 4}, {5, 2})));
    EXPECT_EQ(err(call("tile", {tb, list({I(2), I(0)}), list({I(1), I(0)})})),
              "`tile`: `grid` is one tile or more per axis, and axis 1 is 0");
    // Tile coordinates count from zero, so 2 is already past the end of an axis with two tiles.
    EXPECT_EQ(err(call("tile", {tb, list({I(2), I(3)}), list({I(2), I(0)})})),
              "`tile`: axis 0 holds 2 tile(s), and `coords` names 2");
    // Both lists are too short for the box, and the message names `grid`, so its rank is checked
    // before that of `coords`.
    EXPECT_EQ(err(call("tile", {tb, list({I(2)}), list({I(0)})})),
              "`tile`: this space has rank 2, and `grid` is how many tiles the box divides into, one entry per axis "
              "— this states 1");
    EXPECT_EQ(err(call("tile", {tb, list({I(2), I(3)}), sites({0, -3})})),
              "`tile`: `coords` is which tile is asked for, and one of them is below zero");
    // The last tile of a box at the top of the range ends exactly at it.
    EXPECT_TRUE(same(ok(call("tile", {box({I64_MAX - 10}, {10}), I(2), I(1)})), box({I64_MAX - 5}, {5})));
}

// With one argument `rel` builds a mark that is not yet tied to a box; with two it resolves the
// range against the box. Negative ends count back from the upper end: over 0..10, 1..-1 becomes
// 1..9, an extent of 8.
TEST(SpaceBuiltins, RelativeMarksAndSlices) {
    EXPECT_TRUE(same(ok(call("rel", {I(-1)})), Value::rel(Rel::site(-1))));
    EXPECT_TRUE(same(ok(call("rel", {Value::range(1, -1, false)})), Value::rel(Rel::span(1, -1, false))));
    EXPECT_TRUE(starts(err(call("rel", {R(1)})), "`rel`: a relative mark is an Int site"));
    EXPECT_TRUE(same(ok(call("rel", {I(10), Value::range(1, -1, false)})), box({1}, {8})));
    EXPECT_TRUE(same(ok(call("rel", {I(10), incl(-1, -1)})), box({9}, {1})));
    // Ends past the box are clamped to it, so 20 and 30 both become 10 and the slice is empty, not
    // an error.
    EXPECT_TRUE(same(ok(call("rel", {I(10), Value::range(20, 30, false)})), box({10}, {0})));
    // Offsets count from the start of the box: 0..=0 on an axis starting at 5 is site 5. On the
    // second axis -2 becomes 4 - 2 = 2, and the huge end is clamped to 4 without overflowing,
    // leaving an extent of 2.
    EXPECT_TRUE(same(ok(call("rel", {box({5, 0}, {4, 4}), list({incl(0, 0), Value::range(-2, I64_MAX, false)})})),
                     box({5, 2}, {1, 2})));
    EXPECT_EQ(err(call("rel", {I(10), list({I(1)})})),
              "`rel`: a relative slice is a range per axis — `1..-1` trims both ends, `-1..=-1` is the last site — "
              "and one of them is Int");
}

// Each argument is one coordinate, so the number of arguments sets the width of the site.
TEST(SpaceBuiltins, Sites) {
    EXPECT_TRUE(same(ok(call("site", {I(3)})), F(Elem::site(1), {}, {3})));
    EXPECT_TRUE(same(ok(call("site", {I(1), I(-2)})), sites({1, -2})));
    // The type decides, not the value: a Real of 2 is refused although it is a whole number.
    EXPECT_EQ(err(call("site", {I(1), R(2)})),
              "`site`: a site's coordinates are integers, and this one is Real — a position names a place in the "
              "index space, where a Real names a quantity: `vec` is the constructor the quantities take");
    // The expected text takes the type name from the value itself, so the check is on the wording
    // around it and not on how an array type is spelled.
    EXPECT_EQ(err(call("site", {reals({1})})),
              "`site`: the coordinates are Ints, and this one is " + reals({1}).type_name() +
                  " — `site` states one position, and a field of them is stated site by site: `for i in space(x) { "
                  "site(i, 0) }` reads the sites, and `array([site(…), …])` reads a List of them as the field");
}

} // namespace
} // namespace glimmer::eval
