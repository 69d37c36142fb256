#include "session/loader.h"

// Loading a text: gathering and elaborating it into the graph, seeding the ports, and the
// stamps of what it reads. The loader's other jobs (its file, its watcher, its polls) are in
// loader.cpp and loader_eval.cpp, and parse neither the front end nor the seeding for this;
// this file in turn parses no evaluator: seeding takes it by reference, and what else a load
// does to it is in loader_eval.cpp.

#include <map>

#include "base/utf8.h"
#include "elab/elaborate.h"
#include "elab/gather.h"
#include "eval/seed.h"
#include "log/log.h"

namespace glimmer::session {

namespace fs = std::filesystem;

Loader::Loaded Loader::load(std::string new_text, eval::Evaluator& ev) {
    Workspace ws = graph::gather(path, new_text);

    text = std::move(new_text);
    ++load_count;
    std::string name = file_name_ && utf8::valid(*file_name_) ? *file_name_ : "the document";
    log::record(log::Level::Note, load_count == 1
                                      ? "loaded " + name
                                      : "reloaded " + name + " (load " + std::to_string(load_count) + ")");

    // A fiber whose components changed replaces its old declaration; what was computed
    // with the old components would otherwise stay memoised under the same node ids.
    const std::uint64_t replaced = graph.fiber_replacements();
    Elaborated el = graph::elaborate(ws, graph);
    if (graph.fiber_replacements() != replaced)
        forget_memos(ev);

    set_symbols(std::move(el.symbols));
    diags = std::move(ws.diags);
    diags.insert(diags.end(), std::make_move_iterator(el.diags.begin()),
                 std::make_move_iterator(el.diags.end()));

    const Instant now = std::chrono::steady_clock::now();
    use_stamps.clear();
    for (std::size_t i = 1; i < ws.docs.size(); ++i)
        use_stamps.emplace_back(ws.docs[i].path, stamp_of(ws.docs[i].path));
    // A used document that could not be read is watched too: when it comes back it counts
    // as changed, and the document is loaded again.
    for (fs::path& p : ws.unread) {
        std::optional<Stamp> stamp = stamp_of(p);
        use_stamps.emplace_back(std::move(p), stamp);
    }
    next_poll = now + POLL_EVERY;

    seed_order_ = std::move(el.names);
    seed_errors_ = eval::seed_ports(graph, symbols, seed_order_, ev);

    // Data-file watches keep their stamps and counts by (path, port).
    std::map<std::pair<std::string, std::string>, std::pair<std::optional<Stamp>, std::uint64_t>> old_watches;
    for (WatchRt& w : watches)
        old_watches[{w.path.string(), w.port}] = {w.stamp, w.changes};
    watches.clear();
    for (const LoadDecl& d : el.loads) {
        WatchRt w;
        w.path = d.path;
        w.port = d.name;
        w.due = now;
        auto it = old_watches.find({w.path.string(), w.port});
        if (it != old_watches.end()) {
            w.stamp = it->second.first;
            w.changes = it->second.second;
        } else {
            w.stamp = stamp_of(w.path);
        }
        watches.push_back(std::move(w));
    }

    return Loaded{std::move(el.agents), now};
}

void Loader::reseed(eval::Evaluator& ev) {
    seed_errors_ = eval::seed_missing_ports(graph, symbols, seed_order_, ev);
}

} // namespace glimmer::session
