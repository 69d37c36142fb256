// The Arrays family: building, reshaping, transposing, joining and measuring, with the
// refusals and the sizes a document controls.
#include "eval/builtins/coerce.h"
#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;


TEST(ArrayBuiltins, ArrayOfSites) {
    EXPECT_TRUE(same(ok(call("array", {list({I(1), R(2.5), I(3)})})), reals({1, 2.5, 3})));
    EXPECT_TRUE(same(ok(call("array", {list({I(1), I(2)})})), ints({1, 2})));
    EXPECT_TRUE(same(ok(call("array", {list({B(true), B(false)})})), bools({1, 0})));
    Value v = F(vec3(), {}, {1, 2, 3});
    EXPECT_TRUE(same(ok(call("array", {list({v, v})})), F(vec3(), {2}, {1, 2, 3, 1, 2, 3})));
    EXPECT_EQ(err(call("array", {list({B(true), I(1)})})),
              "`array`: the items share one fiber, and this List holds Bool beside Int");
    EXPECT_EQ(err(call("array", {list({v, R(1)})})),
              "`array`: the items share one fiber, and this List holds Vector<Real, 3> beside Real");
    EXPECT_TRUE(starts(err(call("array", {list({})})), "`array`: an empty List states no fiber"));
    EXPECT_EQ(err(call("array", {list({list({I(1)})})})),
              "`array`: every item is one site — a number, or a fiber's own rank-0 value — and one is List (n=1)");
    EXPECT_EQ(err(call("array", {I(1)})),
              "`array`: the sites arrive as a List — `array([vec(0.0, 1.0), …])` — and this is Int");
}

TEST(ArrayBuiltins, ReshapeAndFlatten) {
    Value six = reals({1, 2, 3, 4, 5, 6}, 4);
    EXPECT_TRUE(same(ok(call("reshape", {six, list({I(3), I(2)})})), F(Elem::real(), {3, 2}, {1, 2, 3, 4, 5, 6})));
    EXPECT_EQ(err(call("reshape", {six, list({I(4), I(2)})})), "`reshape`: cannot reshape 6 elements into 4x2");
    EXPECT_TRUE(same(ok(call("reshape", {list({I(1), I(2)}), list({I(1), I(2)})})), F(Elem::real(), {1, 2}, {1, 2})));
    // A shape whose product wraps to the count of an empty array is still refused.
    Value empty = reals({});
    EXPECT_EQ(err(call("reshape", {empty, list({I(1LL << 32), I(1LL << 32)})})),
              "`reshape`: cannot reshape 0 elements into 4294967296x4294967296");
    EXPECT_TRUE(same(ok(call("reshape", {empty, list({I(0), I(I64_MAX)})})), F(Elem::real(), {0, uint64_t(I64_MAX)}, {})));
    EXPECT_TRUE(starts(err(call("reshape", {six, R(2)})), "`reshape`: shape is one non-negative Int per axis, at most 8"));
    EXPECT_EQ(err(call("reshape", {S("x"), I(1)})), "`reshape`: expected something conforming to Series1D, got Str");
    EXPECT_TRUE(same(ok(call("flatten", {F(Elem::integer(), {2, 2}, {1, 2, 3, 4}, {1, 1})})), ints({1, 2, 3, 4})));
    Value camera = F(CAMERA.elem(), {}, {0, 0, 0, 1, 0, 0, 0, 5});
    EXPECT_TRUE(same(ok(call("flatten", {camera})), F(CAMERA.elem(), {1}, {0, 0, 0, 1, 0, 0, 0, 5})));
}

// An array whose sites run from the origin along one axis is its own flattening: the very
// storage is shared, never copied; every other array is copied flat. Both give the sites a
// copy would hold.
TEST(ArrayBuiltins, FlattenSharesAnArrayThatIsFlatAlready) {
    struct Case {
        const char* what;
        Value in;
        bool shared;
    };
    const Case cases[] = {
        {"series", reals({1, 2, 3}), true},
        {"Int run", ints({4, 5}), true},
        {"vectors", F(vec3(), {2}, {1, 2, 3, 4, 5, 6}), true},
        {"empty series", reals({}), true},
        {"located run", reals({1, 2, 3}, 2), false},
        {"grid", F(Elem::real(), {2, 2}, {1, 2, 3, 4}), false},
        {"located grid of vectors", F(vec2(), {1, 2}, {1, 2, 3, 4}, {-1, 3}), false},
    };
    for (const Case& c : cases) {
        const Value got = ok(call("flatten", {c.in}));
        const ArrayData& a = arr(c.in);
        EXPECT_TRUE(same(got, F(a.elem, {a.count()}, a.data.copy()))) << c.what;
        EXPECT_EQ(got.array_ptr() == c.in.array_ptr(), c.shared) << c.what;
    }
}

// `flatten` of a grid and `reshape` keep the argument's numbers where they are: only the
// shape changes, and the sites are those a copy would hold, however the argument is dropped.
TEST(ArrayBuiltins, FlattenAndReshapeShareTheNumbers) {
    const Value grid = F(Elem::real(), {2, 3}, {1, 2, 3, 4, 5, 6}, {-1, 2});
    const Value vectors = F(vec2(), {2, 1}, {1, 2, 3, 4});
    struct Case {
        const char* what;
        Value in;
        Value got;
        Value want;
    };
    Case cases[] = {
        {"flatten grid", grid, ok(call("flatten", {grid})), F(Elem::real(), {6}, {1, 2, 3, 4, 5, 6})},
        {"reshape grid", grid, ok(call("reshape", {grid, list({I(3), I(2)})})),
         F(Elem::real(), {3, 2}, {1, 2, 3, 4, 5, 6})},
        {"flatten vectors", vectors, ok(call("flatten", {vectors})), F(vec2(), {2}, {1, 2, 3, 4})},
    };
    for (Case& c : cases) {
        EXPECT_TRUE(same(c.got, c.want)) << c.what;
        EXPECT_TRUE(arr(c.got).data.is_view()) << c.what;
        EXPECT_EQ(arr(c.got).data.data(), arr(c.in).data.data()) << c.what;
        // A copy of the answer written while the argument lives: it copies first, and
        // neither the argument nor the answer changes.
        const Value in_before = F(arr(c.in).elem, arr(c.in).shape, arr(c.in).data.copy(), arr(c.in).start);
        ArrayData written = arr(c.got);
        written.data.write()[0] = -1.0;
        EXPECT_NE(written.data.data(), arr(c.in).data.data()) << c.what;
        EXPECT_TRUE(same(c.in, in_before)) << c.what;
        EXPECT_TRUE(same(c.got, c.want)) << c.what;
        // The argument let go, the answer still reads its numbers; a copy of the answer is
        // its own.
        c.in = Value::none();
        ArrayData copy = arr(c.got);
        copy.data.write()[0] = -1.0;
        EXPECT_TRUE(same(c.got, c.want)) << c.what;
    }
}

TEST(ArrayBuiltins, TransposeAndSwapaxes) {
    Value m = F(Elem::mat(2, 3), {1}, {1, 2, 3, 4, 5, 6}, {7});
    EXPECT_TRUE(same(ok(call("transpose", {m})), F(Elem::mat(3, 2), {1}, {1, 4, 2, 5, 3, 6}, {7})));
    // A rank-2 field of numbers is told how its axes are swapped.
    EXPECT_EQ(err(call("transpose", {F(Elem::real(), {2, 2}, {1, 2, 3, 4})})),
              "`transpose` turns around the matrix at each site of a Mat field, and this field holds Real "
              "at each site — a field's two axes are swapped with `swapaxes`");
    EXPECT_EQ(err(call("transpose", {I(1)})), "`transpose`: expected a Mat-fibered array, got Int");
    Value g = F(Elem::vec_of(Elem::real(), 2), {2, 3}, {0, 0, 0, 1, 0, 2, 1, 0, 1, 1, 1, 2}, {5, -1});
    EXPECT_TRUE(same(ok(call("swapaxes", {g})),
                     F(Elem::vec_of(Elem::real(), 2), {3, 2}, {0, 0, 1, 0, 0, 1, 1, 1, 0, 2, 1, 2}, {-1, 5})));
    EXPECT_EQ(err(call("swapaxes", {reals({1})})), "`swapaxes`: needs rank 2, got rank 1");
    EXPECT_EQ(err(call("swapaxes", {S("x")})), "`swapaxes`: expected an Array, got Str");
}

TEST(ArrayBuiltins, ConcatAndAppend) {
    EXPECT_TRUE(same(ok(call("concat", {list({I(1)}), list({S("a")})})), list({I(1), S("a")})));
    EXPECT_TRUE(same(ok(call("concat", {ints({1, 2}), ints({3})})), ints({1, 2, 3})));
    EXPECT_TRUE(same(ok(call("concat", {list({I(1), R(2)}), reals({3}, 9)})), reals({1, 2, 3})));
    EXPECT_TRUE(same(ok(call("concat", {ints({1}), reals({2})})), reals({1, 2})));
    EXPECT_EQ(err(call("concat", {ints({1}), S("x")})), "`concat`: expected something conforming to Series1D, got Str");
    EXPECT_TRUE(same(ok(call("append", {list({I(1), I(2)}), S("x")})), list({I(1), I(2), S("x")})));
    EXPECT_TRUE(same(ok(call("append", {reals({1}, 3), I(2)})), reals({1, 2}, 3)));
    EXPECT_EQ(err(call("append", {reals({1}), S("x")})), "`append`: expected a number, got Str");
    EXPECT_EQ(err(call("append", {ints({1}), I(2)})), "`append`: only rank-1 Real arrays for now, got " +
                                                          ints({1}).type_name());
    EXPECT_EQ(err(call("append", {I(1), I(2)})), "`append`: expected List or Array first, got Int");
}

// `append` copies a short List with its item into one storage, and joins a long one to a
// List of the item: either way the List is what `concat` with that one-item List gives,
// item for item, with its weight and nesting, on both sides of the length that shares.
TEST(ArrayBuiltins, AppendGivesWhatConcatOfOneItemGives) {
    const Value item = list({S("deep")});
    const std::uint64_t from = ListVal::JOIN_FROM;
    for (std::uint64_t n : {std::uint64_t(0), std::uint64_t(1), from - 2, from - 1, from, from + 5}) {
        Value::List items;
        for (std::uint64_t i = 0; i < n; ++i)
            items.push_back(i % 2 ? I(static_cast<int64_t>(i)) : R(0.5 * static_cast<double>(i)));
        const Value base = list(items);
        const Value appended = ok(call("append", {base, item}));
        const Value concat = ok(call("concat", {base, list({item})}));
        ASSERT_TRUE(appended.if_list()) << n;
        EXPECT_EQ(appended.if_list()->size(), n + 1) << n;
        EXPECT_TRUE(same(appended, concat)) << n;
        EXPECT_EQ(appended.weight(), concat.weight()) << n;
        EXPECT_EQ(appended.nesting(), concat.nesting()) << n;
    }
}

TEST(ArrayBuiltins, ConcatRefusesATotalPastTheBound) {
    // Two arrays whose sites hold many components each: the joined field is refused, never
    // allocated. The storage here is empty; only the stated shape is large.
    auto big = std::make_shared<ArrayData>();
    big->shape = {uint64_t(1) << 28};
    big->elem = Elem::vec_of(Elem::integer(), 8);
    Value a(Value::Variant(std::in_place_type<std::shared_ptr<const ArrayData>>,
                           std::shared_ptr<const ArrayData>(big)));
    EXPECT_TRUE(starts(err(call("concat", {a, a})), "`concat`: the result would hold 536870912 sites of 8"));
}

TEST(ArrayBuiltins, ShapeAndLen) {
    EXPECT_TRUE(same(ok(call("shape", {I(3)})), list({})));
    EXPECT_TRUE(same(ok(call("shape", {list({I(1), I(2), I(3)})})), site_value(int64_t(3))));
    EXPECT_TRUE(same(ok(call("shape", {F(Elem::real(), {2, 3}, Components(6, 0.0))})),
                     site_value(std::vector<int64_t>{2, 3})));
    EXPECT_TRUE(same(ok(call("shape", {Value::range(2, 7, false)})), site_value(int64_t(5))));
    EXPECT_EQ(err(call("shape", {S("x")})),
              "`shape`: an Array, a List and an index space each state their axes, and this is Str");
    EXPECT_TRUE(same(ok(call("len", {S("héllo")})), I(5)));
    EXPECT_TRUE(same(ok(call("len", {S("")})), I(0)));
    EXPECT_TRUE(same(ok(call("len", {R(2)})), I(1)));
    EXPECT_TRUE(same(ok(call("len", {list({})})), I(0)));
    EXPECT_TRUE(same(ok(call("len", {F(Elem::real(), {2, 3}, Components(6, 0.0))})), I(6)));
    EXPECT_TRUE(same(ok(call("len", {list({Value::range(0, 4, false), I(3)})})), I(2)));
    EXPECT_TRUE(same(ok(call("len", {Value::space(IndexSpace{{0, 0}, {4, 3}})})), I(12)));
    EXPECT_EQ(err(call("len", {Value::space(IndexSpace{{0, 0}, {uint64_t(1) << 32, uint64_t(1) << 31}})})),
              "`len`: the box [0..4294967296, 0..2147483648] holds more sites than an Int counts");
    EXPECT_EQ(err(call("len", {Value::rel(Rel::site(1))})), "`len`: cannot take length of Rel");
}

} // namespace
} // namespace glimmer::eval
