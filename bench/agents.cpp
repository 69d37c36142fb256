// Agents on the simulated clock and the evaluation thread's round trip.
//
//   advance_60s     one agent of period 1 ms writing a port that a derived binding reads,
//                   advanced from 0 to 60 s: 60,000 firings, each a commit and the binding's
//                   re-evaluation (counter: firings per second)
//   walk_round_trip a job of one cheap root made and submitted to the evaluation thread: the
//                   time from submit to its news (the time column, in microseconds)
#include "bench/main.h"

#include <chrono>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/schedule.h"
#include "eval/seed.h"
#include "eval/walk.h"

namespace {

using namespace glimmer;

struct Loaded {
    Graph g;
    Elaborated e;
    eval::Evaluator ev;

    explicit Loaded(std::string_view text) {
        Workspace ws = graph::gather("/bench/agents.qrl", text);
        e = graph::elaborate(ws, g);
        (void)eval::seed_ports(g, e.symbols, e.names, ev);
    }
    NodeId sym(std::string_view name) const {
        for (const Symbol& s : e.symbols)
            if (s.name == name)
                return s.node;
        return 0;
    }
};

constexpr const char* DOC = "port x = 0\n"
                            "derived = x * 2 + 1\n"
                            "every 0.001 { x <- x + 1 }\n";

void advance_60s(benchmark::State& state) {
    std::uint64_t firings = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Loaded doc(DOC);
        const NodeId derived = doc.sym("derived");
        auto made = schedule::Schedule::make(doc.g, doc.ev, doc.e.agents);
        if (!made) {
            state.SkipWithError(made.error().text.c_str());
            return;
        }
        state.ResumeTiming();
        schedule::Advanced run = made->advance(
            doc.g, doc.ev, doc.e.agents, schedule::Limits{60.0, std::nullopt}, [] { return false; },
            [&](eval::Evaluator& ev, std::uint64_t) { benchmark::DoNotOptimize(ev.eval(doc.g, derived)); });
        if (run.stop.tag != schedule::Stop::Tag::Until) {
            state.SkipWithError(schedule::describe(run.stop).c_str());
            return;
        }
        firings += run.firings;
    }
    state.counters["firings_per_s"] = benchmark::Counter(double(firings), benchmark::Counter::kIsRate);
}
BENCHMARK(advance_60s)->Unit(benchmark::kMillisecond);

void walk_round_trip(benchmark::State& state) {
    Loaded doc("port p = 1\ncheap = p + 1\n");
    auto graph = doc.g.snapshot();
    const NodeId root = doc.sym("cheap");
    eval::Walker walker = eval::Walker::start([] {}).value();
    for (auto _ : state) {
        walker.submit(eval::WalkJob::of(doc.ev, graph, {root}));
        auto news = walker.news().recv();
        benchmark::DoNotOptimize(news);
        // The Done that follows belongs to this trip's job, not to the next one's.
        state.PauseTiming();
        (void)walker.news().recv();
        state.ResumeTiming();
    }
}
BENCHMARK(walk_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

GLIMMER_BENCHMARK_MAIN();
