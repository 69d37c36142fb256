// Sums, means, minima and maxima of every sample a value holds; spans of samples and of plot
// elements along one axis.
#include <bit>
#include <functional>
#include <numbers>

#include "eval/builtins/families.h"
#include "tests/eval/ops_fixture.h"
#include "value/view_value.h"

namespace glimmer::eval {
namespace {
using namespace opstest;



Value span(double lo, double hi) { return Value::list({R(lo), R(hi)}); }

// Lets index lists be written like other test data. The numbers have to be whole and within the
// range of uint32_t, since each one is cast.
IdIndexes ix(const Components& xs) {
    IndexTable t;
    for (double x : xs)
        t.data.push_back(static_cast<uint32_t>(x));
    return IdIndexes(shared_indexes(std::move(t)));
}
Column col(Components xs) { return Column(std::make_shared<const ArrayData>(ArrayData::series(std::move(xs)))); }
// This form is for columns whose sites are not single numbers, such as vertices, or for one value
// at rank 0, such as a colour.
Column col(Elem elem, std::vector<uint64_t> shape, Components data) {
    return Column(std::make_shared<const ArrayData>(array(std::move(elem), std::move(shape), std::move(data))));
}
// The element is wrapped in layers, ElemVal inside ViewVal inside Value, which is the form the
// extent builtins take as an argument.
template <class E> Value element(E e) {
    return Value::view(std::make_shared<const ViewVal>(ViewVal{ViewVal::Elem{ElemVal{std::move(e)}}}));
}

TEST(Reductions, SumAndMean) {
    struct Row {
        std::string_view name;
        Value arg;
        Value want;
    };
    // An Int field sums to an Int, but a List of Ints or a lone Int gives a Real, and so does a
    // mean. Vectors and complex numbers add component by component: (1, 2, 3) and (4, 5, 6) give
    // (5, 7, 9). A sum of -0.0 keeps its sign, which a sum started at +0.0 would lose. In the last
    // row 1.8e19 is above the Int range and stops at its maximum.
    const Row rows[] = {
        {"sum", Value::list({I(1), I(2), I(3)}), R(6.0)},
        {"sum", ints({1, 2, 3}), I(6)},
        {"mean", ints({1, 2, 3}), R(2.0)},
        {"sum", I(3), R(3.0)},
        {"mean", R(2.5), R(2.5)},
        {"sum", F(Elem::real(), {2, 2}, {1, 2, 3, 4.5}), R(10.5)},
        {"sum", R(-0.0), R(-0.0)},
        {"sum", reals({-0.0}), R(-0.0)},
        {"sum", F(vec3(), {2}, {1, 2, 3, 4, 5, 6}), F(vec3(), {}, {5, 7, 9})},
        {"mean", F(vec3(), {2}, {1, 2, 3, 4, 5, 6}), F(vec3(), {}, {2.5, 3.5, 4.5})},
        {"sum", F(Elem::complex(), {2}, {1, 2, 3, -4}), Value::complex(4, -2)},
        {"mean", F(Elem::complex(), {3}, {1, 2, 3, -4, 5, 5}), Value::complex(3, 1)},
        // An Int sum saturates like any Int made from a Real.
        {"sum", ints({9e18, 9e18}), I(I64_MAX)},
    };
    for (const Row& r : rows)
        EXPECT_TRUE(same(ok(call(r.name, {r.arg})), r.want)) << r.name << " " << debug_text(r.arg);
    // None in a numeric List counts as NaN, which carries through the sum. It is tested with isnan
    // because NaN equals nothing.
    EXPECT_TRUE(std::isnan(*ok(call("sum", {Value::list({I(1), Value::none()})})).if_real()));
}

TEST(Reductions, SumsInStorageOrder) {
    // Added one by one from the first: (1e16 + 1) + 1 loses both ones, where pairing them
    // first would keep them.
    EXPECT_TRUE(same(ok(call("sum", {reals({1e16, 1.0, 1.0})})), R(1e16)));
    // The ones meet first here and make 2, which 1e16 can still take up, as neighbouring doubles
    // are 2 apart there.
    EXPECT_TRUE(same(ok(call("sum", {reals({1.0, 1.0, 1e16})})), R(1e16 + 2.0)));
    Components xs;
    // Starting at -0.0 changes no sum, whereas +0.0 would turn a sum of negative zeros positive.
    double want = -0.0;
    for (int i = 0; i < 1000; ++i) {
        xs.push_back(1.0 / (i + 1.0));
        want += xs.back();
    }
    // The comparison is exact, so adding in another grouping that rounds differently fails. The
    // mean is this same sum divided once by the count.
    EXPECT_EQ(*ok(call("sum", {reals(xs)})).if_real(), want);
    EXPECT_EQ(*ok(call("mean", {reals(xs)})).if_real(), want / 1000.0);
}

TEST(Reductions, MinAndMax) {
    struct Row {
        std::string_view name;
        Value arg;
        Value want;
    };
    // NaN and None are skipped. When nothing else is left the answer is the value the scan starts
    // from, INF for min and -INF for max, not a refusal. A List or a lone Int answers a Real, and
    // an Int field an Int.
    const Row rows[] = {
        {"min", Value::list({R(NaN), I(2), I(1)}), R(1.0)},
        {"max", Value::list({R(NaN), I(2), I(1)}), R(2.0)},
        {"min", Value::list({Value::none()}), R(INF)},
        {"max", Value::list({Value::none()}), R(-INF)},
        {"min", ints({4, -2, 7}), I(-2)},
        {"max", ints({4, -2, 7}), I(7)},
        {"min", I(4), R(4.0)},
        {"max", Value::list({I(4), I(5)}), R(5.0)},
        {"min", F(Elem::real(), {2, 2}, {3, NaN, -1, 8}), R(-1.0)},
        {"max", reals({NaN, NaN}), R(-INF)},
    };
    for (const Row& r : rows)
        EXPECT_TRUE(same(ok(call(r.name, {r.arg})), r.want)) << r.name << " " << debug_text(r.arg);
}

// Long runs, which the scans read in several vectors side by side, give what one scan from
// the first sample to the last gives, to the bit: NaN skipped, the first of two equal zeros
// kept whichever vector met it, an Int field's answer an Int.
TEST(Reductions, LongRunsAsOneScan) {
    // An odd length leaves a remainder after whole vectors of any even width, so the tail of the
    // scan is tested as well.
    constexpr size_t N = 100'003;
    constexpr size_t EDGE = 65'536; // the first sample of a stretch of any power-of-two length
    auto run = [](std::function<double(size_t)> at) {
        Components xs(N);
        for (size_t i = 0; i < N; ++i)
            xs[i] = at(i);
        return xs;
    };
    // A NaN stands at each third index and the other samples lie between 1 and 101, so a planted
    // zero is the least of them.
    auto positive = [](size_t i) { return i % 3 == 0 ? NaN : 1.0 + double(i % 101); };
    // The planted samples replace those of base at their indexes.
    auto with = [&](std::function<double(size_t)> base, std::vector<std::pair<size_t, double>> put) {
        return run([=](size_t i) {
            for (const auto& [k, x] : put)
                if (k == i)
                    return x;
            return base(i);
        });
    };
    // Flipping the signs gives max the same trial of equal zeros: +0 then -0 among positives
    // becomes -0 then +0 among negatives, and the answer has to be the -0 that came first. The
    // vector is taken by value, so the caller's run is not changed.
    auto negated = [&](Components xs) {
        for (double& x : xs)
            x = -x;
        return xs;
    };
    struct Row {
        const char* text;
        Components xs;
    };
    const std::vector<Row> rows = {
        {"+0 then -0 across a piece's edge", with(positive, {{EDGE - 1, 0.0}, {EDGE, -0.0}})},
        {"-0 then +0 across a piece's edge", with(positive, {{EDGE - 1, -0.0}, {EDGE, 0.0}})},
        {"-0 in the last piece after +0 in the first", with(positive, {{1, 0.0}, {N - 1, -0.0}})},
        {"-0 first, +0 in every later piece",
         with(positive, {{7, -0.0}, {EDGE, 0.0}, {2 * EDGE, 0.0}, {N - 2, 0.0}})},
        {"zeros below positives, negated", negated(with(positive, {{EDGE - 1, 0.0}, {EDGE, -0.0}}))},
        {"NaN but the last", run([](size_t i) { return i + 1 == N ? 5.0 : NaN; })},
        {"NaN but one at a piece's edge", run([](size_t i) { return i == EDGE ? -2.5 : NaN; })},
        {"infinities and finite samples",
         run([](size_t i) { return i % 11 == 0 ? INF : i % 13 == 0 ? -INF : std::sin(0.001 * double(i)); })},
        {"NaN alone", run([](size_t) { return NaN; })},
    };
    // Comparing bits tells -0.0 from +0.0, which == treats as equal.
    auto bits = [](const Value& v) { return v.if_real() ? std::bit_cast<uint64_t>(*v.if_real()) : 0; };
    for (const Row& r : rows) {
        // This plain scan is the reference. A comparison with NaN is false, so NaN is passed over,
        // and the strict < and > keep the first of two equal zeros. lo and hi also pass over
        // infinities, as extent does: 3, NaN, 1, INF gives lo 1 and hi 3, while greatest is INF.
        double lo = INF, hi = -INF, least = INF, greatest = -INF;
        for (double x : r.xs) {
            least = x < least ? x : least;
            greatest = x > greatest ? x : greatest;
            lo = x < lo && x != -INF ? x : lo;
            hi = x > hi && x != INF ? x : hi;
        }
        const Value field = reals(r.xs);
        const Value got_min = ok(call("min", {field}));
        const Value got_max = ok(call("max", {field}));
        EXPECT_EQ(bits(got_min), std::bit_cast<uint64_t>(least)) << r.text << ": " << debug_text(got_min);
        EXPECT_EQ(bits(got_max), std::bit_cast<uint64_t>(greatest)) << r.text << ": " << debug_text(got_max);
        // lo stays above hi when the run has no finite sample, and extent refuses such a field, so
        // there is no span to compare.
        if (lo > hi)
            continue;
        const Value got = ok(call("extent", {field}));
        ASSERT_TRUE(got.if_list()) << r.text;
        EXPECT_EQ(bits((*got.if_list())[0]), std::bit_cast<uint64_t>(lo)) << r.text << ": " << debug_text(got);
        EXPECT_EQ(bits((*got.if_list())[1]), std::bit_cast<uint64_t>(hi)) << r.text << ": " << debug_text(got);
    }
    // An Int field's least and greatest are Int, wherever they stand.
    Components is = run([](size_t i) { return double(int64_t(i % 1000) - 400); });
    // The other samples lie between -400 and 599, so these two are the extremes, one just past the
    // edge and one at the very end.
    is[EDGE] = -9000;
    is[N - 1] = 12345;
    EXPECT_TRUE(same(ok(call("min", {ints(is)})), I(-9000)));
    EXPECT_TRUE(same(ok(call("max", {ints(is)})), I(12345)));
}

TEST(Reductions, Refusals) {
    auto so3 = F(Elem::so3(), {1}, {1, 0, 0, 0});
    auto so2 = F(Elem::so2(), {1}, {1, 0});
    struct Row {
        std::string_view name;
        Value arg;
        std::string want;
    };
    // A field of zero sites is refused by name, unlike one of NaN alone, which min and max answer
    // with an infinity. The fiber decides the rest: a Real vector can be summed but not ordered,
    // an Int vector is refused by sum too, and rotations, truths and positions each get a text
    // that points to another way.
    const Row rows[] = {
        {"min", reals({}), "`min`: empty array"},
        {"sum", reals({}), "`sum`: empty array"},
        {"sum", F(vec3(), {0}, {}), "`sum`: empty array"},
        {"mean", F(Elem::complex(), {0}, {}), "`mean`: empty array"},
        {"min", Value::list({}), "`min`: expected an array or numeric List, got List (n=0)"},
        {"sum", Value::list({S("a")}), "`sum`: expected an array or numeric List, got List (n=1)"},
        {"max", S("a"), "`max`: expected an array or numeric List, got Str"},
        {"min", F(Elem::complex(), {1}, {1, 2}),
         "`min`: orders the samples it reads, and ℂ states no order — use `abs` for the modulus, whose order is what "
         "this reduction reads"},
        {"sum", F(Elem::vec_of(Elem::complex(), 2), {1}, {1, 2, 3, 4}),
         "`sum`: orders the samples it reads, and ℂ states no order — use `abs` for the modulus, whose order is what "
         "this reduction reads"},
        {"min", bools({1, 0}),
         "`min`: reads the numbers a field holds, and a Bool field holds truth — count one with the recurrence that "
         "says what a truth adds: `reduce c = 0 for h in hot { if h then c + 1 else c }`"},
        {"max", F(Elem::site(2), {1}, {1, 2}),
         "`max`: reduces the samples it reads, and a Site<2> names a position — `for i in I { i[0] }` reads a "
         "coordinate out, and its reduction is the one this answers"},
        {"sum", F(ivec3(), {1}, {1, 2, 3}), "`sum`: needs a Real-fibered array, got fiber Vector<Int, 3>"},
        {"min", F(vec3(), {1}, {1, 2, 3}), "`min`: needs a Real-fibered array, got fiber Vector<Real, 3>"},
        {"sum", so3, "`sum` over a SO3 — rotations compose: `fold` the trajectory with `*` (R:group-fiber)"},
        {"mean", so2,
         "`mean` over a SO2 — `mix` blends two rotations along the geodesic; the Fréchet mean of many is a stated "
         "later addition (R:group-fiber)"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(err(call(r.name, {r.arg})), r.want) << r.name;
    EXPECT_EQ(err(call("sum", {I(1), I(2)})), "`sum`: expected 1..1 argument(s), got 2");
}

TEST(Reductions, ProductsFieldByField) {
    auto def = std::make_shared<const ProductDef>(
        ProductDef{"Body", "body", {{"m", Elem::real()}, {"v", Elem::vec_of(Elem::real(), 2)}}});
    // The sites are (1, 2, 3) and (4, 5, 6), so m sums to 5 and v to (7, 9), and the answer is one
    // product at rank 0.
    EXPECT_TRUE(same(ok(call("sum", {F(Elem::product(def), {2}, {1, 2, 3, 4, 5, 6})})),
                     F(Elem::product(def), {}, {5, 7, 9})));
    EXPECT_TRUE(same(ok(call("mean", {F(Elem::product(def), {2}, {1, 2, 3, 4, 5, 6})})),
                     F(Elem::product(def), {}, {2.5, 3.5, 4.5})));
    // One component that cannot be summed refuses the whole product, and its own refusal is quoted
    // after the names of product and component.
    auto turned = std::make_shared<const ProductDef>(ProductDef{"Turned", "turned", {{"r", Elem::so2()}}});
    EXPECT_EQ(err(call("sum", {F(Elem::product(turned), {1}, {1, 0})})),
              "`sum` over Turned: component `r`: `sum` over a SO2 — rotations compose: `fold` the trajectory with `*` "
              "(R:group-fiber)");
}

TEST(Extent, SpansOfSamples) {
    struct Row {
        Value arg;
        Value want;
    };
    // The span runs over the single numbers, not over sites: two vectors (1, -4) and (9, 2) give
    // -4..9, and a complex number counts both its parts. Nested Lists and fields are read
    // together. NaN and infinities are skipped, and the ends are Real even for an Int field.
    const Row rows[] = {
        {Value::list({I(3), R(NaN), I(1), R(INF)}), span(1, 3)},
        {R(2.5), span(2.5, 2.5)},
        {F(Elem::vec_of(Elem::real(), 2), {2}, {1, -4, 9, 2}), span(-4, 9)},
        {F(Elem::complex(), {}, {5, -1}), span(-1, 5)},
        {Value::list({reals({1, 2}), Value::list({I(-7)})}), span(-7, 2)},
        {ints({4, 2}), span(2, 4)},
    };
    for (const Row& r : rows)
        EXPECT_TRUE(same(ok(call("extent", {r.arg})), r.want)) << debug_text(r.arg);

    auto def = std::make_shared<const ProductDef>(ProductDef{"Uv", "uv", {{"u", Elem::real()}, {"v", Elem::real()}}});
    const std::pair<Value, std::string> refusals[] = {
        {Value::list({R(NaN)}), "`extent`: no finite samples"},
        {Value::list({}), "`extent`: no finite samples"},
        {Value::list({I(1), S("a")}), "`extent`: expected numeric samples, got Str"},
        {Value::none(), "`extent`: expected numeric samples, got None"},
        {bools({1}),
         "`extent`: reports the span of the samples it reads, and a Bool field holds truth — the field a span is "
                     "wanted of is the one the comparison was over"},
        {F(Elem::product(def), {1}, {1, 2}),
         "`extent` over Uv: a span is one component's — `extent(u.u)`, one of `u`, `v` (R:product-fiber)"},
    };
    for (const auto& [arg, want] : refusals)
        EXPECT_EQ(err(call("extent", {arg})), want);
}

TEST(Extent, AlongTheAxesOfElements) {
    Column red = col(Elem::color(), {}, {1, 0, 0});
    Column one = col({1.0});
    // Without an x column the samples stand at their indexes, so five of them span 0..4.
    ElemVal::Line no_x{std::nullopt, col({5, 1, 2, 3, 4}), red, one, false};
    ElemVal::Line with_x{col({-1, NaN, 6}), col({2, 3, 1}), red, one, false};
    ElemVal::Line empty{std::nullopt, col({}), red, one, false};
    ElemVal::Area area{col({0, 1}), col({0, -2}), col({5, 3}), red, false};
    // Both ends of each segment count: x runs over 0, 9, -3 and 2, and y over 1, 1 and 4, with INF
    // skipped.
    ElemVal::Segments segs{col({0, 9}), col({1, 1}), col({-3, 2}), col({4, INF}), red, one};
    ElemVal::Points points{col({1, 2}), col({3, 4}), one, red, Marker::Circle};
    ElemVal::Marks marks{col({0.5, 2}), one, one, one, red, {Cap::Flat, Cap::Flat}};
    // The ends may come in either order, so 4 and -1 answer -1..4. In half one end is NaN and the
    // other, 3, serves as both.
    ElemVal::Span band{4.0, -1.0, 0, 1, {1, 0, 0}};
    ElemVal::Span half{NaN, 3.0, 0, 1, {1, 0, 0}};
    // Vertices are read axis by axis: (0, 1), (2, 3), (4, 5) span 0..4 in x and 1..5 in y. A third
    // component is what gives an element a z axis.
    ElemVal::Faces flat{col(Elem::vec_of(Elem::real(), 2), {3}, {0, 1, 2, 3, 4, 5}), ix({0, 1, 2}), red,
                        MeshPer::Prim};
    ElemVal::Edges solid{col(Elem::vec_of(Elem::real(), 3), {2}, {0, 1, 2, -3, 4, 5}), ix({0, 1}), red,
                         MeshPer::Prim, std::nullopt};
    ElemVal::Cloud cloud{col(Elem::vec_of(Elem::real(), 3), {2}, {1, 2, 3, 4, 5, 6}), one, red};

    struct Row {
        std::string_view name;
        Value elem;
        Value want;
    };
    const Row rows[] = {
        {"xextent", element(no_x), span(0, 4)},  {"yextent", element(no_x), span(1, 5)},
        {"xextent", element(with_x), span(-1, 6)}, {"yextent", element(area), span(-2, 5)},
        {"xextent", element(segs), span(-3, 9)}, {"yextent", element(segs), span(1, 4)},
        {"yextent", element(points), span(3, 4)}, {"yextent", element(marks), span(0.5, 2)},
        {"xextent", element(band), span(-1, 4)}, {"yextent", element(half), span(3, 3)},
        {"xextent", element(flat), span(0, 4)},  {"yextent", element(flat), span(1, 5)},
        {"zextent", element(solid), span(2, 5)}, {"xextent", element(solid), span(-3, 0)},
        {"xextent", element(cloud), span(1, 4)}, {"yextent", element(cloud), span(2, 5)},
        {"zextent", element(cloud), span(3, 6)},
    };
    for (const Row& r : rows)
        EXPECT_TRUE(same(ok(call(r.name, {r.elem})), r.want)) << r.name << " " << debug_text(r.elem);
    // A Span's numbers are taken as they are.
    ElemVal::Span open{-INF, NaN, 0, 1, {1, 0, 0}};
    // In a column -INF would be skipped, but here it is both ends, because the other one is NaN.
    // With two NaN, below, the answer is a List of NaN and not a refusal.
    EXPECT_TRUE(same(ok(call("xextent", {element(open)})), span(-INF, -INF)));
    Value both_nan = ok(call("xextent", {element(ElemVal::Span{NaN, NaN, 0, 1, {1, 0, 0}})}));
    EXPECT_TRUE(std::isnan(*both_nan.if_list()->at(0).if_real()));

    // Faces over two-component vertices are refused z just like the elements that are flat by
    // nature.
    const std::string flat_z = "`zextent`: this element draws in two coordinates, so z is an axis it does not occupy";
    const std::pair<Value, std::string> refusals[] = {
        {element(no_x), flat_z},
        {element(flat), flat_z},
        {element(band), flat_z},
        {element(marks), flat_z},
    };
    for (const auto& [arg, want] : refusals)
        EXPECT_EQ(err(call("zextent", {arg})), want);
    // With no y samples there are no indexes to stand in for x, so the span is refused.
    EXPECT_EQ(err(call("xextent", {element(empty)})), "`xextent`: this element has no finite samples");
    // The finite x does not help: yextent looks at y, and its one sample is NaN.
    EXPECT_EQ(err(call("yextent", {element(ElemVal::Points{col({1}), col({NaN}), one, red, Marker::Circle})})),
              "`yextent`: this element has no finite samples");
    EXPECT_EQ(err(call("xextent", {I(3)})),
              "`xextent`: expected an element, got Int — use `extent` to report an array's own span");
    // A canvas is a view too, but not an element, so the two cases have different texts.
    EXPECT_EQ(err(call("yextent", {Value::view(std::make_shared<const ViewVal>(ViewVal{ViewVal::Canvas2D{}}))})),
              "`yextent`: expected an element, got a view");
}

} // namespace
} // namespace glimmer::eval
