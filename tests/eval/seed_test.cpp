// Seeding: initial values in seeding order, port errors, state that survives reloads, and
// the memos that a changed port drops.
#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"

namespace glimmer::eval {
namespace {

using testing::Doc;
using testing::text_of;

// `a` is declared before `b` and reads it, so seeding has to evaluate `b` first: `b` becomes [2],
// `a` copies it, and `view` holds both. Seeding is not a commit, so neither the committed outputs
// nor the port revisions gain an entry.
TEST(Seed, PortsFollowThePortsTheyRead) {
    Doc d("port a = b\nport b = [2]\nview = [a, b]\n");
    EXPECT_TRUE(d.seeding.empty());
    EXPECT_EQ(text_of(d.eval("view")), "Value(List([List([Int(2)]), List([Int(2)])]))");
    EXPECT_TRUE(d.ev.outputs().committed.empty());
    EXPECT_TRUE(EvaluatorProbe::tables(d.ev).port_revs.empty());
}

// `missing` names nothing, so the port gets no value. Seeding reports the failure once with its
// line and port, while a reader of the port gets the bare cause without that prefix.
TEST(Seed, FailedInitialValues) {
    Doc d("port bad = missing\nuse_it = bad\n");
    ASSERT_EQ(d.seeding.size(), 1u);
    EXPECT_EQ(d.seeding[0], "line 1: initial for `bad`: this expression did not elaborate");
    EXPECT_EQ(d.eval("use_it").error().message, "this expression did not elaborate");
    // With a held value, the failure is reported and the value stays.
    EvaluatorProbe::tables(d.ev).ports["bad"] = Value::integer(4);
    // The first load left an error under `bad`. Erasing it here means the last check can fail only
    // on an error written by the second load.
    EvaluatorProbe::tables(d.ev).port_errors.erase("bad");
    d.load("port bad = missing\nuse_it = bad\n");
    ASSERT_EQ(d.seeding.size(), 1u);
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("bad"), Value::integer(4));
    EXPECT_FALSE(EvaluatorProbe::tables(d.ev).port_errors.contains("bad"));
}

// An Int and a Real count as one kind here: the held 7 survives an initial value of 1.5 and is not
// converted, and its committed mark stays. A Str initial is of another kind, so the state is
// seeded afresh and the mark goes with the old value.
TEST(Seed, StateKeepsAValueOfTheSameKind) {
    Doc d("state s = 0\n");
    ASSERT_TRUE(d.ev.commit({{"s", Value::integer(7)}}).ok());
    d.load("state s = 1.5\n");
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("s"), Value::integer(7));
    EXPECT_TRUE(d.ev.outputs().committed.contains("s"));
    d.load("state s = \"text\"\n");
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("s"), Value::str("text"));
    EXPECT_FALSE(d.ev.outputs().committed.contains("s"));
    // A Frame is of no kind, not even with another Frame: the state is reseeded.
    ASSERT_TRUE(d.ev.commit({{"s", Value::frame(0, 1, Scale::Log)}}).ok());
    d.load("state s = \"text\"\n");
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("s"), Value::str("text"));
    // A port that is not `state` takes its initial value at every load.
    Doc p("port q = 0\n");
    ASSERT_TRUE(p.ev.commit({{"q", Value::integer(7)}}).ok());
    p.load("port q = 0\n");
    EXPECT_EQ(EvaluatorProbe::tables(p.ev).ports.at("q"), Value::integer(0));
}

// Reloading compares the new initial value with the held one. Equal values keep the memo of `r`;
// going from 1 to 2 drops it, as `r` reads `q`.
TEST(Seed, OnlyAChangedValueDropsItsReaders) {
    Doc d("port q = 1\nr = [q]\n");
    d.eval("r");
    // The id is taken once and used after both reloads, so the test relies on `r` keeping its node
    // while its text is unchanged. The final evaluation guards the result itself: it must show 2,
    // whatever the id.
    const NodeId r = d.sym("r");
    d.load("port q = 1\nr = [q]\n");
    EXPECT_TRUE(EvaluatorProbe::tables(d.ev).memo.contains(r));
    d.load("port q = 2\nr = [q]\n");
    EXPECT_FALSE(EvaluatorProbe::tables(d.ev).memo.contains(r));
    EXPECT_EQ(text_of(d.eval("r")), "Value(List([Int(2)]))");
}

// A state declared inside a block lives in the same port table as the named ports, under a key
// that begins with `#state:`. Evaluating `keep` before the reload matters, since the last loop
// would otherwise have no such entry to see removed.
TEST(Seed, DroppedPortsAndInstancesGo) {
    Doc d("port gone = 1\nkeep = { state n := 3, n }\nr = [gone]\n");
    EXPECT_EQ(text_of(d.eval("keep")), "Value(Int(3))");
    d.eval("r");
    const NodeId r = d.sym("r");
    ASSERT_TRUE(d.ev.commit({{"gone", Value::integer(5)}}).ok());
    // Either key will do, but exactly one must exist, so the test does not depend on which number
    // the entry was given.
    ASSERT_EQ(EvaluatorProbe::tables(d.ev).ports.count("#state:0:") +
                  EvaluatorProbe::tables(d.ev).ports.count("#state:1:"),
              1u);
    // `keep` is unchanged in the new text and still loses its block state, so that state does not
    // outlive a reload as a top-level one can.
    d.load("keep = { state n := 3, n }\nr = 1\n");
    EXPECT_FALSE(EvaluatorProbe::tables(d.ev).ports.contains("gone"));
    EXPECT_FALSE(d.ev.outputs().committed.contains("gone"));
    EXPECT_FALSE(EvaluatorProbe::tables(d.ev).memo.contains(r));
    for (const auto& [name, value] : EvaluatorProbe::tables(d.ev).ports)
        EXPECT_FALSE(name.starts_with("#state:")) << name;
}

// The held 10 differs from the initial 1, so a reseeded `a` would show. `b` has no value and takes
// its initial 2.
TEST(Seed, MissingPortsOnly) {
    Doc d("port a = 1\nport b = 2\n");
    EvaluatorProbe::tables(d.ev).ports["a"] = Value::integer(10);
    EvaluatorProbe::tables(d.ev).ports.erase("b");
    auto msgs = seed_missing_ports(d.g, d.e.symbols, d.e.names, d.ev);
    EXPECT_TRUE(msgs.empty());
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("a"), Value::integer(10));
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("b"), Value::integer(2));
}

} // namespace
} // namespace glimmer::eval
