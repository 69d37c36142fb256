// Site arithmetic: sites translate one another and an Int scales one; every other pairing
// with a site is refused with the module's rule. Coordinates are stored as floats, so at the
// ends of the 64-bit range results round as floats and read back saturated, never wrapped.
#include "tests/eval/ops_fixture.h"
#include "value/convert.h"
#include "value/display.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

Value P(Components coords) {
    uint64_t w = coords.size();
    return F(Elem::site(w), {}, std::move(coords));
}
Value Ps(uint64_t width, Components coords, std::vector<int64_t> start = {}) {
    uint64_t n = coords.size() / width;
    return F(Elem::site(width), {n}, std::move(coords), std::move(start));
}

struct SiteCase {
    const char* what;
    BinOp op;
    Value a, b, want;
};

TEST(SiteArithmetic, TranslationsAndIntScales) {
    const SiteCase cases[] = {
        {"sum", BinOp::Add, P({1, 2}), P({3, 4}), P({4, 6})},
        {"difference", BinOp::Sub, P({1, 2}), P({1, 2}), P({0, 0})},
        {"int on the left", BinOp::Mul, I(3), P({1, 2}), P({3, 6})},
        {"int on the right", BinOp::Mul, P({1, 2}), I(3), P({3, 6})},
        {"negative scale", BinOp::Mul, P({1, -2, 0}), I(-1), P({-1, 2, -0.0})},
        {"field plus one site", BinOp::Add, Ps(2, {0, 0, 1, 1}, {5}), P({10, -1}),
         Ps(2, {10, -1, 11, 0}, {5})},
        {"field times int keeps its box", BinOp::Mul, Ps(1, {1, 2, 3}, {-1}), I(2), Ps(1, {2, 4, 6}, {-1})},
    };
    for (const SiteCase& c : cases)
        EXPECT_TRUE(same(ok(binop(c.op, c.a, c.b)), c.want)) << c.what;
}

TEST(SiteArithmetic, AtTheEndsOfTheIntRange) {
    // The coordinates are floats: 2^63 - 1 is stored as 2^63, one more rounds away, and a
    // coordinate past the range reads back as the nearest end.
    Value top = ok(binop(BinOp::Add, P({double(I64_MAX), 0}), P({1, 0})));
    EXPECT_EQ(*value::site_axes(top), (std::vector<int64_t>{I64_MAX, 0}));
    Value scaled = ok(binop(BinOp::Mul, I(I64_MAX), P({2, -2})));
    EXPECT_EQ(arr(scaled).data, (Components{18446744073709551616.0, -18446744073709551616.0}));
    EXPECT_EQ(*value::site_axes(scaled), (std::vector<int64_t>{I64_MAX, I64_MIN}));
    Value low = ok(binop(BinOp::Sub, P({double(I64_MIN)}), P({double(I64_MAX)})));
    EXPECT_EQ(*value::site_axes(low), (std::vector<int64_t>{I64_MIN}));
    EXPECT_EQ(value::display(ok(binop(BinOp::Mul, P({1, -1}), I(I64_MIN)))),
              "(-9223372036854775808, 9223372036854775807)");
}

TEST(SiteArithmetic, Refusals) {
    Value p = P({1, 2});
    EXPECT_EQ(
        err(binop(BinOp::Div, p, I(2))),
        "`/` between a Site<2> and an Int — an Int scales a site through `*`, and a site translates by a "
        "site: `i + site(1, 0)` is the move by one along the first axis");
    EXPECT_PRED2(starts, err(binop(BinOp::Add, I(1), p)), "`+` between a Site<2> and an Int — ");
    const std::string real =
        " between a Site<2> and a Real — ℤ^2 scales by integers, and the result of a Real "
        "scale would name no site: `i[0]` reads a coordinate out where a quantity is meant";
    EXPECT_EQ(err(binop(BinOp::Mul, p, R(0.5))), "`*`" + real);
    EXPECT_EQ(err(binop(BinOp::Mul, R(0.5), p)), "`*`" + real);
    EXPECT_EQ(err(binop(BinOp::Add, p, R(1.0))), "`+`" + real);
    EXPECT_EQ(err(binop(BinOp::Add, p, P({1, 2, 3}))),
              "`+` between a Site<2> and a Site<3> — sites translate one another axis for axis, so the two "
              "name the "
              "same number of them");
    const std::string positions =
        " between two positions — ℤ^2 is a module rather than a ring: sites add and "
        "subtract, an Int scales one, and `i[0]` reads a coordinate out to ℤ's own "
        "arithmetic";
    EXPECT_EQ(err(binop(BinOp::Mul, p, P({3, 4}))), "`*`" + positions);
    EXPECT_EQ(err(binop(BinOp::Pow, p, P({3, 4, 5}))), "`^`" + positions);
    // The generic message names both type texts and the width of the site side.
    EXPECT_EQ(
        err(binop(BinOp::Add, reals({1, 2}), P({1, 2, 3}))),
        "`+` between Array<Real, 1> (2) and Site<3> — a site's arithmetic is ℤ^3's: sites add and subtract, "
        "an Int scales one, and `i[0]` reads a coordinate out");
    EXPECT_EQ(
        err(*site_binop(BinOp::Add, p, B(true))),
        "`+` between Site<2> and Bool — a site's arithmetic is ℤ^2's: sites add and subtract, an Int scales "
        "one, and `i[0]` reads a coordinate out");
    EXPECT_PRED2(starts, err(binop(BinOp::Sub, Ps(1, {1, 2}), Ps(1, {1, 2}, {1}))),
                 "`-` combines two fields over one box, and these differ");
    // Truths and strings are claimed by the stages before sites.
    EXPECT_PRED2(starts, err(binop(BinOp::Add, p, B(true))), "`+` over Bool — truth carries no arithmetic");
    EXPECT_FALSE(site_binop(BinOp::Add, I(1), reals({1})).has_value());
}

} // namespace
} // namespace glimmer::eval
