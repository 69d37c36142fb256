// The matrix product and the wedge: shapes, the order of the sums, signs of the basis
// shuffles, alignment, and every refusal of the two families.
#include <cstring>

#include "eval/ops/exterior.h"
#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace testing;

Value M(uint64_t r, uint64_t c, std::vector<double> entries, std::vector<uint64_t> shape = {}) {
    return F(Elem::mat(r, c), std::move(shape), std::move(entries));
}
Value W(uint64_t k, uint64_t n, std::vector<double> comps, std::vector<uint64_t> shape = {}) {
    return F(Elem::form(k, n), std::move(shape), std::move(comps));
}
bool bits_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(MatProduct, ShapesAndEntries) {
    // [[1 2 3] [4 5 6]] times the 3 x 4 matrix of 1..12 row by row.
    Value a = M(2, 3, {1, 2, 3, 4, 5, 6});
    Value b = M(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, a, b)), M(2, 4, {38, 44, 50, 56, 83, 98, 113, 128})));
    // A 1 x 1 result stays a matrix value.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, M(1, 2, {1, 2}), M(2, 1, {3, 4}))), M(1, 1, {11})));
    // Non-commutative: the order of the factors is kept.
    Value p = M(2, 2, {0, 1, 0, 0});
    Value q = M(2, 2, {0, 0, 1, 0});
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, p, q)), M(2, 2, {1, 0, 0, 0})));
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, q, p)), M(2, 2, {0, 0, 0, 1})));
}

TEST(MatProduct, FieldsSiteBySiteAndOneMatrixOnTheRight) {
    Value field = M(2, 2, {1, 2, 3, 4, 0, 1, 1, 0}, {2});
    Value swap = M(2, 2, {0, 1, 1, 0});
    // Every site times the one matrix, on the right: the columns swap.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, field, swap)), M(2, 2, {2, 1, 4, 3, 1, 0, 0, 1}, {2})));
    // On the left: the rows swap.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, swap, field)), M(2, 2, {3, 4, 1, 2, 1, 0, 0, 1}, {2})));
    // Two fields pair site with site.
    EXPECT_TRUE(same(ok(binop(BinOp::Mul, field, field)), M(2, 2, {7, 10, 15, 22, 1, 0, 0, 1}, {2})));
    EXPECT_PRED2(starts, err(binop(BinOp::Mul, field, M(2, 2, {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}, {3}))),
                 "`*` combines two fields over one box, and these differ — 0..2 against 0..3");
}

TEST(MatProduct, IdentityKeepsEntriesBitForBit) {
    const std::vector<double> x = {0.1, -1e-300, 3.0e300, -0.0, 1.0 / 3, 7.25};
    Value a = M(2, 3, x);
    Value id3 = M(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    Value id2 = M(2, 2, {1, 0, 0, 1});
    for (const Value& out : {ok(binop(BinOp::Mul, a, id3)), ok(binop(BinOp::Mul, id2, a))}) {
        const ArrayData& d = arr(out);
        ASSERT_EQ(d.data.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_TRUE(bits_equal(d.data[i], x[i]) || (x[i] == 0 && d.data[i] == 0)) << i << ": " << d.data[i];
    }
}

TEST(MatProduct, Refusals) {
    EXPECT_EQ(err(binop(BinOp::Mul, M(2, 3, {1, 2, 3, 4, 5, 6}), M(2, 3, {1, 2, 3, 4, 5, 6}))),
              "`*`: the matrix product needs agreeing inner dimensions, got Mat<2, 3> and Mat<2, 3>");
    EXPECT_EQ(err(mat_product(arr(reals({1})), arr(M(1, 1, {1})))),
              "internal error: entered unreachable code: dispatched on Mat fibers");
    // An empty inner dimension gives -0.0 entries, and a huge result from two empty factors
    // is refused before anything is allocated.
    Value empty_inner = ok(mat_product(array(Elem::mat(2, 0), {}, {}), array(Elem::mat(0, 2), {}, {})));
    const ArrayData& z = arr(empty_inner);
    ASSERT_EQ(z.data.size(), 4u);
    EXPECT_TRUE(std::signbit(z.data[0]) && z.data[0] == 0.0);
    EXPECT_PRED2(starts, err(mat_product(array(Elem::mat(1 << 20, 0), {}, {}), array(Elem::mat(0, 1 << 20), {}, {}))),
                 "`*`: the result would hold 1 sites of 1099511627776 components each");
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
              "`^`: a 3-form on 2 dimensions vanishes identically — the wedge stops at the dimension (R:group-fiber)");
    EXPECT_EQ(err(binop(BinOp::Pow, W(1, 2, {1, 0}), W(1, 3, {1, 0, 0}))),
              "`^`: the wedge lives on one dimension, got Covector<Real, 2> and Covector<Real, 3>");
    EXPECT_EQ(err(wedge(arr(reals({1})), arr(W(1, 2, {1, 0})))),
              "internal error: entered unreachable code: dispatched on Form fibers");
    EXPECT_PRED2(starts, err(binop(BinOp::Pow, W(1, 2, {1, 0, 0, 1}, {2}), W(1, 2, {1, 0, 0, 1, 1, 1}, {3}))),
                 "`^` combines two fields over one box, and these differ");
    // Forms whose basis pairing would run away are refused before the table is built.
    EXPECT_EQ(err(wedge(array(Elem::form(1, 1 << 20), {0}, {}), array(Elem::form(1, 1 << 20), {0}, {}))),
              "`^`: the wedge of a Covector<Real, 1048576> and a Covector<Real, 1048576> pairs 1099511627776 basis "
              "forms, more than one wedge works through");
    EXPECT_PRED2(starts,
                 err(wedge(array(Elem::form(uint64_t(1) << 62, uint64_t(1) << 63), {0}, {}),
                           array(Elem::form(uint64_t(1) << 62, uint64_t(1) << 63), {0}, {}))),
                 "`^`: the wedge of a Form<4611686018427387904, 9223372036854775808> and");
    // A form of every axis wedged with a 0-form lists one long subset and stays cheap.
    EXPECT_TRUE(same(ok(wedge(array(Elem::form(100000, 100000), {}, {3}), array(Elem::form(0, 100000), {}, {2}))),
                     W(100000, 100000, {6})));
}

} // namespace
} // namespace glimmer::eval
