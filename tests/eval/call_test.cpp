// The builtin call frame: the case table, the count refusals, dispatch by the row a call node
// resolved when it was built.
#include "eval/builtins/families.h"

#include <gtest/gtest.h>

#include "elab/builtins.h"
#include "tests/eval/eval_fixture.h"
#include "value/map.h"

namespace glimmer::eval {
namespace {

using testing::G;

// The arguments are `count` copies of Int 1, which is why the later cases speak of Int. A call
// that succeeds comes back as text starting with "value ", so an unexpected success shows up as a
// readable mismatch instead of an access to a missing error.
std::string refusal(std::string_view name, std::size_t count) {
    std::vector<Value> args(count, Value::integer(1));
    Answer a = call_builtin(name, args);
    return a.ok() ? "value " + debug_text(*a) : a.error();
}

// `case_faults` returns its findings as texts, so a failure prints them instead of a bare false.
TEST(BuiltinFrame, EveryCaseNamesARowOnce) {
    EXPECT_EQ(case_faults(), std::vector<std::string>{});
}

TEST(BuiltinFrame, CountRefusalsAsWorded) {
    const std::string rot =
        "`rot`: a rotation is one vector — `rot(v)`, its magnitude the angle in radians and its "
        "direction the axis — so a quarter turn about z is `rot([0.0, 0.0, pi / 2])`";
    // The text stops just before the number, and each case appends the count it passed.
    const std::string metric =
        "`metric`: two signatures — a symmetric `Mat`, which `diag([-1, 1, 1, 1])` states, or "
        "the upper triangle row-major, 3 components for 2 dimensions, 6 for 3, 10 for 4 — and "
        "this call states ";
    // `want` is a std::string because some messages are assembled at run time, while the names are
    // literals that a view can point at.
    struct Case {
        std::string_view name;
        std::size_t count;
        std::string want;
    };
    // `rot` words its own refusal only for two arguments; none or three get the general range
    // message. `metric` words its own for each wrong count tried here, including zero. Names are
    // matched exactly: a cut-off `starts_wit` and a capitalised `Sin` are both unknown.
    const Case cases[] = {
        {"clamp", 3, "`clamp`: expected 2..2 argument(s), got 3"},
        {"viridis", 1, "`viridis`: expected 0..0 argument(s), got 1"},
        {"exp", 0, "`exp`: expected 1..1 argument(s), got 0"},
        {"log", 0, "`log`: expected 1..1 argument(s), got 0"},
        {"norm", 2, "`norm`: expected 1..1 argument(s), got 2"},
        {"line", 6, "`line`: expected 3..5 argument(s), got 6"},
        {"rot", 2, rot},
        {"rot", 0, "`rot`: expected 1..1 argument(s), got 0"},
        {"rot", 3, "`rot`: expected 1..1 argument(s), got 3"},
        {"metric", 4, metric + "4"},
        {"metric", 0, metric + "0"},
        {"metric", 37, metric + "37"},
        {".", 1, "`.` reads a component by its name"},
        {".", 2, "`.` reads a component by its name"}, // the second argument is no Str
        {"load", 1, "`load`: expected 2..2 argument(s), got 1"},
        {"merge", 3, "`merge`: expected 2..2 argument(s), got 3"},
        {"starts_wit", 2, "unknown function `starts_wit`"},
        {"Sin", 1, "unknown function `Sin`"},
        {"(rows)", 4, "unknown function `(rows)`"},
        // Past the count, the family's own case answers: one Int is no `Mat` and no triangle,
        // and no hex text.
        {"metric", 1, metric + "1"},
        {"ray", 2, "`ray`: `origin` is the point [x, y, z] it leaves, and this is Int"},
        {"hex", 1, "`hex`: expected the Str a color is written as, got Int"},
    };
    // The name and count are streamed because a failure inside a loop would otherwise not say
    // which case it came from.
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.name, c.count), c.want) << c.name << " with " << c.count;
}

// Every row past its range gets the general message (bar the three that word their own),
// and every row within it reaches its case without reading a missing argument.
TEST(BuiltinFrame, EveryRowChecksItsCountFirst) {
    for (const builtins::Builtin& row : builtins::table()) {
        // These three would fail the general wording below; their messages are stated in the test
        // above.
        if (row.name == "." || row.name == "metric" || row.name == "rot")
            continue;
        // One argument more than the row's maximum is the smallest count that is out of range
        // above. The values are Absent, so no case could make use of them, and the count has to be
        // what is reported.
        std::vector<Value> over(std::size_t(row.max_args) + 1, Value::absent());
        EXPECT_EQ(call_builtin(row.name, over).error(),
                  "`" + std::string(row.name) + "`: expected " + std::to_string(row.min_args) + ".." +
                      std::to_string(row.max_args) + " argument(s), got " + std::to_string(over.size()));
        // At the minimum count a case may succeed or refuse `none` in its own words. The one
        // answer ruled out is "unknown function", which would mean a table row that dispatch does
        // not reach. A row whose minimum is 0 runs with an empty argument list.
        std::vector<Value> at_min(row.min_args, Value::none());
        Answer a = call_builtin(row.name, at_min);
        if (!a.ok()) {
            EXPECT_NE(a.error().rfind("unknown function", 0), 0u) << a.error();
        }
    }
}

TEST(BuiltinFrame, MapsAndProjectionRun) {
    // The pairs are taken by value and moved into a shared, immutable MapVal, so each call builds
    // a map of its own and the comparison below goes by contents.
    auto map = [](std::vector<std::pair<std::string, Value>> pairs) {
        return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(pairs))));
    };
    // Both maps hold `a`, and the right one wins: {a: 1} merged with {a: 2} gives {a: 2}.
    Value two[] = {map({{"a", Value::integer(1)}}), map({{"a", Value::integer(2)}})};
    EXPECT_EQ(*call_builtin("merge", two), map({{"a", Value::integer(2)}}));
    // Both arguments are Ints, and the refusal is about the first, the path.
    Value path[] = {Value::integer(1), Value::integer(0)};
    EXPECT_EQ(call_builtin("load", path).error(), "`load`: the path is a Str, and this is Int");

    // The components lie side by side in each element: `x` takes one number, the complex `c` two
    // and `n` one, so an element is 4 numbers wide and `c` begins at offset 1.
    auto def = std::make_shared<const ProductDef>(
        ProductDef{"Pt", "Pt", {{"x", Elem::real()}, {"c", Elem::complex()}, {"n", Elem::integer()}}});
    ArrayData pts;
    pts.shape = {2};
    pts.start = {3};
    pts.elem = Elem::product(def);
    // Two elements of 4 numbers. The first is x = 1, c = (10, 11), n = 7 and the second x = 2, c =
    // (20, 21), n = 8.
    pts.data = {1, 10, 11, 7, 2, 20, 21, 8};
    Value field = Value::array(pts);
    // Success and refusal are both turned into text, so one helper serves the two kinds of
    // expectation below.
    auto project = [&](const Value& v, std::string name) {
        Value args[] = {v, Value::str(std::move(name))};
        Answer a = call_builtin(".", args);
        return a.ok() ? debug_text(*a) : a.error();
    };
    // Projecting `c` takes numbers 1 and 2 of each element, giving 10, 11, 20, 21. `like` starts
    // from `pts`, so the expected field keeps its shape {2} and its start {3}.
    ArrayData cs = pts.like(Elem::complex(), {10, 11, 20, 21});
    EXPECT_EQ(project(field, "c"), debug_text(Value::array(cs)));
    // Emptying shape and start leaves a single rank-0 element. Its integer component comes out as
    // a plain Int, not as a rank-0 array.
    ArrayData one = pts;
    one.shape = {};
    one.start = {};
    one.data = {1, 10, 11, 7};
    EXPECT_EQ(project(Value::array(one), "n"), "Int(7)");
    EXPECT_EQ(project(field, "z"), "Pt has no component `z` — its components are `x`, `c`, `n`");
    EXPECT_EQ(project(Value::integer(1), "z"),
              "`.z` reads a component of a product fiber, and this value is Int");
    EXPECT_EQ(
        project(Value::series({1}), "z"),
        "`.z` reads a component of a product fiber, and this value's fiber is Real — it names no components");
}

// A node looks its row up by name while it is built. A name outside the table, such as `(rows)` or
// the product name `Pt`, leaves the field null, and building the node is still no error.
TEST(BuiltinFrame, CallNodesCarryTheirRow) {
    EXPECT_EQ(Op::Call("sin", {}).builtin, builtins::find("sin"));
    EXPECT_EQ(Op::Call(".", {}).builtin, builtins::find("."));
    EXPECT_FALSE(Op::Call("(rows)", {}).builtin);
    EXPECT_FALSE(Op::Call("Pt", {}).builtin);

    // Going through the evaluator must give the same words as calling the frame directly. A node
    // without a row is refused when it is evaluated, not when it is added to the graph.
    G t;
    Evaluator ev;
    NodeId clamp = t.call("clamp", {t.i(1), t.i(2), t.i(3)});
    EXPECT_EQ(ev.eval(t.g, clamp).error().message, "`clamp`: expected 2..2 argument(s), got 3");
    NodeId unknown = t.call("nosuch", {t.i(1)});
    EXPECT_EQ(ev.eval(t.g, unknown).error().message, "unknown function `nosuch`");
}

} // namespace
} // namespace glimmer::eval
