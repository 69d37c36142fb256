// A fold's step run as a program made once for its loop (eval/compiled/step_program.h): every
// shape answers what the interpreter answers, failures with the same words and origin, and
// the counter sees which steps the program took.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval/compiled/fold_program.h"
#include "eval/compiled/step_program.h"
#include "tests/eval/eval_fixture.h"

namespace glimmer::testing {
namespace {

struct StepShape {
    const char* out;   // the `out` binding's expression; `n`, `k` and `words` in scope
    bool by_program;   // whether some step runs as the program
};

const char* const STEP_PRELUDE = "n = 400\nport k = 3\nwords = split(\"the cat sat on the mat\", \" \")\n";

// One document evaluated twice, compiled and node by node, each recording the order its
// nodes are computed in.
struct Compared {
    Doc fast, plain;
    std::vector<NodeId> fast_order, plain_order;
    explicit Compared(const std::string& text) : fast(text), plain(text) {
        plain.ev.settings().compile_bodies = false;
        fast.ev.settings().before_compute = [this](NodeId n) { fast_order.push_back(n); };
        plain.ev.settings().before_compute = [this](NodeId n) { plain_order.push_back(n); };
    }
    Compared(const Compared&) = delete; // the hooks point into this one
};


TEST(StepProgram, EveryShapeAnswersWhatTheInterpreterAnswers) {
    std::string deep_step = "reduce s = [] for i in 0..3 { [i";
    for (int t = 0; t < 300; ++t)
        deep_step += " + 1";
    deep_step += ", len(s)] }";
    const StepShape shapes[] = {
        {"reduce s = [] for i in 0..n { if len(s) > 5 then append(s, i) else append(s, 0) }", true},
        {"reduce s = [0] for i in 0..n { if s[rel(-1)] == -5 then s else append(s, i) }", true},
        {"reduce p = [[], []] for i in 0..n { [concat(p[0], [i]), concat(p[1], [\"w\" + fmt(i)])] }", true},
        {"reduce m = {last: \"\", n: 0} for i in 0..n { merge(m, {last: \"k\" + fmt(i), n: m[\"n\"] + 1}) }", true},
        {"reduce p = [[], 0] for i in 0..n { [append(p[0], -i * k), p[1] + 1] }", true},
        {"reduce s = [] for i in 0..n while len(s) < 30 and not (i == 17) { append(s, i) }", true},
        {"fold s = [] for i in 0..5 { append(s, [i, len(s)]) }", true},
        {"reduce p = [[], 0] for w in words { [append(p[0], {w: w, n: len(w)}), p[1] + len(w)] }", true},
        // Loops inside the step, reading the outer frame beside their own.
        {"reduce p = [[], 0] for i in 0..n { [concat(p[0], reduce t = [] for j in 0..3 { append(t, i + j) }), p[1] + i] }", true},
        {"reduce l = [] for i in 0..40 { append(l, reduce t = [] for j in 0..3 { append(t, [i, len(l)]) }) }", true},
        {"reduce p = [[], 0] for i in 0..40 { [append(p[0], len(for q in 0..i { q * i })), p[1]] }", true},
        // Failures: the words and the node they come from are the interpreter's.
        {"reduce s = [] for i in 0..n { if i > 5 then append(s, s[0] + \"x\") else append(s, i) }", true},
        {"reduce s = [] for i in 0..n { if len(s) then s else append(s, i) }", true},
        {"reduce p = [[], 0] for i in 0..n while len(p[0]) { [append(p[0], i), 0] }", true},
        {"reduce p = [[], 0] for i in 0..n { [append(p[0], i / (i - 7)), i] }", true},
        {"reduce s = [] for i in 0..n { if i == 3 then s[9] else append(s, i) }", true},
        // A List rebuilt from the accumulator's own items, of its length or another.
        {"reduce p = [[0], 1] for i in 0..n { [p[0], p[1] + len(p[0])] }", true},
        {"reduce p = [0, 1] for i in 0..n { if i > 5 then [p[1], p[0] + p[1]] else [p[0], p] }", true},
        {"reduce p = [0, 1] for i in 0..n { if i > 5 then [p[1], p[0] + p[1], i] else [p[0]] }", true},
        // A step too deep to settle runs in the interpreter, which meets its limit alone.
        {deep_step.c_str(), false},
    };
    for (const StepShape& s : shapes) {
        const std::string text = std::string(STEP_PRELUDE) + "out = " + s.out + "\n";
        Doc fast(text), plain(text);
        plain.ev.settings().compile_bodies = false;
        const eval::EvalResult want = plain.eval("out");
        const eval::EvalResult got = fast.eval("out");
        EXPECT_EQ(text_of(got), text_of(want)) << s.out;
        if (want.is_error() && got.is_error()) {
            EXPECT_EQ(got.error().origin, want.error().origin) << s.out;
        }
        EXPECT_EQ(fast.ev.outputs().stats.program_steps > 0, s.by_program) << s.out;
        EXPECT_EQ(plain.ev.outputs().stats.program_steps, 0u) << s.out;
    }
}

// Evaluates `out` (after `prelude`) by the step's program and by the interpreter alone:
// the same answer, failures with the same origin, the program taken, and the interpreter
// counting none of its lanes. With `held`, that binding still answers `was` afterwards.
// What the program's run counted.
eval::EvalStats run_as_plain(const std::string& prelude, const char* out, const char* held = nullptr,
                             const char* was = nullptr) {
    const std::string text = prelude + "out = " + out + "\n";
    Doc fast(text), plain(text);
    plain.ev.settings().compile_bodies = false;
    const eval::EvalResult want = plain.eval("out");
    const eval::EvalResult got = fast.eval("out");
    EXPECT_EQ(text_of(got), text_of(want)) << out;
    if (want.is_error() && got.is_error()) {
        EXPECT_EQ(got.error().origin, want.error().origin) << out;
    }
    const eval::EvalStats& mine = plain.ev.outputs().stats;
    EXPECT_EQ(mine.program_direct + mine.literals_unbuilt + mine.read_around, 0u) << out;
    if (held) {
        EXPECT_EQ(text_of(fast.eval(held)), text_of(Doc(std::string(held) + " = " + was + "\n").eval(held))) << out;
    }
    EXPECT_GT(fast.ev.outputs().stats.program_steps, 0u) << out;
    return fast.ev.outputs().stats;
}

// Operators on two numbers and `len` of a List are answered in the program itself: what
// they answer is the interpreter's, the lane is counted where it is taken, and an operand
// it does not cover (a Bool, a text, an array) goes the interpreter's way.
TEST(StepProgram, NumbersAndLengthsAnswerAsTheInterpreterDoes) {
    struct Lane {
        const char* out;
        bool direct; // whether the program answers some operator or `len` itself
    };
    const Lane lanes[] = {
        {"reduce s = [] for i in 0..n { if len(s) >= 3 * k then append(s, i / 4) else append(s, -i) }", true},
        {"reduce t = 0 for i in 0..n { t * 31 + i ^ 2 - 9223372036854775807 }", true},
        {"reduce t = [0.0, 0] for i in 0..n { [t[0] + 1.0 / (i - 5), t[1] + (if i * 0.5 != i / 2 then 1 else 0)] }", true},
        {"reduce t = [0.0, 0] for i in 0..n { [t[0] - 0.0 / i, t[1] + (if t[0] < 0.0 / 0.0 then 1 else 0)] }", true},
        {"reduce s = [] for i in 0..n { append(s, len(s) ^ -1) }", true},
        {"reduce s = [] for w in words { if len(w) > 2 then append(s, len(s) + len(w)) else s }", true},
        // `len` of a text: characters, not bytes.
        {"reduce s = \"\" for i in 0..n { s + fmt(len(s)) + \"é\" }", true},
        {"reduce p = [\"\", 0] for i in 0..n { [p[0] + \"ü\", len(p[0])] }", true},
        {"reduce s = [] for w in words { if w == \"the\" then s else append(s, [w, s]) }", false},
        {"reduce s = [] for i in 0..n { if (i > 3) == true then append(s, [i, len(s)]) else s }", true},
        {"reduce s = [] for i in 0..n { if len(array([1.0, 2.0])) > i then append(s, [i, len(s)]) else s }", true},
        {"reduce s = [] for i in 0..n { if true and i > 3 then append(s, len(s)) else s }", true},
        {"reduce s = [] for i in 0..n { if i > \"3\" then append(s, [i, s]) else s }", false},
        // One-place subscripts of Lists and Maps: items, places refused, and selectors the
        // general path answers (a span, a text on a List, a key not held).
        {"reduce s = [0] for i in 0..n { if s[rel(-1)] == -5 then s else append(s, i) }", true},
        {"reduce s = [0] for i in 0..n { if s[0] + s[len(s) - 1] > 7 then append(s, s[rel(-2)]) else append(s, i) }", true},
        {"reduce s = [] for i in 0..n { if i > 2 then append(s, s[rel(-1)]) else append(s, i) }", true},
        {"reduce s = [1] for i in 0..n { if i > 9 then append(s, s[i * 3]) else append(s, -1) }", true},
        {"reduce s = [1] for i in 0..n { append(s, [len(s[rel(0..2)]), s[rel(-1)]]) }", true},
        {"reduce s = [1] for i in 0..n { append(s, s[\"a\"]) }", false},
        {"reduce s = [[0]] for i in 0..n { append(s, s[rel(-1)]) }", true}, // the subscript alone
        {"reduce m = {n: 0, xs: []} for i in 0..n { merge(m, {n: m[\"n\"] + len(m[\"xs\"]), xs: append(m[\"xs\"], i)}) }", true},
        {"reduce m = {n: 0} for i in 0..n { if i > 4 then merge(m, {n: m[\"q\"]}) else merge(m, {n: m[\"n\"] + i}) }", true},
        {"reduce s = [0, 0] for i in 0..n { append(s, s[len(append(s, i)) - 2]) }", true},
        {"reduce s = array([0.0]) for i in 0..n { if s[rel(-1)] == -5.0 then s else append(s, i * 0.5) }", true},
        {"reduce s = array([1.0]) for i in 0..n { if i > 9 then append(s, s[i * 3]) else append(s, s[rel(-1)] + 1.0) }", true},
        {"reduce p = [array([1, 2, 3]), 0] for i in 0..n { [p[0], p[1] + len(p[0][1..3]) + p[0][rel(-1)]] }", true},
    };
    for (const Lane& l : lanes) {
        const eval::EvalStats seen = run_as_plain(std::string(STEP_PRELUDE), l.out);
        EXPECT_EQ(seen.program_direct > 0, l.direct) << l.out;
    }
}

// An `if` whose taken branch grew the accumulator in place meets the other branch, the
// accumulator, by the fiber the frame holds: where both fibers agree the taken value stands,
// and where they differ (or the accumulator is held elsewhere) the meeting is the
// interpreter's.
TEST(StepProgram, AnIfMeetsTheAccumulatorItGrewFromWhereTheFrameHoldsIt) {
    struct Lane {
        const char* out;
        bool direct; // whether the taken branch met the accumulator where the frame holds it
    };
    const Lane lanes[] = {
        {"reduce s = array([0.0]) for i in 0..n { if s[rel(-1)] == -5.0 then s else append(s, i * 0.5) }", true},
        {"reduce s = array([0.0]) for i in 0..n { if s[rel(-1)] < 0.0 then append(s, i * 0.5) else s }", false},
        {"reduce s = array([0.0]) for i in 0..n { if s[0] > 1.0 then s else append(s, i * 0.5) }", true},
        // An Int series: still held by the step when the branches meet.
        {"reduce s = array([0]) for i in 0..n { if s[rel(-1)] == -5 then s else append(s, i) }", false},
        {"reduce s = array([0]) for i in 0..n { if s[rel(-1)] == -5 then s else append(s, i * 0.5) }", false},
        {"reduce s = array([0]) for i in 0..n { if i > 7 then s else append(s, i * 0.5) }", false},
        {"reduce s = [0] for i in 0..n { if s[rel(-1)] == -5 then s else append(s, i) }", false},
    };
    for (const Lane& l : lanes) {
        const eval::EvalStats seen = run_as_plain(std::string(STEP_PRELUDE), l.out);
        EXPECT_EQ(seen.branches_met_in_place > 0, l.direct) << l.out;
    }
    // A seed a binding still holds is not taken in place, and keeps its items.
    run_as_plain("n = 40\nseed = array([0.0, 1.0])\n",
                 "reduce s = seed for i in 0..n { if s[rel(-1)] == -5.0 then s else append(s, i * 0.5) }",
                 "seed", "array([0.0, 1.0])");
}

// A step that reads its accumulator's length or one item is lent the accumulator where the
// frame holds it: what it answers, and which nodes it computes in which order, are the
// interpreter's, however often the accumulator is read again in the step, before or after
// a call takes it in place; a seed something else holds keeps its items.
TEST(StepProgram, AReadOfTheAccumulatorIsLentItWhereTheFrameHoldsIt) {
    struct Shape {
        const char* out;
        bool lent;
    };
    const Shape shapes[] = {
        {"reduce s = [] for i in 0..n { if len(s) > 5 then append(s, i) else append(s, 0) }", true},
        {"reduce s = [] for i in 0..n { append(s, len(s)) }", true},
        {"reduce s = [0] for i in 0..n { if s[rel(-1)] == -5 then s else append(s, i) }", true},
        {"reduce s = [0] for i in 0..n { if s[rel(-1)] > 7 then [len(s), s[0]] else append(s, len(s) + s[rel(-1)]) }", true},
        {"reduce s = [1] for i in 0..n { if len(s) > 3 then append(s, s[len(s) - 2] + len(s)) else concat(s, [len(s), s]) }", true},
        {"reduce m = {n: 0, xs: []} for i in 0..n { merge(m, {n: m[\"n\"] + 1, xs: append(m[\"xs\"], m[\"n\"])}) }", true},
        {"reduce s = [[0]] for i in 0..n { append(s, [len(s[rel(-1)]), i]) }", true},
        {"reduce s = [0] for i in 0..n { if s[i] > 3 then s else append(s, i) }", false}, // its selector reads the loop
        {"reduce t = [0, 0] for i in 0..n { [t[0] + i, t[1] - t[0]] }", true},
    };
    for (const Shape& sh : shapes) {
        const std::string text = std::string(STEP_PRELUDE) + "out = " + sh.out + "\n";
        Compared both(text);
        auto& [fast, plain, fast_order, plain_order] = both;
        EXPECT_EQ(text_of(fast.eval("out")), text_of(plain.eval("out"))) << sh.out;
        EXPECT_EQ(fast_order, plain_order) << sh.out;
        EXPECT_EQ(fast.ev.outputs().stats.accumulators_lent > 0, sh.lent) << sh.out;
        EXPECT_EQ(plain.ev.outputs().stats.accumulators_lent, 0u) << sh.out;
    }
    run_as_plain("n = 30\nseed = [1, 2]\n",
                 "reduce s = seed for i in 0..n { if s[rel(-1)] == -5 then s else append(s, len(s)) }", "seed",
                 "[1, 2]");
}

// A step's element read by one place alone is lent to it where the frame holds it: the
// same answers, and the same nodes computed in the same order, as the interpreter's; an
// element read in two places is computed into the step once, as any cell.
// A text the step made and hands to one `+` alone is joined where it lies: also when the
// node that made it is read in the branches of `if`s that never both run (the graph keeps
// one node for `s + fmt(i)` in each, and one branch may be that node itself), but not when a
// second reader reads it in the same step.
TEST(StepProgram, ATextReadByOneJoinAStepIsJoinedWhereItLies) {
    const struct {
        const char* out;
        bool alone;
    } shapes[] = {
        {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) + \",\" else s + \".\" }", true},
        {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) + \",\" else if sin(i * 0.7) < "
         "-0.3 then s + fmt(i) + \";\" else s + \".\" }",
         true},
        // One branch the shared join itself, the other a join of it: only one runs.
        {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) else s + fmt(i) + fmt(len(s)) }",
         true},
        {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) else s + fmt(i) + fmt(len(s + "
         "fmt(i))) }",
         false},
        {"reduce p = [\"\", \"\"] for i in 0..n { [p[0] + fmt(i) + \",\", p[0] + fmt(i)] }", false},
        {"reduce s = \"\" for i in 0..n { if i > 5 then s + fmt(i) + \",\" else len(s + fmt(i)) * 1.0 }", false},
    };
    for (const auto& s : shapes)
        EXPECT_EQ(run_as_plain(STEP_PRELUDE, s.out).grown_alone > 0, s.alone) << s.out;
}

// A text grown by joins counts the same against the memory budget whatever the step's
// shape: near the budget its storage grows in place to what the budget has room for, rather
// than being copied at each step, and it is refused, in the same words, only where it no
// longer fits beside its old storage.
TEST(StepProgram, ATextJoinedNearTheBudgetGrowsInPlaceWhateverTheStepsShape) {
    const std::string steps = "12000";
    const std::string join = "s + \"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijkl\"";
    const std::string shapes[] = {
        join,
        "if sin(i * 0.7) > 0.3 then " + join + " else " + join,
        "if sin(i * 0.7) > 0.3 then " + join + " else if sin(i * 0.7) < -0.3 then " + join + " else " + join,
    };
    // The text ends at 1,008,000 bytes; its room doubles to 688,128 bytes on the way. With
    // 1.8 MB the last doubling does not fit but a growth to the text's size does; with 1.5 MB
    // the text does not fit beside its old storage.
    for (const std::uint64_t room : {std::uint64_t(1800) << 10, std::uint64_t(1500) << 10}) {
        std::string answers[3];
        for (std::size_t k = 0; k < 3; ++k) {
            Doc d("out = len(reduce s = \"\" for i in 0.." + steps + " { " + shapes[k] + " })\n");
            d.ev.set_memory_budget(budget::held() + room);
            answers[k] = text_of(d.eval("out"));
            const eval::EvalStats& seen = d.ev.outputs().stats;
            // The plain join runs as the text chain; under an `if`, every join after the
            // first, which makes the text, is in place.
            if (k == 0) {
                EXPECT_EQ(eval::fold_plan_runs(d.ev, eval::FoldPlan::TextChain), 1u);
            } else if (room == std::uint64_t(1800) << 10) {
                EXPECT_EQ(seen.grown_alone + seen.reused, 11999u) << shapes[k];
            }
        }
        EXPECT_EQ(answers[0], room == std::uint64_t(1800) << 10 ? "Value(Int(1008000))" : answers[0]);
        EXPECT_NE(answers[0].find(room == std::uint64_t(1800) << 10 ? "1008000" : "joined text"), std::string::npos)
            << answers[0];
        EXPECT_EQ(answers[1], answers[0]);
        EXPECT_EQ(answers[2], answers[0]);
    }
}

// The loop's element is lent to the readers that copy it out at once (an operand, a numeric
// sub-expression's registers), counted computed once a step however many read it: the same
// nodes in the same order as the interpreter's, and, computed as one cell, as many of them.
// A reader that holds it (`-i`) has it computed into its cell.
TEST(StepProgram, AnElementIsLentWhereTheFrameHoldsIt) {
    struct Shape {
        const char* out;
        bool lent;
    };
    const Shape shapes[] = {
        {"reduce s = [] for i in 0..n { if len(s) > 5 then append(s, i) else append(s, 0) }", true},
        {"reduce s = [0] for i in 0..n { if s[rel(-1)] == -5 then s else append(s, i * 2) }", true},
        {"reduce s = [0] for i in 0..n { if len(s) > 2 then append(s, len(s) - i) else append(s, 0) }", true},
        {"reduce m = {xs: [], n: 0} for i in 0..n { merge(m, {n: m[\"n\"] + 1, xs: append(m[\"xs\"], i)}) }", true},
        // Read twice a step, and by a numeric sub-expression beside another reader.
        {"reduce s = [] for i in 0..n { if len(s) > 2 then concat(s, [i, [i]]) else append(s, 0) }", true},
        {"reduce p = [[], []] for i in 0..n { [concat(p[0], [i]), concat(p[1], [\"w\" + fmt(i)])] }", true},
        {"reduce m = {a: {t: 0}} for i in 0..n { if sin(i * 0.7) > 0.3 then merge(m, {a: merge(m[\"a\"], {t: "
         "m[\"a\"][\"t\"] + i})}) else m }",
         true},
        {"reduce s = [] for i in 0..n { if len(s) > 2 then append(s, -i) else append(s, 0) }", false},
    };
    for (const Shape& sh : shapes) {
        const std::string text = std::string(STEP_PRELUDE) + "out = " + sh.out + "\n";
        Compared both(text);
        auto& [fast, plain, fast_order, plain_order] = both;
        EXPECT_EQ(text_of(fast.eval("out")), text_of(plain.eval("out"))) << sh.out;
        EXPECT_EQ(fast_order, plain_order) << sh.out;
        EXPECT_EQ(fast.ev.outputs().stats.elements_lent > 0, sh.lent) << sh.out;
        EXPECT_EQ(plain.ev.outputs().stats.elements_lent, 0u) << sh.out;
        // Without the hook that sees each node, numeric sub-expressions are one cell.
        Doc fused(text);
        EXPECT_EQ(text_of(fused.eval("out")), text_of(plain.eval("out"))) << sh.out;
        EXPECT_EQ(fused.ev.outputs().stats.computed, fast.ev.outputs().stats.computed) << sh.out;
        EXPECT_EQ(fused.ev.outputs().stats.elements_lent > 0, sh.lent) << sh.out;
    }
}

// A call that would take the accumulator in place but finds it held elsewhere (a seed a
// binding still holds) answers through its plain form: each node is computed as often,
// and in the order, the interpreter computes it, its other argument once.
TEST(StepProgram, ACallThatCannotTakeItsPlaceComputesItsArgumentsOnce) {
    const char* shapes[] = {
        "xs = [[1], [2]]\nout = for k in 0..2 { reduce s = xs[k] for i in 0..3 { append(s, i * 2) } }\n",
        "ps = [[[1], 0], [[2], 0]]\nout = for k in 0..2 { reduce p = ps[k] for i in 0..3 { [concat(p[0], [i * 2]), p[1] + 1] } }\n",
        "ms = [{n: 1}, {n: 2}]\nout = for k in 0..2 { reduce m = ms[k] for i in 0..3 { merge(m, {n: m[\"n\"] + i * 2}) } }\n",
        // Literals whose items are written into the place unbuilt once the seed is copied,
        // and built when it cannot be taken: the same nodes, in the same order.
        "ps = [[[1], 0], [[2], 0]]\nout = for k in 0..2 { reduce p = ps[k] for i in 0..3 { [concat(p[0], [[i], {a: i * 2}, -i]), p[1] + 1] } }\n",
        "out = reduce m = {n: 0} for i in 0..3 { merge(m, {n: m[\"n\"] + i, xs: [i, [i * 2]], t: \"w\" + fmt(i)}) }\n",
        "out = reduce s = [0] for i in 0..6 { concat(s, [i, if i > 3 then s[0] + \"x\" else i * 2]) }\n",
    };
    for (const char* text : shapes) {
        Compared both(text);
        auto& [fast, plain, fast_order, plain_order] = both;
        EXPECT_EQ(text_of(fast.eval("out")), text_of(plain.eval("out"))) << text;
        EXPECT_GT(fast.ev.outputs().stats.program_steps, 0u) << text;
        EXPECT_EQ(fast_order, plain_order) << text;
    }
    // The literal shapes take the lane at some step, and do not at the seed's.
    for (const char* text : {shapes[1], shapes[2], shapes[3], shapes[4]}) {
        Doc fast(text);
        fast.eval("out");
        EXPECT_GT(fast.ev.outputs().stats.literals_unbuilt, 0u) << text;
    }
}

// A List or Map literal that a `concat` or `merge` alone reads, growing its place in place,
// has its items written into the place without ever being built: what the fold answers, and
// its failures' words and origin, are the interpreter's, and the counter sees the lane taken.
// A literal read twice, one of the wrong kind, one past the value limits, or a place held
// elsewhere or of another kind goes the general way.
TEST(StepProgram, ALiteralACallGrowsInPlaceIsNeverBuilt) {
    struct Lane {
        const char* out;
        bool unbuilt; // whether some literal is written into the place unbuilt
    };
    const Lane lanes[] = {
        {"reduce p = [[], []] for i in 0..n { [concat(p[0], [i]), concat(p[1], [\"w\" + fmt(i)])] }", true},
        {"reduce m = {last: \"\", n: 0} for i in 0..n { merge(m, {last: \"k\" + fmt(i), n: m[\"n\"] + 1}) }", true},
        {"reduce m = {xs: [], n: 0} for i in 0..n { merge(m, {n: m[\"n\"] + 1, xs: append(m[\"xs\"], i)}) }", true},
        {"reduce m = {n: 0} for i in 0..n { merge(m, {n: i, new: [i], again: {a: [i, \"t\"]}}) }", true},
        // Nested literals: the outer one unbuilt, those inside it built as items.
        {"reduce p = [[], 0] for i in 0..n { [concat(p[0], [[i, [i * k]], {a: i}, \"w\" + fmt(i)]), p[1] + 1] }", true},
        {"reduce p = [{n: 0}, 0] for i in 0..n { [merge(p[0], {n: p[0][\"n\"] + k, m: {i: i}}), p[1] + 1] }", true},
        // A seed held elsewhere (a binding, the memo) is copied at the one step: never taken,
        // the binding kept.
        {"reduce p = [base, 0] for i in 0..1 { [concat(p[0], [i, i]), 0] }", false},
        {"reduce m = {a: base} for i in 0..1 { merge(m, {a: [i]}) }", false},
        // A failure inside a literal's item, before and after some steps took the lane.
        {"reduce s = [] for i in 0..n { concat(s, [i, if i > 3 then s[0] + \"x\" else i]) }", true},
        {"reduce p = [[], 0] for i in 0..n { [concat(p[0], [i, i / (i - 7), 1]), i] }", true},
        {"reduce m = {n: 0} for i in 0..n { merge(m, {n: m[\"n\"] + 1, q: m[\"q\"]}) }", false},
        // Read twice, the literal is built once for both readers.
        {"reduce p = [[], []] for i in 0..n { [concat(p[0], [i]), append(p[1], [i])] }", false},
        // An empty literal reads no frame: built once for the loop.
        {"reduce p = [[], 0] for i in 0..n { [concat(p[0], []), i] }", false},
        // The wrong kind of literal, or of place: the builtin's refusal.
        {"reduce s = [] for i in 0..n { concat(s, {a: i}) }", false},
        {"reduce m = {a: 0} for i in 0..n { merge(m, [i]) }", false},
        {"reduce s = 0 for i in 0..n { concat(s, [i]) }", false},
        {"reduce m = [0] for i in 0..n { merge(m, {a: i}) }", false},
        // Past the nesting limit, the literal itself fails where it is.
        {"reduce s = [] for i in 0..n { concat(s, [i, deep]) }", false},
        {"reduce m = {a: 0} for i in 0..n { merge(m, {b: deep, a: i}) }", false},
    };
    const std::string prelude = std::string(STEP_PRELUDE) + "base = [1, 2]\ndeep = reduce x = 0 for j in 0..1000 { [x] }\n";
    for (const Lane& l : lanes) {
        const eval::EvalStats seen = run_as_plain(prelude, l.out, "base", "[1, 2]");
        EXPECT_EQ(seen.literals_unbuilt > 0, l.unbuilt) << l.out;
    }
    // Counted once a step after the first (whose seed the memo holds too), each step's
    // literal written into the List the loop holds alone.
    const char* pairs = "out = reduce p = [[], 0] for i in 0..10 { [concat(p[0], [i, -i]), i] }\n";
    Doc d(pairs);
    EXPECT_EQ(text_of(d.eval("out")), text_of(Doc("out = [[0, 0, 1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8, 9, -9], 9]\n").eval("out")));
    EXPECT_EQ(d.ev.outputs().stats.literals_unbuilt, 9u);
    // Turned off, the same step builds each literal.
    Doc built(pairs);
    built.ev.settings().reuse_unique = false;
    EXPECT_EQ(text_of(built.eval("out")), text_of(d.eval("out")));
    EXPECT_EQ(built.ev.outputs().stats.literals_unbuilt, 0u);
}

// A loop inside the step whose body shares its parts (a function applied to its own answer,
// 40 times: a trillion paths through 40 nodes) is settled once per node: the fold answers,
// as its program, what the interpreter answers, where walking every path never ended.
TEST(StepProgram, AnInnerLoopThatSharesItsPartsSettlesOncePerNode) {
    std::string body = "j + i";
    for (int t = 0; t < 40; ++t)
        body = "f(" + body + ")";
    const std::string text =
        "f(x) = x + x\nout = reduce s = 0 for i in 0..3 { s + len(for j in 0..2 { " + body + " }) }\n";
    Doc fast(text), plain(text);
    plain.ev.settings().compile_bodies = false;
    EXPECT_EQ(text_of(fast.eval("out")), text_of(plain.eval("out")));
    EXPECT_GT(fast.ev.outputs().stats.program_steps, 0u);
}

// A loop inside the step reads what it needs of the step around it (a binding of that step,
// its accumulator or element, a literal) from the outer step's program: computed there once a
// step, not again at each meeting of the inner loop, and answering what the interpreter
// answers, failures with the same origin; the seed a binding holds keeps its items.
TEST(StepProgram, AnInnerLoopReadsTheStepAroundItFromItsProgram) {
    const struct {
        const char* out;
        bool around;
    } shapes[] = {
        {"reduce s = [] for i in 0..40 { x := sin(i * 0.7), r := reduce q = [[], false] for y in s { if not q[1] and "
         "x < y then [append(append(q[0], x), y), true] else [append(q[0], y), q[1]] }, l := if r[1] then r[0] else "
         "append(r[0], x), if len(l) > 8 then l[0..8] else l }",
         true},
        {"reduce s = [] for i in 0..n { x := if i == 7 then s[99] else i * 0.5, append(s, reduce t = 0.0 for j in 0..3 "
         "{ t + x * j }) }",
         true},
        {"reduce s = [1] for i in 0..n { append(s, reduce t = 0 for j in 0..3 { t + len(s) + j }) }", true},
        {"reduce s = [] for w in words { append(s, reduce t = \"\" for c in 0..4 while len(t) < len(w) { t + w }) }",
         true},
        {"reduce a = 0 for i in 0..5 { a + reduce b = 0 for j in 0..3 { b + reduce c = 0 for m in 0..2 { c + i * k + j "
         "} } }",
         true},
        // The inner loop reads nothing of the step around it but its own.
        {"reduce s = [] for i in 0..n { append(s, reduce t = 0 for j in 0..3 { t + j }) }", false},
    };
    for (const auto& sh : shapes) {
        const eval::EvalStats ran = run_as_plain(std::string(STEP_PRELUDE) + "seed = [1]\n", sh.out);
        EXPECT_EQ(ran.read_around > 0, sh.around) << sh.out;
    }
    run_as_plain("n = 30\nseed = [1, 2]\n",
                 "reduce s = seed for i in 0..n { append(s, reduce t = 0 for j in 0..2 { t + len(s) + s[0] }) }",
                 "seed", "[1, 2]");
}

// A step's cells are found by node id: those that read the loop's frame by a table, those read
// once a loop (a binding made long before the fold, however far) by search; both find every
// cell, in a small document and in a wide one.
TEST(StepProgram, CellsFarApartAreFoundAsCellsClose) {
    std::string filler;
    for (int t = 0; t < 600; ++t)
        filler += "f" + std::to_string(t) + " = k * " + std::to_string(t + 1000) + " + 1\n";
    const std::string step = "out = reduce s = [] for i in 0..50 { if len(s) > 3 then append(s, i + far) else append(s, i) }\n";
    for (const bool far_apart : {false, true}) {
        const std::string text = std::string("port k = 3\nfar = k * 77\n") + (far_apart ? filler : "") + step;
        Doc fast(text), plain(text);
        plain.ev.settings().compile_bodies = false;
        EXPECT_EQ(text_of(fast.eval("out")), text_of(plain.eval("out"))) << far_apart;
        EXPECT_GT(fast.ev.outputs().stats.program_steps, 0u) << far_apart;
        const std::shared_ptr<eval::StepProgram> p = eval::StepProgram::of(fast.g, fast.sym("out"));
        ASSERT_TRUE(p) << far_apart;
        // The step's own nodes in the table; `far` and the literals made before the fold
        // searched for.
        EXPECT_GT(p->cells_in_table(), 0u) << far_apart;
        EXPECT_LT(p->cells_in_table(), p->size()) << far_apart;
    }
}

// A fold of a few steps inside another loop's step is met at every outer step: it runs as its
// program rather than compile a plan each time; alone, the same fold still runs compiled.
TEST(StepProgram, AShortFoldInsideALoopRunsAsItsProgram) {
    const std::string outer =
        "out = reduce p = [[], 0] for i in 0..50 { [append(p[0], reduce t = 0.0 for j in 0..3 { t + j * 0.5 + i }), i] }\n";
    Doc nested(outer), plain(outer);
    Doc alone("i = 7\nout = reduce t = 0.0 for j in 0..3 { t + j * 0.5 + i }\n");
    plain.ev.settings().compile_bodies = false;
    EXPECT_EQ(text_of(nested.eval("out")), text_of(plain.eval("out")));
    alone.eval("out");
    std::uint64_t nested_plans = 0, alone_plans = 0;
    for (std::uint8_t p = 0; p <= static_cast<std::uint8_t>(eval::FoldPlan::ListRun); ++p) {
        nested_plans += eval::fold_plan_runs(nested.ev, static_cast<eval::FoldPlan>(p));
        alone_plans += eval::fold_plan_runs(alone.ev, static_cast<eval::FoldPlan>(p));
    }
    EXPECT_EQ(nested_plans, 0u);
    EXPECT_GE(nested.ev.outputs().stats.program_steps, 50u * 3u);
    EXPECT_EQ(alone_plans, 1u);
}

// A step that rebuilds its accumulator's List at the same length writes into the storage the
// accumulator leaves: counted once a step after the first, which copies the seed a binding
// holds, and the binding keeps its contents. The List may be the step's own answer or the
// branch an `if` answering the step takes, however deep; a List beside the answer is built.
TEST(StepProgram, AListRebuiltFromTheAccumulatorKeepsItsStorage) {
    struct Rebuild {
        const char* step;
        std::uint64_t reused;
    };
    const Rebuild rebuilds[] = {
        {"[s[1], s[2], s[0] + i]", 9},
        {"if i > 4 then [s[1], s[2], s[0] + i] else [s[0] + 1, s[1], s[2]]", 9},
        {"if i > 4 then (if i > 7 then [s[1], s[2], s[0]] else s) else [s[0] + 1, s[1], s[2]]", 6},
        // Not the answer: the List read again by the step's answer, a subscript, as a whole
        // and as an `if`'s branch.
        {"[s[1], s[2], s[0] + i][0..3]", 0},
        {"(if i > 4 then [s[1], s[2], s[0]] else s)[0..3]", 0},
    };
    for (const Rebuild& r : rebuilds) {
        const std::string text = std::string("base = [1, 2, 3]\nout = reduce s = base for i in 0..10 { ") + r.step + " }\n";
        Doc fast(text), plain(text);
        plain.ev.settings().compile_bodies = false;
        EXPECT_EQ(text_of(fast.eval("out")), text_of(plain.eval("out"))) << r.step;
        EXPECT_EQ(fast.ev.outputs().stats.reused, r.reused) << r.step;
        EXPECT_EQ(text_of(fast.eval("base")), text_of(Doc("base = [1, 2, 3]\n").eval("base"))) << r.step;
        // Turned off, the same step builds a new List each time.
        Doc built(text);
        built.ev.settings().reuse_unique = false;
        EXPECT_EQ(text_of(built.eval("out")), text_of(plain.eval("out"))) << r.step;
        EXPECT_EQ(built.ev.outputs().stats.reused, 0u) << r.step;
    }
}

// A value read once a step is made where its one reader takes it (an operand, a condition,
// the branch an `if` takes, the step's answer), never held in its slot: the same nodes are
// computed in the same order as the interpreter computes them, a failure is named at the
// node it comes from wherever it is met, and a call that cannot take its place gathers its
// other argument once, from where it was put back.
TEST(StepProgram, AValueReadOnceIsMadeWhereItsReaderTakesIt) {
    const char* const shapes[] = {
        "reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) + \",\" else s + \".\" }",
        "reduce p = [\"\", 0] for i in 0..n { if i > 300 then [p[0], p[1] + (i - 2) * 3] else [p[0] + \"a\", p[1] - i] }",
        "reduce p = [[], 0] for i in 0..n { [append(p[0], -i * k), p[1] + 1] }",
        "reduce m = {a: [], n: 0} for i in 0..n { if i > 9 then merge(m, {a: append(m[\"a\"], i)}) else merge(m, {n: m[\"n\"] + 1}) }",
        // Failures met in an operand, in a condition, in the branch taken and in the answer.
        "reduce s = 0 for i in 0..n { s + (if i > 7 then \"x\" else 1) }",
        "reduce s = 0 for i in 0..n { if (if i > 7 then i else i > 1) then s + 1 else s }",
        "reduce s = [] for i in 0..n { if i > 5 then append(s, s[0] + \"x\") else append(s, i) }",
        "reduce s = [] for i in 0..n { if i > 5 then s[9] else append(s, i) }",
        // `append` of a text to a number: taken, and the builtin refuses.
        "reduce s = 0 for i in 0..n { append(s, fmt(i)) }",
        // A seed a binding holds: the first step's call cannot take its place, and puts back
        // the element it was lent for the call to gather.
        "reduce p = seed for i in 0..n { [append(p[0], i), p[1] + \"a\"] }",
    };
    for (const char* out : shapes) {
        const std::string text = std::string(STEP_PRELUDE) + "seed = [[0], \"\"]\nout = " + out + "\n";
        Compared both(text);
        auto& [fast, plain, fast_order, plain_order] = both;
        const eval::EvalResult want = plain.eval("out");
        const eval::EvalResult got = fast.eval("out");
        EXPECT_EQ(text_of(got), text_of(want)) << out;
        if (want.is_error() && got.is_error()) {
            EXPECT_EQ(got.error().origin, want.error().origin) << out;
        }
        EXPECT_EQ(fast_order, plain_order) << out;
        EXPECT_GT(fast.ev.outputs().stats.program_steps, 0u) << out;
        EXPECT_EQ(plain.ev.outputs().stats.program_steps, 0u) << out;
    }
}

// A subscript of the accumulator that another subscript picks inside at once (`p[0][rel(-1)]`,
// `m["a"]["n"]`) is read where the frame holds it, not copied into the step: the same nodes
// in the same order as the interpreter's, also when it is read through twice, when the pick
// inside it refuses, and when the call that grows it cannot take its place and reads it
// again; and the call that grows it then finds it held once (`places_held_once`).
TEST(StepProgram, AnItemOfTheAccumulatorIsReadThroughWhereTheFrameHoldsIt) {
    struct Shape {
        const char* out;
        bool held_once; // whether some taker found its place held once at once
    };
    const Shape shapes[] = {
        {"reduce p = [[0], 0] for i in 0..n { [append(p[0], i), p[0][rel(-1)]] }", true},
        {"reduce m = {xs: [0], last: 0} for i in 0..n { merge(m, {xs: append(m[\"xs\"], i), last: m[\"xs\"][rel(-1)]}) }", true},
        {"reduce m = {a: {n: 0, t: 0}} for i in 0..n { merge(m, {a: merge(m[\"a\"], {n: m[\"a\"][\"n\"] + 1, t: m[\"a\"][\"t\"] + i})}) }", true},
        // Read through three times, for `len` too.
        {"reduce p = [[0], 0] for i in 0..n { [append(p[0], i), p[0][rel(-1)] + p[0][0] + len(p[0])] }", true},
        {"reduce p = [\"\", 0] for i in 0..n { [p[0] + \"abcdefgh\", len(p[0])] }", true},
        // `len` of an item it does not count: the builtin's words, from the general path.
        {"reduce p = [[0], 0] for i in 0..n { [append(p[0], i), len(p[1])] }", true},
        // The pick inside refuses at the first step: the general path's words.
        {"reduce p = [[], 0] for i in 0..n { [append(p[0], i), p[0][rel(-1)]] }", false},
        {"reduce m = {a: {n: 0}} for i in 0..n { merge(m, {a: merge(m[\"a\"], {n: m[\"a\"][\"q\"] + 1})}) }", false},
        // A seed a binding holds: the first step's call reads the item again to copy it.
        {"reduce p = seed for i in 0..n { [append(p[0], i), p[0][rel(-1)]] }", true},
    };
    for (const Shape& sh : shapes) {
        const std::string text = std::string(STEP_PRELUDE) + "seed = [[0], 0]\nout = " + sh.out + "\n";
        Compared both(text);
        auto& [fast, plain, fast_order, plain_order] = both;
        const eval::EvalResult want = plain.eval("out");
        const eval::EvalResult got = fast.eval("out");
        EXPECT_EQ(text_of(got), text_of(want)) << sh.out;
        if (want.is_error() && got.is_error()) {
            EXPECT_EQ(got.error().origin, want.error().origin) << sh.out;
        }
        EXPECT_EQ(fast_order, plain_order) << sh.out;
        EXPECT_GT(fast.ev.outputs().stats.program_steps, 0u) << sh.out;
        EXPECT_EQ(fast.ev.outputs().stats.places_held_once > 0, sh.held_once) << sh.out;
    }
    Doc kept("seed = [[0], 0]\nout = reduce p = seed for i in 0..3 { [append(p[0], i), p[0][rel(-1)]] }\n");
    EXPECT_EQ(text_of(kept.eval("out")), text_of(Doc("out = [[0, 0, 1, 2], 1]\n").eval("out")));
    EXPECT_EQ(text_of(kept.eval("seed")), text_of(Doc("seed = [[0], 0]\n").eval("seed")));
}

// A Map of Maps whose inner Map a nested `merge` updates under an `if`, its entries read
// before the call (`merge(m, {a: merge(m["a"], {n: m["a"]["n"] + 1})})`): every step after
// the first grows both Maps where the frame holds them, but the step that first meets the
// inner Map the seed still shares, which copies it. The same answer and nodes, in the same
// order, as the interpreter; a seed a binding holds keeps its contents.
TEST(StepProgram, AMapOfMapsGrowsItsInnerMapInPlace) {
    const std::string step = "if sin(i * 0.7) > 0.3 then merge(m, {a: merge(m[\"a\"], {n: m[\"a\"][\"n\"] + 1, t: "
                             "m[\"a\"][\"t\"] + i})}) else merge(m, {b: merge(m[\"b\"], {n: m[\"b\"][\"n\"] + 1, "
                             "t: m[\"b\"][\"t\"] + i})})";
    const std::string prelude = "mm = {a: {n: 0, t: 0}, b: {n: 0, t: 0}}\n";
    for (const char* seed : {"{a: {n: 0, t: 0}, b: {n: 0, t: 0}}", "mm"}) {
        const std::string text = prelude + "out = reduce m = " + seed + " for i in 0..40 { " + step + " }\n";
        Compared both(text);
        auto& [fast, plain, fast_order, plain_order] = both;
        Doc copied(text);
        copied.ev.settings().reuse_unique = false;
        copied.ev.settings().compile_bodies = false;
        const std::string want = text_of(copied.eval("out"));
        EXPECT_EQ(text_of(fast.eval("out")), want) << seed;
        EXPECT_EQ(text_of(plain.eval("out")), want) << seed;
        EXPECT_EQ(fast_order, plain_order) << seed;
        const eval::EvalStats& seen = fast.ev.outputs().stats;
        EXPECT_EQ(seen.program_steps, 40u) << seed;
        EXPECT_EQ(seen.reused, 2u * 40u - 3u) << seed;
        EXPECT_EQ(seen.literals_unbuilt, 2u * 40u - 3u) << seed;
        EXPECT_EQ(copied.ev.outputs().stats.reused, 0u) << seed;
        EXPECT_EQ(text_of(fast.eval("mm")), text_of(Doc(prelude).eval("mm"))) << seed;
    }
}

// A numeric sub-expression of a step (conditions, arithmetic under `fmt`, Int and Real,
// truths) is computed as one cell: the same answers and failures, with the same origin, as
// node by node, and the same count of nodes computed. Leaves whose fibers change are lowered
// anew a few times, an Int to an Int power and a failing operator are left to node by node,
// and a hook on each node's computing (the node-by-node run of `Compared`) sees every node.
TEST(StepProgram, ANumericSubExpressionIsComputedAsOneCell) {
    const struct {
        const char* out;
        bool as_one;
    } shapes[] = {
        {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) + \",\" else if sin(i * 1.3) > 0.0 "
         "then s + \".\" else s + fmt(i * 0.5 - 1.0) + \";\" }",
         true},
        {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i * 4611686018427387904 - -k * abs(-i)) "
         "else s + \".\" }",
         true},
        {"reduce s = [] for i in 0..n while not (i * 2 > 50) and i < k * 100 { append(s, len(s) / 3 + 1) }", true},
        // The accumulator's fiber changes once, the element's at every step; an element read
        // by the sub-expression alone, before a leaf whose fiber changes or that fails.
        {"reduce p = [0, 0] for i in 0..n { if i > 2 then [p[0] * 0.5 + i * 2, p[1] + 1] else [p[0], i] }", true},
        {"reduce p = [0, 0] for i in 0..n { [(i + p[0]) * 0.5, p[1]] }", true},
        {"reduce p = [0, 0] for i in 0..n { [(i + (if i == 9 then p[5] else p[0])) * 0.5, p[1]] }", true},
        {"reduce s = \"\" for w in [1, 0.5, 2, 0.25, 3, 0.125, 4, 1.5, 5, 2.5] { if sin(w * 0.7) > 0.3 then s + "
         "fmt(w * 3 - 1) else s + \".\" }",
         true},
        // An Int to an Int power: its fiber is the data's.
        {"reduce s = [] for i in 0..n { append(s, (i + 1) ^ 2 - k) }", false},
        // Failures: a leaf of another fiber, a failing leaf, an operator that refuses.
        {"reduce s = [] for i in 0..n { append(s, sin(i / (if i == 7 then \"x\" else 1)) * 2.0) }", true},
        {"reduce s = [] for i in 0..n { append(s, (if i > 5 then s[9] else i) * 0.5 + 1.0) }", true},
        {"reduce s = [] for i in 0..n { append(s, -(i > 5) * 2.0 + i) }", false},
    };
    for (const auto& sh : shapes) {
        const std::string text = std::string(STEP_PRELUDE) + "out = " + sh.out + "\n";
        Compared both(text);
        Doc &cells = both.fast, &plain = both.plain;
        Doc fused(text);
        const eval::EvalResult want = plain.eval("out");
        const eval::EvalResult got = fused.eval("out");
        EXPECT_EQ(text_of(got), text_of(want)) << sh.out;
        if (want.is_error() && got.is_error()) {
            EXPECT_EQ(got.error().origin, want.error().origin) << sh.out;
        }
        EXPECT_EQ(text_of(cells.eval("out")), text_of(want)) << sh.out;
        const eval::EvalStats& seen = fused.ev.outputs().stats;
        EXPECT_GT(seen.program_steps, 0u) << sh.out;
        EXPECT_EQ(seen.numbers_as_one > 0, sh.as_one) << sh.out;
        EXPECT_EQ(seen.computed, cells.ev.outputs().stats.computed) << sh.out;
        EXPECT_EQ(cells.ev.outputs().stats.numbers_as_one, 0u) << sh.out;
    }
}

// A flag raised part-way through a loop run by the program ends the fold as cancelled, and
// the program holds nothing of it afterwards: the next evaluation answers whole.
TEST(StepProgram, ARaisedFlagEndsTheLoopAndTheNextEvaluationAnswersWhole) {
    const std::string text = "out = reduce s = [] for i in 0..2000 { if len(s) > 5 then append(s, [i]) else append(s, 0) }\n";
    Doc d(text);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    d.ev.settings().cancel = flag;
    std::uint64_t seen = 0;
    d.ev.settings().before_compute = [&](NodeId) {
        if (++seen == 3000)
            flag->store(true);
    };
    EXPECT_TRUE(d.eval("out").is_cancelled());
    EXPECT_GT(d.ev.outputs().stats.program_steps, 0u);
    flag->store(false);
    d.ev.settings().before_compute = nullptr;
    Doc plain(text);
    plain.ev.settings().compile_bodies = false;
    EXPECT_EQ(text_of(d.eval("out")), text_of(plain.eval("out")));
}

} // namespace
} // namespace glimmer::testing
