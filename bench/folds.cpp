// Folds as users write them (counter: steps per second). The clock runs over the data a
// fold walks (xs, 10^6 Reals; hs, 10^5 Reals) and the fold, as a document computes both and
// as the peers in bench/folds.py make their arrays and reduce them.
//
//   BM_FoldMeanVar     running mean and variance in a `reduce` with a `vec` accumulator, 10^6
//   BM_FoldMeanVarProduct  the same with a product accumulator, `Stats(k, mean, m2)`, 10^6
//   BM_FoldHistogram   a 50-bin histogram of hs as a `reduce` over a field accumulator, 10^5
//   BM_FoldCumsum      `fold s = 0.0 for x in xs { s + x }`, the running sum with its history, 10^6
//   BM_FoldText        `reduce s = "" for i in 0..n { s + fmt(i) + "," }`, 10^5 steps
//   BM_FoldText10x     the same over 10^6 steps: linear when it takes about 10 times as long
//   BM_FoldGuarded     a running sum of hs `while` it stays below a bound it never meets, 10^5
//   BM_FoldMapCount    counts by key in a Map of eight Ints, `merge(m, {a: m["a"] + 1})` under
//                      eight `if`s, over 3·10^5 keys made before the clock (as the peer's are)
//   BM_FoldAppend      `reduce a = array([0.0]) for i in 0..n { append(a, i * 0.5) }`, 10^5 steps
//   BM_FoldAppend10x   the same over 10^6 steps: linear when it takes about 10 times as long
//   BM_FoldAppendWords a List of 10^5 texts, `append(l, "w" + fmt(i))`
//   BM_FoldLabels      10^5 labels made with `fmt` and `+`, appended to a List, then joined
//   BM_FoldWordCount   10^6 words (of eight) counted in a Map of text keys under eight `if`s,
//                      the words split from a text before the clock (as the peer's are)
//   BM_FoldWordCountByWord  the same, each branch reading its count as `m[w]`
//   BM_FoldMapCount64  counts by 64 Int keys in a Map under 64 `if`s, 10^6 keys made before the clock
//   BM_FoldGrow*       a series or a List grown under an `if`, or by `concat`, 10^5 steps and
//                      (10x) 10^6: linear when the second takes about 10 times as long
//     AppendIf         `if i > 5 then append(s, 1.0) else append(s, 2.0)`, a series
//     AppendOrKeep     `if sin(i * 0.7) > 0.0 then append(s, i * 0.5) else s`, a series
//     ListIf           `if i > 5 then append(l, fmt(i)) else append(l, "x")`, a List of texts
//     ConcatItem       `concat(l, [i])`, a List
//     ConcatList       `concat(l, pair)`, a List joined with a List of two texts made before
//   BM_FoldLastWords   a Map of two texts and a count kept over the words, each step
//                      `merge(m, {pair: m["last"] + " " + w, last: w, n: m["n"] + 1})`: the last
//                      word and the last two; 10^5 words and (10x) 10^6
//   BM_FoldScoreByWord a sum of each word's score read from a Map bound outside, `s + score[w]`,
//                      10^6 words
//   BM_FoldStatsByWord the same kept in a Map beside a count, `merge(m, {n: m["n"] + 1, s:
//                      m["s"] + score[w]})`: a variable key and literal ones, 10^6
//   BM_FoldWeightsByWord  a Map of weights per word and a total, `merge(m, {spent: m["spent"] +
//                      m[w]})`: the accumulator read by the word, 10^6
//   BM_*NodeByNode     the same folds with compiled bodies turned off: the interpreter's cost
//
// bench/folds.py times numpy (and CPython's `+=` for the text) on the same data in the same
// run, and prints the ratios.
#include "bench/main.h"
#include "bench/loaded.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/seed.h"

namespace {

using namespace glimmer;

constexpr const char* FIELDS = "port n = 1000000\n"
                               "xs = for i in 0..n { sin(i * 0.37) * 3.0 + i * 0.000001 }\n"
                               "hs = for i in 0..100000 { sin(i * 0.73) * 10.0 }\n";

using bench::Loaded;

void run(benchmark::State& state, const std::string& body, std::int64_t steps, bool compile = true,
         const std::string& decls = "", const char* before_clock = nullptr) {
    Loaded doc("/bench/folds.qrl", std::string(FIELDS) + decls + "out = " + body + "\n");
    for (auto _ : state) {
        state.PauseTiming();
        eval::Evaluator ev;
        ev.settings().compile_bodies = compile;
        eval::seed_ports(doc.g, doc.e.symbols, doc.e.names, ev);
        if (before_clock && !ev.eval(doc.g, doc.node(before_clock)).is_value()) {
            state.SkipWithError(before_clock);
            return;
        }
        state.ResumeTiming();
        eval::EvalResult r = ev.eval(doc.g, doc.node("out"));
        if (!r.is_value()) {
            state.SkipWithError(r.is_error() ? r.error().message.c_str() : "cancelled");
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * steps);
}

const std::string MEAN_VAR = "reduce acc = vec(0.0, 0.0, 0.0) for x in xs: {max_iter: 1000000} { k := acc[0] + 1.0, "
                             "d := x - acc[1], m := acc[1] + d / k, vec(k, m, acc[2] + d * (x - m)) }";
const std::string STATS = "fiber Stats = { k: Real, mean: Real, m2: Real }\n";
const std::string MEAN_VAR_PRODUCT =
    "reduce acc = Stats(0.0, 0.0, 0.0) for x in xs: {max_iter: 1000000} { k := acc.k + "
    "1.0, d := x - acc.mean, m := acc.mean + d / k, Stats(k, m, acc.m2 + d * (x - m)) }";
const std::string HISTOGRAM = "reduce acc = for b in 0..50 { 0 } for x in hs { for b in 0..50 { if x >= -10.0 + b * "
                              "0.4 and x < -10.0 + (b + 1) * 0.4 then acc[b] + 1 else acc[b] } }";
const std::string CUMSUM = "fold s = 0.0 for x in xs: {max_iter: 1000000} { s + x }";
const std::string GUARDED = "reduce s = 0.0 for x in hs while s < 1.0e12 { s + x }";
// Keys 0..7 in an order that changes from row to row, 300000 of them.
const std::string KEYS =
    "keys = flatten(for (i, j) in [37500, 8] { if sin(i * 0.7 + j) > 0.0 then j else 7 - j })\n";
const std::string MAP_COUNT = [] {
    std::string body =
        "reduce m = {a: 0, b: 0, c: 0, d: 0, e: 0, f: 0, g: 0, h: 0} for k in keys: {max_iter: "
        "300000} { ";
    const std::string names = "abcdefgh";
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string key = std::string("\"") + names[k] + "\"";
        const std::string merged = "merge(m, {" + std::string(1, names[k]) + ": m[" + key + "] + 1})";
        body += k + 1 < names.size() ? "if k == " + std::to_string(k) + " then " + merged + " else " : merged;
    }
    return body + " }";
}();
std::string append_series(std::int64_t n) {
    return "reduce a = array([0.0]) for i in 0.." + std::to_string(n) + ": {max_iter: " + std::to_string(n) +
           "} { append(a, i * 0.5) }";
}
const std::string APPEND_WORDS = "reduce l = [] for i in 0..100000 { append(l, \"w\" + fmt(i)) }";
const std::string LABELS =
    "join(reduce l = [] for i in 0..100000 { append(l, \"p\" + fmt(i) + \": \" + fmt(i * 0.5)) }, \", \")";
// The k-th of 10^6 words is one of eight picked by sin(0.7 k), as bench/folds.py picks them.
const char* const VOCAB[] = {"the", "cat", "sat", "on", "mat", "dog", "ran", "far"};
const std::string WORDS = [] {
    std::string text;
    for (int k = 0; k < 1000000; ++k) {
        const int at = std::min(7, static_cast<int>((std::sin(k * 0.7) + 1.0) * 4.0));
        text += (k ? " " : "") + std::string(VOCAB[at]);
    }
    return "words = split(\"\"\"" + text + "\"\"\", \" \")\n";
}();
const std::string WORD_COUNT = [] {
    std::string seed, body;
    for (const char* w : VOCAB) {
        const std::string word(w);
        seed += (seed.empty() ? "" : ", ") + word + ": 0";
        body += "if w == \"" + word + "\" then merge(m, {" + word + ": m[\"" + word + "\"] + 1}) else ";
    }
    return "reduce m = {" + seed + "} for w in words: {max_iter: 1000000} { " + body + "m }";
}();
// The same, each entry read by the word itself where the test has named it: `m[w]`.
const std::string WORD_COUNT_BY_WORD = [] {
    std::string seed, body;
    for (const char* w : VOCAB) {
        const std::string word(w);
        seed += (seed.empty() ? "" : ", ") + word + ": 0";
        body += "if w == \"" + word + "\" then merge(m, {" + word + ": m[w] + 1}) else ";
    }
    return "reduce m = {" + seed + "} for w in words: {max_iter: 1000000} { " + body + "m }";
}();
const std::string KEYS64 =
    "keys64 = flatten(for (i, j) in [15625, 64] { if sin(i * 0.7 + j) > 0.0 then j else 63 - j })\n";
const std::string MAP_COUNT64 = [] {
    std::string seed, body;
    for (int k = 0; k < 64; ++k) {
        const std::string key = "k" + std::to_string(k);
        seed += (k ? ", " : "") + key + ": 0";
        const std::string merged = "merge(m, {" + key + ": m[\"" + key + "\"] + 1})";
        body += k < 63 ? "if k == " + std::to_string(k) + " then " + merged + " else " : merged;
    }
    return "reduce m = {" + seed + "} for k in keys64: {max_iter: 1000000} { " + body + " }";
}();
std::string text(std::int64_t n) {
    return "reduce s = \"\" for i in 0.." + std::to_string(n) + ": {max_iter: " + std::to_string(n) +
           "} { s + fmt(i) + \",\" }";
}

void BM_FoldMeanVar(benchmark::State& state) { run(state, MEAN_VAR, 1000000); }
BENCHMARK(BM_FoldMeanVar)->Unit(benchmark::kMillisecond);

void BM_FoldMeanVarProduct(benchmark::State& state) {
    run(state, MEAN_VAR_PRODUCT, 1000000, true, STATS);
}
BENCHMARK(BM_FoldMeanVarProduct)->Unit(benchmark::kMillisecond);

void BM_FoldHistogram(benchmark::State& state) { run(state, HISTOGRAM, 100000); }
BENCHMARK(BM_FoldHistogram)->Unit(benchmark::kMillisecond);

void BM_FoldCumsum(benchmark::State& state) { run(state, CUMSUM, 1000000); }
BENCHMARK(BM_FoldCumsum)->Unit(benchmark::kMillisecond);

void BM_FoldGuarded(benchmark::State& state) { run(state, GUARDED, 100000); }
BENCHMARK(BM_FoldGuarded)->Unit(benchmark::kMillisecond);

void BM_FoldMapCount(benchmark::State& state) {
    run(state, MAP_COUNT, 300000, true, KEYS, "keys");
}
BENCHMARK(BM_FoldMapCount)->Unit(benchmark::kMillisecond);

void BM_FoldText(benchmark::State& state) { run(state, text(100000), 100000); }
BENCHMARK(BM_FoldText)->Unit(benchmark::kMillisecond);

void BM_FoldText10x(benchmark::State& state) { run(state, text(1000000), 1000000); }
BENCHMARK(BM_FoldText10x)->Unit(benchmark::kMillisecond);

void BM_FoldAppend(benchmark::State& state) { run(state, append_series(100000), 100000); }
BENCHMARK(BM_FoldAppend)->Unit(benchmark::kMillisecond);

void BM_FoldAppend10x(benchmark::State& state) { run(state, append_series(1000000), 1000000); }
BENCHMARK(BM_FoldAppend10x)->Unit(benchmark::kMillisecond);

void BM_FoldAppendWords(benchmark::State& state) { run(state, APPEND_WORDS, 100000); }
BENCHMARK(BM_FoldAppendWords)->Unit(benchmark::kMillisecond);

void BM_FoldLabels(benchmark::State& state) { run(state, LABELS, 100000); }
BENCHMARK(BM_FoldLabels)->Unit(benchmark::kMillisecond);

// The growth shapes over `n` steps (their names in the comment at the top).
std::string grow(const std::string& seed, const std::string& step, std::int64_t n) {
    return "reduce s = " + seed + " for i in 0.." + std::to_string(n) + ": {max_iter: " + std::to_string(n) + "} { " +
           step + " }";
}
const char* const APPEND_IF = "if i > 5 then append(s, 1.0) else append(s, 2.0)";
const char* const APPEND_OR_KEEP = "if sin(i * 0.7) > 0.0 then append(s, i * 0.5) else s";
const char* const LIST_IF = "if i > 5 then append(s, fmt(i)) else append(s, \"x\")";
const char* const CONCAT_ITEM = "concat(s, [i])";
const char* const CONCAT_LIST = "concat(s, pair)";
const char* const PAIR = "pair = [\"ab\", \"cd\"]\n";

void BM_FoldGrowAppendIf(benchmark::State& state) { run(state, grow("array([0.0])", APPEND_IF, 100000), 100000); }
BENCHMARK(BM_FoldGrowAppendIf)->Unit(benchmark::kMillisecond);
void BM_FoldGrowAppendIf10x(benchmark::State& state) {
    run(state, grow("array([0.0])", APPEND_IF, 1000000), 1000000);
}
BENCHMARK(BM_FoldGrowAppendIf10x)->Unit(benchmark::kMillisecond);

void BM_FoldGrowAppendOrKeep(benchmark::State& state) {
    run(state, grow("array([0.0])", APPEND_OR_KEEP, 100000), 100000);
}
BENCHMARK(BM_FoldGrowAppendOrKeep)->Unit(benchmark::kMillisecond);
void BM_FoldGrowAppendOrKeep10x(benchmark::State& state) {
    run(state, grow("array([0.0])", APPEND_OR_KEEP, 1000000), 1000000);
}
BENCHMARK(BM_FoldGrowAppendOrKeep10x)->Unit(benchmark::kMillisecond);

void BM_FoldGrowListIf(benchmark::State& state) { run(state, grow("[]", LIST_IF, 100000), 100000); }
BENCHMARK(BM_FoldGrowListIf)->Unit(benchmark::kMillisecond);
void BM_FoldGrowListIf10x(benchmark::State& state) { run(state, grow("[]", LIST_IF, 1000000), 1000000); }
BENCHMARK(BM_FoldGrowListIf10x)->Unit(benchmark::kMillisecond);

void BM_FoldGrowConcatItem(benchmark::State& state) { run(state, grow("[]", CONCAT_ITEM, 100000), 100000); }
BENCHMARK(BM_FoldGrowConcatItem)->Unit(benchmark::kMillisecond);
void BM_FoldGrowConcatItem10x(benchmark::State& state) { run(state, grow("[]", CONCAT_ITEM, 1000000), 1000000); }
BENCHMARK(BM_FoldGrowConcatItem10x)->Unit(benchmark::kMillisecond);

void BM_FoldGrowConcatList(benchmark::State& state) {
    run(state, grow("[]", CONCAT_LIST, 100000), 100000, true, PAIR, "pair");
}
BENCHMARK(BM_FoldGrowConcatList)->Unit(benchmark::kMillisecond);
void BM_FoldGrowConcatList10x(benchmark::State& state) {
    run(state, grow("[]", CONCAT_LIST, 1000000), 1000000, true, PAIR, "pair");
}
BENCHMARK(BM_FoldGrowConcatList10x)->Unit(benchmark::kMillisecond);

void BM_FoldWordCount(benchmark::State& state) { run(state, WORD_COUNT, 1000000, true, WORDS, "words"); }
BENCHMARK(BM_FoldWordCount)->Unit(benchmark::kMillisecond);

void BM_FoldWordCountByWord(benchmark::State& state) {
    run(state, WORD_COUNT_BY_WORD, 1000000, true, WORDS, "words");
}
BENCHMARK(BM_FoldWordCountByWord)->Unit(benchmark::kMillisecond);

void BM_FoldMapCount64(benchmark::State& state) {
    run(state, MAP_COUNT64, 1000000, true, KEYS64, "keys64");
}
BENCHMARK(BM_FoldMapCount64)->Unit(benchmark::kMillisecond);

// A Map whose entries are texts, over the first 10^5 words (`few`, made before the clock as
// the words are) or all 10^6.
const std::string FEW_WORDS = WORDS + "few = words[0..100000]\n";
std::string last_words(const char* driver) {
    return std::string("reduce m = {last: \"\", pair: \"\", n: 0} for w in ") + driver +
           ": {max_iter: 1000000} { merge(m, {pair: m[\"last\"] + \" \" + w, last: w, n: m[\"n\"] + 1}) }";
}

void BM_FoldLastWords(benchmark::State& state) { run(state, last_words("few"), 100000, true, FEW_WORDS, "few"); }
BENCHMARK(BM_FoldLastWords)->Unit(benchmark::kMillisecond);

void BM_FoldLastWords10x(benchmark::State& state) {
    run(state, last_words("words"), 1000000, true, WORDS, "words");
}
BENCHMARK(BM_FoldLastWords10x)->Unit(benchmark::kMillisecond);

void BM_FoldLastWordsNodeByNode(benchmark::State& state) {
    run(state, last_words("few"), 100000, false, FEW_WORDS, "few");
}
BENCHMARK(BM_FoldLastWordsNodeByNode)->Unit(benchmark::kMillisecond);

// Maps read by the word itself, outside any test that names it.
// `both` makes the words and the scores before the clock.
const std::string SCORE = WORDS +
                          "score = {the: 0.5, cat: 1.25, sat: 2.0, on: 0.25, mat: 3.0, dog: 1.5, ran: 0.75, far: 2.5}\n"
                          "both = [words, score]\n";
const std::string SCORE_BY_WORD = "reduce s = 0.0 for w in words: {max_iter: 1000000} { s + score[w] }";
const std::string STATS_BY_WORD = "reduce m = {n: 0, s: 0.0} for w in words: {max_iter: 1000000} { merge(m, {n: "
                                  "m[\"n\"] + 1, s: m[\"s\"] + score[w]}) }";
const std::string WEIGHTS_BY_WORD = "reduce m = {the: 1, cat: 2, sat: 3, on: 4, mat: 5, dog: 6, ran: 7, far: 8, spent: "
                                    "0} for w in words: {max_iter: 1000000} { merge(m, {spent: m[\"spent\"] + m[w]}) }";

void BM_FoldScoreByWord(benchmark::State& state) { run(state, SCORE_BY_WORD, 1000000, true, SCORE, "both"); }
BENCHMARK(BM_FoldScoreByWord)->Unit(benchmark::kMillisecond);

void BM_FoldStatsByWord(benchmark::State& state) { run(state, STATS_BY_WORD, 1000000, true, SCORE, "both"); }
BENCHMARK(BM_FoldStatsByWord)->Unit(benchmark::kMillisecond);

void BM_FoldWeightsByWord(benchmark::State& state) { run(state, WEIGHTS_BY_WORD, 1000000, true, WORDS, "words"); }
BENCHMARK(BM_FoldWeightsByWord)->Unit(benchmark::kMillisecond);

void BM_FoldStatsByWordNodeByNode(benchmark::State& state) {
    run(state, STATS_BY_WORD, 1000000, false, SCORE, "both");
}
BENCHMARK(BM_FoldStatsByWordNodeByNode)->Unit(benchmark::kMillisecond);

// The interpreter's own cost per step, with compiled bodies (and texts grown in place)
// turned off.
void BM_FoldMeanVarNodeByNode(benchmark::State& state) { run(state, MEAN_VAR, 1000000, false); }
BENCHMARK(BM_FoldMeanVarNodeByNode)->Unit(benchmark::kMillisecond);

void BM_FoldMeanVarProductNodeByNode(benchmark::State& state) {
    run(state, MEAN_VAR_PRODUCT, 1000000, false, STATS);
}
BENCHMARK(BM_FoldMeanVarProductNodeByNode)->Unit(benchmark::kMillisecond);

void BM_FoldHistogramNodeByNode(benchmark::State& state) { run(state, HISTOGRAM, 100000, false); }
BENCHMARK(BM_FoldHistogramNodeByNode)->Unit(benchmark::kMillisecond);

void BM_FoldCumsumNodeByNode(benchmark::State& state) { run(state, CUMSUM, 1000000, false); }
BENCHMARK(BM_FoldCumsumNodeByNode)->Unit(benchmark::kMillisecond);

void BM_FoldGuardedNodeByNode(benchmark::State& state) { run(state, GUARDED, 100000, false); }
BENCHMARK(BM_FoldGuardedNodeByNode)->Unit(benchmark::kMillisecond);

void BM_FoldMapCountNodeByNode(benchmark::State& state) {
    run(state, MAP_COUNT, 300000, false, KEYS, "keys");
}
BENCHMARK(BM_FoldMapCountNodeByNode)->Unit(benchmark::kMillisecond);

void BM_FoldTextNodeByNode(benchmark::State& state) { run(state, text(100000), 100000, false); }
BENCHMARK(BM_FoldTextNodeByNode)->Unit(benchmark::kMillisecond);

void BM_FoldWordCountNodeByNode(benchmark::State& state) {
    run(state, WORD_COUNT, 1000000, false, WORDS, "words");
}
BENCHMARK(BM_FoldWordCountNodeByNode)->Unit(benchmark::kMillisecond);

} // namespace

GLIMMER_BENCHMARK_MAIN();
