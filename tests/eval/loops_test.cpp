// Comprehensions, folds and body-local state across commits: what the golden documents
// cannot show (several commits, the sweep, cancellation, budgets, raise hints, read sets).
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "eval/outcome.h"
#include "eval/interp_entries.h"
#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"
#include "value/display.h"

namespace glimmer::testing {
namespace {

using eval::EvalResult;

std::string shown(const EvalResult& r) {
    if (r.is_value())
        return value::display(r.value());
    if (r.is_error())
        return "! " + r.error().message;
    return "cancelled";
}

Value int_field(Components xs) {
    ArrayData a;
    a.elem = Elem::integer();
    a.shape = {xs.size()};
    a.data = std::move(xs);
    return Value::array(std::move(a));
}

std::set<std::string> instance_ports(const eval::Evaluator& ev) {
    std::set<std::string> out;
    for (const auto& [name, v] : eval::EvaluatorProbe::tables(ev).ports)
        if (eval::is_instance_port(name))
            out.insert(name);
    return out;
}

// A state inside a comprehension over a field: each element value keeps its instance when
// the field is reordered, repeated values are told apart by their occurrence, and a walk
// that no longer reaches an instance lets the sweep remove it.
TEST(Loops, StateInstancesFollowElementsAcrossCommits) {
    Doc d("port xs = 0\ncounts = for x in xs { state c := x * 100, c + 1 }\n");
    ASSERT_TRUE(d.ev.commit({{"xs", int_field({10, 20, 10})}}).ok());
    (void)d.ev.take_instances();
    EXPECT_EQ(shown(d.eval("counts")), shown(int_field({1001, 2001, 1001})));
    ASSERT_EQ(d.ev.outputs().instances.size(), 1u);
    const auto serial = d.ev.outputs().instances.begin()->first;
    const std::string pre = "#state:" + std::to_string(serial) + ":";
    const std::set<std::string> first{pre + "[i10;@0]", pre + "[i20;@0]", pre + "[i10;@1]"};
    EXPECT_EQ(instance_ports(d.ev), first);
    EXPECT_EQ(d.ev.outputs().instances.at(serial), first);

    // The instances hold their own values: a commit to one of them shows at its element.
    ASSERT_TRUE(d.ev.commit({{pre + "[i20;@0]", Value::integer(5)}}).ok());
    EXPECT_EQ(shown(d.eval("counts")), shown(int_field({1001, 6, 1001})));

    // Reordered and shortened: 20 and the first 10 keep their instances.
    ASSERT_TRUE(d.ev.commit({{"xs", int_field({20, 10})}}).ok());
    (void)d.ev.take_instances();
    EXPECT_EQ(shown(d.eval("counts")), shown(int_field({6, 1001})));
    const std::set<std::string> live{pre + "[i20;@0]", pre + "[i10;@0]"};
    EXPECT_EQ(d.ev.outputs().instances.at(serial), live);
    // Until the sweep, the instance no walk reached is still there.
    EXPECT_TRUE(eval::EvaluatorProbe::tables(d.ev).ports.contains(pre + "[i10;@1]"));
    d.ev.sweep_instances(d.ev.outputs().instances);
    EXPECT_EQ(instance_ports(d.ev), live);
    EXPECT_FALSE(eval::EvaluatorProbe::tables(d.ev).port_revs.contains(pre + "[i10;@1]"));
    // The memo that read the swept instance is gone; the value is the same when asked again.
    EXPECT_EQ(shown(d.eval("counts")), shown(int_field({6, 1001})));
}

TEST(Loops, SweepTouchesOnlyTheSerialsItIsGiven) {
    eval::Evaluator ev;
    for (const char* name : {"#state:3:[i1;@0]", "#state:3:", "#state:4:[i1;@0]", "#state:31:"})
        eval::EvaluatorProbe::tables(ev).ports[name] = Value::integer(1);
    eval::EvaluatorProbe::outputs(ev).committed.insert("#state:3:[i1;@0]");
    ev.sweep_instances({{3, {}}});
    EXPECT_EQ(instance_ports(ev), (std::set<std::string>{"#state:4:[i1;@0]", "#state:31:"}));
    EXPECT_TRUE(ev.outputs().committed.empty());
    EXPECT_FALSE(eval::is_instance_port("#stat"));
    EXPECT_FALSE(eval::is_instance_port("#load:x"));
    EXPECT_TRUE(eval::is_instance_port("#state:"));
}

TEST(Loops, ConeHasStateIsRememberedForEveryNodeVisited) {
    Doc d("port p = 1\nplain = for i in 0..3 { i + p }\nheld = for i in 0..3 { state c := i, c + p }\n");
    EXPECT_FALSE(eval::Interp::cone_has_state(d.ev, d.g, d.sym("plain")));
    EXPECT_TRUE(eval::Interp::cone_has_state(d.ev, d.g, d.sym("held")));
    const auto known = eval::EvaluatorProbe::work(d.ev).state_cones.size();
    EXPECT_GT(known, 4u);
    EXPECT_TRUE(eval::Interp::cone_has_state(d.ev, d.g, d.sym("held")));
    EXPECT_EQ(eval::EvaluatorProbe::work(d.ev).state_cones.size(), known);
}

// A body of coordinates and numbers runs compiled unless the evaluation is capped; both ways
// answer the same field, element type and numbers included.
TEST(Loops, CompiledBodiesAnswerWhatTheInterpreterAnswers) {
    const char* bodies[] = {
        "for i in 0..5 { i * 0.5 + 1.0 }",
        "for i in -3..3 { i * i - 3 }",
        "for i in 0..4 { i / 2 }",
        "for i in 0..3 { 1.0 / i }",
        "for (i, j) in [2..4, 3] { (i - j) * k }",
        "for i in 0..3 { i * 4611686018427387904 + 9223372036854775807 }",
        "for i in 0..3 { k }",
        "for i in 0..3 { for j in 0..2 { i + j } }",
    };
    for (const char* body : bodies) {
        Doc d(std::string("port k = 3\nout = ") + body + "\n");
        EvalResult fast = d.eval("out");
        const auto fast_nodes = d.ev.outputs().stats.computed;
        eval::EvaluatorProbe::tables(d.ev).memo.clear();
        eval::EvaluatorProbe::limits(d.ev).ceiling = 1000;
        EvalResult slow = d.ev.eval_capped(d.g, d.sym("out"));
        ASSERT_TRUE(slow.is_value() || slow.is_error()) << body;
        EXPECT_EQ(debug_text(fast), debug_text(slow)) << body;
        if (body == bodies[0]) {
            EXPECT_LT(fast_nodes * 2, d.ev.outputs().stats.computed - fast_nodes)
                << "the compiled path was not taken: " << fast_nodes << " then "
                << d.ev.outputs().stats.computed;
        }
        EXPECT_TRUE(d.ev.reads_of(d.sym("out"))->contains("k") ||
                    std::string(body).find(" k ") == std::string::npos)
            << body;
    }
}

// A raised flag stops the walk before its next site, and the frames are as they were.
TEST(Loops, CancelledWalkRestoresTheFrames) {
    Doc d("xs = for i in 0..1000 { i * 2 }\nfolded = reduce s = 0 for x in 0..1000 { s + x }\n");
    d.ev.settings().cancel = std::make_shared<std::atomic<bool>>(true);
    const eval::Frame outer{eval::Frame::Fold{Value::integer(9), std::nullopt}};
    eval::EvaluatorProbe::work(d.ev).frames[0] = outer;
    EXPECT_TRUE(d.eval("xs").is_cancelled());
    EXPECT_TRUE(d.eval("folded").is_cancelled());
    ASSERT_EQ(eval::EvaluatorProbe::work(d.ev).frames.size(), 1u);
    EXPECT_EQ(eval::EvaluatorProbe::work(d.ev).frames.at(0).if_fold()->acc, Value::integer(9));
    d.ev.settings().cancel->store(false);
    eval::EvaluatorProbe::work(d.ev).frames.clear();
    EXPECT_EQ(shown(d.eval("folded")), "499500");
    EXPECT_TRUE(eval::EvaluatorProbe::work(d.ev).frames.empty());
    EXPECT_TRUE(eval::EvaluatorProbe::work(d.ev).open_results.empty());
}

// Each site costs a unit of a capped evaluation's budget.
TEST(Loops, WalkSitesSpendTheBudget) {
    Doc d("xs = for i in 0..100 { 1.0 }\n");
    eval::EvaluatorProbe::limits(d.ev).ceiling = 50;
    EvalResult r = d.ev.eval_capped(d.g, d.sym("xs"));
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message, eval::step_ceiling_failure(50).message);
    EXPECT_TRUE(r.error().limit());
    eval::EvaluatorProbe::limits(d.ev).ceiling = 1000;
    eval::EvaluatorProbe::tables(d.ev).memo.clear();
    EXPECT_TRUE(d.ev.eval_capped(d.g, d.sym("xs")).is_value());
}

TEST(Loops, CapFailureCarriesItsRaiseHintAndIsTriedAgainAfterACommit) {
    Doc d("port n = 4\nr = reduce s = 0 for x in 0..n: {max_iter: 3} { s + x }\n");
    EvalResult r = d.eval("r");
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message, "`reduce`: `max_iter` reached — 3 iteration(s) without the driver exhausting or the "
                                 "guard falsifying");
    ASSERT_TRUE(r.error().raise);
    EXPECT_EQ(r.error().raise->knob, "max_iter");
    EXPECT_TRUE(r.error().limit());
    ASSERT_TRUE(d.ev.commit({{"n", Value::integer(3)}}).ok());
    EXPECT_EQ(shown(d.eval("r")), "3");
}

// A fold's history is bounded in bytes; past the bound it names the ways on.
TEST(Loops, LongHistoryOfALargeAccumulatorIsRefused) {
    Doc d("big = fold s = for i in 0..1000 { 0.0 } while true { s }\n"
          "lists = fold s = [for i in 0..1000 { 0.0 }] while true { s }\n"
          "last = reduce s = for i in 0..1000 { 0.0 } for x in 0..3000 { s }\n");
    // 8000 bytes a row: a bound of 1 MiB holds 131 rows.
    eval::EvaluatorProbe::limits(d.ev).history_limit = 1 << 20;
    // A List history counts its items' numbers and a little more.
    EXPECT_EQ(d.eval("lists").error().message, eval::fold_history_failure(1 << 20, 130).message);
    EvalResult r = d.eval("big");
    EXPECT_EQ(r.error().message, eval::fold_history_failure(1 << 20, 131).message);
    ASSERT_TRUE(r.is_error());
    EXPECT_NE(r.error().message.find("`fold`: the history would hold more than"), std::string::npos);
    EXPECT_NE(r.error().message.find("`reduce` for the last value only"), std::string::npos);
    // One piece of advice: the message's, and no hint to raise the cap it advises lowering.
    EXPECT_EQ(r.error().display(), r.error().message);
    EXPECT_TRUE(r.error().limit());
    EXPECT_TRUE(d.eval("last").is_value());
}

TEST(Loops, DriverKinds) {
    Doc d("port drv = 0\nr = reduce s = 0 for x in drv { s + 1 }\nf = fold s = 0 for x in drv { x }\n");
    const struct {
        Value driver;
        std::string want;
    } cases[] = {
        {Value::space(IndexSpace::with_shape({3})),
         "! `reduce`: the driver walks one axis, and this index space has rank 1 — write the axis as a range, and let "
                                                    "the comprehension state the box"},
        {Value::range(3, 1, false), "0"},
        {Value::range(2, 2, true), "1"},
        // The end one past an inclusive end saturates, as the length does.
        {Value::range(INT64_MAX - 1, INT64_MAX, true), "1"},
        {Value::str("abc"), "! `reduce`: the driver is a sequence — a List, an Array walked on its leading axis, or a "
                            "range — got Str"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(d.ev.commit({{"drv", c.driver}}).ok());
        EXPECT_EQ(shown(d.eval("r")), c.want) << value::display(c.driver);
    }
    // An Array of rank 2 yields its rows.
    ArrayData m;
    m.elem = Elem::integer();
    m.shape = {2, 3};
    m.data = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(d.ev.commit({{"drv", Value::array(m)}}).ok());
    EvalResult f = d.eval("f");
    ASSERT_TRUE(f.is_error());
    EXPECT_NE(f.error().message.find("shape [] with fiber Int and step 1 answered shape [3] with fiber Int"),
              std::string::npos)
        << f.error().message;
}

// The other branch's reads join the `if`'s read set even when it fails; a Str taken branch
// never evaluates it.
TEST(Loops, BranchMeetingReadSets) {
    Doc d("port on = true\nport p = 0\nport q = 0\n"
          "real = if on then 1.5 else p[\"x\"]\nstr = if on then \"s\" else q\n");
    EXPECT_EQ(shown(d.eval("real")), "1.5");
    EXPECT_TRUE(d.ev.reads_of(d.sym("real"))->contains("p"));
    EXPECT_EQ(shown(d.eval("str")), "\"s\"");
    EXPECT_FALSE(d.ev.reads_of(d.sym("str"))->contains("q"));
}

TEST(Loops, BranchesMeetAtComplex) {
    Doc d("port on = true\nport z = 0\nport w = 0\nlifted = if on then w else z\n");
    ASSERT_TRUE(d.ev.commit({{"z", Value::complex(0, 1)}, {"w", Value::series({1, 2})}}).ok());
    EvalResult r = d.eval("lifted");
    ASSERT_TRUE(r.is_value());
    const ArrayData* a = r.value().if_array();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->elem, Elem::complex());
    EXPECT_EQ(a->shape, std::vector<std::uint64_t>{2});
    EXPECT_EQ(a->data, (Components{1, 0, 2, 0}));
    ArrayData v;
    v.elem = Elem::vec_of(Elem::real(), 2);
    v.data = {1, 2};
    ASSERT_TRUE(d.ev.commit({{"w", Value::array(v)}}).ok());
    EXPECT_EQ(shown(d.eval("lifted")),
              "! `if`'s branches meet at one fiber — this one answers Vector<Real, 2> and that one Complex, and the "
              "meeting is the lattice ℤ ↪ ℝ ↪ ℂ; state the branch that stands out at the fiber the other one carries");
}

} // namespace
} // namespace glimmer::testing

namespace glimmer::testing {
namespace {

// Evaluates `out` with every fast path (`fast`), with no loop compiled (`plain`) and with
// nothing reused in place (`whole`), switching the last two here: the fast ones answer what
// the plain one answers, a failure from the same node, having read the same.
void expect_as_plain(Doc& fast, Doc& plain, Doc& whole, const char* out) {
    plain.ev.settings().compile_bodies = false;
    whole.ev.settings().reuse_unique = false;
    const EvalResult want = plain.eval("out");
    for (Doc* d : {&fast, &whole}) {
        const EvalResult got = d->eval("out");
        EXPECT_EQ(debug_text(got), debug_text(want)) << out;
        if (want.is_error() && got.is_error()) {
            EXPECT_EQ(got.error().origin, want.error().origin) << out;
        }
        EXPECT_EQ(*d->ev.reads_of(d->sym("out")), *plain.ev.reads_of(plain.sym("out"))) << out;
    }
}

// A fold inside another loop's step is met at every outer step. The parts of its header that
// read no loop's frame are evaluated at the first meeting and kept for the rest of the
// evaluation, the others evaluated at each: every shape answers what the plain interpreter
// answers (failures with the same words and origin, the same ports read), and the counter
// sees the kept parts taken.
TEST(Loops, AFoldMetManyTimesAnswersWhatTheInterpreterAnswers) {
    struct Shape {
        const char* out;
        bool kept; // whether a later meeting takes the header kept from the first
    };
    const Shape shapes[] = {
        {"reduce l = [] for i in 0..60 { concat(l, reduce t = [] for j in 0..3 { append(t, i + j) }) }", true},
        {"reduce l = [] for i in 0..60 { concat(l, reduce t = [k] for j in 0..k { append(t, i * j) }) }", true},
        {"reduce s = 0 for i in 0..60 { s + reduce t = 0 for j in 0..40: {max_iter: 50} { t + i - j } }", true},
        // A comprehension's body compiled for all its sites meets the fold once.
        {"for i in 0..30 { reduce t = [] for j in base { append(t, j * i) } }", false},
        {"reduce l = [] for i in 0..30 { append(l, reduce t = [] for j in base { append(t, j * i) }) }", true},
        {"for i in 0..30 { reduce t = [] for j in 0..3 { append(t, j * i) } }", false},
        {"reduce l = [] for i in 0..30 { append(l, fold t = [0] for j in 0..2 { append(t, i) }) }", true},
        {"reduce l = [] for i in 0..30 { append(l, fold t = 0.5 for j in 0..3 { t + i }) }", true},
        {"reduce l = [] for i in 0..30 { append(l, reduce t = 0 for j in 0..40 while t < i { t + j }) }", true},
        // A part that reads the outer frame is evaluated at every meeting, beside those kept.
        {"reduce l = [] for i in 0..30 { concat(l, reduce t = [] for j in 0..i { append(t, j) }) }", true},
        {"reduce l = [] for i in 0..30 { append(l, reduce t = i for j in 0..3 { t + j }) }", true},
        {"reduce l = [] for i in 0..30 { append(l, reduce t = i for j in 0..i: {max_iter: i} { t + j }) }", false},
        {"reduce s = 0 for i in 0..30 { s + reduce t = 0 for j in (if i == 20 then 7 else 0..3) { t + j } }", true},
        {"reduce s = 0 for i in 0..30 { s + reduce t = (if i == 20 then base[9] else 0) for j in 0..3 { t + j } }", true},
        {"reduce s = 0 for i in 0..30 { s + reduce t = 0 for j in 0..3: {max_iter: 22 - i} { t + j } }", true},
        // Failures met at a later meeting, or at the first.
        {"reduce s = 0 for i in 0..30 { s + reduce t = 0 for j in 0..3: {max_iter: k} { t + 10 / (i - 20) } }", true},
        {"reduce s = 0 for i in 0..30 { s + reduce t = 0 for j in 0..5: {max_iter: k} { t + j } }", false},
        {"reduce s = 0 for i in 0..30 { s + reduce t = 0 for j in 0..5: {max_iter: -1} { t + j } }", false},
        {"reduce s = 0 for i in 0..30 { s + reduce t = 0 for j in 7 { t + j } }", false},
        {"reduce s = 0 for i in 0..30 { s + fold t = \"x\" for j in 0..2 { t } }", false},
        {"reduce s = 0 for i in 0..30 { s + reduce t = 0 for j in 0..2: {max_iter: 1.5} { t } }", false},
    };
    const std::string prelude = "port k = 4\nbase = [1, 2, 3]\n";
    for (const Shape& s : shapes) {
        const std::string text = prelude + "out = " + s.out + "\n";
        Doc fast(text), plain(text), whole(text);
        expect_as_plain(fast, plain, whole, s.out);
        EXPECT_EQ(fast.ev.outputs().stats.headers_kept > 0, s.kept) << s.out;
        EXPECT_EQ(plain.ev.outputs().stats.headers_kept, 0u) << s.out;
    }
}

// A loop keeps its accumulator in its frame from one step to the next. A loop at the same
// depth that the step evaluates for the first time (a binding's own fold) takes that frame
// out and puts it back; the accumulator read after it, the guard that ends the loop, and
// every driver's element answer what the plain interpreter answers.
TEST(Loops, AnAccumulatorKeptInItsFrameOutlivesALoopAtTheSameDepth) {
    const char* const shapes[] = {
        "reduce s = [] for i in 0..30 { append(s, i + other) }",
        "reduce s = [] for i in 0..30 while len(s) < 12 { append(concat(s, [other]), i) }",
        "reduce s = [] for i in 0..30 while len(s) < 2 * other { append(s, len(s)) }",
        "fold s = [] for i in 0..4 { append(s, other + len(s)) }",
        "fold s = 0.5 for x in arr { s + x + other }",
        "reduce s = [] for w in words while w != \"mat\" { append(s, w + fmt(other)) }",
        "reduce s = 0 for i in 0..30 { s + reduce t = [] for j in 0..2 { append(t, other) }[1] }",
        "reduce s = [] for i in 0..30 { if i == 9 then s[40] + other else append(s, other) }",
        "reduce s = [] for i in 0..30: {max_iter: 7} { append(s, other) }",
    };
    const std::string prelude =
        "other = reduce t = 0 for j in 0..5 { t + j }\narr = array([1.5, 2.5, 3.5])\n"
        "words = split(\"the cat sat on the mat\", \" \")\n";
    for (const char* out : shapes) {
        const std::string text = prelude + "out = " + out + "\n";
        Doc fast(text), plain(text), whole(text);
        expect_as_plain(fast, plain, whole, out);
        EXPECT_EQ(debug_text(fast.eval("other")), "Value(Int(10))") << out;
    }
}

// A kept header belongs to the evaluation that met it: after a commit changes what it reads,
// or a reload changes the document, the next evaluation meets the header afresh.
TEST(Loops, AKeptHeaderIsMetAfreshAfterACommitOrAReload) {
    const std::string text =
        "port k = 2\nout = reduce l = [] for i in 0..20 { concat(l, reduce t = [k] for j in 0..k { append(t, i) }) }\n";
    Doc d(text);
    EXPECT_EQ(shown(d.eval("out")), shown(Doc(text).eval("out")));
    const std::uint64_t kept = d.ev.outputs().stats.headers_kept;
    EXPECT_EQ(kept, 19u);
    ASSERT_TRUE(d.ev.commit({{"k", Value::integer(3)}}).ok());
    Doc three("port k = 3\nout = reduce l = [] for i in 0..20 { concat(l, reduce t = [k] for j in 0..k { append(t, i) }) }\n");
    three.ev.settings().compile_bodies = false;
    EXPECT_EQ(shown(d.eval("out")), shown(three.eval("out")));
    EXPECT_EQ(d.ev.outputs().stats.headers_kept, 2 * kept);
    // The same fold node after a reload that seeds the port anew: its evaluation meets it afresh.
    d.load("port k = 5\nout = reduce l = [] for i in 0..20 { concat(l, reduce t = [k] for j in 0..k { append(t, i) }) }\n");
    Doc five("port k = 5\nout = reduce l = [] for i in 0..20 { concat(l, reduce t = [k] for j in 0..k { append(t, i) }) }\n");
    five.ev.settings().compile_bodies = false;
    EXPECT_EQ(shown(d.eval("out")), shown(five.eval("out")));
}

} // namespace
} // namespace glimmer::testing

namespace glimmer::testing {
namespace {

// A List a step grows past a million items, in its own storage as it grows: its items and
// their order are those the plain interpreter gives, on either side of a million, however
// many each step adds.
TEST(Loops, AListGrownPastOneRoomKeepsItsItemsInOrder) {
    const std::string text =
        "row = reduce r = [] for q in 0..64 { append(r, q) }\n"
        "out = reduce l = [] for i in 0..17200 { concat(l, if i == 5 or i > 17000 then [i, -i, i] else row) }\n"
        "seen = [len(out), out[0], out[1048574], out[1048575], out[1048576], out[1048577], out[len(out) - 1], "
        "out[len(out) - 2], out[1048576 - 600]]\n";
    Doc fast(text), plain(text);
    plain.ev.settings().compile_bodies = false;
    EXPECT_EQ(debug_text(fast.eval("seen")), debug_text(plain.eval("seen")));
    EXPECT_EQ(debug_text(fast.eval("out")), debug_text(plain.eval("out")));
}

} // namespace
} // namespace glimmer::testing
