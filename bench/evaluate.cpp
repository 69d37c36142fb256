// Evaluating generated documents of 1,000 and 10,000 bindings.
//
//   evaluate_fresh      every binding of a freshly seeded document
//   reevaluate_all      after a commit of the one port that one binding reads, every binding
//                       again as the session brings its views up to date: the written names
//                       lead through the read sets' index to the bindings they reach, and only
//                       those are evaluated; every other binding keeps its result, which its
//                       read set confirms whenever it is asked for (counters: bindings
//                       reached, nodes computed and confirmed per re-evaluation)
//   reevaluate_one      the same commit, and that one binding alone: the cost the previous
//                       one should stay within a small constant of
//   confirm_all         the same commit, and `eval` of every binding: what asking for each
//                       unreached binding costs (one read-set test each)
//   memo_bytes          heap bytes per memo entry once every binding is evaluated
//   list_growth/0       `reduce` doubling a List by `concat` with itself under a 1 GiB budget,
//                       to its refusal past the item limit at step 24 (goal: well under 1 s)
//   list_growth/1       the same with `fold`, which keeps every step's List
//   list_growth/2       `reduce` appending 100,000 items one at a time
//
// The operators and most builtins may not be built yet: their nodes then answer failures,
// which the engine memoises and verifies like values, so the engine's costs are the same.
#include "bench/main.h"

#include <malloc.h>

#include <set>
#include <string>
#include <utility>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/seed.h"

namespace {

using namespace glimmer;

// Bindings over earlier bindings: map literals and their entries, conditionals over a
// flag, lists, arithmetic and builtin calls. Every block reads the one before it, so a
// write of `speed` or `flag` reaches nearly everything; `knob` is read by `solo` alone.
std::string generate(std::size_t bindings) {
    std::string out = "port speed = 1.0\nport flag = true\nport knob = 0\nx0 = speed\n";
    out += "solo = [knob, x0]\n";
    std::size_t n = 2, i = 1;
    while (n < bindings) {
        std::string k = std::to_string(i), p = std::to_string(i - 1);
        std::string block[] = {
            "m" + k + " = {lo: x" + p + ", n: " + k + ", tag: \"b" + k + "\"}",
            "x" + k + " = m" + k + "[\"lo\"]",
            "c" + k + " = if flag then x" + k + " else m" + k + "[\"n\"]",
            "l" + k + " = [c" + k + ", " + k + ", m" + k + "[\"tag\"]]",
            "a" + k + " = x" + k + " * 2.0 + " + k + ".0",
            "s" + k + " = sqrt(a" + k + ")",
        };
        for (const std::string& line : block) {
            if (n >= bindings)
                break;
            out += line;
            out += '\n';
            ++n;
        }
        ++i;
    }
    return out;
}

struct Loaded {
    Graph g;
    Elaborated e;
    std::vector<NodeId> bindings;
    // Whether a node id is one of the bindings.
    std::vector<bool> is_binding;
    NodeId solo = 0;

    explicit Loaded(std::size_t n) {
        Workspace ws = graph::gather("bench.qrl", generate(n));
        e = graph::elaborate(ws, g);
        for (const Symbol& s : e.symbols) {
            if (s.port)
                continue;
            bindings.push_back(s.node);
            if (s.name == "solo")
                solo = s.node;
        }
        is_binding.assign(g.size(), false);
        for (NodeId b : bindings)
            is_binding[b] = true;
    }
    eval::Evaluator seeded() const {
        eval::Evaluator ev;
        benchmark::DoNotOptimize(eval::seed_ports(g, e.symbols, e.names, ev));
        return ev;
    }
    void eval_all(eval::Evaluator& ev) const {
        for (NodeId b : bindings)
            benchmark::DoNotOptimize(ev.eval(g, b));
    }
};

void evaluate_fresh(benchmark::State& state) {
    Loaded doc(static_cast<std::size_t>(state.range(0)));
    std::uint64_t computed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        eval::Evaluator ev = doc.seeded();
        state.ResumeTiming();
        doc.eval_all(ev);
        computed = ev.outputs().stats.computed;
        state.PauseTiming();
        { eval::Evaluator drop = std::move(ev); }
        state.ResumeTiming();
    }
    state.counters["bindings"] = static_cast<double>(doc.bindings.size());
    state.counters["computed"] = static_cast<double>(computed);
}

enum class Reeval { Reached, One, All };

// A commit of `knob`, then the bindings it reached, `solo` alone, or every binding.
void reevaluate(benchmark::State& state, Reeval how) {
    Loaded doc(static_cast<std::size_t>(state.range(0)));
    eval::Evaluator ev = doc.seeded();
    doc.eval_all(ev);
    (void)ev.take_written();
    std::int64_t k = 0;
    std::size_t reached = 0;
    eval::EvalStats before{}, after{};
    for (auto _ : state) {
        state.PauseTiming();
        (void)ev.commit({{"knob", Value::integer(++k)}});
        before = ev.outputs().stats;
        state.ResumeTiming();
        switch (how) {
        case Reeval::Reached: {
            const std::set<std::string> written = ev.take_written();
            reached = 0;
            for (NodeId node : ev.tables().reads.readers(written))
                if (doc.is_binding[node]) {
                    benchmark::DoNotOptimize(ev.eval(doc.g, node));
                    ++reached;
                }
            break;
        }
        case Reeval::One:
            benchmark::DoNotOptimize(ev.eval(doc.g, doc.solo));
            break;
        case Reeval::All:
            doc.eval_all(ev);
            break;
        }
        after = ev.outputs().stats;
        state.PauseTiming();
        (void)ev.take_written();
        state.ResumeTiming();
    }
    state.counters["bindings"] = static_cast<double>(doc.bindings.size());
    if (how == Reeval::Reached)
        state.counters["reached"] = static_cast<double>(reached);
    state.counters["computed"] = static_cast<double>(after.computed - before.computed);
    state.counters["confirmed"] = static_cast<double>(after.confirmed - before.confirmed);
}

void reevaluate_all(benchmark::State& state) { reevaluate(state, Reeval::Reached); }
void reevaluate_one(benchmark::State& state) { reevaluate(state, Reeval::One); }
void confirm_all(benchmark::State& state) { reevaluate(state, Reeval::All); }

void memo_bytes(benchmark::State& state) {
    Loaded doc(static_cast<std::size_t>(state.range(0)));
    double per_entry = 0, total = 0, entries = 0, tables = 0;
    for (auto _ : state) {
        const std::size_t heap_before = mallinfo2().uordblks;
        eval::Evaluator ev = doc.seeded();
        doc.eval_all(ev);
        const std::size_t heap_after = mallinfo2().uordblks;
        entries = static_cast<double>(ev.tables().memo.size());
        total = static_cast<double>(heap_after - heap_before);
        per_entry = total / entries;
        tables =
            static_cast<double>(ev.tables().memo.slot_bytes() + ev.tables().reads.slot_bytes()) / entries;
    }
    state.counters["entries"] = entries;
    state.counters["MB"] = total / 1e6;
    state.counters["bytes/entry"] = per_entry;
    // Of these, the memo's and the read sets' own slots; the rest is the values themselves.
    state.counters["slot bytes/entry"] = tables;
}

// Lists that grow step by step: what a join costs when its parts are large.
void list_growth(benchmark::State& state) {
    static constexpr const char* BODIES[] = {
        "n = len(reduce s = [1] for x in 0..40 { concat(s, s) })\n",
        "n = len(fold s = [1] for x in 0..40 { concat(s, s) })\n",
        "n = len(reduce s = [] for x in 0..100000 { append(s, x) })\n",
    };
    Graph g;
    Workspace ws = graph::gather("bench.qrl", BODIES[state.range(0)]);
    Elaborated e = graph::elaborate(ws, g);
    NodeId n = 0;
    for (const Symbol& s : e.symbols)
        if (s.name == "n")
            n = s.node;
    for (auto _ : state) {
        eval::Evaluator ev;
        ev.set_memory_budget(std::uint64_t(1) << 30);
        benchmark::DoNotOptimize(ev.eval(g, n));
    }
}

} // namespace

BENCHMARK(list_growth)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(evaluate_fresh)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(reevaluate_all)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(reevaluate_one)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(confirm_all)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(memo_bytes)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

GLIMMER_BENCHMARK_MAIN()
