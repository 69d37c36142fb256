// The argument coercions the builtin families share.
#include "eval/builtins/coerce.h"

#include <gtest/gtest.h>

namespace glimmer::eval {
namespace {

using V = Value;

// One rank-0 site whose width is the number of coordinates. The element is set before the data
// because `coords` is empty once it has been moved.
Value site(Components coords) {
    ArrayData a;
    a.elem = Elem::site(coords.size());
    a.data = std::move(coords);
    return Value::array(std::move(a));
}

// An accepted value turns into the word "accepted", so a coercion that lets too much through fails
// with a readable difference.
template <typename T> std::string err(const Result<T, Msg>& r) {
    return r.ok() ? "accepted" : r.error();
}

// The second argument of `want_str` and `want_count` is a phrase that the refusal places after the
// function name, so it has to read as the start of a sentence.
TEST(Coerce, Scalars) {
    EXPECT_EQ(*want_f64("f", V::integer(3)), 3.0);
    EXPECT_EQ(*want_f64("f", V::real(2.5)), 2.5);
    EXPECT_EQ(err(want_f64("f", V::str("x"))), "`f`: expected a number, got Str");
    EXPECT_EQ(*want_str("f", "`sep` is a text", V::str("x")), "x");
    EXPECT_EQ(err(want_str("f", "`sep` is a text", V::integer(1))), "`f`: `sep` is a text, and this is Int");
    // Zero is a valid count; the first value refused is -1.
    EXPECT_EQ(*want_count("f", "`count` is how many parts", V::integer(0)), 0u);
    EXPECT_EQ(err(want_count("f", "`count` is how many parts", V::integer(-1))),
              "`f`: `count` is how many parts, so it is a non-negative Int, and this is Int");
    // A Bool is not read as 0 or 1, even though the sentence is the same as for a negative Int.
    EXPECT_EQ(err(want_count("f", "`count` is how many parts", V::boolean(true))),
              "`f`: `count` is how many parts, so it is a non-negative Int, and this is Bool");
}

TEST(Coerce, PerAxis) {
    const std::string what = "`delta` is one Int per axis";
    // A per-axis argument may be a List with one entry per axis, a bare Int when the rank is 1, or
    // a site with as many coordinates as the rank. The last argument is that rank.
    EXPECT_EQ(*want_index("shift", what, V::list({V::integer(1), V::integer(-2)}), 2),
              (std::vector<std::int64_t>{1, -2}));
    EXPECT_EQ(*want_index("shift", what, V::integer(4), 1), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(*want_index("shift", what, site({3, -1}), 2), (std::vector<std::int64_t>{3, -1}));
    // The number of entries is right here, so the Real entry is the only fault; 2.5 is not
    // rounded.
    EXPECT_EQ(err(want_index("shift", what, V::list({V::integer(1), V::real(2.5)}), 2)),
              "`shift`: `delta` is one Int per axis, and one of them is Real");
    EXPECT_EQ(err(want_index("shift", what, V::list({V::integer(1)}), 2)),
              "`shift`: this space has rank 2, and `delta` is one Int per axis — this states 1");
    // An empty List is not a default: it states 0 entries for a space of rank 1.
    EXPECT_EQ(err(want_index("shift", what, V::list({}), 1)),
              "`shift`: this space has rank 1, and `delta` is one Int per axis — this states 0");
    // A site of the wrong width is reported by its own type and coordinate count, not with the
    // phrase used for a List.
    EXPECT_EQ(err(want_index("shift", what, site({1, 2, 3}), 2)),
              "`shift`: this space has rank 2, and this Site<3> names 3 coordinate(s)");

    const std::string grid = "`grid` counts tiles";
    EXPECT_EQ(*want_counts("tile", grid, site({2, 3}), 2), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(*want_counts("tile", grid, V::integer(2), 1), (std::vector<std::uint64_t>{2}));
    // The entry fault is found before the count.
    EXPECT_EQ(err(want_counts("tile", grid, site({1, -3, 4}), 2)),
              "`tile`: `grid` counts tiles, and one of them is below zero");
    // A negative entry in a List is reported in the words of `want_count`, while the same fault in
    // a site above has wording of its own.
    EXPECT_EQ(err(want_counts("tile", grid, V::list({V::integer(1), V::integer(-3)}), 2)),
              "`tile`: `grid` counts tiles, so it is a non-negative Int, and this is Int");
    EXPECT_EQ(err(want_counts("tile", grid, V::list({V::integer(1)}), 2)),
              "`tile`: this space has rank 2, and `grid` counts tiles, one entry per axis — this states 1");

    // The span keeps its bounds as written, 1 and -1 with an exclusive end. Nothing is resolved
    // against a length here, since only the rank is passed in.
    EXPECT_EQ(*want_rel("rel", V::range(1, -1, false), 1), (std::vector<Rel::Span>{{1, -1, false}}));
    EXPECT_EQ(err(want_rel("rel", V::list({V::range(0, 1, false), V::integer(2)}), 2)),
              "`rel`: a relative slice is a range per axis — `1..-1` trims both ends, `-1..=-1` is the last "
              "site — and "
              "one of them is Int");
    EXPECT_EQ(err(want_rel("rel", V::range(0, 1, false), 2)),
              "`rel`: this space has rank 2, and the slice states 1");

    // A footprint stores just its two bounds, because the inclusive form is the only one accepted.
    // The same bounds written exclusively are refused below instead of being shortened by one.
    EXPECT_EQ(*want_footprint("interior", V::range(-1, 1, true), 1), (Footprint{{-1, 1}}));
    EXPECT_EQ(err(want_footprint("interior", V::range(-1, 1, false), 1)),
              "`interior`: a footprint names the sites a stencil touches, both ends included — write it "
              "inclusively, "
              "as `-1..=1`");
    EXPECT_EQ(err(want_footprint("interior", V::integer(1), 1)),
              "`interior`: a footprint is an inclusive range per axis (`-1..=1`), and one of them is Int");
    // A single entry is not repeated over the axes: rank 2 needs two ranges.
    EXPECT_EQ(err(want_footprint("interior", V::list({V::range(-1, 1, true)}), 2)),
              "`interior`: this space has rank 2, and the footprint states 1");
}

TEST(Coerce, ShapesSpacesAndOperands) {
    EXPECT_EQ(*want_shape("reshape", V::list({V::integer(2), V::integer(3)})),
              (std::vector<std::uint64_t>{2, 3}));
    // A bare Int is read as the shape of one axis, so what is refused here is the sign, not the
    // missing List.
    EXPECT_EQ(err(want_shape("reshape", V::integer(-1))),
              "`reshape`: shape is one non-negative Int per axis, at most 8, and this one is Int");
    // A bare Int also states a box: one axis with extent 4.
    EXPECT_EQ(want_space("shift", V::integer(4))->shape, (std::vector<std::uint64_t>{4}));
    // Arrays and sites could be mistaken for a box, so each refusal says how to get one. For the
    // Str below only the function name at the front is checked.
    EXPECT_EQ(err(want_space("shift", V::series({1, 2}))),
              "`shift`: an array *has* a box rather than being one — write `shift(space(a), …)`");
    EXPECT_EQ(err(want_space("shift", site({1, 2}))),
              "`shift`: a site names a position and a shape names extents, and a box states extents *and* "
              "where they "
              "stand — `space(a)` reads the field's own box, and `rebase` moves one to the origin");
    EXPECT_EQ(err(want_space("shift", V::str("x"))).rfind("`shift`: ", 0), 0u);

    Value xs = V::series({1, 2});
    auto shared = as_operand("clamp", "`x`", xs);
    // Equal addresses show that the operand is the argument's own array, so `xs` must stay alive
    // while it is compared.
    EXPECT_EQ(shared->get(), xs.if_array());
    // Only the data is set: the default ArrayData has no axes, so this is the rank-0 array that
    // the Int 2 is expected to become.
    ArrayData two;
    two.data = {2};
    EXPECT_EQ(**as_operand("clamp", "`x`", V::integer(2)), two);
    EXPECT_EQ(err(as_operand("clamp", "`x`", V::str("a"))), "`clamp`: `x` is a number or an array, got Str");

    const std::uint64_t shape[] = {3, 4, 5};
    EXPECT_EQ(shape_str(shape), "3x4x5");
    EXPECT_EQ(shape_str({}), "");
    // No coordinates at all give an empty List, not a site of width 0. The span type is spelled
    // out because the function is also called with a single integer and with unsigned counts.
    EXPECT_EQ(site_value(std::span<const std::int64_t>{}), V::list({}));
    EXPECT_EQ(site_value(std::int64_t(3)), site({3}));
    const std::uint64_t counts[] = {2, 7};
    EXPECT_EQ(site_value(counts), site({2, 7}));
    // A count within the range carries no information beyond success, so the result holds a Unit;
    // a count outside it gives the general message also expected by the call frame's tests.
    EXPECT_EQ(*arity("norm", 1, 1, 1) == Unit{}, true);
    EXPECT_EQ(arity("norm", 2, 1, 1).error(), "`norm`: expected 1..1 argument(s), got 2");
}

} // namespace
} // namespace glimmer::eval
