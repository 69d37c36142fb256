// The evaluator core: memo reuse, read sets, early cut-off, verification without
// computation, the step ceiling, cancellation, and cones deeper than the native stack.
#include <bit>
#include <limits>

#include "eval/interp_entries.h"
#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"

namespace glimmer::eval {
namespace {

using testing::G;

TEST(Engine, SameNodeTwiceAtOneRevisionComputesOnce) {
    G t;
    NodeId l = t.list({t.i(1), t.port("p")});
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["p"] = Value::integer(2);
    EXPECT_EQ(testing::text_of(ev.eval(t.g, l)), "Value(List([Int(1), Int(2)]))");
    const auto computed = ev.outputs().stats.computed;
    EXPECT_EQ(computed, 3u);
    ev.eval(t.g, l);
    EXPECT_EQ(ev.outputs().stats.computed, computed);
    ASSERT_NE(ev.current(l), nullptr);
    EXPECT_EQ(ev.reads_of(l)->names(), std::vector<std::string>{"p"});
}

TEST(Engine, CommitOfAnUnreadPortConfirmsWithoutComputing) {
    G t;
    NodeId l = t.list({t.port("p"), t.i(3)});
    NodeId other = t.port("q");
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["p"] = Value::integer(1);
    EvaluatorProbe::tables(ev).ports["q"] = Value::integer(1);
    ev.eval(t.g, l);
    ev.eval(t.g, other);
    ASSERT_TRUE(ev.commit({{"q", Value::integer(5)}}).ok());
    EXPECT_EQ(ev.current(l), nullptr);
    const auto computed = ev.outputs().stats.computed;
    ev.eval(t.g, l);
    EXPECT_EQ(ev.outputs().stats.computed, computed);
    EXPECT_NE(ev.current(l), nullptr);
    EXPECT_EQ(ev.memo_of(l)->changed_at, 0u);
    // The reader of the written port is recomputed.
    EXPECT_EQ(testing::text_of(ev.eval(t.g, other)), "Value(Int(5))");
    EXPECT_EQ(ev.outputs().stats.computed, computed + 1);
}

// A node picks an entry of a map by a Str port; switching the key recomputes it, and its
// dependant is recomputed only when the new result is not the same scalar.
TEST(Engine, EarlyCutOffComparesScalarsBitForBit) {
    struct Case {
        const char* name;
        Op first, second;
        bool cut;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"equal reals", Op::Real{0.5}, Op::Real{0.5}, true},
        {"zero and negative zero", Op::Real{0.0}, Op::Real{-0.0}, false},
        {"one NaN pattern", Op::Real{nan}, Op::Real{nan}, true},
        {"Int against Real", Op::Int{1}, Op::Real{1.0}, false},
        {"equal ints", Op::Int{3}, Op::Int{3}, true},
        {"equal truths", Op::Bool{true}, Op::Bool{true}, true},
        {"equal texts", Op::Str{"a"}, Op::Str{"a"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        G t;
        NodeId m = t.add(Op::Map{{"a", "b"}, {t.add(c.first), t.add(c.second)}});
        NodeId pick = t.add(Op::Subscript{m, {SelOp{SelOp::Index{t.port("k")}}}});
        NodeId dep = t.list({pick});
        Evaluator ev;
        EvaluatorProbe::tables(ev).ports["k"] = Value::str("a");
        ev.eval(t.g, dep);
        ASSERT_TRUE(ev.commit({{"k", Value::str("b")}}).ok());
        const auto computed = ev.outputs().stats.computed;
        ev.eval(t.g, dep);
        EXPECT_EQ(ev.memo_of(pick)->changed_at, c.cut ? 0u : 1u);
        EXPECT_EQ(ev.memo_of(dep)->changed_at, c.cut ? 0u : 1u);
        // The port read and the pick always; the dependant only without cut-off.
        EXPECT_EQ(ev.outputs().stats.computed - computed, c.cut ? 2u : 3u);
        EXPECT_EQ(ev.memo_of(dep)->verified_at, 1u);
    }
}

TEST(Engine, AFailureIsMemoisedAndRecomputedLikeAValue) {
    G t;
    NodeId read = t.list({t.port("p")});
    Evaluator ev;
    EvalResult first = ev.eval(t.g, read);
    ASSERT_TRUE(first.is_error());
    EXPECT_EQ(first.error().message, "port `p` has no value (unseeded)");
    EXPECT_EQ(first.error().origin, t.port("p"));
    EXPECT_TRUE(ev.reads_of(read)->contains("p"));
    ASSERT_TRUE(ev.commit({{"q", Value::integer(1)}}).ok());
    EvaluatorProbe::tables(ev).port_errors["p"] = fail("still missing");
    ASSERT_TRUE(ev.commit({{"p", Value::integer(1)}}).ok());
    EXPECT_EQ(testing::text_of(ev.eval(t.g, read)), "Value(List([Int(1)]))");
    EXPECT_EQ(ev.memo_of(read)->changed_at, 2u);
}

TEST(Engine, StepCeilingRefusesTheComputationPastTheBudget) {
    // A chain of ten nodes: with a ceiling of ten it evaluates, with nine it fails.
    G t;
    NodeId top = t.s("base");
    for (int k = 1; k < 10; ++k)
        top = t.if_(t.b(true), top, t.s("other"));
    // Nine conditionals, nine `true` nodes share one id, and the base: eleven nodes, but
    // `true` is computed once, so the chain costs 1 + 1 + 9 = 11 computations.
    for (auto [ceiling, ok] : {std::pair{11u, true}, std::pair{10u, false}}) {
        Evaluator ev;
        EvaluatorProbe::limits(ev).ceiling = ceiling;
        EvalResult r = ev.eval_capped(t.g, top);
        EXPECT_EQ(r.is_value(), ok) << ceiling;
        EXPECT_FALSE(EvaluatorProbe::work(ev).budget.has_value());
        if (!ok) {
            EXPECT_EQ(r.error().display(), "step ceiling: this cone cost more than " + std::to_string(ceiling) +
                                               " node visits — raise STEP_CEILING, stated at eval/outcome.h");
            EXPECT_TRUE(r.error().limit());
            // The node that ran out is not memoised; its dependants hold the failure until a
            // commit drops it, and the next capped evaluation starts from a full budget.
            ASSERT_TRUE(ev.memo_of(top));
            EvaluatorProbe::limits(ev).ceiling = 11;
            ASSERT_TRUE(ev.commit({}).ok());
            EXPECT_FALSE(ev.memo_of(top));
            EXPECT_TRUE(ev.eval_capped(t.g, top).is_value());
        }
    }
    EXPECT_EQ(step_ceiling_failure(STEP_CEILING).display(),
              "step ceiling: this cone cost more than 1000000 node visits — raise STEP_CEILING, stated at "
              "eval/outcome.h");
    EXPECT_FALSE(step_ceiling_failure(STEP_CEILING).origin.has_value());
}

// An operand the budget cannot bring up to date is not taken as unchanged: its dependants
// would otherwise be confirmed over a value that was never checked.
TEST(Engine, SpentBudgetNeverConfirmsAStaleCone) {
    G t;
    NodeId inner = t.list({t.port("p")});
    NodeId outer = t.list({inner});
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["p"] = Value::integer(1);
    ev.eval(t.g, outer);
    ASSERT_TRUE(ev.commit({{"p", Value::integer(2)}}).ok());
    EvaluatorProbe::limits(ev).ceiling = 0;
    EvalResult r = ev.eval_capped(t.g, outer);
    ASSERT_TRUE(r.is_error());
    EXPECT_TRUE(r.error().limit());
    EXPECT_EQ(ev.current(outer), nullptr);
    EXPECT_EQ(testing::text_of(ev.eval(t.g, outer)), "Value(List([List([Int(2)])]))");
}

TEST(Engine, CancelledEvaluationChangesNothing) {
    G t;
    NodeId done = t.list({t.i(1)});
    NodeId fresh = t.list({t.i(2)});
    Evaluator ev;
    ev.eval(t.g, done);
    ev.settings().cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_TRUE(ev.eval(t.g, done).is_cancelled());
    EXPECT_TRUE(ev.eval(t.g, fresh).is_cancelled());
    EXPECT_FALSE(EvaluatorProbe::tables(ev).memo.contains(fresh));
    // `done` alone: the literal beneath it is read, not memoised.
    EXPECT_EQ(EvaluatorProbe::tables(ev).memo.size(), 1u);
}

TEST(Engine, VerifyCurrentNeverComputes) {
    G t;
    NodeId p = t.port("p");
    NodeId l = t.list({p});
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["p"] = Value::integer(1);
    ev.eval(t.g, l);
    ASSERT_TRUE(ev.verify_current(t.g, l).has_value());
    ASSERT_TRUE(ev.commit({{"p", Value::integer(2)}}).ok());
    EXPECT_EQ(ev.current(l), nullptr);
    const auto computed = ev.outputs().stats.computed;
    EXPECT_FALSE(ev.verify_current(t.g, l).has_value());
    EXPECT_EQ(ev.outputs().stats.computed, computed);
    EXPECT_EQ(ev.memo_of(p)->verified_at, 0u);
    EXPECT_FALSE(ev.verify_current(t.g, t.list({t.i(9)})).has_value());
    // A commit of another port leaves it confirmable.
    ev.eval(t.g, l);
    ASSERT_TRUE(ev.commit({{"q", Value::integer(2)}}).ok());
    EXPECT_EQ(testing::text_of(*ev.verify_current(t.g, l)), "Value(List([Int(2)]))");
}

TEST(Engine, StateNodeWithAChangedInstanceIsRecomputed) {
    G t;
    NodeId st = t.add(Op::State{4, 0, t.i(5)});
    NodeId dep = t.list({st});
    Evaluator ev;
    EXPECT_EQ(testing::text_of(ev.eval(t.g, dep)), "Value(List([Int(5)]))");
    EXPECT_EQ(EvaluatorProbe::tables(ev).ports.at("#state:4:"), Value::integer(5));
    EXPECT_TRUE(ev.outputs().instances.at(4).contains("#state:4:"));
    ASSERT_TRUE(ev.commit({{"#state:4:", Value::integer(6)}}).ok());
    EXPECT_EQ(testing::text_of(ev.eval(t.g, dep)), "Value(List([Int(6)]))");
}

// ---- Cones deeper than the native stack --------------------------------------------------

#ifdef GLIMMER_SANITIZED
constexpr int CHAIN = 50000;
#else
constexpr int CHAIN = 200000;
#endif

TEST(Engine, ChainOfConditionalsEvaluatesAndReverifies) {
    G t;
    NodeId yes = t.b(true);
    NodeId other = t.s("other");
    NodeId top = t.port("p");
    for (int k = 0; k < CHAIN; ++k)
        top = t.if_(yes, top, other);
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["p"] = Value::str("base");
    EXPECT_EQ(testing::text_of(ev.eval(t.g, top)), "Value(Str(\"base\"))");
    EXPECT_GT(ev.outputs().stats.unwound, 0u);
    ASSERT_TRUE(ev.commit({{"p", Value::str("next")}}).ok());
    EXPECT_FALSE(ev.verify_current(t.g, top).has_value());
    EXPECT_EQ(testing::text_of(ev.eval(t.g, top)), "Value(Str(\"next\"))");
    ASSERT_TRUE(ev.commit({{"q", Value::str("elsewhere")}}).ok());
    EXPECT_EQ(testing::text_of(*ev.verify_current(t.g, top)), "Value(Str(\"next\"))");
}

TEST(Engine, ChainOfSumsEvaluatesOrFailsInWords) {
    G t;
    NodeId one = t.i(1);
    NodeId first = t.bin(BinOp::Add, t.port("p"), one);
    NodeId top = first;
    for (int k = 1; k < CHAIN; ++k)
        top = t.bin(BinOp::Add, top, one);
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["p"] = Value::integer(0);
    EvalResult r = ev.eval_capped(t.g, top);
    if (r.is_value()) {
        EXPECT_EQ(r.value(), Value::integer(CHAIN));
    } else {
        // Until the operators land: the first sum's refusal, passed up unchanged.
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().origin, first);
        EXPECT_NE(r.error().message.find("+"), std::string::npos);
    }
}

TEST(Engine, ChainOfBuiltinCallsPassesTheDeepestFailureUp) {
    G t;
    NodeId top = t.s("x");
    NodeId first = 0;
    for (int k = 0; k < CHAIN; ++k) {
        top = t.call("trim", {top});
        if (k == 0)
            first = top;
    }
    Evaluator ev;
    EvalResult r = ev.eval(t.g, top);
    if (r.is_error())
        EXPECT_EQ(r.error().origin, first);
    else
        EXPECT_EQ(r.value(), Value::str("x"));
}

// The same chains written as a document: each binding the previous plus one, or a
// conditional over the previous.
TEST(Engine, DocumentOfChainedBindingsEvaluates) {
    std::string text = "port flag = true\nport base = 0\nx0 = base\ny0 = base\n";
    text.reserve(std::size_t(CHAIN) * 64);
    for (int k = 1; k <= CHAIN; ++k) {
        const std::string n = std::to_string(k), p = std::to_string(k - 1);
        text += "x" + n + " = if flag then x" + p + " else \"other\"\n";
        text += "y" + n + " = y" + p + " + 1\n";
    }
    testing::Doc d(text);
    ASSERT_TRUE(d.seeding.empty());
    const std::string last = std::to_string(CHAIN);
    EXPECT_EQ(testing::text_of(d.eval("x" + last)), "Value(Int(0))");
    EvalResult sum = d.eval("y" + last);
    if (sum.is_value())
        EXPECT_EQ(sum.value(), Value::integer(CHAIN));
    else
        EXPECT_EQ(sum.error().origin, d.sym("y1"));
    ASSERT_TRUE(d.ev.commit({{"base", Value::integer(5)}}).ok());
    EXPECT_EQ(testing::text_of(d.eval("x" + last)), "Value(Int(5))");
}

// Bindings and fold steps that each wrap the value before them: past the bound the value
// is refused where it is made, and the evaluator lets go of what it built with no deep
// recursion (the test ends by destroying a document several times deeper than the bound).
TEST(Engine, ValuesNestingPastTheBoundAreRefused) {
    const int deepest = static_cast<int>(VALUE_NESTING_LIMIT);
    std::string text = "l0 = [0]\nm0 = {a: 0}\nf = fold s = [0] for x in 0..5000 { [s, x] }\n";
    for (int k = 1; k < 20 * deepest; ++k) {
        const std::string n = std::to_string(k), p = std::to_string(k - 1);
        text += "l" + n + " = [l" + p + ", " + n + "]\nm" + n + " = {a: m" + p + ", n: " + n + "}\n";
    }
    testing::Doc d(text);
    for (const char* chain : {"l", "m"}) {
        const std::string name = chain;
        // l0 and m0 are one level deep: the last value allowed is at index deepest - 1.
        EvalResult last = d.eval(name + std::to_string(deepest - 1));
        ASSERT_TRUE(last.is_value()) << name;
        EXPECT_EQ(last.value().nesting(), VALUE_NESTING_LIMIT);
        for (int k : {deepest, 20 * deepest - 1}) {
            EvalResult past = d.eval(name + std::to_string(k));
            ASSERT_TRUE(past.is_error()) << name << k;
            EXPECT_NE(past.error().message.find("more than 1000 levels deep"), std::string::npos)
                << past.error().message;
        }
    }
    EvalResult folded = d.eval("f");
    ASSERT_TRUE(folded.is_error());
    EXPECT_NE(folded.error().message.find("more than 1000 levels deep"), std::string::npos);
}

// Each binding lists the one before twice: almost no memory, yet twice the items to walk
// at every line. The first value past the bound is refused, and so is arithmetic over it
// (which would have built every item), in far less time than a walk of 2^60 items.
TEST(Engine, ValuesWeighingPastTheBoundAreRefused) {
    std::string text = "d0 = [1, 2]\nm0 = {a: 1}\n";
    for (int k = 1; k <= 60; ++k) {
        const std::string n = std::to_string(k), p = std::to_string(k - 1);
        text += "d" + n + " = [d" + p + ", d" + p + "]\nm" + n + " = {a: m" + p + ", b: m" + p + "}\n";
    }
    text += "plus = d60 + 1\n";
    testing::Doc d(text);
    // d_k holds 2^(k+2) - 1 values, m_k 3 * 2^k - 1.
    ASSERT_TRUE(d.eval("d22").is_value());
    EXPECT_EQ(d.eval("d22").value().weight(), VALUE_WEIGHT_LIMIT - 1);
    ASSERT_TRUE(d.eval("m22").is_value());
    for (const char* name : {"d23", "d60", "m23", "m60", "plus"}) {
        EvalResult r = d.eval(name);
        ASSERT_TRUE(r.is_error()) << name;
        EXPECT_NE(r.error().message.find("more than 16777216 items in all"), std::string::npos)
            << r.error().message;
    }
}

TEST(Engine, DeepChainUnderACeilingSpendsTheBudgetOnce) {
    G t;
    NodeId yes = t.b(true);
    NodeId other = t.s("other");
    NodeId top = t.s("base");
    for (int k = 0; k < 5000; ++k)
        top = t.if_(yes, top, other);
    // The base, `true` and 5000 conditionals: taking out deep nodes must not charge twice.
    Evaluator ev;
    EvaluatorProbe::limits(ev).ceiling = 5002;
    EXPECT_TRUE(ev.eval_capped(t.g, top).is_value());
    Evaluator short_of_one;
    EvaluatorProbe::limits(short_of_one).ceiling = 5001;
    EvalResult r = short_of_one.eval_capped(t.g, top);
    ASSERT_TRUE(r.is_error());
    EXPECT_TRUE(r.error().limit());
}

TEST(Engine, OpenChainPastTheBoundFailsInWords) {
    G t;
    NodeId yes = t.b(true);
    NodeId other = t.s("other");
    NodeId top = t.slot(SlotKind::acc(), 0);
    NodeId shallow = 0;
    for (int k = 0; k < 3000; ++k) {
        top = t.if_(yes, top, other);
        if (k == 500)
            shallow = top;
    }
    ASSERT_TRUE(t.g.open_depth(top).has_value());
    Evaluator ev;
    EvaluatorProbe::work(ev).frames[0] = Frame{Frame::Fold{Value::str("acc"), std::nullopt}};
    EXPECT_EQ(testing::text_of(ev.eval(t.g, shallow)), "Value(Str(\"acc\"))");
    EvaluatorProbe::work(ev).open_results.clear();
    EvalResult r = ev.eval(t.g, top);
    ASSERT_TRUE(r.is_error());
    EXPECT_TRUE(r.error().limit());
    EXPECT_NE(r.error().message.find("nests deeper than 1024 levels"), std::string::npos);

    // An open node over a deep closed chain, asked for as an operand from outside any
    // evaluation: the chain is taken out and the open node answers under its frame.
    NodeId closed = t.port("p");
    for (int k = 0; k < 5000; ++k)
        closed = t.if_(yes, closed, other);
    NodeId mixed = t.list({t.slot(SlotKind::acc(), 0), closed});
    EvaluatorProbe::tables(ev).ports["p"] = Value::str("deep");
    EvaluatorProbe::work(ev).open_results.clear();
    ReadSet reads;
    EXPECT_EQ(testing::text_of(Interp::child(ev, t.g, mixed, reads)),
              "Value(List([Str(\"acc\"), Str(\"deep\")]))");
    EXPECT_TRUE(reads.contains("p"));

    // The same with a budget that runs out inside the chain: a worded limit, no endless retry.
    Evaluator capped;
    EvaluatorProbe::work(capped).frames = EvaluatorProbe::work(ev).frames;
    EvaluatorProbe::tables(capped).ports = EvaluatorProbe::tables(ev).ports;
    EvaluatorProbe::work(capped).budget = 300;
    ReadSet none;
    EvalResult spent = Interp::child(capped, t.g, mixed, none);
    ASSERT_TRUE(spent.is_error());
    EXPECT_TRUE(spent.error().limit());
    EXPECT_GT(capped.outputs().stats.unwound, 0u);
}

// ---- Literals read, not memoised ---------------------------------------------------------

// Each document's every binding, evaluated with literals beneath a node read from the graph
// and with them memoised: the same results, read sets and count of computations, before and
// after a port write and a reload that changes literals, and under a small ceiling.
TEST(Engine, LiteralsReadFromTheGraphAnswerAsTheirMemosDid) {
    struct Case {
        const char* what;
        const char* text;
        const char* edited;
        std::vector<std::pair<std::string, Value>> writes;
    };
    const Case cases[] = {
        {"a literal root shared by many readers",
         "port p = 2\na = 3\nb = a + 1\nc = [3, 3, 3.5, \"t\", true, none]\nd = p * 3 + 3\ne = \"a\" + 1\n",
         "port p = 2\na = 4\nb = a + 1\nc = [3, 4, 3.5, \"u\", true, none]\nd = p * 3 + 4\ne = \"a\" + 1\n",
         {{"p", Value::integer(5)}}},
        {"literals under folds, comprehensions and branches",
         "port n = 5\nxs = for i in 0..n { if i > 2 then 1.5 else 2.5 }\n"
         "s = reduce acc = 0 for i in 0..n { acc + 2 }\n"
         "t = reduce s = \"\" for i in 0..n { s + (if i > 1 then \"a\" else \"b\") }\n"
         "m = {a: 1, b: \"x\"}[\"b\"]\nk = if n > 3 then 7 else 8\n",
         "port n = 5\nxs = for i in 0..n { if i > 2 then 1.5 else 3.5 }\n"
         "s = reduce acc = 0 for i in 0..n { acc + 3 }\n"
         "t = reduce s = \"\" for i in 0..n { s + (if i > 1 then \"a\" else \"c\") }\n"
         "m = {a: 1, b: \"y\"}[\"b\"]\nk = if n > 3 then 7 else 9\n",
         {{"n", Value::integer(2)}}},
        {"literals a view reads by id",
         "port v = 1.0\nmain = block { text(\"hi\"), text(3), text(v) }\n",
         "port v = 1.0\nmain = block { text(\"ho\"), text(3), text(v + 1) }\n", {{"v", Value::real(2.0)}}},
        {"a view confirmed over its literals",
         "port v = 1.0\nw = if v > 0 then 1 else 2\nmain = block { \"hi\", w, 2.5 }\n",
         "port v = 1.0\nw = if v > 0 then 1 else 2\nmain = block { \"ho\", w, 2.5 }\n", {{"v", Value::real(2.0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Doc read(c.text), kept(c.text);
        kept.ev.settings().read_literals = false;
        auto same = [&](const char* when) {
            SCOPED_TRACE(when);
            ASSERT_EQ(read.e.symbols.size(), kept.e.symbols.size());
            for (std::size_t i = 0; i < read.e.symbols.size(); ++i) {
                const std::string& name = read.e.symbols[i].name;
                EXPECT_EQ(testing::text_of(read.eval(name)), testing::text_of(kept.eval(name))) << name;
                const ReadSet* a = read.ev.reads_of(read.sym(name));
                const ReadSet* b = kept.ev.reads_of(kept.sym(name));
                ASSERT_EQ(a == nullptr, b == nullptr) << name;
                if (a) {
                    EXPECT_EQ(a->names(), b->names()) << name;
                }
            }
            EXPECT_EQ(read.ev.outputs().stats.computed, kept.ev.outputs().stats.computed);
            EXPECT_LE(read.ev.tables().memo.size(), kept.ev.tables().memo.size());
        };
        same("first");
        ASSERT_TRUE(read.ev.commit(c.writes).ok());
        ASSERT_TRUE(kept.ev.commit(c.writes).ok());
        same("after a write");
        read.load(c.edited);
        kept.load(c.edited);
        same("after a reload");
        // A capped evaluation from no memo spends the same steps on each binding.
        for (std::uint64_t ceiling : {2u, 3u, 5u, 8u}) {
            testing::Doc capped_read(c.text), capped_kept(c.text);
            capped_kept.ev.settings().read_literals = false;
            EvaluatorProbe::limits(capped_read.ev).ceiling = EvaluatorProbe::limits(capped_kept.ev).ceiling = ceiling;
            for (const Symbol& s : capped_read.e.symbols)
                EXPECT_EQ(testing::text_of(capped_read.ev.eval_capped(capped_read.g, s.node)),
                          testing::text_of(capped_kept.ev.eval_capped(capped_kept.g, capped_kept.sym(s.name))))
                    << s.name << " under " << ceiling;
        }
    }
}

// A literal beneath a node has no memo and no read set; a literal root, and a literal that
// a view evaluates, which the scene reads by id, have theirs.
TEST(Engine, ALiteralBeneathANodeIsReadNotMemoised) {
    G t;
    const NodeId one = t.i(1);
    const NodeId l = t.list({one, t.port("p"), one});
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["p"] = Value::integer(2);
    EXPECT_EQ(testing::text_of(ev.eval(t.g, l)), "Value(List([Int(1), Int(2), Int(1)]))");
    EXPECT_FALSE(ev.memo_of(one));
    EXPECT_FALSE(ev.reads_of(one));
    EXPECT_EQ(ev.tables().memo.size(), 2u);
    EXPECT_EQ(ev.tables().reads.size(), 2u);
    // Recomputing the reader reads it again, and charges nothing.
    ASSERT_TRUE(ev.commit({{"p", Value::integer(3)}}).ok());
    const auto computed = ev.outputs().stats.computed;
    EXPECT_EQ(testing::text_of(ev.eval(t.g, l)), "Value(List([Int(1), Int(3), Int(1)]))");
    EXPECT_EQ(ev.outputs().stats.computed - computed, 2u);
    EXPECT_FALSE(ev.memo_of(one));
    // Asked for itself, it is a root.
    EXPECT_EQ(testing::text_of(ev.eval(t.g, one)), "Value(Int(1))");
    ASSERT_TRUE(ev.memo_of(one));
    EXPECT_EQ(ev.memo_of(one)->verified_at, ev.revision());

    testing::Doc d("main = block { text(7), [text(3.5)] }\nx = [7, 3.5]\n");
    ASSERT_TRUE(d.eval("main").is_value());
    for (const Op& op : {Op(Op::Int{7}), Op(Op::Real{3.5})}) {
        const NodeId lit = d.g.intern(op);
        EXPECT_TRUE(d.ev.memo_of(lit)) << lit;
    }
    // A text is memoised: its memo's storage is shared by every read.
    testing::Doc plain("x = [true, 3.5, none, \"a text longer than fifteen bytes\"]\n");
    ASSERT_TRUE(plain.eval("x").is_value());
    EXPECT_EQ(plain.ev.tables().memo.size(), 2u);
}

} // namespace
} // namespace glimmer::eval
