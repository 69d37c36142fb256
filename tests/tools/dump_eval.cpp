// The eval stage: elaborates a document like the elab stage, prints the diagnostics, seeds
// the ports (printing each seeding failure), then evaluates every document-level binding of
// the root document in source order and prints `NAME = DISPLAY` or `NAME ! MESSAGE`; a port
// or state declaration prints its value as it then stands on a line that begins with
// `port `: `port NAME = DISPLAY`, or `port NAME ! MESSAGE` for one that has none.
// With `--at SECONDS` the agents first run on the simulated clock up to that time, and one
// line says how the run ended: "at T: N firings, REASON" (the reason "until", "quiet", or
// the failure's text). The document's directory is written as "<dir>", as in the elab stage.
//
// A binding whose value is a host or a control is followed by indented lines: the host's
// child slots (a node child by its current result), its options by their current values,
// and each control with its axis, ports, state, write count and hint. `main` is followed by
// the failures its blocks show inside (what the session lists as standing problems).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/schedule.h"
#include "eval/seed.h"
#include "eval/views.h"
#include "tests/tools/stages.h"
#include "value/display.h"
#include "value/elem.h"
#include "value/view_value.h"

namespace glimmer::dump {

namespace {

std::string current_text(const eval::Evaluator& ev, NodeId node) {
    const eval::EvalResult* r = ev.current(node);
    if (!r)
        return "?";
    if (r->is_value())
        return value::display(r->value());
    if (r->is_error())
        return "! " + r->error().display();
    return "cancelled";
}

std::string child_text(const eval::Evaluator& ev, const Child& c) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Child::Node>) {
                return current_text(ev, x.id);
            } else if constexpr (std::is_same_v<T, Child::Val>) {
                return "val " + value::display(x.value);
            } else if constexpr (std::is_same_v<T, Child::Failed>) {
                return "failed " + x.message;
            } else {
                std::string out = "walk [";
                for (std::size_t i = 0; i < x.values.size(); ++i)
                    out += (i ? ", " : "") + value::display(x.values[i]);
                return out + "]";
            }
        },
        c.v);
}

std::string children_text(const eval::Evaluator& ev, const std::vector<Child>& cs) {
    if (cs.empty())
        return "(none)";
    std::string out;
    for (std::size_t i = 0; i < cs.size(); ++i)
        out += (i ? ", " : "") + child_text(ev, cs[i]);
    return out;
}

std::string control_text(const ControlVal& c) {
    std::string out(c.kind_text());
    if (c.axis)
        out += *c.axis == Dir::X ? " axis x" : " axis y";
    for (const Written& w : c.ports)
        out += " " + w.param + "›" + w.port;
    if (!c.state.empty()) {
        out += " state [";
        for (std::size_t i = 0; i < c.state.size(); ++i)
            out += (i ? ", " : "") + value::display(c.state[i]);
        out += "]";
    }
    if (!c.writes.empty())
        out += " writes " + std::to_string(c.writes.size());
    if (c.hint)
        out += " hint \"" + *c.hint + "\"";
    return out;
}

// The indented lines that show what a host or a control holds, each ended by a newline.
std::string view_lines(const eval::Evaluator& ev, const ViewVal& view) {
    std::string out;
    auto options = [&](std::initializer_list<std::pair<const char*, std::optional<NodeId>>> opts) {
        std::string line;
        for (const auto& [name, node] : opts)
            line += std::string(line.empty() ? "" : ", ") + name + " " +
                    (node ? current_text(ev, *node) : "none");
        out += "  options: " + line + "\n";
    };
    auto controls = [&](const std::vector<ControlVal>& cs) {
        for (const ControlVal& c : cs)
            out += "  with " + control_text(c) + "\n";
    };
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ViewVal::Block>) {
                for (std::size_t r = 0; r < x.rows.size(); ++r)
                    out += "  row " + std::to_string(r + 1) + ": " + children_text(ev, x.rows[r]) + "\n";
                options({{"gap", x.gap},
                         {"pad", x.pad},
                         {"color", x.color},
                         {"border", x.border},
                         {"width", x.width},
                         {"height", x.height}});
                controls(x.controls);
            } else if constexpr (std::is_same_v<T, ViewVal::Canvas1D>) {
                out += "  elements: " + children_text(ev, x.elements) + "\n";
                options({{"frame", x.frame}, {"thickness", x.thickness}, {"along", x.along}});
                controls(x.controls);
            } else if constexpr (std::is_same_v<T, ViewVal::Canvas2D>) {
                out += "  elements: " + children_text(ev, x.elements) + "\n";
                options({{"x", x.x}, {"y", x.y}, {"aspect", x.aspect}});
                controls(x.controls);
            } else if constexpr (std::is_same_v<T, ViewVal::Canvas3D>) {
                out += "  elements: " + children_text(ev, x.elements) + "\n";
                options({{"camera", x.camera}});
                controls(x.controls);
            } else if constexpr (std::is_same_v<T, ViewVal::Text>) {
                out += "  value: " + child_text(ev, x.value) + "\n";
                controls(x.controls);
            } else if constexpr (std::is_same_v<T, ViewVal::Control>) {
                out += "  " + control_text(x.control) + "\n";
            }
        },
        view.v);
    return out;
}

// Writes what it is given to a stream from a thread of its own, each piece as soon as the
// thread can take it, so that a run that ends early has shown what it had, while a document
// of a million quick bindings costs a write for each batch that gathered in the meantime
// rather than one for each binding. Destroying it writes what is left, also when an
// exception leaves the stage.
class Printer {
public:
    explicit Printer(std::ostream& out) : out_(out), thread_([this] { run(); }) {}
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    ~Printer() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    void print(std::string_view text) {
        bool was_empty;
        {
            std::lock_guard lock(mutex_);
            was_empty = pending_.empty();
            pending_ += text;
        }
        // Only an empty queue may have the thread waiting for it.
        if (was_empty)
            ready_.notify_one();
    }

private:
    void run() {
        std::string writing;
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return done_ || !pending_.empty(); });
            if (pending_.empty())
                return;
            writing.swap(pending_);
            lock.unlock();
            out_ << writing << std::flush;
            writing.clear();
            // A short pause lets the next pieces gather into one write.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
    }

    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::string pending_; // under mutex_
    bool done_ = false;   // under mutex_
    std::thread thread_;
};

// The agents run from time 0 to `at`; the line that says how that ended.
std::string run_agents(const Graph& g, const Elaborated& e, eval::Evaluator& ev, double at) {
    const std::string head = "at " + value::debug_f64(at) + ": ";
    auto made = schedule::Schedule::make(g, ev, e.agents);
    if (!made)
        return head + printable(made.error().text) + "\n";
    schedule::Advanced run = made->advance(
        g, ev, e.agents, schedule::Limits{at, std::nullopt}, [] { return false; },
        [](eval::Evaluator&, std::uint64_t) {});
    const std::string firings = run.firings == 1 ? "1 firing" : std::to_string(run.firings) + " firings";
    return head + firings + ", " + printable(schedule::describe(run.stop)) + "\n";
}

} // namespace

int eval(std::string_view path, std::string_view text, const EvalOptions& options, std::ostream& out) {
    Graph g;
    Elaborated e;
    std::vector<Diag> gathered;
    std::string dir;
    {
        // Evaluation reads the graph alone: the syntax is let go first, so that a large
        // document's values reuse its memory rather than add to it.
        Workspace ws = graph::gather(std::string(path), text);
        e = graph::elaborate(ws, g);
        gathered = std::move(ws.diags);
        dir = ws.docs.front().dir.string();
    }
    // Each piece goes out as soon as it is made, the document's directory written as <dir>.
    Printer printer(out);
    auto emit = [&](std::string& body) {
        replace_all(body, dir, "<dir>");
        printer.print(body);
    };
    std::string body;
    for (const Diag& d : gathered)
        body += "line " + std::to_string(d.line) + ": " + printable(d.msg) + "\n";
    for (const Diag& d : e.diags)
        body += "line " + std::to_string(d.line) + ": " + printable(d.msg) + "\n";

    eval::Evaluator ev;
    if (options.memory_budget)
        ev.set_memory_budget(*options.memory_budget);
    // Showing a value reads what it shows (the members of a loaded map): under the same budget.
    glimmer::budget::Scope within(ev.memory_budget());
    for (const std::string& m : eval::seed_ports(g, e.symbols, e.names, ev))
        body += printable(m) + "\n";

    if (options.at)
        body += run_agents(g, e, ev, *options.at);
    emit(body);

    for (const Symbol& s : e.symbols) {
        if (Symbol::is_synthetic(s))
            continue;
        body.clear();
        // A port reads what the agents left there by `--at`, or its seeded value.
        const std::string name = (s.port ? "port " : "") + printable(s.name);
        eval::EvalResult r = ev.eval(g, s.node);
        if (r.is_value()) {
            // The display reads what it shows and builds a text: under the same budget, and
            // one past it is this binding's refusal.
            std::string shown;
            try {
                shown = value::display(r.value());
            } catch (const std::bad_alloc& e) {
                body += name + " ! the display of " + r.value().type_name() + ": " +
                        printable(glimmer::budget::exhausted(e)) + "\n";
                emit(body);
                continue;
            }
            body += name;
            body += " = ";
            body += printable(shown);
            body += "\n";
            if (const ViewVal* view = r.value().if_view()) {
                const std::string lines = view_lines(ev, *view);
                for (std::size_t at = 0, end; at < lines.size(); at = end + 1) {
                    end = lines.find('\n', at);
                    body += printable(lines.substr(at, end - at)) + "\n";
                }
            }
            if (s.name == "main")
                for (const std::string& t : eval::contained(ev, r.value(), 0))
                    body += "  standing: " + printable(t) + "\n";
        } else if (r.is_error())
            body += name + " ! " + printable(r.error().display()) + "\n";
        else
            body += name + " ! cancelled\n";
        emit(body);
    }
    return 0;
}

} // namespace glimmer::dump
