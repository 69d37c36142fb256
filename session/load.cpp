#include "session/loader.h"

// Loading a text: gathering and elaborating it into the graph, seeding the ports, keeping
// the data-file watches by (path, port) and the stamps of the documents it uses; and what
// write-back leaves of the text and the symbols' lines.

#include <map>

#include "base/utf8.h"
#include "elab/elaborate.h"
#include "elab/gather.h"
#include "eval/evaluator.h"
#include "eval/seed.h"
#include "log/log.h"

namespace glimmer::session {

namespace fs = std::filesystem;

Loader::Loaded Loader::load(std::string new_text, eval::Evaluator& ev) {
    Workspace ws = graph::gather(path_, new_text);

    text_ = std::move(new_text);
    ++load_count_;
    std::string name = file_name_ && utf8::valid(*file_name_) ? *file_name_ : "the document";
    log::record(log::Level::Note, load_count_ == 1
                                      ? "loaded " + name
                                      : "reloaded " + name + " (load " + std::to_string(load_count_) + ")");

    // A fiber whose components changed replaces its old declaration; what was computed
    // with the old components would otherwise stay memoised under the same node ids.
    const std::uint64_t replaced = graph.fiber_replacements();
    Elaborated el = graph::elaborate(ws, graph);
    if (graph.fiber_replacements() != replaced)
        ev.forget_memos();

    set_symbols(std::move(el.symbols));
    diags_ = std::move(ws.diags);
    diags_.insert(diags_.end(), std::make_move_iterator(el.diags.begin()),
                 std::make_move_iterator(el.diags.end()));

    const Instant now = std::chrono::steady_clock::now();
    use_stamps_.clear();
    for (std::size_t i = 1; i < ws.docs.size(); ++i)
        use_stamps_.emplace_back(ws.docs[i].path, stamp_of(ws.docs[i].path));
    // A used document that could not be read is watched too: when it comes back it counts
    // as changed, and the document is loaded again.
    for (fs::path& p : ws.unread) {
        std::optional<Stamp> stamp = stamp_of(p);
        use_stamps_.emplace_back(std::move(p), stamp);
    }
    next_poll_ = now + POLL_EVERY;

    seed_order_ = std::move(el.names);
    seed_errors_ = eval::seed_ports(graph, symbols, seed_order_, ev);

    // Data-file watches keep their stamps and counts by (path, port).
    std::map<std::pair<std::string, std::string>, std::pair<std::optional<Stamp>, std::uint64_t>> old_watches;
    for (WatchRt& w : watches_)
        old_watches[{w.path.string(), w.port}] = {w.stamp, w.changes};
    watches_.clear();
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
        watches_.push_back(std::move(w));
    }

    return Loaded{std::move(el.agents), now};
}

void Loader::wrote(std::string written, const std::map<std::size_t, std::ptrdiff_t>& shift_at) {
    text_ = std::move(written);
    for (Symbol& s : symbols) {
        std::ptrdiff_t shift = 0;
        for (const auto& [line, by] : shift_at) {
            if (line >= s.line)
                break;
            shift += by;
        }
        if (shift != 0 && s.line != 0)
            s.line = static_cast<std::uint64_t>(static_cast<std::ptrdiff_t>(s.line) + shift);
    }
}

void Loader::reseed(eval::Evaluator& ev) {
    seed_errors_ = eval::seed_missing_ports(graph, symbols, seed_order_, ev);
}

} // namespace glimmer::session
