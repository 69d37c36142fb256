// The wedge: the basis order, signs of the basis shuffles, alignment and its refusals.
#include "eval/ops/exterior.h"
#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

Value W(uint64_t k, uint64_t n, Components comps, std::vector<uint64_t> shape = {}) {
    return F(Elem::form(k, n), std::move(shape), std::move(comps));
}

TEST(Subsets, LexicographicBasisOrder) {
    using L = std::vector<std::vector<uint64_t>>;
    EXPECT_EQ(subsets(3, 2), (L{{0, 1}, {0, 2}, {1, 2}}));
    EXPECT_EQ(subsets(4, 0), (L{{}}));
    EXPECT_EQ(subsets(2, 3), L{});
    EXPECT_EQ(subsets(4, 3), (L{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}));
    EXPECT_EQ(subsets(2, 2), (L{{0, 1}}));
    EXPECT_EQ(subsets(5, 2).size(), 10u);
}

struct WedgeCase {
    const char* what;
    Value a, b, want;
};

TEST(Wedge, SignsAndTargets) {
    const WedgeCase cases[] = {
        {"e0 ^ e1", W(1, 3, {1, 0, 0}), W(1, 3, {0, 1, 0}), W(2, 3, {1, 0, 0})},
        {"e1 ^ e0", W(1, 3, {0, 1, 0}), W(1, 3, {1, 0, 0}), W(2, 3, {-1, 0, 0})},
        {"e2 ^ e0", W(1, 3, {0, 0, 1}), W(1, 3, {1, 0, 0}), W(2, 3, {0, -1, 0})},
        {"e1 ^ e2", W(1, 3, {0, 1, 0}), W(1, 3, {0, 0, 1}), W(2, 3, {0, 0, 1})},
        {"a ^ a", W(1, 3, {1, 2, 3}), W(1, 3, {1, 2, 3}), W(2, 3, {0, 0, 0})},
        // (a ^ b) components a_i b_j - a_j b_i over {0,1}, {0,2}, {1,2}.
        {"a ^ b", W(1, 3, {1, 2, 3}), W(1, 3, {4, 5, 6}), W(2, 3, {-3, -6, -3})},
        // e1 ^ e02 = -e012, e02 ^ e1 = -e012, e0 ^ e12 = +e012.
        {"e1 ^ e02", W(1, 3, {0, 1, 0}), W(2, 3, {0, 1, 0}), W(3, 3, {-1})},
        {"e02 ^ e1", W(2, 3, {0, 1, 0}), W(1, 3, {0, 1, 0}), W(3, 3, {-1})},
        {"e0 ^ e12", W(1, 3, {1, 0, 0}), W(2, 3, {0, 0, 1}), W(3, 3, {1})},
        // A 0-form scales.
        {"2 ^ w", W(0, 3, {2}), W(2, 3, {1, -2, 3}), W(2, 3, {2, -4, 6})},
        {"w ^ 2", W(1, 2, {1, -2}), W(0, 2, {2}), W(1, 2, {2, -4})},
        // Two 2-forms on 4 dimensions: e01 ^ e23 = e0123 = e23 ^ e01; e02 ^ e13 = -e0123.
        {"e01 ^ e23", W(2, 4, {1, 0, 0, 0, 0, 0}), W(2, 4, {0, 0, 0, 0, 0, 1}), W(4, 4, {1})},
        {"e23 ^ e01", W(2, 4, {0, 0, 0, 0, 0, 1}), W(2, 4, {1, 0, 0, 0, 0, 0}), W(4, 4, {1})},
        {"e02 ^ e13", W(2, 4, {0, 1, 0, 0, 0, 0}), W(2, 4, {0, 0, 0, 0, 1, 0}), W(4, 4, {-1})},
    };
    for (const WedgeCase& c : cases)
        EXPECT_TRUE(same(ok(binop(BinOp::Pow, c.a, c.b)), c.want)) << c.what;
}

TEST(Wedge, MiddleDegreesOnTenDimensions) {
    // e01234 is the first basis 5-form on 10 dimensions and e56789 the last (of 252); their
    // shuffle is sorted already one way round and takes 25 swaps the other.
    Components first(252, 0.0), last(252, 0.0);
    first[0] = 1;
    last[251] = 1;
    Value lo = W(5, 10, first), hi = W(5, 10, last);
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, lo, hi)), W(10, 10, {1})));
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, hi, lo)), W(10, 10, {-1})));
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, lo, lo)), W(10, 10, {0})));
}

TEST(Wedge, AntisymmetryOverFields) {
    // Per site, b ^ a is -(a ^ b) for 1-forms; a one-site form lifts over the field.
    Value a = W(1, 4, {1, 2, 3, 4, -1, 0, 2, 5}, {2});
    Value b = W(1, 4, {0.5, -1, 7, 2, 3, 3, -2, 1}, {2});
    Value ab_value = ok(binop(BinOp::Pow, a, b));
    Value ba_value = ok(binop(BinOp::Pow, b, a));
    const ArrayData& ab = arr(ab_value);
    const ArrayData& ba = arr(ba_value);
    ASSERT_EQ(ab.elem, Elem::form(2, 4));
    ASSERT_EQ(ab.shape, (std::vector<uint64_t>{2}));
    for (size_t i = 0; i < ab.data.size(); ++i)
        EXPECT_EQ(ab.data[i], -ba.data[i]) << i;
    Value e0 = W(1, 4, {1, 0, 0, 0});
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, e0, a)), W(2, 4, {2, 3, 4, 0, 0, 0, 0, 2, 5, 0, 0, 0}, {2})));
}

TEST(Wedge, Refusals) {
    EXPECT_EQ(err(binop(BinOp::Pow, W(1, 2, {1, 0}), W(2, 2, {1}))),
              "`^`: a 3-form on 2 dimensions vanishes identically — the wedge stops at the dimension "
              "(R:group-fiber)");
    EXPECT_EQ(err(binop(BinOp::Pow, W(1, 2, {1, 0}), W(1, 3, {1, 0, 0}))),
              "`^`: the wedge lives on one dimension, got Covector<Real, 2> and Covector<Real, 3>");
    EXPECT_EQ(err(wedge(arr(reals({1})), arr(W(1, 2, {1, 0})))),
              "internal error: entered unreachable code: dispatched on Form fibers");
    EXPECT_PRED2(starts, err(binop(BinOp::Pow, W(1, 2, {1, 0, 0, 1}, {2}), W(1, 2, {1, 0, 0, 1, 1, 1}, {3}))),
                 "`^` combines two fields over one box, and these differ");
    // Forms whose basis pairing would run away are refused before the table is built.
    EXPECT_EQ(
        err(wedge(array(Elem::form(1, 1 << 20), {0}, {}), array(Elem::form(1, 1 << 20), {0}, {}))),
        "`^`: the wedge of a Covector<Real, 1048576> and a Covector<Real, 1048576> pairs 1099511627776 basis "
        "forms, more than one wedge works through");
    EXPECT_PRED2(starts,
                 err(wedge(array(Elem::form(uint64_t(1) << 62, uint64_t(1) << 63), {0}, {}),
                           array(Elem::form(uint64_t(1) << 62, uint64_t(1) << 63), {0}, {}))),
                 "`^`: the wedge of a Form<4611686018427387904, 9223372036854775808> and");
    // Few pairs of very long subsets would list gigabytes of indexes.
    EXPECT_PRED2(starts, err(wedge(array(Elem::form(798, 800), {}, {}), array(Elem::form(0, 800), {}, {}))),
                 "`^`: the wedge of a Form<798, 800> and a Form<0, 800> pairs 319600 basis forms");
    // A form of every axis wedged with a 0-form lists one long subset and stays cheap.
    EXPECT_TRUE(
        same(ok(wedge(array(Elem::form(100000, 100000), {}, {3}), array(Elem::form(0, 100000), {}, {2}))),
             W(100000, 100000, {6})));
}

} // namespace
} // namespace glimmer::eval
