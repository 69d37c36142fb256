// Array operands: alignment, promotion, fibered reads, the component zipper, product parts
// and joins, scaling, and the cap on result sizes.
#include "tests/eval/ops_fixture.h"

#include "eval/ops/operands.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

// The order of the fields fixes the layout of a site: a Real, a Vector<Real, 2> and a Bool take
// one, two and one numbers, four in all.
std::shared_ptr<const ProductDef> product_ctor(std::string name, std::vector<std::pair<std::string, Elem>> fields) {
    return std::make_shared<const ProductDef>(ProductDef{std::move(name), "ctor", std::move(fields)});
}

// A plan holds the site count, the start of the shared box, and which side has rank 0 and repeats.
// Shape and start both have to agree unless one side has rank 0.
TEST(ZipPlan, SameBoxOrOneSideOfRankZero) {
    ArrayData a = array(Elem::real(), {3}, {1, 2, 3});
    ArrayData at1 = array(Elem::real(), {3}, {1, 2, 3}, {1});
    ArrayData four = array(Elem::real(), {4}, {1, 2, 3, 4});
    ArrayData point = array(vec3(), {}, {1, 2, 3});

    auto same_box = zip_plan("+", a, a);
    ASSERT_TRUE(same_box.ok());
    EXPECT_EQ(same_box->count, 3u);
    EXPECT_FALSE(same_box->lift_left || same_box->lift_right);

    auto located = zip_plan("+", at1, at1);
    ASSERT_TRUE(located.ok());
    EXPECT_EQ(located->start, std::vector<int64_t>{1});

    // One vector at rank 0 meets three numbers starting at 1: the left side repeats and the plan
    // takes its start from the right. The differing fibers do not stop it.
    auto left = zip_plan("+", point, at1);
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->lift_left);
    EXPECT_EQ(left->start, std::vector<int64_t>{1});
    auto right = zip_plan("+", at1, point);
    ASSERT_TRUE(right.ok());
    EXPECT_TRUE(right->lift_right);
    EXPECT_EQ(right->count, 3u);
    // Two rank-0 operands make one site, and with no box to repeat over, neither flag is set.
    auto points = zip_plan("+", point, point);
    ASSERT_TRUE(points.ok());
    EXPECT_EQ(points->count, 1u);
    EXPECT_FALSE(points->lift_left || points->lift_right);

    // A start stated as zeros is the box at the origin.
    EXPECT_TRUE(zip_plan("+", a, array(Elem::real(), {3}, {1, 2, 3}, {0})).ok());

    // Equal shapes are not enough: at1 covers 1..4 and a covers 0..3, the end being start plus
    // length and exclusive.
    auto shifted = zip_plan("dot", at1, a);
    ASSERT_FALSE(shifted.ok());
    EXPECT_EQ(shifted.error(), err_boxes("dot", at1, a));
    EXPECT_PRED2(starts, shifted.error(), "`dot` combines two fields over one box, and these differ — 1..4 against 0..3");
    EXPECT_FALSE(zip_plan("+", a, four).ok());
    ArrayData grid = array(Elem::real(), {2, 2}, {1, 2, 3, 4}, {0, -1});
    EXPECT_PRED2(starts, err_boxes("-", grid, array(Elem::real(), {2, 2}, {1, 2, 3, 4})),
                 "`-` combines two fields over one box, and these differ — [0..2, -1..1] against [0..2, 0..2]");
}

// The rank-0 right side gives its three exponents to both sites, component by component: 1^2, 2^0,
// 3^1, then 4^2, 5^0, 6^1. Fiber and start are those of the left operand.
TEST(FieldZip, CombinesEveryComponentUnderTheLeftFiber) {
    ArrayData v = array(vec3(), {2}, {1, 2, 3, 4, 5, 6}, {7});
    auto out = field_zip(BinOp::Pow, v, array(vec3(), {}, {2, 0, 1}));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->elem, vec3());
    EXPECT_EQ(out->start, std::vector<int64_t>{7});
    EXPECT_EQ(out->data, (Components{1, 1, 3, 16, 1, 6}));
}

// Promotion raises the lower leaf, Int to Real to Complex, on whichever side it stands, and keeps
// the fiber's length. An operand that already has the common leaf comes back as the same pointer.
TEST(Promoted, LeavesMeetOnACommonLeaf) {
    ArrayPtr i = std::make_shared<const ArrayData>(array(Elem::integer(), {2}, {1, 2}));
    ArrayPtr r = std::make_shared<const ArrayData>(array(Elem::real(), {2}, {0.5, 1}));
    ArrayPtr c = std::make_shared<const ArrayData>(array(Elem::complex(), {2}, {1, 1, 2, 2}));
    ArrayPtr b = std::make_shared<const ArrayData>(array(Elem::boolean(), {2}, {1, 0}));
    ArrayPtr iv = std::make_shared<const ArrayData>(array(ivec3(), {}, {1, 2, 3}));
    ArrayPtr rv2 = std::make_shared<const ArrayData>(array(Elem::vec_of(Elem::real(), 2), {}, {1, 2}));

    auto [ir_l, ir_r] = promoted(i, r);
    EXPECT_EQ(ir_l->elem, Elem::real());
    EXPECT_EQ(ir_l->data, i->data);
    EXPECT_EQ(ir_r, r); // unchanged operands are shared, not copied

    // A Complex component takes two numbers, real then imaginary, so the sites 1 and 2 widen to 1,
    // 0 and 2, 0.
    auto [ic_l, ic_r] = promoted(i, c);
    EXPECT_EQ(ic_l->elem, Elem::complex());
    EXPECT_EQ(ic_l->data, (Components{1, 0, 2, 0}));
    EXPECT_EQ(ic_r, c);
    auto [ci_l, ci_r] = promoted(c, r);
    EXPECT_EQ(ci_r->elem, Elem::complex());

    // Bool is not raised to Real: both pointers come back unchanged, so a caller cannot count on
    // equal leaves afterwards.
    auto [br_l, br_r] = promoted(b, r);
    EXPECT_EQ(br_l, b);
    EXPECT_EQ(br_r, r);

    EXPECT_EQ(promoted(iv, r).first->elem, vec3());
    EXPECT_EQ(promoted(rv2, c).first->elem, Elem::vec_of(Elem::complex(), 2));
    EXPECT_EQ(promoted(rv2, c).first->data, (Components{1, 0, 2, 0}));
}

// A plain number becomes an array of rank 0, and an array Value hands on the pointer it holds,
// without a copy. A Bool, a Str or a List gives an empty result, to be tested before it is read.
TEST(Fibered, NumbersBecomeRankZeroArrays) {
    auto i = fibered(I(3));
    ASSERT_TRUE(i);
    EXPECT_EQ((*i)->elem, Elem::integer());
    EXPECT_TRUE((*i)->shape.empty());
    EXPECT_EQ((*i)->data, Components{3});
    EXPECT_EQ((*fibered(R(2.5)))->elem, Elem::real());
    Value v = reals({1, 2});
    EXPECT_EQ(*fibered(v), v.array_ptr());
    EXPECT_FALSE(fibered(B(true)));
    EXPECT_FALSE(fibered(S("x")));
    EXPECT_FALSE(fibered(Value::list({I(1)})));
}

// realify changes the leaf type and leaves data and start alone, while complexify rebuilds the
// data with a zero imaginary part after each number.
TEST(Realify, AndComplexify) {
    ArrayData a = array(ivec3(), {1}, {1, 2, 3}, {4});
    ArrayData r = realify(a);
    EXPECT_EQ(r.elem, vec3());
    EXPECT_EQ(r.data, a.data);
    EXPECT_EQ(r.start, a.start);
    ArrayData c = complexify(array(Elem::real(), {2}, {1.5, -2}));
    EXPECT_EQ(c.elem, Elem::complex());
    EXPECT_EQ(c.data, (Components{1.5, 0, -2, 0}));
}

// One scalar per site acts on the whole fiber there, so both operands need the same box unless one
// has rank 0. The last argument tells which side the scalars stood on: with true they are the left
// operand, and the refusal below names their box, 0..3, first.
TEST(ScaleSections, ScalarsLiftOnEitherSide) {
    ArrayData v = array(vec3(), {2}, {1, 2, 3, 4, 5, 6});
    ArrayData two = array(Elem::real(), {}, {2});
    Value want = F(vec3(), {2}, {2, 4, 6, 8, 10, 12});
    EXPECT_TRUE(same(ok(scale_sections(BinOp::Mul, v, two, true)), want));
    EXPECT_TRUE(same(ok(scale_sections(BinOp::Mul, v, two, false)), want));
    // The component stands first whichever side the scalars are on.
    EXPECT_TRUE(same(ok(scale_sections(BinOp::Sub, v, two, true)), F(vec3(), {2}, {-1, 0, 1, 2, 3, 4})));
    // Here the vector has rank 0 and repeats over the two scalars: 1, 2, 3 divided by 1, then by
    // 2.
    ArrayData lifted = array(vec3(), {}, {1, 2, 3});
    EXPECT_TRUE(same(ok(scale_sections(BinOp::Div, lifted, array(Elem::real(), {2}, {1, 2}), false)),
                     F(vec3(), {2}, {1, 2, 3, 0.5, 1, 1.5})));
    EXPECT_PRED2(starts, err(scale_sections(BinOp::Mul, v, array(Elem::real(), {3}, {1, 2, 3}), true)),
                 "`*` combines two fields over one box, and these differ — 0..3 against 0..2");
}

TEST(ZipComponents, NumbersListsAndFieldsOverOneBox) {
    Value four = reals({1, 2, 3, 4});
    Value list = Value::list({I(5), R(6), I(7), R(8)});
    Value got = ok(zip_components("covector", std::vector<Value>{I(1), list, four}, Elem::covector(3)));
    // Each site takes one number from each argument in turn: (1, 5, 1), then (1, 6, 2). The number
    // 1 repeats, while the List counts as a field of four Real sites starting at 0.
    EXPECT_TRUE(same(got, F(Elem::covector(3), {4}, {1, 5, 1, 1, 6, 2, 1, 7, 3, 1, 8, 4})));
    // Numbers only: one value.
    EXPECT_TRUE(same(ok(zip_components("vec", std::vector<Value>{I(1), R(2)}, Elem::vec_of(Elem::real(), 2))),
                     F(Elem::vec_of(Elem::real(), 2), {}, {1, 2})));
    // An Int field is read as Real, and a located box is kept.
    EXPECT_TRUE(same(ok(zip_components("vec", std::vector<Value>{ints({1, 2}), R(0)}, Elem::vec_of(Elem::real(), 2))),
                     F(Elem::vec_of(Elem::real(), 2), {2}, {1, 0, 2, 0})));

    EXPECT_PRED2(starts, err(zip_components("covector", std::vector<Value>{I(1), list, reals({1, 2, 3, 4}, 1)},
                                            Elem::covector(3))),
                 "`covector` combines two fields over one box, and these differ — 0..4 against 1..5");
    EXPECT_EQ(err(zip_components("vec", std::vector<Value>{F(vec3(), {1}, {1, 2, 3}), I(1)}, Elem::vec_of(Elem::real(), 2))),
              "`vec`: the components are Real, and this one's fiber is Vector<Real, 3>");
    EXPECT_EQ(err(zip_components("vec", std::vector<Value>{S("x"), I(1)}, Elem::vec_of(Elem::real(), 2))),
              "`vec`: each component is a number or a Real array, and this is Str");
    // An empty List is refused like a Str; it does not count as a field of zero sites.
    EXPECT_EQ(err(zip_components("vec", std::vector<Value>{Value::list({}), I(1)}, Elem::vec_of(Elem::real(), 2))),
              "`vec`: each component is a number or a Real array, and this is List (n=0)");
}

TEST(ErrZipper, NamesTheBuiltinThroughout) {
    EXPECT_EQ(err_zipper("vec", reals({1})),
              "`vec`: the components are numbers, and this one is Array<Real, 1> (1) — `vec` states one value, and "
              "a field of them is stated site by site: `for i in space(x) { vec(x[i], y[i]) }` reads the sites, and "
        "`array([vec(…), …])` reads a List of them as the field");
}

TEST(ProductJoin, PartsBackIntoAProduct) {
    auto pt = product_ctor("Pt", {{"x", Elem::real()}, {"v", Elem::vec_of(Elem::real(), 2)}, {"on", Elem::boolean()}});
    // A rank-0 part repeats at every site of the others.
    Value joined = ok(product_join("f", pt, {R(1.5), F(Elem::vec_of(Elem::real(), 2), {2}, {1, 2, 3, 4}, {3}), B(true)}));
    // v alone has a box, two sites from 3, so 1.5 and true are written at both: (1.5, 1, 2, 1) and
    // (1.5, 3, 4, 1).
    EXPECT_TRUE(same(joined, F(Elem::product(pt), {2}, {1.5, 1, 2, 1, 1.5, 3, 4, 1}, {3})));
    // product_parts takes it apart again.
    auto parts = product_parts(*pt, arr(joined));
    ASSERT_EQ(parts.size(), 3u);
    // The split does not undo the repetition: x went in as one number and comes out as a field of
    // two sites with the joined start.
    EXPECT_TRUE(same(parts[0], F(Elem::real(), {2}, {1.5, 1.5}, {3})));
    EXPECT_TRUE(same(parts[2], F(Elem::boolean(), {2}, {1, 1}, {3})));
    // All rank 0: one value.
    EXPECT_TRUE(same(ok(product_join("f", pt, {R(1), F(Elem::vec_of(Elem::real(), 2), {}, {2, 3}), B(false)})),
                     F(Elem::product(pt), {}, {1, 2, 3, 0})));

    // Types have to match exactly here: an Int is not read as Real, as zip_components reads it.
    EXPECT_EQ(err(product_join("f", pt, {I(1), F(Elem::vec_of(Elem::real(), 2), {}, {2, 3}), B(false)})),
              "`f` over Pt: component `x` is Real, and `f` returns Int there — a product keeps its declared "
              "components (R:product-fiber)");
    EXPECT_EQ(err(product_join("f", pt, {R(1), S("no"), B(false)})),
              "`f` over Pt: component `v` returned Str, which is no fiber");
    EXPECT_EQ(err(product_join("f", pt, {reals({1, 2}), F(Elem::vec_of(Elem::real(), 2), {2}, {1, 2, 3, 4}, {1}), B(false)})),
              "`f` over Pt: the components answered over different boxes");
}

TEST(ResultSize, RefusedPastTheCapInsteadOfAllocated) {
    // Fields of a fiber without components hold no storage whatever their box; a result
    // with one component per site would need 2^40 of them.
    Elem empty = Elem::vec_of(Elem::real(), 0);
    Value huge = F(empty, {uint64_t(1) << 20, uint64_t(1) << 20}, {});
    // The box has 2^40 sites and the cap is 2^31 components. A comparison answers one Bool per
    // site whatever the fiber, so operands without storage can still ask for a result that needs
    // it.
    const std::string cap = "`==`: the result would hold 1099511627776 sites of 1 components each, more than the "
                            "2147483648 components one array may hold";
    EXPECT_EQ(err(binop(BinOp::Eq, huge, huge)), cap);
    // The first four characters of cap are the quoted operator, so substr(4) keeps the rest of the
    // sentence.
    EXPECT_EQ(err(binop(BinOp::Ne, huge, F(empty, {}, {}))), "`!=`" + cap.substr(4));
    // A product whose rank-0 parts would repeat over such a box.
    auto def = product_ctor("P", {{"e", empty}, {"x", Elem::real()}});
    EXPECT_PRED2(starts, err(product_join("f", def, {huge, R(1)})), "`f`: the result would hold 1099511627776 sites of 1 components");
    // An overflowing count is refused too.
    auto size = result_size("+", UINT64_MAX, vec3());
    ASSERT_FALSE(size.ok());
    EXPECT_PRED2(starts, size.error(), "`+`: the result would hold 18446744073709551615 sites of 3 components");
    // The cap itself is allowed: 2^30 sites of two numbers make exactly 2^31.
    EXPECT_EQ(*result_size("+", uint64_t(1) << 30, Elem::complex()), uint64_t(1) << 31);
    // Parts without components over such a box are split and joined without visiting its sites.
    auto hollow = product_ctor("H", {{"e", empty}});
    // This box has 2^60 sites, so even an empty loop over them would not end in practice.
    // Splitting and negating have to go by the component count, which is zero.
    Value h = F(Elem::product(hollow), {uint64_t(1) << 30, uint64_t(1) << 30}, {});
    auto parts = product_parts(*hollow, arr(h));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(arr(parts[0]).data.empty());
    EXPECT_TRUE(arr(ok(neg(h))).data.empty());
    // Equality over component-less fibers holds at every site.
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, F(empty, {2}, {}), F(empty, {2}, {}))), bools({1, 1})));
}

} // namespace
} // namespace glimmer::eval
