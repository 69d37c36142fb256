// The eval stage: elaborates a document like the elab stage, prints the diagnostics, seeds
// the ports (printing each seeding failure), then evaluates every document-level binding of
// the root document in source order and prints `NAME = DISPLAY` or `NAME ! MESSAGE`.
// The document's directory is written as "<dir>", as in the elab stage.
#include <iostream>
#include <string>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "eval/evaluator.h"
#include "eval/seed.h"
#include "tests/tools/stages.h"
#include "value/display.h"

namespace glimmer::dump {

namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

} // namespace

int eval(std::string_view path, std::string_view text, std::optional<double> at, std::string& out) {
    if (at) {
        std::cerr << "qrl-dump: `--at` runs the document's agents on the simulated clock, which this build does "
                     "not have yet\n";
        return 2;
    }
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
