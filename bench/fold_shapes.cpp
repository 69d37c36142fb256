// Fold steps one step aside from the shapes bench/folds.cpp times: the accumulator grown under
// `if`s whose branches are `+` chains, a Map of Lists grown under `if`s, the grown value read
// again after the call that grows it, a Map of Maps, `append` of an `if`, and a nested fold
// (counter: steps per second). Each is registered at 10^4, 3·10^4, 10^5, 3·10^5 and 10^6 steps:
// bench/fold_shapes.py runs them beside the same loops in CPython and prints the ratios, and
// whether the step count ten times over costs about ten times the time.
//
//   BM_FoldShape/TextIf2       `if c then s + fmt(i) + "," else s + "."`
//   BM_FoldShape/TextIf3       the same with three branches, one of them a nested `if`
//   BM_FoldShape/MapListsIf3   a Map of three Lists, one grown per step by
//                              `merge(m, {k: append(m[k], i)})` chosen by a 3-way `if`
//   BM_FoldShape/MapListIf1    one List of a Map grown under an `if`, a count of it otherwise
//   BM_FoldShape/ReadAfterText `[p[0] + "abcdefgh", len(p[0])]`: the text read after its join
//   BM_FoldShape/ReadAfterList `[append(p[0], i), p[0][rel(-1)]]`: the List read after its append
//   BM_FoldShape/ReadAfterMap  `merge(m, {xs: append(m["xs"], i), last: m["xs"][rel(-1)]})`
//   BM_FoldShape/MapOfMaps     a Map of two Maps of numbers, one updated per step by a nested
//                              `merge` chosen by an `if`
//   BM_FoldShape/AppendIf      `append(l, if c then "ab" else "cd")`
//   BM_FoldShape/SortedTop     the eight smallest numbers so far, kept sorted: each step
//                              inserts its number by an inner fold over them
#include "bench/main.h"
#include "bench/loaded.h"

#include <cstdint>
#include <string>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/seed.h"

namespace {

using namespace glimmer;

struct Shape {
    const char* seed;
    const char* step; // the accumulator is `s`, the step's number `i`
};

const Shape TEXT_IF2{"\"\"", "if sin(i * 0.7) > 0.3 then s + fmt(i) + \",\" else s + \".\""};
const Shape TEXT_IF3{"\"\"", "if sin(i * 0.7) > 0.3 then s + fmt(i) + \",\" else if sin(i * 1.3) > 0.0 then s + "
                             "\".\" else s + fmt(i * 0.5) + \";\""};
const Shape MAP_LISTS_IF3{"{a: [], b: [], c: []}",
                          "if sin(i * 0.7) > 0.3 then merge(s, {a: append(s[\"a\"], i)}) else if sin(i * 1.3) > 0.0 "
                          "then merge(s, {b: append(s[\"b\"], i)}) else merge(s, {c: append(s[\"c\"], i)})"};
const Shape MAP_LIST_IF1{"{a: [], n: 0}", "if sin(i * 0.7) > 0.3 then merge(s, {a: append(s[\"a\"], i)}) else merge(s, "
                                          "{n: s[\"n\"] + 1})"};
const Shape READ_AFTER_TEXT{"[\"\", 0]", "[s[0] + \"abcdefgh\", len(s[0])]"};
const Shape READ_AFTER_LIST{"[[0], 0]", "[append(s[0], i), s[0][rel(-1)]]"};
const Shape READ_AFTER_MAP{"{xs: [0], last: 0}", "merge(s, {xs: append(s[\"xs\"], i), last: s[\"xs\"][rel(-1)]})"};
const Shape MAP_OF_MAPS{"{a: {n: 0, t: 0}, b: {n: 0, t: 0}}",
                        "if sin(i * 0.7) > 0.3 then merge(s, {a: merge(s[\"a\"], {n: s[\"a\"][\"n\"] + 1, t: "
                        "s[\"a\"][\"t\"] + i})}) else merge(s, {b: merge(s[\"b\"], {n: s[\"b\"][\"n\"] + 1, t: "
                        "s[\"b\"][\"t\"] + i})})"};
const Shape APPEND_IF{"[]", "append(s, if sin(i * 0.7) > 0.3 then \"ab\" else \"cd\")"};
const Shape SORTED_TOP{"[]", "x := sin(i * 0.7), r := reduce q = [[], false] for y in s { if not q[1] and x < y then "
                             "[append(append(q[0], x), y), true] else [append(q[0], y), q[1]] }, l := if r[1] then "
                             "r[0] else append(r[0], x), if len(l) > 8 then l[0..8] else l"};

using bench::Loaded;

void BM_FoldShape(benchmark::State& state, const Shape& shape) {
    const std::int64_t n = state.range(0);
    const std::string steps = std::to_string(n);
    Loaded doc("/bench/fold_shapes.qrl", "out = reduce s = " + std::string(shape.seed) + " for i in 0.." + steps + ": {max_iter: " + steps +
               "} { " + shape.step + " }\n");
    for (auto _ : state) {
        state.PauseTiming();
        eval::Evaluator ev;
        eval::seed_ports(doc.g, doc.e.symbols, doc.e.names, ev);
        state.ResumeTiming();
        eval::EvalResult r = ev.eval(doc.g, doc.node("out"));
        if (!r.is_value()) {
            state.SkipWithError(r.is_error() ? r.error().message.c_str() : "cancelled");
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// One run per repetition: bench/fold_shapes.py asks for the repetitions it takes the median of.
#define FOLD_SHAPE(name, shape)                                                                                        \
    BENCHMARK_CAPTURE(BM_FoldShape, name, shape)                                                                       \
        ->Arg(10000)                                                                                                   \
        ->Arg(30000)                                                                                                   \
        ->Arg(100000)                                                                                                  \
        ->Arg(300000)                                                                                                  \
        ->Arg(1000000)                                                                                                 \
        ->Iterations(1)                                                                                                \
        ->Unit(benchmark::kMillisecond)

FOLD_SHAPE(TextIf2, TEXT_IF2);
FOLD_SHAPE(TextIf3, TEXT_IF3);
FOLD_SHAPE(MapListsIf3, MAP_LISTS_IF3);
FOLD_SHAPE(MapListIf1, MAP_LIST_IF1);
FOLD_SHAPE(ReadAfterText, READ_AFTER_TEXT);
FOLD_SHAPE(ReadAfterList, READ_AFTER_LIST);
FOLD_SHAPE(ReadAfterMap, READ_AFTER_MAP);
FOLD_SHAPE(MapOfMaps, MAP_OF_MAPS);
FOLD_SHAPE(AppendIf, APPEND_IF);
FOLD_SHAPE(SortedTop, SORTED_TOP);

} // namespace

GLIMMER_BENCHMARK_MAIN();
