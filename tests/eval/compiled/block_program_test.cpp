// Comprehension and fold bodies run as compiled block programs (and texts joined in place by
// a fold) against the same bodies node by node: the same bits at every site and step, the
// same first failure, the same limits, the same cancellation.
#include <atomic>
#include <bit>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/budget.h"

#include "eval/compiled/fold_program.h"
#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"

namespace glimmer::testing {
namespace {

using eval::EvalResult;

// 600 sites: two whole blocks and a part of one, so that a failure or an untaken read in the
// last block comes after blocks the program ran.
constexpr const char* PRELUDE = "port n = 600\n"
                                "xs = for i in 0..n { i * 0.37 - 30.0 }\n"
                                "ks = for i in 0..n { i - 250 }\n"
                                "bs = for i in 0..n { sin(i * 1.0) > 0.0 }\n"
                                "z = for (i, j) in [20, 30] { i * 0.5 - j * 0.25 }\n"
                                "ws = for i in 5..n { i * 0.5 }\n"
                                "deep = reduce d = [] for i in 0..999 { [d] }\n";

struct Shape {
    const char* body;
    bool compiles; // whether the walk is expected to run as a block program
};

// Every construct the compiler admits, alone and combined; and a few bodies it must leave to
// the interpreter, whose answers must not change either.
const Shape SHAPES[] = {
    // coordinates, numbers and the real functions
    {"for i in 0..n { sin(i * 0.5) }", true},
    {"for i in 0..n { sin(i * 0.5) * cos(i * 0.25) + sqrt(abs(i - 300)) }", true},
    {"for i in 0..n { tan(i * 0.01) - asin(i * 0.004) + acos(0.5) + atan(i) + exp(-i * 0.1) }", true},
    {"for i in 0..n { log(i * 0.1) + log10(i) + atan2(i - 300, 7) }", true},
    {"for i in 3..n { i / 2 }", true},
    {"for i in 0..n { (i * 0.01) ^ 1.5 + 2.0 ^ (i - 300) + i ^ 2.0 }", true},
    // Int arithmetic wraps, and Int stays Int
    {"for i in 0..n { i * 3 - 7 }", true},
    {"for i in 0..n { -i * 9223372036854775807 + abs(i - 300) }", true},
    {"for i in 0..n { abs(-9223372036854775807 - 1 + i) }", true},
    // comparisons, truths and `if` as a select, with the meeting of Int and Real branches
    {"for i in 0..n { i > 100 and not (i == 200) or i * 0.5 <= 3.0 }", true},
    {"for i in 0..n { if i * 0.5 > 100 then i else 0.5 }", true},
    {"for i in 0..n { if i != 7 then -i else i }", true},
    {"for i in 0..n { (i > 3) == (i < 9) }", true},
    // fields walked value by value, alone and in lockstep
    {"for x in xs { exp(x * 0.1) * log10(abs(x) + 1.0) }", true},
    {"for k in ks { k * k - 3 }", true},
    {"for b in bs { if b then 1 else 2 }", true},
    {"for [x, k] in [xs, ks] { x * k + atan2(x, k) }", true},
    {"for [x, k, b] in [xs, ks, bs] { if b then x else k }", true},
    // boxes, reads of a field at coordinates, and a `vec` answer
    {"for (i, j) in [20, 30] { z[i, j] * 2.0 + i - j }", true},
    // reads at the walked site of a field over the walked box (Real, Int, truth; from a
    // start), and reads that only look like them: other axes, another start
    {"for (i, j) in [20, 30] { z[i, j] }", true},
    {"for i in 0..n { ks[i] * 2 + (if bs[i] then 1 else 0) + xs[i] }", true},
    {"for i in 5..n { ws[i] * 2.0 - i }", true},
    {"for (j, i) in [30, 20] { z[i, j] * 1.0 }", true},
    {"for i in 3..n { xs[i] - xs[i - 3] }", true},
    {"for i in 4..n - 1 { if i > 4 then ws[i] else 0.5 }", true},
    {"for i in 0..n { ws[n - 1 - i] }", true},
    {"for (i, j) in [30, 20] { z[i, j] }", true},
    // Ints as Reals across 2^51 and past 2^53 (rounded), coordinates among them
    {"for i in 0..n { (i + 2251799813685000) * 0.5 - (i - 2251799813685000) }", true},
    {"for i in 0..n { (i - 300) * 9007199254740993 + 0.0 }", true},
    {"for i in 9007199254740700..9007199254741300 { i * 1.0 + (-i) }", true},
    {"for (i, j) in [20, 30] { i * 0.5 + j * 0.25 }", true},
    {"for (i, j) in [20, 30] { if i > 3 then j else -i }", true},
    {"for (i, j) in [20, 30] { j }", true},
    {"for (i, j) in [20, 30] { i * 30 + j }", true},
    {"for (i, j) in [20, 30] { vec(i * 0.5, sin(j * 1.0), j) }", true},
    {"for i in 0..n { xs[n - 1 - i] + ks[i] }", true},
    {"for x in xs { rgb(x * 0.01, 0.5, abs(x) * 0.02) }", true},
    {"for i in 0..n { oklch(0.7, 0.1, i * 0.6) }", true},
    // a read outside its field fails at the last site, with the interpreter's message
    {"for i in 0..n { xs[i + 1] }", true},
    {"for (i, j) in [20, 30] { z[i, if i > 18 then j + 1 else j] }", true},
    // a read outside its field in the branch no site takes: the block runs again, and succeeds
    {"for i in 0..n { if i + 1 < n then xs[i + 1] else 0.5 }", true},
    // an inner walk reads the outer one's site as a number of the whole walk
    {"for i in 0..4 { sum(for j in 0..n { sin(i * j * 0.1) }) }", true},
    // left to the interpreter: an Int power, a view, mixed truths and numbers
    {"for i in 0..n { i ^ 2 }", false},
    {"for i in 0..n { if i > 3 then 1 else true }", false},
    {"for i in 0..n { [i] }", false},
    {"for i in 0..n { i + true }", false},
};

bool same_bits(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k]))
            return false;
    return true;
}

// The walk of `body` after `prelude`, compiled and node by node: the same bits or the same
// failure, the same reads, and the nodes counted as a compiled walk or an interpreted one.
// `history` bounds a fold's history in both.
void expect_same(const char* prelude, const Shape& s, std::uint64_t history = eval::HISTORY_BYTES) {
    const std::string text = std::string(prelude) + "out = " + s.body + "\n";
    Doc compiled(text), reference(text);
    eval::EvaluatorProbe::limits(compiled.ev).history_limit =
        eval::EvaluatorProbe::limits(reference.ev).history_limit = history;
    // The fields of the prelude first, the same in both: the figures below count the walk alone.
    for (Doc* d : {&compiled, &reference}) {
        for (const char* name : {"xs", "ks", "bs", "z", "ws", "words", "nums", "odd", "wide", "big", "shallow"})
            if (std::string_view(prelude).find(std::string("\n") + name + " = ") != std::string_view::npos) {
                ASSERT_TRUE(d->eval(name).is_value()) << name;
            }
        eval::EvaluatorProbe::outputs(d->ev).stats = {};
    }
    reference.ev.settings().compile_bodies = false;
    reference.ev.settings().reuse_unique = false;
    const EvalResult got = compiled.eval("out");
    const EvalResult want = reference.eval("out");
    ASSERT_EQ(got.kind(), want.kind()) << s.body << ": " << text_of(got) << " / " << text_of(want);
    if (got.is_error()) {
        EXPECT_EQ(got.error(), want.error()) << s.body;
    } else {
        const Value& a = got.value();
        const Value& b = want.value();
        EXPECT_EQ(a.type_name(), b.type_name()) << s.body;
        if (a.if_array() && b.if_array()) {
            EXPECT_TRUE(same_bits(a.if_array()->data, b.if_array()->data)) << s.body << text_of(got) << " / " << text_of(want);
            EXPECT_EQ(a.if_array()->space(), b.if_array()->space()) << s.body;
        } else {
            EXPECT_EQ(text_of(got), text_of(want)) << s.body;
        }
    }
    EXPECT_EQ(compiled.ev.reads_of(compiled.sym("out"))->names(),
              reference.ev.reads_of(reference.sym("out"))->names())
        << s.body;
    // A compiled body computes the nodes outside the walk once, not every node per site.
    EXPECT_EQ(compiled.ev.outputs().stats.computed * 2 < reference.ev.outputs().stats.computed, s.compiles)
        << s.body << ": " << compiled.ev.outputs().stats.computed << " against "
        << reference.ev.outputs().stats.computed;
}

TEST(BlockProgram, EveryShapeAnswersWhatTheInterpreterAnswers) {
    for (const Shape& s : SHAPES)
        expect_same(PRELUDE, s);
}

// Fold and reduce steps the compiler admits: the accumulator a number (Int, Real, truth), a
// vector of Reals read by component, or a field a comprehension step builds anew; each with
// the history of a `fold`. And steps it leaves to the interpreter, or hands back to it at a
// step the program cannot finish.
const Shape FOLD_SHAPES[] = {
    // numbers: Real, Int (wrapping), a seed whose fiber the first step changes, truths
    {"reduce s = 0.0 for x in xs { s + x }", true},
    {"fold s = 0.0 for x in xs { s + x }", true},
    {"fold s = 0 for k in ks { s * 3 + k }", true},
    {"reduce s = 0 for x in xs { s + x * x }", true},
    {"reduce s = 1.0 for i in 0..n { s * 0.999 + sin(i * 0.1) / (i + 1) }", true},
    {"reduce b = false for c in bs { b == c }", true},
    {"fold m = -1000.0 for x in xs { if x > m then x else m * 0.99 }", true},
    {"reduce s = 0.0 for i in 0..n { s + xs[n - 1 - i] * ks[i] }", true},
    {"reduce s = 7 for i in 0..n { s + abs(i - 300) }", true},
    // a driverless fold ends at its cap; a driver longer than the cap fails there
    {"reduce s = 0.0 for x in xs: {max_iter: 300} { s + x }", true},
    {"fold s = 0.0 for x in xs: {max_iter: 600} { s + x }", true},
    // vectors: running mean and variance, and a history of vectors
    {"reduce acc = vec(0.0, 0.0, 0.0) for x in xs { k := acc[0] + 1.0, d := x - acc[1], m := acc[1] + d / k, "
     "vec(k, m, acc[2] + d * (x - m)) }",
     true},
    {"fold acc = vec(0.0, 1.0) for i in 0..n { vec(acc[1], acc[0] * 0.5 + acc[1] * 0.25 + i) }", true},
    // fields a comprehension step builds: a histogram, and a history of fields
    {"reduce acc = for b in 0..50 { 0 } for x in xs { for b in 0..50 { if x >= -30.0 + b * 4.5 and "
     "x < -30.0 + (b + 1) * 4.5 then acc[b] + 1 else acc[b] } }",
     true},
    {"fold acc = for b in 0..5 { 0.0 } for x in xs { for b in 0..5 { acc[b] * 0.5 + x * b } }", true},
    // ... and a step that changes the run of sites a condition of the step's numbers against
    // rising or falling numbers of the site selects, the other sites kept: edges either way
    // round, strict or not, on either side; a run that is empty, or every site; a truth of
    // the step beside them; numbers of the step computed first; a Real, a truth and a
    // history; a branch that reads other sites and other fields; a NaN element
    {"fold acc = for b in 0..40 { 0 } for x in xs { for b in 0..40 { if -30.0 + b * 5.0 <= x and x < -25.0 + b * 5.0 "
     "then acc[b] + 1 else acc[b] } }",
     true},
    {"reduce acc = for b in 0..30 { 0 } for k in ks { for b in 0..30 { if k > 300 - b * 20 and 320 - b * 20 >= k then "
     "acc[b] + k else acc[b] } }",
     true},
    {"reduce acc = for b in 0..20 { 0.0 } for x in xs { for b in 0..20 { if x * 2.0 + 1.0 > b * 10.0 then acc[b] + x "
     "else acc[b] } }",
     true},
    {"reduce acc = for b in 0..20 { 0.0 } for x in xs { for b in 0..20 { if x < b * 3.0 - 40.0 and x >= -1000.0 then "
     "acc[b] - 1.0 else acc[b] } }",
     true},
    {"reduce acc = for b in 0..10 { false } for i in 0..n { for b in 0..10 { if bs[i] and xs[i] >= b * 2.0 then not "
     "acc[b] else acc[b] } }",
     true},
    {"reduce acc = for b in 0..12 { 0 } for i in 0..n { for b in 0..12 { if i >= b * 50 and i < b * 50 + 50 then "
     "acc[b] + ks[i] + acc[11 - b] else acc[b] } }",
     true},
    {"reduce acc = for b in 0..8 { 0.0 } for x in xs { for b in 0..8 { if x / 0.0 * 0.0 < b then acc[b] + 1.0 else "
     "acc[b] } }",
     true},
    {"reduce acc = for b in 0..8 { 0 } for x in for i in 0..n { if i > 500 then 1.0 / 0.0 else if i > 300 then "
     "0.0 / 0.0 else i * 0.1 } { for b in 0..8 { if x <= 40.0 - b * 5.0 and x > 35.0 - b * 5.0 then acc[b] + 1 else "
     "acc[b] } }",
     true},
    {"reduce acc = for b in 0..8 { 0.0 } for x in xs { for b in 0..8 { if x < sin(b * 1.0) * 100.0 then acc[b] + 1.0 "
     "else acc[b] } }",
     true},
    {"reduce acc = for b in 0..8 { 0.0 } for i in 0..n { for b in 0..8 { if i >= b * 70 then acc[b] + xs[i + b] else "
     "acc[b] } }",
     true},
    {"reduce acc = for b in 0..300 { 0.0 } for k in ks { for b in 0..300 { acc[299 - b] + k * 0.5 } }", true},
    {"fold acc = for (i, j) in [3, 4] { 0 } for k in ks { for (i, j) in [3, 4] { acc[i, j] + k * i - j } }", true},
    // a read outside its field at the last step: the interpreter takes that step, and words it
    {"reduce s = 0.0 for i in 0..n { s + xs[i + 1] }", true},
    {"reduce acc = for b in 0..4 { 0.0 } for i in 0..n { for b in 0..4 { acc[b] + xs[i + b] } }", true},
    // ... or in a branch no site takes: the interpreter takes that step, and the rest
    {"fold s = 0.0 for i in 0..n { if i + 1 < n then s + xs[i + 1] else s }", true},
    {"fold acc = for b in 0..2 { 0.0 } for i in 0..n { for b in 0..2 { if i + b < n then acc[b] + xs[i + b] else 0.5 } }",
     true},
    // texts joined in place, and the joins that leave a text or fail as `+` does
    {"reduce s = \"\" for i in 0..n { s + fmt(i) + \",\" }", true},
    {"reduce s = \"start\" for k in ks { s + (if k < 300 then fmt(k) else k) }", false},
    {"reduce s = \"\" for i in 0..3 { s + [\"a\", \"b\"] }", false},
    // series grown by `concat` in place (by the step program), and the steps `concat` takes
    // itself: an Int field joined to a series (and then the series again), a text, Int fields
    // throughout
    {"reduce s = xs for i in 0..40 { concat(s, xs) }", false},
    {"reduce s = for i in 0..0 { 0.0 } for i in 0..n { concat(s, for j in 0..3 { i * 0.5 + j }) }", true},
    {"reduce s = xs for i in 0..30 { concat(s, if i == 7 then ks else xs) }", false},
    {"reduce s = xs for i in 0..3 { concat(s, \"a\") }", false},
    {"reduce s = ks for i in 0..30 { concat(s, ks) }", false},
    // series grown by `append` in place, their numbers compiled: Reals and Ints of the element,
    // a series' start kept, a number read outside its field at the last step (the interpreter
    // takes that step), the cap; and the steps `append` takes itself (a number of a step that
    // is not one, behind a guard, an element the program cannot read)
    {"reduce a = array([0.0]) for i in 0..n { append(a, i * 0.5) }", true},
    {"reduce a = xs for x in xs { append(a, sin(x) * 2.0 - 1.0) }", true},
    {"reduce a = array([0.5]) for k in ks { append(a, k * 3 - 7) }", true},
    {"reduce a = ws for i in 0..n { append(a, i) }", true},
    {"reduce a = array([0.0]) for i in 0..n { append(a, xs[i + 1]) }", true},
    {"reduce a = array([0.0]) for i in 0..n: {max_iter: 300} { append(a, i) }", true},
    {"reduce a = array([0.0]) for i in 0..n { append(a, if i == 300 then \"x\" else i * 0.5) }", false},
    {"reduce a = array([0.0]) for i in 0..n { append(a, if i == 300 then true else i * 0.5) }", false},
    {"reduce a = array([0.0]) for x in xs while x < 100.0 { append(a, x) }", false},
    {"reduce a = array([0.0]) for v in [1, 2.5, 3] { append(a, v) }", false},
    {"reduce a = ks for k in ks { append(a, k) }", false},
    // Lists grown by `append` in place, their items made without the interpreter: texts of
    // calls of numbers joined with closed texts, numbers, the element itself (a number, a
    // List's item); a call refused at a step and a number read outside its field (the
    // interpreter's steps, worded as it words them); the cap
    {"reduce l = [] for i in 0..n { append(l, \"p\" + fmt(i) + \": \" + fmt(i * 0.5): {digits: 2}) }", true},
    {"reduce l = [0] for k in ks { append(l, k * 2) }", true},
    {"reduce l = [] for x in xs { append(l, x) }", true},
    {"reduce l = [] for k in ks { append(l, k) }", true},
    {"reduce l = [] for b in bs { append(l, b) }", true},
    {"reduce l = [none] for v in [1, \"a\", [2], 2.5] { append(l, v) }", false},
    {"reduce l = [] for i in 0..n { append(l, fmt(i * 0.25): {digits: if i < 500 then 2 else -1}) }", true},
    {"reduce l = [] for i in 0..n { append(l, xs[i + 1] * 2.0) }", true},
    {"reduce l = [] for i in 0..n: {max_iter: 300} { append(l, fmt(i)) }", true},
    // ... and items the interpreter makes: Lists, a text joined to a number, a closed item,
    // behind a guard; an item that fails at a step; items wrapping Lists too deep for a value
    {"reduce l = [\"a\"] for x in xs { append(l, [x, fmt(x)]) }", false},
    {"reduce l = [] for i in 0..n { append(l, \"a\" + fmt(i) + i) }", false},
    {"reduce l = [] for i in 0..n while i < 50 { append(l, i) }", false},
    {"reduce l = [] for i in 0..n { append(l, if i < 500 then i else xs[n]) }", false},
    {"reduce l = [] for i in 0..n { append(l, deep) }", false},
    // a builtin applied to numbers of the step, its arguments compiled; its failure worded
    // as the interpreter words it; an element whose fiber changes between steps
    {"reduce s = \"\" for x in xs { s + fmt(x): {digits: 2} + \";\" }", true},
    {"reduce s = \"\" for k in ks { s + fmt(k * 2 - 1) + fmt(abs(k)) }", true},
    {"reduce s = \"\" for i in 0..n { s + fmt(i * 0.25): {digits: if i < 500 then 2 else -1} }", true},
    {"reduce s = \"\" for v in [1, 2.5, 3, 4, 5.5] { s + fmt(v) }", false},
    // ... its steps taken at once: to the cap, over Reals, with a closed text; behind a
    // guard each step is the loop's, the step program's
    {"reduce s = \"\" for i in 0..n: {max_iter: 300} { s + fmt(i) + \",\" }", true},
    {"reduce s = \"<\" for x in xs { s + \"|\" + fmt(x * 2.0): {digits: 3} }", true},
    {"reduce s = \"\" for i in 0..n while i < 300 { s + fmt(i) }", false},
    // branches whose fibers meet as the interpreter lifts them
    {"reduce s = 0 for k in ks { if k > 0 then s + 1 else s * 0.5 }", true},
    // guards: on the accumulator (a number, a vector's component, a field's value), on the
    // element, without a driver, false before the driver ends or never; a guard the cap
    // stops; a guard that reads outside its field at the last step; one that is not a truth
    {"reduce s = 0.0 for x in xs while s < 100.0 { s + x }", true},
    {"fold s = 0 for k in ks while k < 200 { s + k * 2 }", true},
    {"reduce s = 1 while s < 1000000000 { s * 3 + 1 }", true},
    {"fold s = 0.5 while s < 250.0: {max_iter: 5000} { s + 0.5 }", true},
    {"reduce s = 0 while s >= 0: {max_iter: 500} { s + 1 }", true},
    {"reduce s = 0.0 for x in xs while s > -1.0e9 and x < 1.0e9 { s + x }", true},
    {"fold acc = vec(0.0, 0.0) for x in xs while acc[1] < 500.0 { vec(acc[0] + 1.0, acc[1] + abs(x) * 0.1) }", true},
    {"reduce acc = for b in 0..4 { 0 } for k in ks while acc[3] < 700 { for b in 0..4 { acc[b] + b + 1 } }", true},
    {"fold acc = for b in 0..3 { 0.0 } for x in xs while x < 50.0 { for b in 0..3 { acc[b] + x * b } }", true},
    {"reduce s = 0.0 for i in 0..n while xs[i + 1] > -100.0 { s + 1.0 }", true},
    {"fold s = 0.0 for i in 0..n while if i + 1 < n then xs[i + 1] > -100.0 else true { s + 1.0 }", true},
    {"reduce s = 0 for k in ks while k { s + 1 }", false},
    {"reduce s = 0 for k in ks while s < 10 or s == 10 { if s < 10 then s + 1 else true }", false},
    // left to the interpreter: the accumulator read whole where it is a vector, a component
    // it lacks, a List, a guard on a List, an accumulator a join reads
    {"reduce acc = vec(0.0, 0.0) for x in xs { acc + vec(x, 1.0) }", false},
    {"reduce acc = vec(0.0, 0.0) for x in xs { vec(acc[2], x) }", false},
    {"reduce s = 0 for k in ks { [k, s] }", false},
    {"reduce s = [0] for k in ks while k < 3 { [k] }", false},
    {"reduce s = \"\" for i in 0..10 { s + fmt(i) + s }", false},
};

TEST(BlockProgram, EveryFoldShapeAnswersWhatTheInterpreterAnswers) {
    for (const Shape& s : FOLD_SHAPES)
        expect_same(PRELUDE, s);
}

// Products of numbers as a fold's accumulator: Real, Int, Bool and mixed fields read as
// `acc.k`, rebuilt by the fiber's constructor or a product literal.
const std::string PRODUCTS = std::string(PRELUDE) + "fiber Stats = { k: Real, mean: Real, m2: Real }\n"
                                                    "fiber Other = { k: Real, mean: Real, m2: Real }\n"
                                                    "fiber Count = { n: Int, s: Int, q: Real }\n"
                                                    "fiber Mixed = { n: Int, x: Real, b: Bool }\n"
                                                    "fiber Flag = { on: Bool }\n"
                                                    "fiber Wide = { v: Vector<Real, 2>, w: Real }\n"
                                                    "fiber Tint = { c: Color, w: Real }\n";

const Shape PRODUCT_SHAPES[] = {
    // Reals: running mean and variance, with and without a history; a step that answers
    // another fiber of the same fields from its first step on
    {"reduce acc = Stats(0.0, 0.0, 0.0) for x in xs { k := acc.k + 1.0, d := x - acc.mean, m := acc.mean + "
     "d / k, Stats(k, m, acc.m2 + d * (x - m)) }",
     true},
    {"fold acc = Stats(0.0, 0.0, 0.0) for x in xs { k := acc.k + 1.0, d := x - acc.mean, m := acc.mean + d "
     "/ k, Stats(k, m, acc.m2 + d * (x - m)) }",
     true},
    {"reduce acc = Stats(0.0, 0.0, 0.0) for x in xs { Other(acc.k + 1.0, acc.mean + x, acc.m2 * 0.5) }",
     true},
    // Ints, held as the stored numbers a product keeps: wrapping arithmetic that passes 2^53
    // and the 64-bit limits, Int in a Real field, Int divisions (by zero too), a driver of Ints
    {"fold c = Count(0, 1, 0.0) for k in ks { Count(c.n + 1, c.s * 3 + k, c.q + k / 7) }", true},
    {"reduce c = Count(0, 0, 0.0) for k in ks { Count(c.n + 1, c.s + 9223372036854775807 - k, c.n) }", true},
    {"reduce c = Count(0, 0, 0.0) for i in 0..n { Count(c.n + 1, -c.s * 9007199254740993 + i, c.q + i / "
     "(c.n - 5)) }",
     true},
    {"reduce c = Count(7, -3, 1.0) for k in ks { Count(abs(c.s) - c.n, c.n * k, c.q * 0.5 + c.s) }", true},
    {"fold c = Count(0, 0, 0.0) for k in ks { Count(c.n + 1, 9223372036854775807 - c.n * 3, c.q + c.s + k) }",
     true},
    // truths and mixed fields; a product of one field
    {"reduce m = Mixed(0, 0.0, false) for i in 0..n { Mixed(if bs[i] then m.n + 1 else m.n, m.x + xs[i] * "
     "m.n, m.b == bs[i]) }",
     true},
    {"fold f = Flag(false) for b in bs { Flag(not f.on and b or f.on and not b) }", true},
    {"reduce m = Mixed(1, 0.5, true) for x in xs { Mixed(m.n * 2 + 1, if m.b then m.x + x else m.x - m.n, "
     "not m.b) }",
     true},
    // every operation of numbers a step runs, each with its operands read or taken from the
    // operation before (either side, both): with and without a history or a guard
    {"reduce p = (a: 0.5, b: 3, c: false) for x in xs { d := x - p.a, (a: atan2(p.a, x) ^ 2.0 * 0.5 - -p.a "
     "* 0.25 + d * d / (1.0 + d * d) + (if p.c then x else -x) / 30.0, b: if p.c or x <= 0.0 then -p.b + 1 "
     "else abs(p.b) * 2 - 7, c: not p.c != (x < 1.0) and p.b >= 0 or p.a == x or 2.0 > x) }",
     true},
    {"fold p = (a: 0.5, b: 3, c: false) for x in xs while p.b < 400 { (a: sqrt(abs(p.a)) + 1.0 / (x - p.a), "
     "b: p.b + (if x < p.a then 1 else 0), c: p.c == (p.a >= x)) }",
     true},
    // a product literal, which names the fibers of its values
    {"reduce p = (a: 0.0, b: 0, c: true) for x in xs { (a: p.a + x, b: p.b + 1, c: not p.c) }", true},
    // guards that read a field: on the driver's way, without a driver, true to the end, a
    // truth field itself
    {"reduce acc = Stats(0.0, 0.0, 0.0) for x in xs while acc.m2 < 2000.0 { k := acc.k + 1.0, d := x - "
     "acc.mean, m := acc.mean + d / k, Stats(k, m, acc.m2 + d * (x - m)) }",
     true},
    {"fold c = Count(0, 0, 0.0) while c.n < 500 { Count(c.n + 1, c.s + c.n, c.q * 0.5 + 1.0) }", true},
    {"reduce m = Mixed(0, 0.0, true) for x in xs while m.b { Mixed(m.n + 1, m.x + x, m.x < 1.0e9) }", true},
    {"reduce m = Mixed(0, 0.0, true) for x in xs while m.b { Mixed(m.n + 1, m.x + x, m.n < 400) }", true},
    // the cap, and a driver of exactly the cap's length
    {"reduce acc = Stats(0.0, 0.0, 0.0) for x in xs: {max_iter: 300} { Stats(acc.k + 1.0, acc.mean + x, "
     "acc.m2) }",
     true},
    {"fold c = Count(0, 0, 0.0) for x in xs: {max_iter: 600} { Count(c.n + 1, c.s - c.n, c.q + x) }", true},
    // a read outside its field in the middle of the run or at its last step, or in a branch no
    // step takes
    {"fold c = Count(0, 0, 0.0) for i in 0..n { Count(c.n + 1, c.s + i, c.q + (if i == 300 then xs[i + 300] "
     "else 0.5)) }",
     true},
    {"reduce acc = Stats(0.0, 0.0, 0.0) for i in 0..n { Stats(acc.k + xs[i + 1], acc.mean, acc.m2 + i) }",
     true},
    {"fold c = Count(0, 0, 0.0) for i in 0..n { Count(c.n + 1, c.s + ks[i], if i + 1 < n then xs[i + 1] "
     "else c.q) }",
     true},
    {"reduce acc = Stats(0.0, 0.0, 0.0) for i in 0..n while xs[i + 1] < 1000.0 { Stats(acc.k + 1.0, "
     "acc.mean, acc.m2) }",
     true},
    // left to the interpreter: a field that is not a number, an argument a field refuses (at
    // every step, or from a step on), two fibers in turn, a component the product lacks,
    // the accumulator read whole, a literal of other components
    {"reduce w = Wide(vec(0.0, 0.0), 0.0) for x in xs { Wide(w.v, w.w + x) }", false},
    {"reduce t = Tint(rgb(0.1, 0.2, 0.3), 0.0) for x in xs { Tint(t.c, t.w + x) }", false},
    {"reduce c = Count(0, 0, 0.0) for x in xs { Count(c.n + 1.0, c.s, c.q) }", false},
    {"reduce c = Count(0, 0, 0.0) for x in xs { Count(if c.n < 300 then c.n + 1 else 0.5, c.s, c.q) }",
     false},
    {"reduce m = Mixed(0, 0.0, false) for x in xs { Mixed(m.n, m.x + x, m.n) }", false},
    {"reduce acc = Stats(0.0, 0.0, 0.0) for x in xs { if acc.k < 300.0 then Stats(acc.k + 1.0, x, x) else "
     "Other(acc.k + 1.0, x, x) }",
     false},
    {"reduce acc = Stats(0.0, 0.0, 0.0) for x in xs { if acc.k < 300.0 then Stats(acc.k + 1.0, x, x) else "
     "1.0 }",
     false},
    {"reduce acc = Stats(0.0, 0.0, 0.0) for x in xs { Stats(acc.k + 1.0, acc.mean + acc.zz, acc.m2) }",
     false},
    {"reduce acc = Stats(0.0, 0.0, 0.0) for x in xs { acc * 0.5 + Stats(x, x, x) }", false},
    {"reduce p = (a: 0.0, b: 0) for x in xs { (a: p.a + x, c: p.b) }", false},
    // ... but a literal whose fibers the first step settles carries on compiled
    {"reduce p = (a: 0.0, b: 0) for x in xs { (a: p.a + x, b: p.a) }", true},
};

TEST(BlockProgram, EveryProductFoldShapeAnswersWhatTheInterpreterAnswers) {
    for (const Shape& s : PRODUCT_SHAPES)
        expect_same(PRODUCTS.c_str(), s);
}

// Maps of numbers as a reduce's accumulator, read by key and rebuilt by `merge` with a
// literal of keys it holds: Int, Real and Bool entries, under `if`s, with guards, caps and
// Ints that leave the floats' exact range mid-run (the step is then the interpreter's).
const Shape MAP_SHAPES[] = {
    // counts by key, and a chain of merges
    {"reduce m = {a: 0, b: 0, c: 0} for k in ks { if k < 0 then merge(m, {a: m[\"a\"] + 1}) else if k < 100 "
     "then merge(m, {b: m[\"b\"] + 1}) else merge(m, {c: m[\"c\"] + 1}) }",
     true},
    {"reduce m = {a: 0, b: 0} for k in ks { if k > 0 then m else merge(merge(m, {a: m[\"a\"] - k}), {b: "
     "m[\"a\"] * 2, a: m[\"a\"] + 1}) }",
     true},
    // Reals and truths, a literal of several keys, Int arithmetic that wraps
    {"reduce m = {s: 0.0, n: 0, up: false} for x in xs { merge(m, {s: m[\"s\"] + x * m[\"n\"], up: x > "
     "m[\"s\"] or not m[\"up\"], n: m[\"n\"] + 1}) }",
     true},
    {"reduce m = {p: 1, q: 0} for i in 0..n { merge(m, {p: m[\"p\"] * 3 + i}) }", false},
    // guards that read the Map, with and without a driver; the cap
    {"reduce m = {s: 0.0, n: 0} for x in xs while m[\"s\"] < 200.0 { merge(m, {s: m[\"s\"] + abs(x), n: "
     "m[\"n\"] + 1}) }",
     true},
    {"reduce m = {n: 0, s: 0.0} while m[\"n\"] < 500 { merge(m, {n: m[\"n\"] + 1, s: m[\"s\"] + m[\"n\"] * "
     "0.5}) }",
     true},
    {"reduce m = {a: 0} for k in ks: {max_iter: 300} { merge(m, {a: m[\"a\"] + k}) }", true},
    // an Int that passes 2^53 late in the run, without and with a guard: handed back there
    {"reduce m = {a: 9007199254740400, b: 0} for k in ks { merge(m, {a: m[\"a\"] + 1, b: m[\"b\"] + k}) }",
     true},
    {"reduce m = {a: -9007199254740400, b: 0} for k in ks while m[\"b\"] < 1000000 { merge(m, {a: m[\"a\"] "
     "- 1, b: m[\"b\"] + 1}) }",
     true},
    // a read outside its field at the last step
    {"reduce m = {a: 0.0} for i in 0..n { merge(m, {a: m[\"a\"] + xs[i + 1]}) }", true},
    // a key added, an entry of another fiber: the first step settles the layout, and the rest
    // carries on compiled
    {"reduce m = {a: 0} for k in ks { merge(m, {b: k}) }", true},
    {"reduce m = {a: 0} for k in ks { merge(m, {a: k * 0.5}) }", true},
    // a text entry the step leaves as it is
    {"reduce m = {a: 0, s: \"x\"} for k in ks { merge(m, {a: m[\"a\"] + k}) }", true},
    // left to the interpreter: a key the Map lacks (read), a layout that changes at every
    // step, the Map read whole, another Map, an entry that is neither a number nor a text, a
    // Map in a `fold`'s history
    {"reduce m = {a: 0} for k in ks { merge(m, {a: m[\"a\"] + m[\"zz\"]}) }", false},
    {"reduce m = {a: 0} for k in ks { if k < 0 then merge(m, {a: m[\"a\"] + 0.5}) else merge(m, {a: 1}) }",
     false},
    {"reduce m = {a: 0} for k in ks { if m == {a: 3} then m else merge(m, {a: m[\"a\"] + 1}) }", false},
    {"reduce m = {a: 0} for k in ks { merge({a: 1}, {a: m[\"a\"] + k}) }", false},
    {"reduce m = {a: 0, s: [1]} for k in ks { merge(m, {a: m[\"a\"] + k}) }", false},
    {"fold m = {a: 0} for k in ks { merge(m, {a: m[\"a\"] + k}) }", false},
};

TEST(BlockProgram, EveryMapFoldShapeAnswersWhatTheInterpreterAnswers) {
    for (const Shape& s : MAP_SHAPES)
        expect_same(PRELUDE, s);
}

// Words of four kinds and a List of numbers, for Maps counted by key.
const std::string WORDS = std::string(PRELUDE) +
                          "words = split(reduce s = \"the\" for i in 1..n { s + (if sin(i * 1.0) > 0.6 then \" the\" "
                          "else if sin(i * 1.0) > 0.0 then \" cat\" else if sin(i * 1.0) > -0.5 then \" sat\" else "
                          "\" on a mat\") }, \" \")\n"
                          "nums = reduce l = [] for i in 0..n { append(l, if sin(i * 1.3) > 0.8 then none else if "
                          "sin(i * 0.7) > 0.0 then 1 else if sin(i * 0.9) > 0.3 then 2.5 else i * 0.5) }\n";

// A Map counted by key under `if`s that test the element against literals: one look-up per
// step. Texts and numbers, equal as `==` has them; an element `==` refuses is the
// interpreter's step.
const Shape KEY_SHAPES[] = {
    // texts: counts by word, the literal on either side, a word no literal names
    {"reduce m = {the: 0, cat: 0, sat: 0, other: 0} for w in words { if w == \"the\" then merge(m, {the: "
     "m[\"the\"] + 1}) else if w == \"cat\" then merge(m, {cat: m[\"cat\"] + 1}) else if \"sat\" == w then "
     "merge(m, {sat: m[\"sat\"] + 1}) else merge(m, {other: m[\"other\"] + 1}) }",
     true},
    // a literal tested twice takes its first branch; a test of the Map between the literals
    {"reduce m = {a: 0, b: 0} for w in words { if w == \"the\" then merge(m, {a: m[\"a\"] + 1}) else if w == "
     "\"the\" then merge(m, {b: m[\"b\"] + 1}) else if m[\"a\"] > 50 then m else if w == \"cat\" then "
     "merge(m, {b: m[\"b\"] + 2}) else m }",
     true},
    // `none` equals no literal; a number beside texts is refused, at the last step
    {"reduce m = {a: 0, b: 0} for w in append(append(words, none), 3) { if w == \"cat\" then merge(m, {a: "
     "m[\"a\"] + 1}) else merge(m, {b: m[\"b\"] + 1}) }",
     true},
    // numbers: Ints of a field against Int and Real literals, and a test that is not one
    {"reduce m = {a: 0, b: 0, c: 0, d: 0} for k in ks { if k == 0 then merge(m, {a: m[\"a\"] + 1}) else if k == "
     "7.0 then merge(m, {b: m[\"b\"] + k}) else if -3 == k then merge(m, {c: m[\"c\"] + 1}) else if 12 == k "
     "then merge(m, {c: m[\"c\"] + 5}) else merge(m, {d: m[\"d\"] + 1}) }",
     true},
    // ... of a range; 0.0 equals -0.0; NaN equals nothing
    {"reduce m = {a: 0, b: 0} for i in 0..n { if i == 3 then merge(m, {a: m[\"a\"] + i}) else if i == 599 then "
     "merge(m, {a: m[\"a\"] * 2}) else merge(m, {b: m[\"b\"] + 1}) }",
     true},
    {"reduce m = {z: 0, o: 0} for x in for i in 0..n { (i - 300) * 0.0 } { if x == 0.0 then merge(m, {z: "
     "m[\"z\"] + 1}) else merge(m, {o: m[\"o\"] + 1}) }",
     true},
    {"reduce m = {f: 0, o: 0} for x in for i in 0..n { if i > 300 then 0.0 / 0.0 else i * 1.0 } { if x == 5.0 "
     "then merge(m, {f: m[\"f\"] + 1}) else merge(m, {o: m[\"o\"] + 1}) }",
     true},
    // ... Reals near the literals but not equal to them, tiny and beside a whole one
    {"reduce m = {a: 0, b: 0, c: 0} for x in for i in 0..n { if i < 200 then 1.0e-20 * i else if i < 400 then "
     "3.0 + 4.0e-16 * (i - 300) else i * 0.5 - 200.0 } { if x == 0 then merge(m, {a: m[\"a\"] + 1}) else if x == "
     "3 then merge(m, {b: m[\"b\"] + 1}) else if x == -3 then m else merge(m, {c: m[\"c\"] + 1}) }",
     true},
    // numbers of a List, with `none` among them; a text among them is refused
    {"reduce m = {a: 0, b: 0, c: 0} for v in nums { if v == 1 then merge(m, {a: m[\"a\"] + 1}) else if v == "
     "2.5 then merge(m, {b: m[\"b\"] + 1}) else merge(m, {c: m[\"c\"] + 1}) }",
     true},
    {"reduce m = {a: 0, b: 0} for v in append(nums, \"x\") { if v == 4 then merge(m, {a: m[\"a\"] + 1}) else "
     "merge(m, {b: m[\"b\"] + 1}) }",
     true},
    // the entry read by the element where a test has named it (`m[w]` where `w == "the"`);
    // read by it elsewhere, a look-up up to the first word the Map lacks, and naming an entry
    // the Map lacks, the interpreter's (and refused)
    {"reduce m = {the: 0, cat: 0, other: 0} for w in words { if w == \"the\" then merge(m, {the: m[w] + 1}) "
     "else if w == \"cat\" then merge(m, {cat: m[w] + 2}) else merge(m, {other: m[\"other\"] + 1}) }",
     true},
    {"reduce m = {the: 0, on: 0} for w in words { if w == \"on\" then merge(m, {on: m[w] + m[\"the\"]}) else "
     "if w == \"the\" then merge(m, {the: m[w] + 1}) else m }",
     true},
    {"reduce m = {the: 0, cat: 0} for w in words { if w == \"the\" then merge(m, {the: m[w] + 1}) else if w == "
     "\"on\" then merge(m, {cat: m[w] + 1}) else m }",
     false},
    {"reduce m = {the: 0, cat: 0} for w in words { if w == \"the\" then m else merge(m, {cat: m[w] + 1}) }", true},
    // left to the interpreter: a text against numbers, a number against truths
    {"reduce m = {a: 0} for k in ks { if k == \"a\" then merge(m, {a: 1}) else m }", false},
    {"reduce m = {a: 0, b: 0} for b in bs { if b == 1 then merge(m, {a: m[\"a\"] + 1}) else merge(m, {b: "
     "m[\"b\"] + 1}) }",
     false},
};

TEST(BlockProgram, EveryKeyedMapFoldShapeAnswersWhatTheInterpreterAnswers) {
    for (const Shape& s : KEY_SHAPES)
        expect_same(WORDS.c_str(), s);
}

// Maps whose entries are texts, kept apart from the numbers: set to the element, to texts of
// the whole fold and to entries, joined by `+`; under keyed `if`s; an element that is not a
// text, a join the budget or the texts' bound refuses, and a text read as a number are the
// interpreter's steps, worded as it words them.
const Shape TEXT_MAP_SHAPES[] = {
    // the last word and the last two, with a count (the benchmark's shape); joins nested
    // either way, and a key set by two merges (the later wins)
    {"reduce m = {last: \"\", pair: \"\", n: 0} for w in words { merge(m, {pair: m[\"last\"] + \" \" + w, last: "
     "w, n: m[\"n\"] + 1}) }",
     true},
    {"reduce m = {a: \"-\", b: \"\"} for w in words { merge(merge(m, {a: w, b: m[\"a\"]}), {a: \"<\" + (w + "
     "\">\") + m[\"b\"]}) }",
     true},
    // under keyed `if`s, the entry read by the element where the test named it; the text of
    // a binding outside the fold
    {"reduce m = {after: \"\", the: 0, seen: \"\"} for w in words { if w == \"the\" then merge(m, {the: m[w] + "
     "1, seen: sep + m[\"seen\"]}) else if w == \"cat\" then m else merge(m, {after: w + sep}) }",
     true},
    // nested merges, a test of the numbers between, a guard on the count
    {"reduce m = {w: \"\", n: 0} for w in words while m[\"n\"] < 400 { if m[\"n\"] > 200 then merge(merge(m, "
     "{w: w}), {n: m[\"n\"] + 2}) else merge(m, {n: m[\"n\"] + 1}) }",
     true},
    // an element that is not a text (`none`, a number) at the end; a text that grows past
    // what the fold keeps apart, late in the run; the budget's words for a join
    {"reduce m = {last: \"\", n: 0} for w in append(append(words, none), 3) { merge(m, {last: w + \"!\", n: "
     "m[\"n\"] + 1}) }",
     true},
    {"reduce m = {all: \"\"} for w in words { merge(m, {all: m[\"all\"] + long + w}) }", true},
    // tests of texts: an entry against a literal, the element against an entry (`!=` too), a
    // joined text against another; an element that is not a text at the end
    {"reduce m = {last: \"\", after_the: 0, next: \"\"} for w in words { if m[\"last\"] == \"the\" then merge(m, "
     "{after_the: m[\"after_the\"] + 1, next: w, last: w}) else merge(m, {last: w}) }",
     true},
    {"reduce m = {last: \"\", runs: 0} for w in append(words, 3) { if w != m[\"last\"] then merge(m, {last: w}) "
     "else merge(m, {runs: m[\"runs\"] + 1}) }",
     true},
    {"reduce m = {last: \"x\", pairs: 0} for w in words { if m[\"last\"] + \" \" + w == \"cat sat\" then merge(m, "
     "{pairs: m[\"pairs\"] + 1, last: w}) else if \"on\" == m[\"last\"] then m else merge(m, {last: w}) }",
     true},
    // left to the interpreter: a text read as a number, a number set to a text entry, a text
    // made by a builtin, a text compared with a number
    {"reduce m = {s: \"a\", n: 0} for w in words { merge(m, {n: m[\"n\"] + m[\"s\"]}) }", false},
    {"reduce m = {s: \"a\", n: 0} for w in words { if w == \"the\" then merge(m, {s: m[\"n\"]}) else merge(m, "
     "{s: w}) }",
     false},
    // ... but a text entry the first step makes a number carries on compiled
    {"reduce m = {s: \"a\", n: 0} for w in words { merge(m, {s: m[\"n\"], n: m[\"n\"] + 1}) }", true},
    {"reduce m = {s: \"a\"} for w in words { merge(m, {s: upper(w)}) }", false},
    {"reduce m = {s: \"a\", n: 0} for w in words { if m[\"s\"] == 3 then merge(m, {n: m[\"n\"] + 1, s: "
     "w}) else merge(m, {s: w}) }",
     false},
};

TEST(BlockProgram, EveryMapOfTextsAnswersWhatTheInterpreterAnswers) {
    const std::string prelude = WORDS + "sep = \" / \"\nlong = reduce c = \"\" for i in 0..8 { c + \"0123456789\" }\n";
    for (const Shape& s : TEXT_MAP_SHAPES)
        expect_same(prelude.c_str(), s);
}

// A Map read by the element whose look-up table the memory budget has no room for is read
// node by node, as the interpreter reads it, rather than refused: with room, the table is built.
TEST(BlockProgram, ALookUpTableTheBudgetCannotHoldIsNotBuilt) {
    std::string text = "score = {";
    for (int k = 0; k < 3000; ++k)
        text += "k" + std::to_string(k) + ": " + std::to_string(k) + ".5, ";
    text += "the: 1.0}\nout = reduce s = 0.0 for w in [\"the\", \"k7\", \"k2999\"] { s + score[w] }\n";
    for (bool room : {true, false}) {
        Doc d(text);
        ASSERT_TRUE(d.eval("score").is_value());
        // The slots of a table of 3000 keys take some 600 KB.
        d.ev.set_memory_budget(budget::held() + (room ? 8u << 20 : 100u << 10));
        const EvalResult r = d.eval("out");
        ASSERT_TRUE(r.is_value()) << room << ": " << text_of(r);
        EXPECT_EQ(text_of(r), "Value(Real(3008.0))");
        EXPECT_EQ(eval::fold_plan_runs(d.ev, eval::FoldPlan::Direct), room ? 1u : 0u) << room;
    }
}

// A Map whose large texts the steps never write keeps them as the Map held them: the
// compiled run answers the interpreter's value under a budget with room for them once, not
// twice, and the answer's entries share the seed's storage.
TEST(BlockProgram, AMapKeepsTheTextsItsStepsNeverWrite) {
    const char* text = "chunk = reduce c = \"\" for i in 0..10000 { c + \"0123456789\" }\n"
                       "big = {a: chunk, b: chunk + \"b\", c: chunk + \"c\", d: chunk + \"d\", e: chunk + \"e\", "
                       "f: chunk + \"f\", g: chunk + \"g\", h: chunk + \"h\", n: 0, last: \"\"}\ntag = \"x\"\n"
                       "out = reduce m = big for k in 0..50 { merge(m, {n: m[\"n\"] + 1, last: m[\"last\"] + tag}) }\n";
    std::string answers[2];
    for (bool compile : {true, false}) {
        Doc d(text);
        d.ev.settings().compile_bodies = compile;
        const EvalResult seed = d.eval("big");
        ASSERT_TRUE(seed.is_value());
        d.ev.set_memory_budget(1 << 20);
        const EvalResult r = d.eval("out");
        ASSERT_TRUE(r.is_value()) << compile << ": " << text_of(r);
        EXPECT_EQ(eval::fold_plan_runs(d.ev, eval::FoldPlan::MapState), compile ? 1u : 0u);
        const MapVal* m = r.value().if_map();
        ASSERT_TRUE(m);
        // The same bytes, not a copy of them.
        EXPECT_EQ(m->at(0).value().if_str()->data(), seed.value().if_map()->at(0).value().if_str()->data())
            << compile;
        answers[compile] = text_of(r);
    }
    EXPECT_EQ(answers[0], answers[1]);
}

// A Map read by the fold's element, a text, outside any test that names it: a Map of the
// whole fold (`score[w]`), or the accumulator (`m[w]`) beside entries read by literal keys.
// Ints, Reals and truths; a key the Map lacks, an entry of another fiber than most, an element
// that is not a text are the interpreter's steps, worded as it words them.
const Shape BY_ELEMENT_SHAPES[] = {
    // a Map of the whole fold: Reals, Ints, truths; in a guard too
    {"reduce s = 0.0 for w in words { s + score[w] }", true},
    {"reduce s = 0 for w in words { s * 3 + counts[w] }", true},
    {"reduce c = 0 for w in words { if stop[w] then c + 1 else c }", true},
    {"reduce s = 0.0 for w in words while score[w] * s < 1000.0 { s + score[w] }", true},
    // ... a key it lacks, an element that is not a text, `none`: at the last step
    {"reduce s = 0.0 for w in append(words, \"zz\") { s + score[w] }", true},
    {"reduce s = 0.0 for w in append(words, 3) { s + score[w] }", true},
    {"reduce s = 0.0 for w in append(words, none) { s + score[w] }", true},
    // ... a Map of many keys, short, of eight bytes and longer than sixteen, and a key that
    // differs from one held in its last byte, at the last step
    {"reduce s = 0.0 for w in concat(words, [\"eightbyt\", \"a_key_longer_than_sixteen_bytes\", \"k17\", "
     "\"a_key_longer_than_sixteen_bytez\"]) { s + big[w] }",
     true},
    {"reduce s = 0.0 for w in concat(words, [\"k39\", \"eightbyt\", \"eightbyx\"]) { s + big[w] }", true},
    // ... the entry of another fiber than most: the interpreter's from its first read
    {"reduce s = 0.0 for w in words { s + mixed[w] }", false},
    // ... a Map of texts alone, or of failures: no number to look up, the interpreter's
    {"reduce s = 0 for w in words { if names[w] == \"CAT\" then s + 1 else s }", false},
    {"reduce l = [] for w in words { append(l, names[w]) }", false},
    {"reduce s = 0 for w in words { if broken[w] > 0 then s + 1 else s }", false},
    // the accumulator read by the element beside literal keys, under a keyed test too (where
    // the entry a branch sets would change fiber, the interpreter's)
    {"reduce m = {the: 1, cat: 2, sat: 3, on: 4, a: 5, mat: 6, spent: 0} for w in words { merge(m, {spent: "
     "m[\"spent\"] + m[w]}) }",
     true},
    {"reduce m = {the: 1.5, cat: 2.5, sat: 0.5, on: 1.0, a: 2.0, mat: 3.0, n: 0} for w in words { merge(m, {n: "
     "m[\"n\"] + 1, the: m[\"the\"] * 0.5 + m[w]}) }",
     true},
    {"reduce m = {the: 0, cat: 0, sat: 0, on: 0, a: 0, mat: 0, total: 0} for w in words { if w == \"the\" then "
     "merge(m, {the: m[w] + 1}) else merge(m, {total: m[\"total\"] + m[w] + score[w] * 0.0, cat: m[\"cat\"] + "
     "1}) }",
     false},
    {"reduce m = {the: 0, cat: 0, sat: 0, on: 0, a: 0, mat: 0, total: 0} for w in words { if w == \"the\" then "
     "merge(m, {the: m[w] + 1}) else merge(m, {total: m[\"total\"] + m[w], cat: m[\"cat\"] + 1}) }",
     true},
    // ... a key the accumulator lacks at the last step
    {"reduce m = {the: 1, cat: 2, sat: 3, on: 4, a: 5, mat: 6, spent: 0} for w in append(words, \"zz\") { "
     "merge(m, {spent: m[\"spent\"] + m[w]}) }",
     true},
};

TEST(BlockProgram, EveryMapReadByTheElementAnswersWhatTheInterpreterAnswers) {
    const std::string prelude = WORDS +
                                "score = {the: 0.5, cat: 1.25, sat: 2.0, on: 0.25, a: 3.0, mat: 1.5}\n"
                                "counts = {the: 1, cat: 2, sat: 3, on: 4, a: 5, mat: 6}\n"
                                "stop = {the: true, cat: false, sat: false, on: true, a: true, mat: false}\n"
                                "mixed = {the: 1, cat: 2.5, sat: 3.5, on: 0.5, a: 1.5, mat: 2.5}\n"
                                "names = {the: \"THE\", cat: \"CAT\", sat: \"SAT\", on: \"ON\", a: \"A\", "
                                "mat: \"MAT\"}\n"
                                "broken = {the: \"x\" + 1, cat: \"y\" + 2}\n" + [] {
                                    std::string big = "big = {";
                                    for (int k = 0; k < 40; ++k)
                                        big += "k" + std::to_string(k) + ": " + std::to_string(k) + ".5, ";
                                    return big + "the: 1.0, cat: 2.0, sat: 3.0, on: 4.0, a: 5.0, mat: 6.0, "
                                                 "eightbyt: 7.0, a_key_longer_than_sixteen_bytes: 8.0}\n";
                                }();
    for (const Shape& s : BY_ELEMENT_SHAPES)
        expect_same(prelude.c_str(), s);
}

// Series and Lists grown in place under `if`s whose branches read the accumulator only in
// their leaf, and Lists grown by `concat`: the branches a step passes by still lend their
// fiber to a series (and their reads), a condition that is not one truth, an item the builtin
// refuses and a branch that answers otherwise are the interpreter's steps, worded as it
// words them.
const Shape GROWTH_SHAPES[] = {
    // series: both branches append, one keeps the accumulator (either side), nested `if`s
    {"reduce s = array([0.0]) for i in 0..n { if i > 5 then append(s, 1.0) else append(s, 2.0) }", true},
    {"reduce s = array([0.0]) for i in 0..n { if sin(i * 1.0) > 0.3 then append(s, i * 0.5) else s }", true},
    {"reduce s = ws for k in ks { if k > 0 then s else append(s, k) }", true},
    {"reduce s = array([0.0]) for x in xs { if x < -20.0 then append(s, x) else if x < 10.0 then s else "
     "append(s, x * 2.0) }",
     true},
    // ... a condition read outside its field at the last step; one that is not a truth; a
    // branch passed by that answers no series (its failure is dropped); `concat` leaves of
    // literals of numbers, compiled as the numbers they add
    {"reduce s = array([0.0]) for i in 0..n { if xs[i + 1] > 0.0 then append(s, 1.0) else s }", true},
    {"reduce s = array([0.0]) for i in 0..n { if i then append(s, 1.0) else s }", false},
    {"reduce s = array([0.0]) for i in 0..n { if i > 5 then append(s, 1.0) else append(s, \"x\") }", false},
    {"reduce s = array([0.0]) for i in 0..n { if i < 300 then append(s, 1.0) else append(s, xs[n + i]) }",
     true},
    {"reduce s = array([0.0]) for x in xs { if x > 0.0 then concat(s, array([x, x * 2.0])) else s }", true},
    {"reduce s = array([0.0]) for x in xs { if x > 0.0 then concat(s, array([x])) else append(s, x) }", true},
    // ... such literals: Ints and Reals mixed, a List, a series located away from the origin
    // (which `concat` answers at it), the cap; and those the interpreter takes: an item read
    // outside its field at the last step, a truth, a text, an empty literal, a guard
    {"reduce s = array([0.0]) for k in ks { concat(s, array([k, k * 0.5, -k])) }", true},
    {"reduce s = array([0.0]) for k in ks { concat(s, [k * 2]) }", true},
    {"reduce s = ws for k in ks { if k > 100 then concat(s, array([k])) else append(s, k) }", true},
    {"reduce s = ws for i in 0..n: {max_iter: 300} { concat(s, [i * 0.25, xs[i]]) }", true},
    {"reduce s = array([0.0]) for i in 0..n { concat(s, array([xs[i + 1]])) }", true},
    {"reduce s = array([0.0]) for i in 0..n { concat(s, array([i > 300])) }", false},
    {"reduce s = array([0.0]) for i in 0..n { concat(s, [if i == 300 then \"x\" else i]) }", false},
    {"reduce s = ws for i in 0..n { if i > 300 then concat(s, []) else append(s, i) }", false},
    {"reduce s = array([0.0]) for x in xs while x < 100.0 { concat(s, array([x])) }", false},
    // Lists: texts under an `if`, a kept accumulator, nested
    {"reduce l = [] for i in 0..n { if sin(i * 1.0) > 0.3 then append(l, fmt(i)) else append(l, \"x\") }", true},
    {"reduce l = [] for i in 0..n { if i > 5 then append(l, i) else l }", true},
    {"reduce l = [1] for k in ks { if k < 0 then l else if k < 100 then append(l, k * 2) else append(l, "
     "\"k\" + fmt(k)) }",
     true},
    // ... an item chosen by an `if` whose branches lend no fiber, as though the `if` were
    // written around `append`; one that may lend a fiber (an Int beside a Real) is the `if`'s
    {"reduce l = [] for i in 0..n { append(l, if sin(i * 0.7) > 0.0 then \"ab\" else if i > 5 then fmt(i) else "
     "\"cd\") }",
     true},
    {"reduce l = [] for w in words { append(l, if w == \"the\" then w + \"!\" else \"x\" + xs[n]) }", false},
    {"reduce l = [] for i in 0..n { append(l, if i > 5 then i else 2.5) }", true},
    // ... joined by `concat`: a literal of items made here, a closed List, an empty one
    {"reduce l = [] for i in 0..n { concat(l, [i, fmt(i)]) }", true},
    {"reduce l = [\"a\"] for i in 0..n { concat(l, [i]) }", true},
    {"reduce l = [] for i in 0..n { if i > 2 then concat(l, [\"x\", \"y\"]) else concat(l, []) }", true},
    {"reduce l = [] for x in xs { if x > 0.0 then concat(l, [x]) else append(l, fmt(x)) }", true},
    // ... steps the loop takes (the step program, growing the List in place at each): a
    // condition on a text, a joined List made each step,
    // something other than a List joined on, items too deep for a value, an item that fails
    {"reduce l = [] for w in words { if w == \"the\" then l else append(l, w) }", false},
    {"reduce l = [] for i in 0..n { concat(l, for j in 0..2 { i + j }) }", false},
    {"reduce l = [] for i in 0..n { concat(l, if i < 500 then [i] else 3) }", false},
    {"reduce l = [] for i in 0..n { if i > 3 then append(l, deep) else l }", false},
    {"reduce l = [] for i in 0..n { if i < 500 then append(l, i) else concat(l, [xs[n]]) }", false},
    // texts: the element's texts joined; an element that is not a text, at the last step
    {"reduce s = \"\" for w in words { s + w + \" \" }", true},
    {"reduce s = \">\" for w in append(words, 3) { s + \"|\" + w }", true},
};

TEST(BlockProgram, EveryGrowthUnderIfsAnswersWhatTheInterpreterAnswers) {
    for (const Shape& s : GROWTH_SHAPES)
        expect_same(WORDS.c_str(), s);
}

// A List grown by the interpreter's items (a fold inside the step, an `if` the run cannot
// compile), the chain growing it in place at each step: the items' nesting and the List's
// weight meet their limits at the step, in the words and at the node the interpreter gives;
// Lists just below them are taken whole.
const std::string LIMITS = std::string(PRELUDE) +
                           "big = reduce t = [] for j in 0..40000 { append(t, j) }\n"
                           "shallow = reduce d = [] for i in 0..998 { [d] }\n";

const Shape CHAINED_ITEM_SHAPES[] = {
    {"reduce l = [] for i in 0..n { concat(l, reduce t = [] for j in 0..3 { append(t, i + j) }) }", false},
    {"reduce l = [\"s\"] for i in 0..n { if i > 7 then concat(l, reduce t = [] for j in 0..3 { append(t, "
     "fmt(i + j)) }) else l }",
     false},
    // weight: by a fold's List of Lists, by a List joined on, by one item
    {"reduce l = [] for i in 0..n { concat(l, reduce t = [] for j in 0..2 { append(t, big) }) }", true},
    {"reduce l = [] for i in 0..n { concat(l, if i < 0 then [] else [big, big]) }", false},
    {"reduce l = [] for i in 0..n { append(l, if i < 0 then 0 else big) }", false},
    // nesting: an item at the limit; items one level below it, joined on and appended
    {"reduce l = [] for i in 0..n { append(l, if i > 3 then deep else [i]) }", false},
    {"reduce l = [] for i in 0..n { concat(l, if i == 300 then [shallow] else [i]) }", false},
    {"reduce l = [] for i in 0..n { concat(l, if i == 300 then shallow else [i]) }", false},
    {"reduce l = [] for i in 0..n { append(l, if i == 300 then shallow[0] else i) }", false},
};

TEST(BlockProgram, ItemsTheInterpreterMakesMeetTheListsLimitsAsItDoes) {
    for (const Shape& s : CHAINED_ITEM_SHAPES)
        expect_same(LIMITS.c_str(), s);
}

// The loop grows the List in place at those steps, not a copy of it at each: no chain
// grows a List beside the interpreter.
TEST(BlockProgram, ItemsTheInterpreterMakesAreGrownInPlace) {
    Doc d(std::string(PRELUDE) +
          "out = reduce l = [] for i in 0..n { concat(l, reduce t = [] for j in 0..3 { append(t, i + j) }) }\n");
    ASSERT_TRUE(d.eval("out").is_value());
    EXPECT_GE(d.ev.outputs().stats.reused, 100u);
}

// A List the chain grows by the interpreter's items meets the memory budget at the `concat`,
// in the words the step gives without the chain: the step the budget has no room for is the
// interpreter's. (Which step meets it first may differ: the chain asks the budget only when
// its room grows.)
TEST(BlockProgram, ItemsTheInterpreterMakesMeetTheBudgetAtTheConcat) {
    const char* text = "row = reduce r = [] for q in 0..64 { append(r, q) }\n"
                       "out = reduce l = [] for i in 0..100000 { concat(l, if i < 0 then [] else row) }\n";
    std::string words[2];
    for (bool compile : {true, false}) {
        SCOPED_TRACE(compile);
        Doc d(text);
        d.ev.settings().compile_bodies = compile;
        d.ev.set_memory_budget(16 << 20);
        const EvalResult r = d.eval("out");
        ASSERT_TRUE(r.is_error()) << text_of(r);
        ASSERT_TRUE(r.error().origin);
        const auto* call = d.g.node(*r.error().origin).as<Op::Call>();
        EXPECT_TRUE(call && call->name == "concat") << r.error().message;
        EXPECT_NE(r.error().message.find(" MB, and the document's values may hold 16 MB in all ("),
                  std::string::npos)
            << r.error().message;
        words[compile] = r.error().message.substr(0, r.error().message.find(" would take "));
    }
    EXPECT_EQ(words[0], words[1]);
}

// Numbers a step writes with `fmt` are written by the chain itself, as the builtin writes
// them: Reals whole and not, either side of the plain range's edges, -0, the largest and
// smallest, NaN and the infinities; Ints past 2^53 and at their ends; under options the
// document states, computed numbers beside the element, in a text joined in place. A truth,
// refused options and refused numbers stay the builtin's, in its words.
const std::string NUMBERS =
    std::string(PRELUDE) +
    "table = array([0.0, -0.0, 1.0, -1.0, 7.0, -7.0, 999999.0, -999999.0, 999999.5, 999999.99996, 1000000.0, "
    "-1000000.0, 123456.789, 0.5, -2.25, 0.0001, 0.00009999, 1.0e15, -9.3e18, 1.0e300, -1.0e-300, 5.0e-324, "
    "2.0 / 3.0, 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0])\n"
    "odd = flatten(for (i, j) in [20, 26] { table[j] * (if i == 3 then 1.0e6 else 1.0) })\n"
    "wide = flatten(for (i, j) in [40, 10] { array([0, -1, 999999, 1000000, -1000000, 9007199254740993, "
    "-9223372036854775807 - 1, 9223372036854775807, 123456789, -5])[j] + i * 0 })\n"
    "places = 3\n";

const Shape NUMBER_TEXT_SHAPES[] = {
    {"reduce l = [] for x in odd { append(l, fmt(x)) }", true},
    {"reduce l = [] for k in wide { append(l, fmt(k)) }", true},
    {"reduce l = [] for x in odd { if x > 0.0 then append(l, fmt(x * 3.0)) else append(l, fmt(x)) }", true},
    {"reduce l = [] for k in wide { concat(l, [fmt(k), fmt(k * 0.5), \"k\" + fmt(k)]) }", true},
    {"reduce l = [] for i in 0..n { append(l, fmt(i * 1.5 - 300.0)) }", true},
    {"reduce l = [] for x in odd { append(l, fmt(x): {digits: 3}) }", true},
    {"reduce l = [] for x in odd { append(l, fmt(x): {digits: places, notation: \"sci\"}) }", true},
    {"reduce l = [] for k in wide { append(l, fmt(k): {notation: \"eng\"}) }", true},
    {"reduce l = [] for x in odd { append(l, fmt(x): {digits: 0, notation: \"fixed\"}) }", true},
    {"reduce s = \"\" for x in odd { s + fmt(x) + \";\" }", true},
    {"reduce s = \"\" for k in wide { s + fmt(k): {digits: 2} + \";\" }", true},
    // the builtin's refusals: a truth, digits past its range, a notation it lacks
    {"reduce l = [] for b in bs { append(l, fmt(b)) }", false},
    {"reduce l = [] for x in odd { append(l, fmt(x): {digits: 40}) }", false},
    {"reduce l = [] for x in odd { append(l, fmt(x): {notation: \"wide\"}) }", false},
};

TEST(BlockProgram, NumbersWrittenByAChainAreWhatFmtWrites) {
    for (const Shape& s : NUMBER_TEXT_SHAPES)
        expect_same(NUMBERS.c_str(), s);
}

// The chains write numbers themselves where the call is `fmt` of a number under options
// it accepts, and call it where it is not.
TEST(BlockProgram, NumbersWrittenByAChainAreSeenWritten) {
    const std::pair<const char*, bool> cases[] = {
        {"reduce l = [] for x in odd { append(l, fmt(x)) }", true},
        {"reduce l = [] for i in 0..n { if i > 5 then append(l, fmt(i)) else append(l, \"x\") }", true},
        {"reduce l = [] for k in wide { concat(l, [fmt(k), \"k\" + fmt(k * 2)]) }", true},
        {"reduce l = [] for x in odd { append(l, fmt(x): {digits: places, notation: \"sci\"}) }", true},
        {"reduce s = \"\" for i in 0..n { s + fmt(i) + \",\" }", true},
        {"reduce l = [] for b in bs { append(l, fmt(b)) }", false},
        {"reduce l = [] for x in odd { append(l, fmt(x): {digits: 40}) }", false},
        {"reduce l = [] for x in odd { append(l, round(x)) }", false},
    };
    for (const auto& [body, written] : cases) {
        Doc d(NUMBERS + "out = " + body + "\n");
        d.eval("out");
        const std::uint64_t count = d.ev.outputs().stats.numbers_written;
        EXPECT_EQ(count > 0, written) << body << ": " << count;
    }
}

// Each plan of a compiled fold is taken where it is expected: a fold that silently ran node
// by node would answer the same, and only these counts tell.
TEST(BlockProgram, EachFoldPlanIsTaken) {
    using eval::FoldPlan;
    const std::pair<FoldPlan, const char*> cases[] = {
        {FoldPlan::Flat, "reduce s = 0.0 for x in xs { s + x * 0.5 }"},
        {FoldPlan::Direct, "reduce s = 0.0 for x in xs while s < 1.0e9 { s + x }"},
        {FoldPlan::Walk, "reduce acc = for b in 0..5 { 0.0 } for x in xs { for b in 0..5 { acc[b] + x } }"},
        {FoldPlan::RunsAhead,
         "reduce acc = for b in 0..50 { 0 } for x in xs { for b in 0..50 { if x >= -30.0 + "
         "b * 4.0 and x < -30.0 + (b + 1) * 4.0 then acc[b] + 1 else acc[b] } }"},
        {FoldPlan::Planned,
         "reduce acc = for b in 0..50 { 0 } for x in xs while acc[0] >= 0 { for b in 0..50 { "
         "if x >= -30.0 + b * 4.0 and x < -30.0 + (b + 1) * 4.0 then acc[b] + 1 else acc[b] } }"},
        {FoldPlan::MapState,
         "reduce m = {a: 0, b: 0} for k in ks { if k < 0 then merge(m, {a: m[\"a\"] + 1}) "
         "else merge(m, {b: m[\"b\"] + 1}) }"},
        {FoldPlan::TextChain, "reduce s = \"\" for i in 0..n { s + fmt(i) + \",\" }"},
        {FoldPlan::TextChain, "reduce s = \"\" for w in words { s + w + \" \" }"},
        {FoldPlan::AppendChain, "reduce a = array([0.0]) for i in 0..n { append(a, i * 0.5) }"},
        {FoldPlan::ListRun, "reduce l = [] for i in 0..n { append(l, \"w\" + fmt(i)) }"},
        {FoldPlan::ListRun, "reduce l = [] for w in words { append(l, w) }"},
        {FoldPlan::AppendChain,
         "reduce s = array([0.0]) for i in 0..n { if i > 5 then append(s, 1.0) else append(s, 2.0) }"},
        {FoldPlan::AppendChain, "reduce s = array([0.0]) for i in 0..n { if i < 300 then append(s, i) else s }"},
        {FoldPlan::AppendChain, "reduce s = array([0.0]) for x in xs { if x > 0.0 then concat(s, array([x])) else s }"},
        {FoldPlan::AppendChain, "reduce a = array([0.0]) for i in 0..n { concat(a, array([i * 0.5])) }"},
        {FoldPlan::ListRun, "reduce l = [] for i in 0..n { if i > 5 then append(l, fmt(i)) else append(l, \"x\") }"},
        {FoldPlan::ListRun, "reduce l = [] for i in 0..n { concat(l, [i]) }"},
        {FoldPlan::ListRun, "reduce l = [] for i in 0..n { append(l, if i > 5 then \"ab\" else \"cd\") }"},
        {FoldPlan::ListRun, "reduce l = [] for i in 0..n { concat(l, [\"a\", \"b\"]) }"},
        {FoldPlan::MapKeys,
         "reduce m = {a: 0, b: 0} for w in words { if w == \"cat\" then merge(m, {a: m[\"a\"] + 1}) "
         "else merge(m, {b: m[\"b\"] + 1}) }"},
        {FoldPlan::MapKeys,
         "reduce m = {the: 0, cat: 0} for w in words { if w == \"the\" then merge(m, {the: m[w] + 1}) "
         "else if w == \"cat\" then merge(m, {cat: m[w] + 1}) else m }"},
        {FoldPlan::MapKeys,
         "reduce m = {a: 0, b: 0} for k in ks { if k == 1 then merge(m, {a: m[\"a\"] + 1}) "
         "else if k == 2 then m else merge(m, {b: m[\"b\"] + 1}) }"},
        {FoldPlan::MapState,
         "reduce m = {last: \"\", pair: \"\", n: 0} for w in words { merge(m, {pair: m[\"last\"] + \" \" + w, "
         "last: w, n: m[\"n\"] + 1}) }"},
        {FoldPlan::MapKeys,
         "reduce m = {after: \"\", the: 0} for w in words { if w == \"the\" then merge(m, {the: m[w] + 1}) "
         "else merge(m, {after: w}) }"},
        {FoldPlan::MapState,
         "reduce m = {last: \"\", runs: 0} for w in words { if w == m[\"last\"] then merge(m, {runs: "
         "m[\"runs\"] + 1}) else merge(m, {last: w}) }"},
        {FoldPlan::Direct, "reduce s = 0.0 for w in words { s + score[w] }"},
        {FoldPlan::MapState,
         "reduce m = {the: 1, cat: 2, sat: 3, on: 4, a: 5, mat: 6, n: 0} for w in words { merge(m, {n: "
         "m[\"n\"] + m[w]}) }"},
    };
    for (const auto& [plan, body] : cases) {
        Doc d(WORDS + "score = {the: 0.5, cat: 1.25, sat: 2.0, on: 0.25, a: 3.0, mat: 1.5}\nout = " + body + "\n");
        EXPECT_TRUE(d.eval("out").is_value()) << body;
        EXPECT_EQ(eval::fold_plan_runs(d.ev, plan), 1u) << body;
    }
    // A series or List no run of a chain takes (a guard, items the interpreter makes) is
    // grown in place by the loop's own step.
    for (const char* body : {"reduce s = xs for i in 0..3 { concat(s, xs) }", "reduce a = array([0.0]) for x in xs while x < 100.0 { append(a, x) }", "reduce a = array([0.0]) for x in xs while x < 100.0 { concat(a, array([x])) }",
                             "reduce l = [] for i in 0..n { append(l, [i]) }", "reduce l = [] for w in words { if w == \"the\" then l else concat(l, [w, w]) }"}) {
        Doc d(WORDS + "out = " + body + "\n");
        EXPECT_TRUE(d.eval("out").is_value()) << body;
        EXPECT_GT(d.ev.outputs().stats.reused, 0u) << body;
    }
}

// A fold's history stops at its bound at the same step, compiled or not.
TEST(BlockProgram, AFoldHistoryStopsAtTheSameStep) {
    const Shape shapes[] = {
        {"fold s = 0.0 for x in xs { s + x }", true},
        {"fold acc = vec(0.0, 1.0) for i in 0..n { vec(acc[1], acc[0] + i) }", true},
        {"fold acc = for b in 0..5 { 0.0 } for x in xs { for b in 0..5 { acc[b] + x } }", true},
    };
    // A history of 256 numbers, met within the first block of steps run at once; of 500,
    // within a later one.
    for (const Shape& s : shapes)
        for (std::uint64_t limit : {2048, 4000})
            expect_same(PRELUDE, s, limit);
    expect_same(PRODUCTS.c_str(),
                {"fold c = Count(0, 0, 0.0) for x in xs { Count(c.n + 1, c.s - c.n, c.q + x) }", true}, 2048);
}

// A text a reduce grows in place, alone or as an entry of a Map, meets the memory budget in
// the words of `+`, at one of the step's joins: the step whose text the budget has no room for
// is the interpreter's, node by node, as it is without the chain. (Which step meets the budget
// first differs: the chain holds room for growth, the interpreter a copy per join.)
TEST(BlockProgram, ATextGrownInPlaceIsRefusedInTheWordsOfAJoin) {
    const char* const texts[] = {
        "chunk = reduce c = \"\" for i in 0..100 { c + \"0123456789\" }\n"
        "out = reduce s = \"\" for i in 0..10000 { s + chunk + fmt(i) }\n",
        "chunk = reduce c = \"\" for i in 0..100 { c + \"0123456789\" }\n"
        "out = reduce m = {s: \"\", n: 0} for i in 0..100000 { merge(m, {s: m[\"s\"] + chunk, n: m[\"n\"] + "
        "1}) }\n",
    };
    // The budget counts every value the process holds: each document is evaluated and let go
    // before the other, so that both meet the budget with the same held beside them.
    for (const char* text : texts)
        for (bool compile : {true, false}) {
            SCOPED_TRACE(text);
            Doc d(text);
            d.ev.settings().compile_bodies = compile;
            d.ev.set_memory_budget(1 << 20);
            const EvalResult r = d.eval("out");
            ASSERT_TRUE(r.is_error()) << text_of(r);
            const std::string& words = r.error().message;
            EXPECT_TRUE(words.starts_with("`+`: the joined text would take ")) << words;
            EXPECT_NE(words.find(" MB, and the document's values may hold 1 MB in all ("), std::string::npos)
                << words;
            ASSERT_TRUE(r.error().origin);
            const auto* join = d.g.node(*r.error().origin).as<Op::Bin>();
            EXPECT_TRUE(join && join->op == BinOp::Add) << compile;
        }
}

// A series a reduce grows in place meets the memory budget in `concat`'s own words: the step
// near the budget's end is handed to `concat` itself.
TEST(BlockProgram, ASeriesGrownInPlaceIsRefusedInConcatsWords) {
    const char* text = "f = for j in 0..1000 { j * 1.0 }\n"
                       "out = reduce s = f for i in 0..100000 { concat(s, f) }\n";
    Doc compiled(text);
    compiled.ev.set_memory_budget(16 << 20);
    const EvalResult got = compiled.eval("out");
    ASSERT_TRUE(got.is_error()) << text_of(got);
    // Refused in `concat`'s words near the budget's end. The step that meets it depends on
    // what else the process holds: small storage is counted a batch per thread at a time, so
    // what tests before this one left in a thread's batch moves it by a step or two.
    const std::string& words = got.error().message;
    EXPECT_TRUE(words.starts_with("`concat`: the joined field would take ")) << words;
    EXPECT_NE(words.find(" MB, and the document's values may hold 16 MB in all ("), std::string::npos) << words;
    EXPECT_TRUE(words.ends_with(" MB already held) — work on a part of it, or with fewer values at once")) << words;
    const std::size_t mb = std::stoul(words.substr(std::string_view("`concat`: the joined field would take ").size()));
    EXPECT_TRUE(mb >= 7 && mb <= 9) << words;
}

// A series or a List a reduce grows with `append` meets the memory budget in the words the
// interpreter's own step gives there: the step near the budget's end is handed back to it.
TEST(BlockProgram, WhatAppendGrowsInPlaceIsRefusedInTheInterpretersWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"f = for j in 0..1000 { j * 1.0 }\n"
         "out = reduce s = f for i in 0..3000000: {max_iter: 3000000} { append(s, i * 0.5) }\n",
         "this value would take "},
        {"out = reduce l = [] for i in 0..3000000: {max_iter: 3000000} { append(l, fmt(i)) }\n",
         "`append`: the List would take "},
    };
    for (const auto& [text, head] : cases) {
        Doc d(text);
        d.ev.set_memory_budget(16 << 20);
        const EvalResult r = d.eval("out");
        ASSERT_TRUE(r.is_error()) << text_of(r);
        const std::string& words = r.error().message;
        EXPECT_TRUE(words.starts_with(head)) << words;
        EXPECT_NE(words.find(" MB, and the document's values may hold 16 MB in all ("), std::string::npos) << words;
    }
}

// A walk long enough to be run in pieces on several threads: the same bits, and refusals in
// middle pieces found as one pass finds them: at site 30000 a refusing read in the branch the
// site does not take (the block runs again node by node, and the walk goes on), at 50000 one
// in the branch it takes (the walk fails there).
TEST(BlockProgram, AWalkInPiecesAnswersWhatTheInterpreterAnswers) {
    constexpr const char* LONG = "port n = 66000\n"
                                 "xs = for i in 0..n { i * 0.0037 - 30.0 }\n"
                                 "ks = for i in 0..n { i - 25000 }\n"
                                 "bs = for i in 0..n { sin(i * 1.0) > 0.0 }\n"
                                 "z = for (i, j) in [2, 3] { i - j }\n";
    const Shape shapes[] = {
        {"for [x, k] in [xs, ks] { sin(x) * k }", true},
        {"for i in 0..n { if i == 30000 then 0.5 else xs[if i == 30000 or i == 50000 then n else i] }", true},
    };
    for (const Shape& s : shapes)
        expect_same(LONG, s);
}

// A flag raised while a long walk runs stops it, compiled or not, and the frames are left as
// they were.
TEST(BlockProgram, ARaisedFlagStopsTheWalk) {
    const char* bodies[] = {
        "for i in 0..n { sin(i * 0.5) }",
        "reduce s = 0.0 for i in 0..n: {max_iter: n} { s + sin(i * 0.5) }",
        "reduce acc = for b in 0..8 { 0.0 } for i in 0..n: {max_iter: n} { for b in 0..8 { acc[b] + i } }",
        "reduce s = \"\" for i in 0..n: {max_iter: n} { s + \"x\" }",
        "reduce s = 0 for i in 0..n while s >= 0: {max_iter: n} { s + 1 }",
        "reduce acc = for b in 0..8 { 0 } for i in 0..n: {max_iter: n} { for b in 0..8 { if i >= b and i < b "
        "+ 1 then "
        "acc[b] + 1 else acc[b] } }",
        "reduce acc = for b in 0..8 { 0 } for x in for i in 0..4000000 { i * 0.25 }: {max_iter: n} { for b "
        "in 0..8 { "
        "if x >= b and x < b + 1 then acc[b] + 1 else acc[b] } }",
        "reduce p = Pair(0, 0.0) for i in 0..n: {max_iter: n} { Pair(p.n + 1, p.x + i) }\n"
        "fiber Pair = { n: Int, x: Real }",
        "reduce a = array([0.0]) for i in 0..n: {max_iter: n} { append(a, i * 0.5) }",
        "reduce l = [] for i in 0..n: {max_iter: n} { append(l, \"w\" + fmt(i)) }",
    };
    for (const char* body : bodies)
    for (bool compile : {true, false}) {
        Doc d(std::string("port n = 20000000\nout = ") + body + "\n");
        d.ev.settings().compile_bodies = compile;
        d.ev.settings().cancel = std::make_shared<std::atomic<bool>>(false);
        // The flag goes up from another thread once the loop's own node is computed, while
        // the loop runs (or, at the latest, before its first step).
        std::atomic<bool> begun = false;
        const NodeId loop = d.sym("out");
        d.ev.settings().before_compute = [&](NodeId n) {
            if (n == loop) {
                begun = true;
                begun.notify_one();
            }
        };
        std::thread raise([&, flag = d.ev.settings().cancel] {
            begun.wait(false);
            flag->store(true);
        });
        const EvalResult r = d.eval("out");
        begun = true; // should the loop's node never have been computed
        begun.notify_one();
        raise.join();
        EXPECT_TRUE(r.is_cancelled()) << body << compile << ": " << text_of(r);
        EXPECT_TRUE(eval::EvaluatorProbe::work(d.ev).frames.empty());
        EXPECT_TRUE(eval::EvaluatorProbe::work(d.ev).open_results.empty());
    }
}

} // namespace
} // namespace glimmer::testing
