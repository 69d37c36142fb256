// A fold's step that changes in place what nothing else holds (eval/reuse.h): each shape
// answers what the plain interpreter answers, and the counter sees the in-place path taken
// or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/budget.h"
#include "elab/graph.h"
#include "eval/reuse.h"
#include "eval/value_limits.h"
#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"
#include "tests/fixtures/words.h"

namespace glimmer::testing {
namespace {

struct ReuseShape {
    const char* step; // the `out` binding's expression, `n` and `base` in scope
    bool reused;      // whether some step changes its accumulator in place
};

const char* const REUSE_PRELUDE = "n = 1500\nbase = [1, 2, 3]\nwords = split(\"the cat sat on the mat\", \" \")\n"
                                  "kv = {b: [1, 2], c: \"a text longer than its inline room\"}\n"
                                  "lt = \"a text longer than its inline room\"\n";

// Steps users write: conditions and items that read the accumulator, accumulators of several
// Lists, Maps of entries, folds inside steps, joined Lists past the size where joins are kept.
const ReuseShape REUSE_SHAPES[] = {
    {"reduce s = [] for i in 0..n { if len(s) > 5 then append(s, i) else append(s, 0) }", true},
    {"reduce s = [0] for i in 0..n { if s[rel(-1)] == -5 then s else append(s, i) }", true},
    {"reduce s = [0.0] for i in 0..n { if s[rel(-1)] > i * 0.25 then s else append(s, i * 0.5) }", true},
    {"reduce s = array([0.0]) for i in 0..n { if s[rel(-1)] == -5.0 then s else append(s, i * 0.5) }", true},
    {"reduce s = array([0.0]) for i in 0..n { if s[rel(-1)] > i * 0.25 then s else append(s, i * 0.5) }", true},
    {"reduce s = [] for i in 0..n { append(s, len(s)) }", true},
    {"reduce s = [] for i in 0..n { concat(s, [i, len(s)]) }", true},
    {"reduce p = [[], []] for i in 0..n { [concat(p[0], [i]), concat(p[1], [\"w\" + fmt(i)])] }", true},
    {"reduce p = [[], [0]] for i in 0..n { [append(p[0], len(p[1])), if i > 700 then append(p[1], i) else p[1]] }",
     true},
    // Branches that are List or Map literals, each growing another item or entry: the branch
    // not taken is never evaluated, so what it reads does not keep the taker from its place.
    {"reduce l = [[], []] for i in 0..n { if i > 5 then [append(l[0], i), l[1]] else [l[0], append(l[1], i)] }",
     true},
    {"reduce m = {a: [], b: []} for i in 0..n { if i > 700 then {a: append(m[\"a\"], i), b: m[\"b\"]} else "
     "{a: m[\"a\"], b: append(m[\"b\"], \"w\" + fmt(i))} }",
     true},
    // ... but one that reads the List it grows again after the call keeps it from its place
    {"reduce l = [[], []] for i in 0..n { if i > 5 then [append(l[0], i), l[0]] else [l[1], append(l[1], i)] }",
     false},
    {"reduce l = [] for i in 0..n { concat(l, reduce t = [] for j in 0..3 { append(t, i + j) }) }", true},
    {"reduce s = [0] for i in 0..40 { append(s, reduce t = 0 for x in s { t + x }) }", true},
    {"reduce l = [] for i in 0..n { concat(concat(l, base), [0]) }", true},
    {"reduce m = {last: \"\", n: 0} for i in 0..n { merge(m, {last: \"k\" + fmt(i), n: m[\"n\"] + 1}) }", true},
    {"reduce m = {xs: [], n: 0} for i in 0..n { merge(m, {n: m[\"n\"] + 1, xs: append(m[\"xs\"], i)}) }", true},
    {"reduce p = [{n: 0}, {n: 0}] for i in 0..n { [merge(p[0], {n: p[0][\"n\"] + 1}), p[1]] }", true},
    {"reduce m = {xs: [], n: 0} for i in 0..n { merge(m, {n: len(m[\"xs\"]), ys: append(m[\"xs\"], i)}) }", true},
    {"reduce p = [{xs: [0]}] for i in 0..n { [merge(p[0], {xs: append(p[0][\"xs\"], i)})] }", true},
    {"reduce m = {a: 0} for w in words { merge(m, {b: len(w)}) }", true},
    {"reduce a = array([0.0]) for i in 0..n { concat(a, array([i * 0.5])) }", true},
    // Texts joined by `+`: under `if`s, conditions on the text, inside a Map's entry, a long
    // seed a binding holds, and the text read again after the join (copied, the old kept).
    {"reduce t = \"\" for i in 0..n { if i > 5 then t + fmt(i) else t }", true},
    {"reduce t = \"\" for i in 0..n { if len(t) > 5 then t + \"a\" else t + \"b\" }", true},
    {"reduce t = \"\" for i in 0..n { if len(t) > 100000 then t else t + fmt(i) + \",\" }", true},
    {"reduce m = {s: \"\", n: 0} for i in 0..n { merge(m, {s: m[\"s\"] + fmt(i), n: m[\"n\"] + 1}) }", true},
    {"reduce t = lt for i in 0..n { t + fmt(len(t)) }", true},
    {"reduce t = lt for i in 0..n { t + (if sin(i * 0.9) > 0.0 then \"x\" else lt) + lt }", true},
    // Branches that answer no fiber, however written (a `+` chain, nested `if`s, `merge`):
    // the branch not taken is never evaluated, so its reads do not keep a taker from its place.
    {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) + \",\" else s + \".\" }", true},
    {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) + \",\" else if sin(i * 0.7) < -0.3 "
     "then s + fmt(i) + \";\" else s + \".\" }",
     true},
    {"reduce m = {a: [], b: [], c: []} for i in 0..n { if sin(i * 0.7) > 0.3 then merge(m, {a: append(m[\"a\"], i)}) "
     "else if sin(i * 0.7) < -0.3 then merge(m, {b: append(m[\"b\"], i)}) else merge(m, {c: append(m[\"c\"], i)}) }",
     true},
    {"reduce m = {a: {x: 0}, b: {y: 0}} for i in 0..n { if i > 700 then merge(m, {a: merge(m[\"a\"], {x: "
     "m[\"a\"][\"x\"] + 1})}) else merge(m, {b: merge(m[\"b\"], {y: m[\"b\"][\"y\"] + i})}) }",
     true},
    // A branch that grows a List answers one, as does an `if` from its branch holding the
    // call: the other branch, never evaluated, may read the List after it grows (in its
    // condition too). A series so grown answers a fiber, and is copied; so is a List once it
    // is joined to a series.
    {"reduce l = [0] for i in 0..n { if sin(i * 0.7) > 0.3 then append(l, i) else if sin(len(l) * 0.9) > 0.0 then "
     "concat(l, base) else concat(l, [i, \"w\"]) }",
     true},
    {"reduce m = {a: {n: 0, t: \"\"}, b: {n: 0, t: \"\"}} for i in 0..n { if sin(i * 0.7) > 0.3 then (if i > 9000 "
     "then m else merge(m, {a: merge(m[\"a\"], {t: m[\"a\"][\"t\"] + fmt(i)})})) else if m[\"a\"][\"n\"] > 3 then "
     "merge(m, {b: merge(m[\"b\"], {n: m[\"b\"][\"n\"] + 1})}) else merge(m, {a: merge(m[\"a\"], {n: m[\"a\"][\"n\"] + 1})}) }",
     true},
    {"reduce s = array([0.0]) for i in 0..n { if i > 5 then append(s, i) else if s[rel(-1)] > 3.0 then "
     "s * 2.0 else s }",
     false},
    {"reduce l = [0] for i in 0..n { if sin(i * 0.7) > -0.5 then concat(l, if i > 700 then array([0.5]) else [i]) "
     "else if len(l) > 3 then append(l, len(l)) else l }",
     true},
    // ... but a branch that may answer a number lets the other be evaluated for its fiber
    {"reduce s = array([0.0]) for i in 0..n { if i > 5 then append(s, 1.0) else s * 2.0 }", false},
    {"reduce t = \"\" for i in 0..n { t + t }", false},
    {"reduce p = [\"\", \"\"] for i in 0..n { [p[0] + \"a long enough text\", p[0]] }", false},
    {"reduce t = \"\" for i in 0..n { if i > 5 then t + fmt(i) else t + 1 }", false},
    {"reduce s = [] for i in 0..n while len(s) < 30 { append(s, i) }", true},
    {"reduce s = base for i in 0..n { append(s, i) }", true},
    // What the call grows by: a value the step built gives up its items and entries; one a
    // binding holds, or that the step reads twice, is copied and keeps them.
    {"reduce s = [] for i in 0..n { concat(s, base) }", true},
    {"reduce m = {a: 0} for i in 0..n { merge(m, kv) }", true},
    {"reduce m = {a: 0} for i in 0..n { merge(m, {b: kv, c: [i], d: \"a long text, step \" + fmt(i)}) }", true},
    {"reduce p = [[], []] for i in 0..n { [concat(p[0], [\"w\" + fmt(i), i]), concat(p[1], [\"w\" + fmt(i), i])] }",
     true},
    {"reduce p = [{n: 0}, {n: 0}] for i in 0..n { [merge(p[0], {k: \"w\" + fmt(i), n: i}), "
     "merge(p[1], {k: \"w\" + fmt(i), n: i})] }",
     true},
    // Literals a call grows its place by, written into it unbuilt by the step's program: nested,
    // beside seeds bindings hold, and failing in an item part-way.
    {"reduce p = [[], {n: 0}] for i in 0..n { [concat(p[0], [i, [i], {k: i}]), "
     "merge(p[1], {n: p[1][\"n\"] + 1, last: [i]})] }",
     true},
    {"reduce p = [base, kv] for i in 0..n { [concat(p[0], [i]), merge(p[1], {b: [i], d: i})] }", true},
    {"reduce m = kv for i in 0..n { merge(m, {c: \"w\" + fmt(i), e: [i, len(m[\"b\"])]}) }", true},
    {"reduce p = [[], 0] for i in 0..n { [concat(p[0], [i, if i > 900 then kv[\"b\"] + \"x\" else i]), i] }", true},
    // A Real series grown by `append`: Int and Real items, NaN, -0.0 and the infinities, a
    // condition on the last item that the series' own edge numbers answer, a series that
    // starts past its origin, and the builtin's refusals (a Bool, a text, an Int or rank-2 array).
    {"reduce s = array([0.0]) for i in 0..n { append(s, if i > 20 then 0.0 / 0.0 else -0.0) }", true},
    {"reduce s = array([0.0]) for i in 0..n { append(s, if i > 20 then 1.0 / 0.0 else -(1.0 / 0.0)) }", true},
    {"reduce s = array([0.0]) for i in 0..n { append(s, 9223372036854775807 - i) }", true},
    {"reduce s = array([0.0 / 0.0]) for i in 0..n { if s[rel(-1)] == s[rel(-1)] then append(s, 0.0 / 0.0) else "
     "append(s, i) }",
     true},
    {"reduce s = array([-0.0]) for i in 0..n { if s[rel(-1)] == 0.0 then append(s, 1.0 / 0.0) else append(s, -0.0) }",
     true},
    {"reduce s = array([0.0]) for i in 0..n { if s[0] < s[rel(-1)] then append(s, s[rel(-2)]) else append(s, 1) }",
     true},
    {"reduce s = array([0.0, 2.0, 4.0])[1..] for i in 0..n { append(s, s[rel(-1)] + i) }", true},
    {"reduce s = array([0.0]) for i in 0..n { if i < 5 then append(s, i) else append(s, i > 3) }", true},
    {"reduce s = array([0.0]) for i in 0..n { append(s, \"x\") }", false},
    {"reduce s = array([1, 2]) for i in 0..n { append(s, i) }", false},
    {"reduce s = reshape(array([0.0, 1.0]), [1, 2]) for i in 0..n { append(s, i) }", false},
    {"reduce s = array([0.0]) for i in 0..n { append(s, s[rel(-5)]) }", false},
    // The place read again after the call, for an answer that does not hold it: the read is
    // made first, and the place grows in place (a text, a List, a Map's entry; a read that
    // fails is met where it was). A read under an `if` the call is not under keeps its place.
    {"reduce p = [\"\", 0] for i in 0..n { [p[0] + \"abcdefgh\", len(p[0])] }", true},
    {"reduce s = [[0], 0] for i in 0..n { [append(s[0], i), s[0][rel(-1)]] }", true},
    {"reduce m = {t: \"\", n: 0} for i in 0..n { merge(m, {t: m[\"t\"] + \"abcdefgh\", n: len(m[\"t\"])}) }", true},
    {"reduce s = [[0], 0] for i in 0..n { [append(s[0], i), s[0][if i < 900 then 0 else i + 5]] }", true},
    {"reduce s = [[0], 0] for i in 0..n { [append(s[0], i), if i > 5 then len(s[0]) else 0] }", false},
    // A read the step makes twice, or also where the call is not met, is made first wherever
    // the call is met; a read after the call on one way to it and not on another keeps it.
    {"reduce l = [] for i in 0..n { append(append(l, len(l)), len(l)) }", true},
    {"reduce p = [\"\", [0], 0] for i in 0..n { [p[0] + fmt(len(p[0])), p[1], len(p[0])] }", true},
    {"reduce m = {a: {n: 0, t: \"\"}, b: {n: 0, t: \"\"}} for i in 0..n { if i > 5 then merge(m, {a: merge(m[\"a\"], "
     "{t: m[\"a\"][\"t\"] + fmt(i)}), b: merge(m[\"b\"], {n: len(m[\"a\"][\"t\"])})}) else merge(m, {b: "
     "merge(m[\"b\"], {n: m[\"b\"][\"n\"] + 1})}) }",
     true},
    {"reduce l = [] for i in 0..n { if i > 5 then concat(append(l, i), [len(l)]) else [append(l, i), l][0] }", false},
    // One call reached through both branches of an `if`, read after it on one alone: the read
    // is made first in the steps whose condition chooses that branch.
    {"reduce p = [\"\", 0] for i in 0..n { if sin(i * 0.7) > 0.3 then [p[0] + \"abcdefgh\", 0] else "
     "[p[0] + \"abcdefgh\", len(p[0])] }",
     true},
    {"reduce p = [[0], 0] for i in 0..n { if sin(i * 0.7) > 0.3 then [append(p[0], i), p[1]] else "
     "[append(p[0], i), p[0][rel(-1)]] }",
     true},
    // One branch the shared join itself, the other a join of it read after the old length.
    {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) else s + fmt(i) + fmt(len(s)) }", true},
    // Branches growing the place by different calls: the branch not taken, evaluated for its
    // fiber, answers from the husk the fiber it would have (a series lifted to Real included).
    {"reduce l = [] for i in 0..n { if i > 5 then append(l, i) else concat(l, base) }", true},
    {"reduce l = [] for i in 0..n { if i > 5 then append(l, i) else if i > 3 then concat(l, base) else l }", true},
    {"reduce s = array([0]) for i in 0..n { if i > 5 then append(s, i) else concat(s, array([0.5])) }", true},
    // Something else reads the old value after the call, or holds it: copied, the old kept.
    {"reduce p = [[0], []] for i in 0..n { [append(p[0], i), p[0]] }", false},
    {"reduce s = [0] for i in 0..n { append(s, len([s])) }", false},
    {"reduce s = [0] for i in 0..30 { [append(s, i), s][1] }", false},
    {"fold s = [] for i in 0..5 { append(s, i) }", false},
    // Refusals are the builtin's own.
    {"reduce s = [] for i in 0..n { if len(s) > 5 then append(s, i) else append(s, \"x\" + 1) }", false},
    {"reduce s = [] for i in 0..n { if len(s) > 5 then append(s, i + true) else append(s, 0) }", true},
    {"reduce m = {a: 0} for i in 0..n { merge(m, [i]) }", false},
    {"reduce a = array([0.0]) for i in 0..n { append(a, [i]) }", false},
};

TEST(Reuse, EveryShapeAnswersWhatTheInterpreterAnswers) {
    for (const ReuseShape& s : REUSE_SHAPES) {
        const std::string text = std::string(REUSE_PRELUDE) + "out = " + s.step + "\n";
        // In place in the interpreter's step alone, and beside the compiled plans and chains.
        Doc interpreted(text), fast(text), plain(text);
        interpreted.ev.settings().compile_bodies = false;
        plain.ev.settings().reuse_unique = false;
        plain.ev.settings().compile_bodies = false;
        const std::string want = text_of(plain.eval("out"));
        EXPECT_EQ(text_of(interpreted.eval("out")), want) << s.step;
        EXPECT_EQ(text_of(fast.eval("out")), want) << s.step;
        EXPECT_EQ(interpreted.ev.outputs().stats.reused > 0, s.reused) << s.step;
        EXPECT_EQ(plain.ev.outputs().stats.reused, 0u) << s.step;
        // A value the fold began from keeps its contents.
        for (Doc* d : {&interpreted, &fast})
            for (const char* held : {"base", "kv", "lt"})
                EXPECT_EQ(text_of(d->eval(held)), text_of(plain.eval(held))) << held << ": " << s.step;
    }
}

// The seed is the binding's value: the first step copies it, and each later step changes in
// place the List that only the loop holds.
TEST(Reuse, TheSeedAnotherBindingHoldsIsCopiedOnce) {
    Doc d("base = [1, 2, 3]\nout = reduce s = base for i in 0..4 { append(s, i) }\n");
    d.ev.settings().compile_bodies = false; // the chains would take this step
    EXPECT_EQ(text_of(d.eval("out")), text_of(Doc("out = [1, 2, 3, 0, 1, 2, 3]\n").eval("out")));
    EXPECT_EQ(d.ev.outputs().stats.reused, 3u);
    EXPECT_EQ(text_of(d.eval("base")), text_of(Doc("base = [1, 2, 3]\n").eval("base")));
}

// An empty seed is as good as a new List: the fold grows its own from the first step, at the
// top and in a fold met again at each step of another, and the binding keeps its `[]`.
TEST(Reuse, AnEmptySeedAnotherBindingHoldsIsGrownFromTheFirstStep) {
    const char* text = "empty = []\nout = reduce s = empty for i in 0..4 { append(s, i) }\n"
                       "nested = reduce l = [] for i in 0..3 { concat(l, reduce t = empty for j in 0..2 { append(t, i + j) }) }\n";
    Doc d(text);
    d.ev.settings().compile_bodies = false; // the chains would take these steps
    EXPECT_EQ(text_of(d.eval("out")), text_of(Doc("out = [0, 1, 2, 3]\n").eval("out")));
    EXPECT_EQ(d.ev.outputs().stats.reused, 4u);
    EXPECT_EQ(text_of(d.eval("nested")), text_of(Doc("nested = [0, 1, 1, 2, 2, 3]\n").eval("nested")));
    EXPECT_EQ(text_of(d.eval("empty")), text_of(Doc("empty = []\n").eval("empty")));
    Doc fast(text);
    EXPECT_EQ(text_of(fast.eval("nested")), text_of(d.eval("nested")));
    EXPECT_EQ(text_of(fast.eval("empty")), text_of(d.eval("empty")));
}

// A taken branch that is a List literal never evaluates its other branch: whichever branch a
// step takes, its `append` grows the List it takes in place, though the other branch reads
// that List too. The seed's Lists are the fold's own, so every step after the first (which
// copies the seed the document holds) changes its List in place.
TEST(Reuse, TheBranchNotTakenBesideALiteralKeepsNoTakerFromItsPlace) {
    const char* text = "out = reduce l = [[], []] for i in 0..40 { if i > 5 then [append(l[0], i), l[1]] else "
                       "[l[0], append(l[1], i)] }\n";
    Doc d(text), plain(text);
    d.ev.settings().compile_bodies = false;
    plain.ev.settings().compile_bodies = false;
    plain.ev.settings().reuse_unique = false;
    EXPECT_EQ(text_of(d.eval("out")), text_of(plain.eval("out")));
    EXPECT_EQ(d.ev.outputs().stats.reused, 39u);
}

// A merge that writes anew the entry a step grows lets the entry grow in place too: after the
// first step, which copies the seed the document holds, both calls of every step change what
// they take, and the Map's List is never copied.
TEST(Reuse, AnEntryTheMergeWritesAnewGrowsInPlace) {
    const char* text = "out = reduce m = {xs: [], n: 0} for i in 0..10 { merge(m, {n: m[\"n\"] + 1, xs: append(m[\"xs\"], i)}) }\n";
    Doc d(text), plain(text);
    d.ev.settings().compile_bodies = false;
    plain.ev.settings().compile_bodies = false;
    plain.ev.settings().reuse_unique = false;
    const eval::EvalResult got = d.eval("out"), want = plain.eval("out");
    EXPECT_EQ(text_of(got), text_of(want));
    EXPECT_EQ(d.ev.outputs().stats.reused, 2u * 9u);
    // The Map weighs its new List alone, not every List the entry held before: a weight that
    // grew by the whole List at each step met the value limits long before the List did.
    ASSERT_TRUE(got.is_value() && want.is_value());
    EXPECT_EQ(got.value().weight(), want.value().weight());
}

// A `+` adding a range's element to an entry adds an integer and never joins a text: the plan
// keeps it no taker, so the step computes it as the operator at once, while over a List of
// texts the same `+` joins in place. Both answer what the plain path answers.
TEST(Reuse, APlusOfARangesElementIsNoTaker) {
    for (const auto& [driver, seed, joins] : {std::tuple{"0..20", "0", false}, std::tuple{"[\"ab\", \"c\"]", "\"\"", true}}) {
        const std::string text = std::string("out = reduce m = {t: ") + seed + ", n: 0} for i in " + driver +
                                 " { merge(m, {t: m[\"t\"] + i, n: m[\"n\"] + 1}) }\n";
        Doc d(text), plain(text);
        plain.ev.settings().compile_bodies = false;
        plain.ev.settings().reuse_unique = false;
        EXPECT_EQ(text_of(d.eval("out")), text_of(plain.eval("out"))) << driver;
        const auto plan = eval::ReusePlan::of(d.g, d.sym("out"));
        ASSERT_TRUE(plan) << driver;
        EXPECT_EQ(std::count_if(plan->takers.begin(), plan->takers.end(),
                                [&](const eval::ReusePlan::Taker& t) { return d.g.node(t.call).as<Op::Bin>(); }),
                  joins ? 1 : 0)
            << driver;
    }
}

// A Map changed in place weighs and nests what the Map the builtin builds does, whichever of its
// entries change and however deep they were: the value limits read both, and a Map that kept
// an old depth or weight would meet them where the plain path does not. Deeper and shallower
// entries, entries taken and written anew (their husks), new keys, a seed a binding holds.
TEST(Reuse, AMapChangedInPlaceWeighsAndNestsAsTheBuiltinsMap) {
    const char* const steps[] = {
        "reduce m = {last: \"\", n: 0} for i in 0..n { merge(m, {last: \"k\" + fmt(i), n: m[\"n\"] + 1}) }",
        "reduce m = {xs: [], n: 0} for i in 0..n { merge(m, {n: m[\"n\"] + 1, xs: append(m[\"xs\"], i)}) }",
        "reduce m = {a: [[1]], n: 0} for i in 0..n { merge(m, {a: i, n: m[\"n\"] + 1}) }",
        "reduce m = {a: 0, b: [[1]]} for i in 0..n { merge(m, {b: if i > 3 then i else [[i]], a: i}) }",
        "reduce m = {a: 0} for i in 0..n { merge(m, {a: if i > 30 then [[i]] else if i > 10 then i else [[i]]}) }",
        "reduce m = {sub: {a: [[1]]}, n: 0} for i in 0..n { merge(m, {sub: merge(m[\"sub\"], {a: i})}) }",
        "reduce m = {sub: {a: [[1]]}, n: 0} for i in 0..n { merge(m, {sub: merge(m[\"sub\"], {a: if i > 10 then i else [[i]]})}) }",
        "reduce m = {xs: [[0]], n: 0} for i in 0..n { merge(m, {xs: if i > 10 then append(m[\"xs\"], i) else [[i]]}) }",
        "reduce m = {sub: {a: [[1]]}, n: 0} for i in 0..n { merge(m, {sub: merge(m[\"sub\"], {a: [i]}), n: i}) }",
        "reduce m = {xs: [[0]], n: none} for i in 0..n { merge(m, {n: i, xs: append(m[\"xs\"], [i])}) }",
        "reduce m = {a: 0} for i in 0..n { merge(m, if i > 20 then {b: [i]} else {c: [[i]]}) }",
        "reduce m = kv for i in 0..n { merge(m, {b: i, c: [[i]]}) }",
        "reduce p = [{n: [[0]]}, 0] for i in 0..n { [merge(p[0], {n: i, k: [i]}), i] }",
    };
    for (const char* step : steps) {
        const std::string text = std::string("n = 40\nkv = {b: [1, 2], c: \"a text\"}\nout = ") + step + "\n";
        Doc interpreted(text), fast(text), plain(text);
        interpreted.ev.settings().compile_bodies = false;
        plain.ev.settings().reuse_unique = false;
        plain.ev.settings().compile_bodies = false;
        const eval::EvalResult want = plain.eval("out");
        ASSERT_TRUE(want.is_value()) << text_of(want) << ": " << step;
        for (Doc* d : {&interpreted, &fast}) {
            const eval::EvalResult got = d->eval("out");
            EXPECT_EQ(text_of(got), text_of(want)) << step;
            ASSERT_TRUE(got.is_value()) << step;
            EXPECT_EQ(got.value().nesting(), want.value().nesting()) << step;
            EXPECT_EQ(got.value().weight(), want.value().weight()) << step;
        }
        EXPECT_GT(interpreted.ev.outputs().stats.reused, 0u) << step;
        EXPECT_EQ(text_of(interpreted.eval("kv")), text_of(plain.eval("kv"))) << step;
    }
}

// A step that reads the old List after growing it sees its old contents: never in place. (The
// step's program also writes the pair it answers into the accumulator's storage, which the
// counter would count: the interpreter's step alone shows the append.)
TEST(Reuse, AValueStillReadKeepsItsOldContents) {
    const char* text = "out = reduce p = [[0], []] for i in 0..3 { [append(p[0], i + 1), p[0]] }\n";
    const std::string want = text_of(Doc("out = [[0, 1, 2, 3], [0, 1, 2]]\n").eval("out"));
    Doc d(text), fast(text);
    d.ev.settings().compile_bodies = false;
    EXPECT_EQ(text_of(d.eval("out")), want);
    EXPECT_EQ(d.ev.outputs().stats.reused, 0u);
    EXPECT_EQ(text_of(fast.eval("out")), want);
}

// A taker asks only the slots still holding its place to let go: a second taker of the step
// finds the accumulator let go already, and a place inside it that no read of the step holds
// is taken as it is. Beside it, a place a binding still holds is copied and keeps its
// contents; a place a read of the step holds is let go as before. Takers in the two branches
// of one `if` never meet in a step, and each lets go as a lone taker does. The step program
// reads `len` of a place where the frame holds it, which the interpreter holds in its step.
TEST(Reuse, ATakerLetsGoOnlyOfSlotsHoldingItsPlace) {
    struct Case {
        const char* step;
        // Whether some taker finds its place held once without letting slots go, in the
        // interpreter's step and in the step program.
        bool held_once;
        bool held_once_by_program;
    };
    const Case cases[] = {
        {"reduce p = [[], []] for i in 0..n { [concat(p[0], [i]), concat(p[1], [\"w\" + fmt(i)])] }", true, true},
        {"reduce m = {xs: [], n: 0} for i in 0..n { merge(m, {n: m[\"n\"] + 1, xs: append(m[\"xs\"], i)}) }", true, true},
        {"reduce p = [[], [0]] for i in 0..n { [append(p[0], len(p[1])), append(p[1], i)] }", true, true},
        // The first call reads what the second takes: the second alone takes.
        {"reduce p = [[], []] for i in 0..n { [append(p[0], i), append(p[1], len(p[0]))] }", true, true},
        {"reduce p = [[], base] for i in 0..n { [concat(p[0], [i]), concat(p[1], [i])] }", true, true},
        {"reduce p = [base, []] for i in 0..n { [concat(p[0], [i]), concat(p[1], [i])] }", true, true},
        {"reduce p = [[0], 0] for i in 0..n { [append(p[0], len(p[0])), i] }", false, true},
        {"reduce s = [] for i in 0..n { if len(s) > 5 then append(s, i) else append(s, 0) }", false, false},
        {"reduce s = [] for i in 0..n { append(s, i) }", false, false},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("n = 50\nbase = [1, 2, 3]\nout = ") + c.step + "\n";
        Doc interpreted(text), fast(text), plain(text);
        interpreted.ev.settings().compile_bodies = false;
        plain.ev.settings().reuse_unique = false;
        plain.ev.settings().compile_bodies = false;
        const std::string want = text_of(plain.eval("out"));
        for (Doc* d : {&interpreted, &fast}) {
            EXPECT_EQ(text_of(d->eval("out")), want) << c.step;
            EXPECT_EQ(d->ev.outputs().stats.places_held_once > 0, d == &fast ? c.held_once_by_program : c.held_once)
                << c.step;
            EXPECT_EQ(text_of(d->eval("base")), text_of(plain.eval("base"))) << c.step;
        }
        EXPECT_EQ(plain.ev.outputs().stats.places_held_once, 0u) << c.step;
    }
}

// A value the step makes afresh and hands to one call or `+` that grows it (a taker's answer
// grown again) is grown where it lies on both routes, also where its readers lie in branches
// of an `if` that never both run; one read again by anything else is copied. Each answers
// what the plain path answers, and the values the fold began from keep their contents.
TEST(Reuse, AValueMadeForOneGrowerAloneGrowsInPlace) {
    struct Case {
        const char* step;
        bool alone; // whether some step grows it in place, on both routes
    };
    const Case cases[] = {
        {"reduce l = [] for i in 0..n { concat(concat(l, base), [0]) }", true},
        {"reduce l = [] for i in 0..n { append(concat(l, base), i) }", true},
        {"reduce m = {a: 0} for i in 0..n { merge(merge(m, {a: i}), {b: lt}) }", true},
        {"reduce s = \"\" for i in 0..n { if sin(i * 0.7) > 0.3 then s + fmt(i) else s + fmt(i) + fmt(len(s)) }", true},
        {"reduce s = \"\" for i in 0..n { if i > 5 then s + lt + \",\" else if i > 2 then s + lt + \";\" else s + "
         "\".\" }",
         true},
        // Read again in the step, or by a loop inside it: copied.
        {"reduce l = [] for i in 0..n { [concat(concat(l, base), [0]), concat(l, base)][0] }", false},
        {"reduce l = [] for i in 0..n { concat(concat(l, base), reduce t = [] for j in 0..2 { concat(l, base) }) }",
         false},
        {"reduce s = \"\" for i in 0..n { if i > 5 then s + lt + \",\" else len(s + lt) * 1.0 }", false},
        // Refused by the grower: the builtin's own words.
        {"reduce l = [] for i in 0..n { concat(concat(l, base), 1) }", false},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(REUSE_PRELUDE) + "out = " + c.step + "\n";
        Doc interpreted(text), fast(text), plain(text);
        interpreted.ev.settings().compile_bodies = false;
        plain.ev.settings().reuse_unique = false;
        plain.ev.settings().compile_bodies = false;
        const std::string want = text_of(plain.eval("out"));
        for (Doc* d : {&interpreted, &fast}) {
            EXPECT_EQ(text_of(d->eval("out")), want) << c.step;
            EXPECT_EQ(d->ev.outputs().stats.grown_alone > 0, c.alone) << (d == &fast) << ": " << c.step;
            for (const char* held : {"base", "lt"})
                EXPECT_EQ(text_of(d->eval(held)), text_of(plain.eval(held))) << held << ": " << c.step;
        }
        EXPECT_EQ(plain.ev.outputs().stats.grown_alone, 0u) << c.step;
    }
}

// The refusal a growing List asks at every step, answered without a call where it fits:
// the same answer, words and all, as its plain form, at the weight limit, at the budget's
// edge, past what a size can count, and with no budget installed.
TEST(Reuse, AListsRefusalAnswersAsItsPlainForm) {
    const auto agree = [](std::uint64_t items, std::uint64_t weight) {
        EXPECT_EQ(eval::list_refused(items, weight, "`append`: the List"),
                  eval::list_refusal(items, weight, "`append`: the List"))
            << items << " items, weight " << weight;
    };
    const std::uint64_t per = sizeof(Value);
    const std::uint64_t weights[] = {0, 1, eval::VALUE_WEIGHT_LIMIT, eval::VALUE_WEIGHT_LIMIT + 1, UINT64_MAX};
    const std::uint64_t counts[] = {0, 1, 1000, UINT64_MAX / per, UINT64_MAX / per + 1, UINT64_MAX};
    for (std::uint64_t w : weights)
        for (std::uint64_t n : counts)
            agree(n, w);
    const std::uint64_t limit = std::uint64_t(64) << 20;
    budget::Scope within(limit);
    const std::uint64_t held = budget::held();
    const std::uint64_t room = (limit > held ? limit - held : 0) / per;
    for (std::uint64_t w : weights)
        for (std::uint64_t n : counts)
            agree(n, w);
    for (std::uint64_t n : {room - 1, room, room + 1, room + 2})
        agree(n, 1);
    EXPECT_FALSE(eval::list_refused(room, 1, "`append`: the List"));
    EXPECT_TRUE(eval::list_refused(room + 1, 1, "`append`: the List"));
}

// A series grown by `append` counts the same against the memory budget whatever the step's
// shape: the series chain, and `append` in place in the step program (under a guard, which
// the chain does not run, or as an item of a List), grow its numbers to what the budget has
// room for once doubling no longer fits, and refuse, in the same words, only where it no
// longer fits beside its old numbers.
TEST(Reuse, ASeriesAppendedNearTheBudgetGrowsAlikeWhateverTheStepsShape) {
    const std::string grown = "append(s, i * 0.5)";
    const std::string shapes[] = {
        "len(reduce s = array([0.0]) for i in 0..n: {max_iter: n} { " + grown + " })",
        "len(reduce s = array([0.0]) for i in 0..n while i >= 0: {max_iter: n} { " + grown + " })",
        "len(reduce p = [array([0.0]), 0] for i in 0..n: {max_iter: n} { [append(p[0], i * 0.5), i] }[0])",
    };
    // The series ends at 150,001 numbers, 1.2 MB, its room doubled to 1 MB on the way: the
    // next doubling to 2 MB beside it does not fit 2.5 MB, a growth to what is left does;
    // with 2 MB the series does not fit beside its old numbers.
    for (const std::uint64_t room : {std::uint64_t(2560) << 10, std::uint64_t(2048) << 10}) {
        std::string answers[3];
        for (std::size_t k = 0; k < 3; ++k) {
            Doc d("n = 150000\nout = " + shapes[k] + "\n");
            d.ev.set_memory_budget(budget::held() + room);
            answers[k] = text_of(d.eval("out"));
            if (k > 0 && room == std::uint64_t(2560) << 10) {
                EXPECT_GE(d.ev.outputs().stats.reused, 149999u) << shapes[k];
            }
        }
        EXPECT_EQ(answers[0], room == std::uint64_t(2560) << 10 ? "Value(Int(150001))" : answers[0]);
        EXPECT_NE(answers[0].find(room == std::uint64_t(2560) << 10 ? "150001" : "would take"), std::string::npos)
            << answers[0];
        EXPECT_EQ(answers[1], answers[0]);
        EXPECT_EQ(answers[2], answers[0]);
    }
}

// ---- Fold steps drawn at random -------------------------------------------------------------
//
// Steps of the shapes users write, drawn from a seeded generator: trees of `if`s whose leaves
// grow a text by `+` chains, a List by `append` and `concat`, a Map of Lists and a Map of Maps
// by `merge`, or a List of a text, a List and a number item by item; conditions and items that
// read the accumulator before the growing call; leaves that read it after the call (a length,
// an item, a piece), and leaves that keep or read its old contents after it, which must copy.
// Both routes that may grow in place (the interpreter's step, and the compiled plans, chains
// and step programs beside it) answer what the plain interpreter answers, value for value,
// and refuse where it refuses at a tight memory budget; a counter sees the in-place path taken.

// What a drawn step does with the accumulator's old value besides growing it.
enum class OldRead : std::uint8_t {
    Before, // read before the growing call at most
    After,  // read after it, for a number or a piece that holds none of it: the read can be made
            // first, so the value may still grow in place
    Kept,   // read or kept whole after it: it must be copied
};

enum class FoldAcc : std::uint8_t { Text, List, MapOfLists, MapOfMaps, Triple };

struct DrawnStep {
    std::string expr; // the `reduce`, `n`, `pad` and the prelude's seeds in scope
    FoldAcc acc = FoldAcc::Text;
    bool branches = false;  // a tree of `if`s
    OldRead old = OldRead::Before;
    bool fails = false;     // a leaf refuses at one step
    bool seed_held = false; // the seed is a binding's
    bool first_of_class = false;
};

// The bindings every drawn step may read. `pad` is a short text, or a long one for the runs at
// the memory budget, where the same steps must hold enough to meet it.
std::string drawn_prelude(int steps, bool heavy) {
    return "n = " + std::to_string(steps) + "\npad = " + (heavy ? "lpad(\"\", 28000, \"-\")" : "\"--\"") +
           "\nbase = [1, 2, 3]\nlt = \"a text longer than its inline room\"\nml = {a: [0], b: [1, 2], c: []}\n"
           "mm = {a: {n: 0, t: lt}, b: {n: 1, t: \"\"}}\ntr = [lt, base, 0]\n";
}

class StepDraw {
public:
    explicit StepDraw(std::uint64_t seed) : state_(seed) {}

    DrawnStep draw(FoldAcc acc) {
        DrawnStep d;
        d.acc = acc;
        out_ = &d;
        keep_left_ = true;
        d.seed_held = chance(25);
        static constexpr const char* own[] = {"\"\"", "[0]", "{a: [0], b: [], c: []}",
                                              "{a: {n: 0, t: \"\"}, b: {n: 0, t: \"\"}}", "[\"\", [0], 0]"};
        static constexpr const char* held[] = {"lt", "base", "ml", "mm", "tr"};
        static constexpr const char* var[] = {"s", "l", "m", "m", "p"};
        const auto k = static_cast<std::size_t>(acc);
        v_ = var[k];
        std::string tree = node(pick(3));
        if (chance(10)) {
            d.fails = true;
            tree = "if i == 37 then " + failing() + " else " + tree;
        }
        d.expr = "reduce " + v_ + " = " + (d.seed_held ? held[k] : own[k]) + " for i in 0..n { " + tree + " }";
        return d;
    }

private:
    std::uint64_t state_;
    DrawnStep* out_ = nullptr;
    std::string v_;
    bool keep_left_ = true;

    // Each draw is sequenced (a statement, a condition before its branches), never two operands of
    // one `+`, whose order compilers choose: every build draws the same steps.
    std::uint32_t pick(std::uint32_t n) {
        // splitmix64: the same draws on every platform, unlike the standard distributions.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) % n);
    }
    bool chance(std::uint32_t percent) { return pick(100) < percent; }
    template <std::size_t N> const char* one_of(const char* const (&xs)[N]) { return xs[pick(N)]; }
    void reads(OldRead r) { out_->old = std::max(out_->old, r); }
    std::string at(const char* key) const { return v_ + "[\"" + key + "\"]"; }

    std::string node(std::uint32_t depth) {
        if (depth == 0 || chance(30))
            return leaf();
        out_->branches = true;
        // A branch that keeps the accumulator as it is comes at most once, under a condition
        // that holds for about a fifth of the steps, so that most steps grow it.
        if (keep_left_ && chance(20)) {
            keep_left_ = false;
            const std::string c = one_of({"sin(i * 1.3) > 0.8", "sin(i * 0.7) > 0.8"});
            return "if " + c + " then " + v_ + " else " + node(depth - 1);
        }
        const std::string c = condition();
        const std::string t = node(depth - 1);
        return "if " + c + " then " + t + " else " + node(depth - 1);
    }

    std::string condition() {
        if (chance(50))
            return one_of({"sin(i * 1.3) > 0.5", "sin(i * 0.7) > 0.3", "i > 5", "cos(i * 0.9) < 0.2"});
        reads(OldRead::Before);
        switch (out_->acc) {
        case FoldAcc::Text: return one_of({"len(s) > 5", "sin(len(s) * 0.9) > 0.0"});
        case FoldAcc::List: return one_of({"len(l) > 5", "sin(len(l) * 0.9) > 0.0"});
        case FoldAcc::MapOfLists: return one_of({"len(m[\"a\"]) > 5", "sin(len(m[\"b\"]) * 0.9) > 0.0"});
        case FoldAcc::MapOfMaps: return one_of({"m[\"a\"][\"n\"] > 3", "sin(len(m[\"b\"][\"t\"]) * 0.9) > 0.0"});
        case FoldAcc::Triple: return one_of({"len(p[0]) > 5", "sin(len(p[1]) * 0.9) > 0.0"});
        }
        return "true";
    }

    // A text a `+` chain joins.
    std::string piece() {
        return one_of({"fmt(i)", "\",\"", "pad", "fmt(i * 0.5)", "(if sin(i * 0.9) > 0.0 then \"x\" else pad)",
                       "(\"w\" + fmt(i))"});
    }
    // `grown + piece + …`: one to three pieces; a piece may read `of`, the value grown, before
    // the first join (a read before it) or after it (a read after).
    std::string join(const std::string& of) {
        std::string out = of;
        const std::uint32_t pieces = 1 + pick(3);
        for (std::uint32_t k = 0; k < pieces; ++k) {
            if (chance(15)) {
                reads(k == 0 ? OldRead::Before : OldRead::After);
                out += chance(50) ? " + fmt(len(" + of + "))" : " + slice(" + of + ", 0, 1)";
            } else {
                out += " + " + piece();
            }
        }
        return out;
    }
    // An item a List grows by; `of` is the List, which an item may read before the call.
    std::string item(const std::string& of) {
        if (chance(15)) {
            reads(OldRead::Before);
            return "len(" + of + ")";
        }
        return one_of({"i", "fmt(i) + pad", "\"w\" + fmt(i) + pad", "if sin(i * 0.7) > 0.3 then \"ab\" else \"cd\"",
                       "[i]"});
    }
    std::string grow_list(const std::string& of) {
        switch (pick(3)) {
        case 0: return "append(" + of + ", " + item(of) + ")";
        case 1: {
            const std::string first = item(of);
            return "concat(" + of + ", [" + first + ", " + item(of) + "])";
        }
        default: return "concat(" + of + ", base)";
        }
    }

    std::string leaf() {
        switch (out_->acc) {
        case FoldAcc::Text: return text_leaf();
        case FoldAcc::List: return list_leaf();
        case FoldAcc::MapOfLists: return map_of_lists_leaf();
        case FoldAcc::MapOfMaps: return map_of_maps_leaf();
        case FoldAcc::Triple: return triple_leaf();
        }
        return v_;
    }

    std::string text_leaf() {
        if (chance(10)) {
            reads(OldRead::Kept);
            return "if len(s + pad) > 1 then " + join("s") + " else s";
        }
        return join("s");
    }

    std::string list_leaf() {
        switch (pick(10)) {
        case 0:
            reads(OldRead::After);
            return chance(50) ? "append(" + grow_list("l") + ", len(l))"
                              : "concat(" + grow_list("l") + ", [l[rel(-1)]])";
        case 1:
            reads(OldRead::Kept);
            return chance(50) ? "if len(append(l, 1)) > 1 then " + grow_list("l") + " else l"
                              : "[" + grow_list("l") + ", l][1]";
        default: return grow_list("l");
        }
    }

    std::string map_of_lists_leaf() {
        static constexpr const char* keys[] = {"a", "b", "c"};
        const char* k1 = keys[pick(3)];
        const char* k2 = keys[pick(3)];
        const std::string grown = std::string(k1) + ": " + grow_list(at(k1));
        if (k1 == k2 || chance(30))
            return "merge(m, {" + grown + "})";
        switch (pick(6)) {
        case 0:
            reads(OldRead::After);
            return "merge(m, {" + grown + ", " + k2 + ": append(" + at(k2) + ", len(" + at(k1) + "))})";
        case 1:
            reads(OldRead::Kept);
            return "merge(m, {" + grown + ", " + k2 + ": " + at(k1) + "})";
        default: return "merge(m, {" + grown + ", " + k2 + ": " + grow_list(at(k2)) + "})";
        }
    }

    std::string map_of_maps_leaf() {
        const bool a = chance(50);
        const char* k1 = a ? "a" : "b";
        const char* k2 = a ? "b" : "a";
        const std::string inner = at(k1);
        std::string grown = std::string(k1) + ": merge(" + inner + ", {";
        grown += chance(50) ? "n: " + inner + "[\"n\"] + 1, t: " + join(inner + "[\"t\"]") + "})"
                            : "t: " + join(inner + "[\"t\"]") + "})";
        switch (pick(6)) {
        case 0:
            reads(OldRead::After);
            return "merge(m, {" + grown + ", " + k2 + ": merge(" + at(k2) + ", {n: len(" + inner + "[\"t\"])})})";
        case 1:
            reads(OldRead::Kept);
            return "merge(m, {" + grown + ", " + k2 + ": " + inner + "})";
        case 2: return "merge(m, {" + grown + ", " + k2 + ": merge(" + at(k2) + ", {t: " + join(at(k2) + "[\"t\"]") + "})})";
        default: return "merge(m, {" + grown + "})";
        }
    }

    std::string triple_leaf() {
        switch (pick(5)) {
        case 0:
            reads(OldRead::After);
            return "[" + join("p[0]") + ", p[1], len(p[0])]";
        case 1:
            reads(OldRead::After);
            return "[p[0], " + grow_list("p[1]") + ", p[1][rel(-1)]]";
        case 2: return "[" + join("p[0]") + ", p[1], i]";
        case 3: return "[p[0], " + grow_list("p[1]") + ", p[2]]";
        default: break;
        }
        // Both items grown, and the old text or the List's length read after.
        const std::string text = join("p[0]");
        const std::string list = grow_list("p[1]");
        switch (pick(4)) {
        case 0:
            reads(OldRead::Kept);
            return "[" + text + ", " + list + ", p[0]]";
        case 1:
            reads(OldRead::After);
            return "[" + text + ", " + list + ", len(p[1])]";
        default: return "[" + text + ", " + list + ", i]";
        }
    }

    std::string failing() {
        switch (out_->acc) {
        case FoldAcc::Text: return "s + true";
        case FoldAcc::List: return "concat(l, 1)";
        case FoldAcc::MapOfLists:
        case FoldAcc::MapOfMaps: return "merge(m, [i])";
        case FoldAcc::Triple: return "[p[0] + true, p[1], 0]";
        }
        return v_;
    }
};

// The routes a fold's step may take, each compared with the plain interpreter, which copies.
struct FoldRoute {
    const char* name;
    bool compile;
    bool reuse;
};
const FoldRoute FOLD_ROUTES[] = {{"interpreted", false, true}, {"compiled", true, true}};

// Which drawn steps grow in place on the two routes that may, by class: the accumulator's kind,
// whether the step is a tree of `if`s, and whether it reads the old value after the growing
// call. A class marked true must grow in place at most steps of every shape drawn in it; one
// marked false is not promised yet, and fails the test once every shape of it grows in place,
// so that its mark is flipped.
struct InPlaceClass {
    FoldAcc acc;
    bool branches;
    bool read_after;
    bool interpreted;
    bool compiled;
};
const InPlaceClass IN_PLACE_CLASSES[] = {
    // kind                 if tree  read after  interpreted  compiled
    {FoldAcc::Text,        false,   false,      true,        true},
    {FoldAcc::Text,        true,    false,      true,        true},
    {FoldAcc::Text,        false,   true,       true,        true},
    {FoldAcc::Text,        true,    true,       true,        true},
    {FoldAcc::List,        false,   false,      true,        true},
    {FoldAcc::List,        true,    false,      true,        true},
    {FoldAcc::List,        false,   true,       true,        true},
    {FoldAcc::List,        true,    true,       true,        true},
    {FoldAcc::MapOfLists,  false,   false,      true,        true},
    {FoldAcc::MapOfLists,  true,    false,      true,        true},
    {FoldAcc::MapOfLists,  false,   true,       true,        true},
    {FoldAcc::MapOfLists,  true,    true,       true,        true},
    {FoldAcc::MapOfMaps,   false,   false,      true,        true},
    {FoldAcc::MapOfMaps,   true,    false,      true,        true},
    {FoldAcc::MapOfMaps,   false,   true,       true,        true},
    {FoldAcc::MapOfMaps,   true,    true,       true,        true},
    {FoldAcc::Triple,      false,   false,      true,        true},
    {FoldAcc::Triple,      true,    false,      true,        true},
    {FoldAcc::Triple,      false,   true,       true,        true},
    {FoldAcc::Triple,      true,    true,       true,        true},
};

const InPlaceClass& in_place_class(const DrawnStep& d) {
    for (const InPlaceClass& c : IN_PLACE_CLASSES)
        if (c.acc == d.acc && c.branches == d.branches && c.read_after == (d.old == OldRead::After))
            return c;
    static const InPlaceClass none{};
    ADD_FAILURE() << "no class for " << d.expr;
    return none;
}

std::string class_name(const InPlaceClass& c) {
    static constexpr const char* names[] = {"text", "List", "Map of Lists", "Map of Maps", "List of three"};
    return std::string(names[static_cast<std::size_t>(c.acc)]) + (c.branches ? ", if tree" : "") +
           (c.read_after ? ", read after" : "");
}

// Whether a route grew the accumulator in place at most of `steps` steps: the counter of values
// changed in place at a third of them at least (a short text is held inline, with no storage
// to grow, and some steps keep the accumulator), or a compiled run of a chain, which grows its
// value in place by construction.
bool grew_in_place(const eval::Evaluator& ev, int steps) {
    using eval::FoldPlan;
    for (FoldPlan p : {FoldPlan::TextChain, FoldPlan::AppendChain, FoldPlan::ListRun})
        if (eval::fold_plan_runs(ev, p) > 0)
            return true;
    return ev.outputs().stats.reused * 3 >= static_cast<std::uint64_t>(steps);
}

// Whether an answer is the memory budget's refusal: in the words of the operation that would
// pass it ("`+`: the joined text would take …") or of the storage asked for deep inside one
// ("this value asked for …"), as the step that meets the budget first differs by route.
bool refused_for_memory(const eval::EvalResult& r) {
    return r.is_error() && (has_text(r.error().message, "the document's values may hold") ||
                            has_text(r.error().message, "the document's values could hold"));
}

// Drawn until each class (the kind, the `if` tree, the read of the old value) holds three
// steps (two that must copy), and each kind two that refuse part-way; the first of each class
// is run at the memory budget too.
std::vector<DrawnStep> drawn_steps() {
    std::vector<DrawnStep> out;
    std::map<std::tuple<FoldAcc, bool, OldRead, bool>, int> held;
    StepDraw draw(106);
    for (int k = 0; k < 300; ++k)
        for (FoldAcc acc : {FoldAcc::Text, FoldAcc::List, FoldAcc::MapOfLists, FoldAcc::MapOfMaps, FoldAcc::Triple}) {
            DrawnStep d = draw.draw(acc);
            int& c = d.fails ? held[{d.acc, false, OldRead::Before, true}] : held[{d.acc, d.branches, d.old, false}];
            if (c < (d.fails || d.old == OldRead::Kept ? 2 : 3)) {
                d.first_of_class = c++ == 0;
                out.push_back(std::move(d));
            }
        }
    return out;
}

TEST(Reuse, EveryDrawnStepAnswersOnEveryRouteWhatThePlainPathAnswers) {
    constexpr int STEPS = 60;
    const std::string prelude = drawn_prelude(STEPS, false);
    struct Seen {
        int shapes = 0;
        int in_place[2] = {0, 0};
    };
    std::map<const InPlaceClass*, Seen> seen;
    for (const DrawnStep& d : drawn_steps()) {
        SCOPED_TRACE(d.expr);
        const std::string text = prelude + "out = " + d.expr + "\n";
        Doc plain(text);
        plain.ev.settings().compile_bodies = false;
        plain.ev.settings().reuse_unique = false;
        ASSERT_TRUE(plain.e.diags.empty()) << plain.e.diags[0].msg;
        const eval::EvalResult want = plain.eval("out");
        ASSERT_EQ(want.is_value(), !d.fails) << text_of(want);
        EXPECT_EQ(plain.ev.outputs().stats.reused, 0u);
        const InPlaceClass& c = in_place_class(d);
        const bool counted = want.is_value() && d.old != OldRead::Kept;
        seen[&c].shapes += counted;
        for (const FoldRoute& route : FOLD_ROUTES) {
            Doc got(text);
            got.ev.settings().compile_bodies = route.compile;
            got.ev.settings().reuse_unique = route.reuse;
            EXPECT_EQ(text_of(got.eval("out")), text_of(want)) << route.name;
            // The values the fold began from keep their contents.
            for (const char* held : {"base", "lt", "ml", "mm", "tr"})
                EXPECT_EQ(text_of(got.eval(held)), text_of(plain.eval(held))) << held << ", " << route.name;
            if (!counted || !route.reuse)
                continue;
            const bool grew = grew_in_place(got.ev, STEPS);
            seen[&c].in_place[route.compile] += grew;
            const bool promised = route.compile ? c.compiled : c.interpreted;
            // GLIMMER_FOLD_CLASSES in the environment lists the steps that copy, and then what each
            // class does on each route.
            if (!grew && std::getenv("GLIMMER_FOLD_CLASSES"))
                std::printf("copies, %s: %s\n", route.name, d.expr.c_str());
            EXPECT_TRUE(grew || !promised) << route.name << " copies a step of the class " << class_name(c)
                                           << " (reused " << got.ev.outputs().stats.reused << ")";
        }
    }
    for (const auto& [c, s] : seen)
        for (int compiled : {0, 1}) {
            const bool promised = compiled ? c->compiled : c->interpreted;
            if (std::getenv("GLIMMER_FOLD_CLASSES"))
                std::printf("%-36s %-12s %d of %d in place%s\n", class_name(*c).c_str(),
                            compiled ? "compiled" : "interpreted", s.in_place[compiled], s.shapes,
                            promised ? "" : " (not promised)");
            EXPECT_FALSE(!promised && s.shapes > 0 && s.in_place[compiled] == s.shapes)
                << "every step of the class " << class_name(*c) << " grows in place "
                << (compiled ? "compiled" : "interpreted") << ": mark it so";
        }
}

// At a budget without room for a quarter of the answer every route refuses it for memory; with
// room for four answers beside what the document holds, every route answers. Only answers that
// hold far more than the budget's count may lag by (a batch of small storage per thread) tell.
TEST(Reuse, EveryDrawnStepMeetsTheMemoryBudgetWhereThePlainPathMeetsIt) {
    constexpr int STEPS = 24;
    const std::string prelude = drawn_prelude(STEPS, true);
    const auto doc = [&](const DrawnStep& d, const FoldRoute* route) {
        auto out = std::make_unique<Doc>(prelude + "out = " + d.expr + "\n");
        out->ev.settings().compile_bodies = route && route->compile;
        out->ev.settings().reuse_unique = route && route->reuse;
        for (const char* held : {"pad", "base", "lt", "ml", "mm", "tr"})
            EXPECT_TRUE(out->eval(held).is_value()) << held;
        return out;
    };
    int met = 0;
    for (const DrawnStep& d : drawn_steps()) {
        if (d.fails || !d.first_of_class)
            continue;
        SCOPED_TRACE(d.expr);
        std::uint64_t bytes = 0;
        eval::EvalResult want = eval::EvalResult::cancelled();
        {
            auto plain = doc(d, nullptr);
            const std::uint64_t before = budget::held();
            want = plain->eval("out");
            ASSERT_TRUE(want.is_value());
            bytes = budget::held() - before;
        }
        if (bytes < 4 * budget::COUNTED_FROM)
            continue;
        ++met;
        for (const std::uint64_t room : {bytes / 4, bytes * 4 + (1u << 20)}) {
            for (const FoldRoute* route : {static_cast<const FoldRoute*>(nullptr), &FOLD_ROUTES[0], &FOLD_ROUTES[1]}) {
                const char* name = route ? route->name : "plain";
                auto got = doc(d, route);
                got->ev.set_memory_budget(budget::held() + room);
                const eval::EvalResult r = got->eval("out");
                if (room > bytes)
                    EXPECT_TRUE(r.is_value() && r.value() == want.value()) << name << ": " << text_of(r).substr(0, 300);
                else
                    EXPECT_TRUE(refused_for_memory(r)) << name << ": " << text_of(r).substr(0, 300);
            }
        }
    }
    EXPECT_GE(met, 10);
}

} // namespace
} // namespace glimmer::testing
