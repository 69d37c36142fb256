// A fold's step that changes in place what nothing else holds (eval/reuse.h): each shape
// answers what the plain interpreter answers, and the counter sees the in-place path taken
// or not.
#include <gtest/gtest.h>

#include "base/budget.h"
#include "eval/value_limits.h"
#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"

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
// of one `if` never meet in a step, and each lets go as a lone taker does.
TEST(Reuse, ATakerLetsGoOnlyOfSlotsHoldingItsPlace) {
    struct Case {
        const char* step;
        bool held_once; // whether some taker finds its place held once without letting slots go
    };
    const Case cases[] = {
        {"reduce p = [[], []] for i in 0..n { [concat(p[0], [i]), concat(p[1], [\"w\" + fmt(i)])] }", true},
        {"reduce m = {xs: [], n: 0} for i in 0..n { merge(m, {n: m[\"n\"] + 1, xs: append(m[\"xs\"], i)}) }", true},
        {"reduce p = [[], [0]] for i in 0..n { [append(p[0], len(p[1])), append(p[1], i)] }", true},
        // The first call reads what the second takes: the second alone takes.
        {"reduce p = [[], []] for i in 0..n { [append(p[0], i), append(p[1], len(p[0]))] }", true},
        {"reduce p = [[], base] for i in 0..n { [concat(p[0], [i]), concat(p[1], [i])] }", true},
        {"reduce p = [base, []] for i in 0..n { [concat(p[0], [i]), concat(p[1], [i])] }", true},
        {"reduce p = [[0], 0] for i in 0..n { [append(p[0], len(p[0])), i] }", false},
        {"reduce s = [] for i in 0..n { if len(s) > 5 then append(s, i) else append(s, 0) }", false},
        {"reduce s = [] for i in 0..n { append(s, i) }", false},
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
            EXPECT_EQ(d->ev.outputs().stats.places_held_once > 0, c.held_once) << c.step;
            EXPECT_EQ(text_of(d->eval("base")), text_of(plain.eval("base"))) << c.step;
        }
        EXPECT_EQ(plain.ev.outputs().stats.places_held_once, 0u) << c.step;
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

} // namespace
} // namespace glimmer::testing
