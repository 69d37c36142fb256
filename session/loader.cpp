#include "session/loader.h"

// Sections: stamps; watching and reading the file; loading; polling what the document reads.

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/file.h"
#include "base/utf8.h"
#include "elab/elaborate.h"
#include "elab/gather.h"
#include "eval/evaluator.h"
#include "eval/seed.h"
#include "log/log.h"

namespace glimmer::session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How often a used document or a data file is looked at.
constexpr auto POLL_EVERY = 100ms;

// Everything the evaluator memoised, dropped with the working state that goes with it; the
// limits, ports, their revisions, errors and written marks stay.
void forget_memos(eval::Evaluator& ev) {
    ev.memo = {};
    ev.reads = {};
    ev.restart();
}

} // namespace

// ---- Stamps ------------------------------------------------------------------------------

std::optional<Stamp> stamp_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Stamp{std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec),
                 std::uint64_t(st.st_size)};
}

// ---- Watching and reading the file -------------------------------------------------------

Loader::Loader(fs::path canonical) : path(std::move(canonical)) {
    if (path.has_filename())
        file_name_ = path.filename().string();
    next_poll = std::chrono::steady_clock::now();
}

bool Loader::watch(watch::Handler handler) {
    if (!path.has_parent_path())
        return false;
    auto w = watch::Watcher::make(std::move(handler));
    if (!w.ok() || !(*w)->watch(path.parent_path()).ok())
        return false;
    watcher_ = std::move(w).value();
    return true;
}

std::optional<std::string> Loader::read_text() const {
    Result<std::string> r = file::read_regular(path);
    // An editor that saves by renaming a new file over the document, or by moving the old
    // one aside first, leaves the name empty for a moment: a document missing now is looked
    // for again a few times before it counts as missing.
    for (auto wait = 10ms; !r.ok() && wait <= 80ms && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
         wait *= 2) {
        std::this_thread::sleep_for(wait);
        r = file::read_regular(path);
    }
    if (!r.ok()) {
        log::record(log::Level::Error, "read error: " + r.error().text());
        return std::nullopt;
    }
    if (auto bad = utf8::first_invalid(*r)) {
        log::record(log::Level::Error,
                    "read error: the file is not UTF-8 text (byte " + std::to_string(*bad) + " is not)");
        return std::nullopt;
    }
    return std::move(r).value();
}

// ---- Loading -----------------------------------------------------------------------------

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

// ---- Polling what the document reads -----------------------------------------------------

bool Loader::used_changed(Instant now) {
    if (use_stamps.empty() || now < next_poll)
        return false;
    next_poll = now + POLL_EVERY;
    for (const auto& [p, stamp] : use_stamps)
        if (stamp_of(p) != stamp)
            return true;
    return false;
}

bool Loader::polls_quiet(Instant now) {
    const bool uses_due = !use_stamps.empty() && now >= next_poll;
    if (uses_due)
        for (const auto& [p, stamp] : use_stamps)
            if (stamp_of(p) != stamp)
                return false;
    for (const WatchRt& w : watches)
        if (now >= w.due && stamp_of(w.path) != w.stamp)
            return false;
    if (uses_due)
        next_poll = now + POLL_EVERY;
    for (WatchRt& w : watches)
        if (now >= w.due)
            w.due = now + POLL_EVERY;
    return true;
}

void Loader::poll_loads(Instant now, eval::Evaluator& ev) {
    for (WatchRt& w : watches) {
        if (now < w.due)
            continue;
        w.due = now + POLL_EVERY;
        std::optional<Stamp> fresh = stamp_of(w.path);
        if (fresh == w.stamp)
            continue;
        // The new stamp is kept even when the bump is refused, so one change is not retried.
        w.stamp = fresh;
        ++w.changes;
        Value bumped = Value::real(1.0);
        if (auto it = ev.ports.find(w.port); it != ev.ports.end()) {
            if (const std::int64_t* i = it->second.if_int())
                bumped = Value::real(double(*i) + 1.0);
            else if (const double* r = it->second.if_real())
                bumped = Value::real(*r + 1.0);
        }
        std::vector<std::pair<std::string, Value>> batch;
        batch.emplace_back(w.port, std::move(bumped));
        if (auto r = ev.commit(std::move(batch)); !r.ok())
            log::record(log::Level::Error, "watcher on `" + w.port + "`: " + r.error());
    }
}

Result<Value, std::string> value_alone(std::string_view text, std::string_view shown,
                                       const eval::Evaluator& like) {
    Graph g;
    Workspace ws = graph::gather("<--set>", "_set = " + std::string(text) + "\n");
    Elaborated el = graph::elaborate(ws, g);
    if (!ws.diags.empty() || !el.diags.empty())
        return "`" + std::string(shown) + "`: " + (ws.diags.empty() ? el.diags : ws.diags).front().msg;
    auto set =
        std::find_if(el.symbols.begin(), el.symbols.end(), [](const Symbol& s) { return s.name == "_set"; });
    if (set == el.symbols.end())
        return std::string("no value");
    eval::Evaluator fresh(like.limits(), {});
    eval::EvalResult r = fresh.eval(g, set->node);
    if (!r.is_value())
        return "`" + std::string(shown) +
               "`: " + (r.is_error() ? r.error().display() : std::string("cancelled"));
    return std::move(r).take_value();
}

} // namespace glimmer::session
