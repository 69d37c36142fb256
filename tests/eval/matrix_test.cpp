// The matrix product: shapes, the order of the sums, alignment and its refusals.
#include <cstring>

#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

Value M(uint64_t r, uint64_t c, Components entries, std::vector<uint64_t> shape = {}) {
    return F(Elem::mat(r, c), std::move(shape), std::move(entries));
}
bool bits_equal(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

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
    const Components x = {0.1, -1e-300, 3.0e300, -0.0, 1.0 / 3, 7.25};
    Value a = M(2, 3, x);
    Value id3 = M(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    Value id2 = M(2, 2, {1, 0, 0, 1});
    for (const Value& out : {ok(binop(BinOp::Mul, a, id3)), ok(binop(BinOp::Mul, id2, a))}) {
        const ArrayData& d = arr(out);
        ASSERT_EQ(d.data.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_TRUE(bits_equal(d.data[i], x[i]) || (x[i] == 0 && d.data[i] == 0))
                << i << ": " << d.data[i];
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
    EXPECT_PRED2(starts,
                 err(mat_product(array(Elem::mat(1 << 20, 0), {}, {}), array(Elem::mat(0, 1 << 20), {}, {}))),
                 "`*`: the result would hold 1 sites of 1099511627776 components each");
}

} // namespace
} // namespace glimmer::eval
