#include "session/session.h"

// Sections: the callbacks; opening; loading; taking in writes; reset and retry; state
// queries; agents and watches.

#include <algorithm>
#include <thread>

#include "eval/evaluator.h"
#include "session/agents.h"
#include "session/exchange.h"
#include "session/held.h"
#include "session/loader.h"
#include "session/scene.h"
#include "session/writer.h"

namespace glimmer::session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The soonest the loop is woken for an agent, a watch or a poll.
constexpr auto MIN_WAIT = 2ms;

} // namespace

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

struct Session::Parts {
    eval::Evaluator eval;
    Loader loader;
    Exchange exchange;
    Holds holds;
    Agents agents;
    Writer writer;
    SceneBuilder scene;

    Parts(fs::path canonical, Changes& changes, std::function<Instant()>& clock)
        : loader(std::move(canonical)), exchange(eval, loader, changes), holds(eval, clock),
          agents(loader, eval, changes, clock), writer(loader, changes, clock),
          scene(eval, loader, exchange, holds) {}
};

Session::Session(fs::path canonical)
    : parts_(std::make_unique<Parts>(std::move(canonical), changes_, clock)), eval(parts_->eval),
      loader(parts_->loader), exchange(parts_->exchange), holds(parts_->holds), agents(parts_->agents),
      writer(parts_->writer), scene(parts_->scene) {
    exchange.completed = [this] {
        if (standing_due) {
            standing_due = false;
            announce();
        }
    };
}

Result<std::unique_ptr<Session>> Session::open(const fs::path& path, Waker driver, Options options) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return Error(ec.message()).context("file not found");

    std::unique_ptr<Session> s(new Session(canonical));
    s->writer.eager = options.eager;
    s->live = options.live;
    s->holds.disclosure_delay = options.disclosure_delay;
    if (options.one_lane)
        s->exchange.shut_quick_lane();
    // A change on disk is noted for the next turn before the driver is woken for it.
    Waker waker = std::make_shared<const std::function<void(Wake)>>(
        [flag = s->loader.disk_changed(), driver = std::move(driver)](Wake w) {
            if (w == Wake::Changed)
                flag->store(true);
            (*driver)(w);
        });

    // Watching is a convenience: without it the session still works, it only misses edits.
    if (!s->loader.watch(doc_change_handler(s->loader.file_name(), waker)))
        log::record(log::Level::Warn, "file watching unavailable — edits will not be picked up");

    // Without its evaluation thread no view is ever computed: the document is not opened.
    if (Status<> started = s->exchange.start(news_waker(waker)); !started.ok())
        return std::move(started).error();
    s->reload();
    return s;
}

Session::~Session() {
    exchange.cancel();
    // The watcher's thread calls the waker: it ends before anything else goes.
    loader.stop_watching();
    // The walks in flight were cancelled above: each thread ends after the evaluation step
    // it is in, and is joined here.
    exchange.stop();
}

// ---- The parts' answers, through the session ---------------------------------------------

const EvalResult* Session::named(std::string_view name) const {
    return exchange.named(name);
}

void Session::classify(const std::set<std::string>& written) {
    holds.classify(written, exchange.node_results);
}

std::pair<std::optional<EvalResult>, bool> Session::resolve_held(NodeId node, bool last) {
    return exchange.resolve_held(node, last);
}

std::optional<Hold> Session::view_hold(NodeId view, std::span<const NodeId> kids) {
    return holds.view_hold(view, kids);
}

bool Session::disclose(NodeId view, std::vector<NodeId> opts, std::vector<NodeId> kids, bool pending,
                       bool missing) {
    return holds.disclose(view, std::move(opts), std::move(kids), pending, missing);
}

std::optional<Instant> Session::next_disclosure_due() const {
    return holds.next_disclosure_due();
}

void Session::record_agent_failure(const schedule::Stop& stop) {
    agents.record_failure(stop);
}

bool Session::shown_current() const {
    return exchange.shown_current();
}

paint::WinScene Session::main_scene() {
    return scene.main_scene();
}

std::pair<std::optional<paint::Range>, bool> Session::frame(NodeId view, const std::optional<Hold>& hold,
                                                            NodeId node, std::string_view axis,
                                                            std::vector<std::string>& problems) {
    return scene.frame(view, hold, node, axis, problems);
}

std::optional<Value> Session::theme() {
    return scene.theme();
}

std::optional<paint::Rgb> Session::ground() {
    return scene.ground();
}

void Session::flush() {
    writer.flush();
}

std::vector<std::string> Session::pending_ports() const {
    // Asked at every turn that builds the facts: only the symbols named as ports can be
    // pending, and a large document's other definitions are not looked up.
    std::vector<std::string> out;
    if (writer.pending.empty())
        return out;
    for (std::size_t i : loader.port_named_slots())
        if (writer.pending.count(loader.symbols[i].name))
            out.push_back(loader.symbols[i].name);
    return out;
}

// ---- Loading -----------------------------------------------------------------------------

void Session::reload() {
    if (auto t = loader.read_text())
        load(std::move(*t));
}

void Session::reload_if_changed() {
    if (auto t = loader.read_text())
        if (*t != loader.text)
            load(std::move(*t));
}

void Session::load(std::string new_text) {
    Loader::Loaded loaded = loader.load(std::move(new_text), eval);
    // The pending rewrites the edit left standing are committed again over the seeded values.
    if (auto kept = writer.recheck(); !kept.empty())
        if (auto r = eval.commit(std::move(kept)); !r.ok())
            log::record(log::Level::Error, r.error());
    agents.loaded(std::move(loaded.agents), loaded.at);
    exchange.loaded();
    eval.written.clear();
    standing_due = true;
    touch();
}

// ---- Taking in writes --------------------------------------------------------------------

void Session::pump(bool submit) {
    absorb_writes();
    exchange.pump(submit);
}

void Session::absorb_writes() {
    std::set<std::string> written;
    written.swap(eval.written);
    if (written.empty())
        return;
    touch();
    holds.classify(written, exchange.node_results);
    exchange.note_writes(written);
}

// ---- Reset and retry ---------------------------------------------------------------------

void Session::reset_state() {
    if (!state_dirty())
        return;
    std::size_t count = 0;
    for (const Symbol& s : loader.symbols)
        if (s.port && s.port->state && !Symbol::is_synthetic(s))
            count += eval.ports.erase(s.name);
    loader.reseed(eval);
    exchange.abandon_walk();
    exchange.walk_wanted = true;
    standing_due = true;
    touch();
    log::record(log::Level::Info,
                count == 1 ? "reset 1 state port — state reads its initial"
                           : "reset " + std::to_string(count) + " state ports — state reads its initials");
}

bool Session::retry_due() const {
    // The memo lists its limit failures as they are stored: asked every turn that builds
    // the facts, this costs those failures, not the whole memo.
    return std::any_of(eval.port_errors.begin(), eval.port_errors.end(),
                       [](const auto& kv) { return kv.second.limit(); }) ||
           eval.memo.holds_limit_failure();
}

void Session::retry() {
    if (!retry_due())
        return;
    eval.memo.erase_limit_failures();
    std::erase_if(eval.port_errors, [](const auto& kv) { return kv.second.limit(); });
    loader.reseed(eval);
    exchange.abandon_walk();
    exchange.walk_wanted = true;
    standing_due = true;
    touch();
}

// ---- State queries -----------------------------------------------------------------------

bool Session::state_dirty() const {
    return !written_state().empty();
}

std::vector<std::string_view> Session::written_state() const {
    std::vector<std::string_view> out;
    if (eval.committed.empty())
        return out;
    for (std::size_t i : loader.port_slots()) {
        const Symbol& s = loader.symbols[i];
        if (s.port->state && !Symbol::is_synthetic(s) && eval.committed.count(s.name))
            out.push_back(s.name);
    }
    return out;
}

// ---- Agents and watches ------------------------------------------------------------------

void Session::run_agents() {
    agents.run();
    absorb_writes();
}

void Session::poll_watches() {
    const Instant now = clock();
    // The reload replaces the used documents and the data-file watches.
    if (loader.used_changed(now))
        reload();
    loader.poll_loads(now, eval);
    absorb_writes();
    settle_writes();
}

void Session::settle_writes() {
    const std::optional<Instant> due = writer.due();
    if (!due || clock() < *due)
        return;
    // An editor's save into the file a write-back replaced took the document's name back:
    // it is loaded, and the rewrites it overtook are judged against it.
    if (writer.take_saves_into_replaced())
        reload_if_changed();
    // A rewrite that waits for a settled text is judged against the text on disk now.
    if (writer.undecided())
        reload_if_changed();
    writer.retry_writes();
}

bool Session::close(Duration patience) {
    using steady = std::chrono::steady_clock;
    const Instant give_up = steady::now() + patience;
    if (writer.take_saves_into_replaced())
        reload_if_changed();
    for (;;) {
        if (writer.pending.empty())
            return true;
        // A change on disk is read before anything is written (the watcher may not have
        // told of it yet): its pending rewrites are judged against it and written when their
        // declarations read as before.
        loader.disk_changed()->store(false);
        reload_if_changed();
        Writer::Attempt a = writer.write_all_pending();
        if (a == Writer::Attempt::Done)
            return true;
        if (a == Writer::Attempt::Failed || steady::now() >= give_up)
            break;
        if (a == Writer::Attempt::DiskChanged)
            continue;
        // Another program is writing the document, or a save has not settled yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    writer.say_unwritten();
    return false;
}

std::optional<Instant> Session::next_agent_due() const {
    const Instant soonest = clock() + MIN_WAIT;
    std::optional<Instant> best;
    auto consider = [&](Instant t) {
        t = std::max(t, soonest);
        if (!best || t < *best)
            best = t;
    };
    for (const AgentRt& a : agents)
        consider(a.due);
    for (const WatchRt& w : loader.watches)
        consider(w.due);
    if (!loader.use_stamps.empty())
        consider(loader.next_poll);
    if (auto retry = writer.due())
        consider(*retry);
    return best;
}

schedule::Stop Session::step_to(double t) {
    schedule::Stop stop = agents.step_to(t);
    absorb_writes();
    return stop;
}

} // namespace glimmer::session
