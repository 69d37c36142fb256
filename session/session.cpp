#include "session/session.h"

// Sections: stamps; the callbacks; opening; reading the file; loading.

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/utf8.h"
#include "elab/gather.h"
#include "eval/seed.h"

namespace glimmer::session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Stamps ------------------------------------------------------------------------------

std::optional<Stamp> stamp_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Stamp{std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec),
                 std::uint64_t(st.st_size)};
}

// ---- The callbacks -----------------------------------------------------------------------

watch::Handler doc_change_handler(std::optional<std::string> file_name, Waker waker) {
    return [file_name = std::move(file_name), waker = std::move(waker)](Result<watch::Event> event) {
        if (!event.ok())
            return;
        // Changes went unseen: the document may be one of them, and reading it settles it.
        if (event->rescan) {
            (*waker)(Wake::Changed);
            return;
        }
        for (const fs::path& p : event->paths) {
            // The last component, compared whole as bytes: "xplot.q" is not "plot.q".
            std::optional<std::string> last;
            if (p.has_filename())
                last = p.filename().string();
            if (last == file_name) {
                (*waker)(Wake::Changed);
                return;
            }
        }
    };
}

std::function<void()> news_waker(Waker waker) {
    return [waker = std::move(waker)] { (*waker)(Wake::News); };
}

// ---- Opening -----------------------------------------------------------------------------

Result<std::unique_ptr<Session>> Session::open(const fs::path& path, Waker driver, Options options) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return Error(ec.message()).context("file not found");

    std::unique_ptr<Session> s(new Session());
    s->path = canonical;
    s->eager = options.eager;
    s->live = options.live;
    s->disclosure_delay = options.disclosure_delay;
    if (options.one_lane)
        s->quick_cost = Duration::zero();
    // A change on disk is noted for the next turn before the driver is woken for it.
    Waker waker = std::make_shared<const std::function<void(Wake)>>(
        [flag = s->disk_changed_, driver = std::move(driver)](Wake w) {
            if (w == Wake::Changed)
                flag->store(true);
            (*driver)(w);
        });
    s->waker_ = waker;
    if (canonical.has_filename())
        s->file_name_ = canonical.filename().string();

    // Watching is a convenience: without it the session still works, it only misses edits.
    bool watching = false;
    if (canonical.has_parent_path()) {
        auto w = watch::Watcher::make(doc_change_handler(s->file_name_, waker));
        if (w.ok() && (*w)->watch(canonical.parent_path()).ok()) {
            s->watcher = std::move(w).value();
            watching = true;
        }
    }
    if (!watching)
        log::record(log::Level::Warn, "file watching unavailable — edits will not be picked up");

    // Without its evaluation thread no view is ever computed: the document is not opened.
    Result<eval::Walker> walker = eval::Walker::start(news_waker(waker));
    if (!walker.ok())
        return std::move(walker).error();
    s->walker = std::move(walker).value();
    s->next_poll = std::chrono::steady_clock::now();
    s->shared_graph = s->graph.snapshot();
    s->reload();
    return s;
}

Session::~Session() {
    if (in_flight)
        in_flight->cancel->store(true);
    if (quick_flight)
        quick_flight->cancel->store(true);
    // The watcher's thread calls the waker: it ends before anything else goes.
    watcher.reset();
    // The walks in flight were cancelled above: each thread ends after the evaluation step
    // it is in, and is joined here.
    walker.reset();
    quick_walker.reset();
}

// ---- Reading the file --------------------------------------------------------------------

std::optional<std::string> Session::read_text() const {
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

void Session::reload() {
    if (auto t = read_text())
        load(std::move(*t));
}

void Session::reload_if_changed() {
    if (auto t = read_text())
        if (*t != text)
            load(std::move(*t));
}

// ---- Loading -----------------------------------------------------------------------------

namespace {

// Everything the evaluator memoised, dropped with the working state that goes with it; the
// limits, ports, their revisions, errors and written marks stay.
void forget_memos(eval::Evaluator& ev) {
    ev.memo = {};
    ev.reads = {};
    ev.restart();
}

} // namespace

void Session::load(std::string new_text) {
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
        forget_memos(eval);

    symbols = std::move(el.symbols);
    first_symbol_.assign(graph.size(), 0);
    next_symbol_.assign(symbols.size(), 0);
    for (std::size_t i = symbols.size(); i-- > 0;) {
        const NodeId node = symbols[i].node;
        if (node < first_symbol_.size()) {
            next_symbol_[i] = first_symbol_[node];
            first_symbol_[node] = std::uint32_t(i + 1);
        }
    }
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
    next_poll = now + 100ms;

    seed_order = std::move(el.names);
    seed_errors = eval::seed_ports(graph, symbols, seed_order, eval);

    // Pending rewrites survive an edit elsewhere in the text, not one of their own
    // declaration: the kept ones are committed again over the seeded values.
    Recheck re = recheck_pending(pending, symbols, text);
    for (const std::string& name : re.dropped)
        log::record(log::Level::Warn, "the file's edit to '" + name + "' supersedes its pending rewrite");
    if (!re.kept.empty())
        if (auto r = eval.commit(std::move(re.kept)); !r.ok())
            log::record(log::Level::Error, r.error());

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

    // Agents keep their step counts by identity.
    std::unordered_map<std::string, std::uint64_t> old_steps;
    for (const AgentRt& a : agents)
        old_steps[a.def.identity] = a.steps;
    agents.clear();
    for (AgentDef& def : el.agents) {
        AgentRt a;
        auto it = old_steps.find(def.identity);
        a.steps = it == old_steps.end() ? 0 : it->second;
        a.def = std::move(def);
        a.due = now;
        agents.push_back(std::move(a));
    }

    main_at_.reset();
    theme_at_.reset();
    for (std::size_t i = 0; i < symbols.size() && !(main_at_ && theme_at_); ++i) {
        if (!main_at_ && symbols[i].name == "main")
            main_at_ = i;
        else if (!theme_at_ && symbols[i].name == "theme")
            theme_at_ = i;
    }

    schedule.reset();
    abandon_walk();
    eval.written.clear();
    shared_graph = graph.snapshot();
    named_results.assign(symbols.size(), std::nullopt);
    walk_wanted = true;
    standing_due = true;
    touch();
}

} // namespace glimmer::session
