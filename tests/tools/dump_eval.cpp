// The eval stage: elaborates a document like the elab stage, prints the diagnostics, seeds
// the ports (printing each seeding failure), then evaluates every document-level binding of
// the root document in source order and prints `NAME = DISPLAY` or `NAME ! MESSAGE`.
// With `--at SECONDS` the agents first run on the simulated clock up to that time, and one
// line says how the run ended: "at T: N firings, REASON" (the reason "until", "quiet", or
// the failure's text). The document's directory is written as "<dir>", as in the elab stage.
#include <cstdint>
#include <string>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "eval/evaluator.h"
#include "eval/schedule.h"
#include "eval/seed.h"
#include "tests/tools/stages.h"
#include "value/display.h"
#include "value/elem.h"

namespace glimmer::dump {

namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The agents run from time 0 to `at`; the line that says how that ended.
std::string run_agents(const Graph& g, const Elaborated& e, eval::Evaluator& ev, double at) {
    const std::string head = "at " + value::debug_f64(at) + ": ";
    auto made = schedule::Schedule::make(g, ev, e.agents);
    if (!made)
        return head + printable(made.error()) + "\n";
    schedule::Advanced run = made->advance(
        g, ev, e.agents, schedule::Limits{at, std::nullopt}, [] { return false; },
        [](eval::Evaluator&, std::uint64_t) {});
    const std::string firings = run.firings == 1 ? "1 firing" : std::to_string(run.firings) + " firings";
    return head + firings + ", " + printable(schedule::describe(run.stop)) + "\n";
}

} // namespace

int eval(std::string_view path, std::string_view text, std::optional<double> at, std::string& out) {
    Workspace ws = graph::gather(std::string(path), text);
    Graph g;
    Elaborated e = graph::elaborate(ws, g);
    std::string body;
    for (const Diag& d : ws.diags)
        body += "line " + std::to_string(d.line) + ": " + printable(d.msg) + "\n";
    for (const Diag& d : e.diags)
        body += "line " + std::to_string(d.line) + ": " + printable(d.msg) + "\n";

    eval::Evaluator ev;
    for (const std::string& m : eval::seed_ports(g, e.symbols, e.names, ev))
        body += printable(m) + "\n";

    if (at)
        body += run_agents(g, e, ev, *at);

    for (const Symbol& s : e.symbols) {
        if (s.port || Symbol::is_synthetic(s))
            continue;
        eval::EvalResult r = ev.eval(g, s.node);
        if (r.is_value())
            body += printable(s.name) + " = " + printable(value::display(r.value())) + "\n";
        else if (r.is_error())
            body += printable(s.name) + " ! " + printable(r.error().display()) + "\n";
        else
            body += printable(s.name) + " ! cancelled\n";
    }
    replace_all(body, ws.docs.front().dir.string(), "<dir>");
    out += body;
    return 0;
}

} // namespace glimmer::dump
