#include "session/session.h"

// Opening a document, loading it, taking in what was written, state resets and retries,
// and the agents, watches and write retries that a live turn runs.
//
// Sections: the callbacks; opening; loading; loading aside; taking in writes; reset and
// retry; state queries; agents and watches.

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "eval/evaluator.h"
#include "session/agents.h"
#include "session/aside.h"
#include "session/exchange.h"
#include "session/held.h"
#include "session/loader.h"
#include "session/pending.h"
#include "session/reading.h"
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

watch::Handler doc_change_handler(std::optional<std::string> file_name, Waker waker, std::shared_ptr<Told> told) {
    return [file_name = std::move(file_name), waker = std::move(waker),
            told = std::move(told)](Result<watch::Event> event) {
        if (!event.ok())
            return;
        // Changes went unseen: the document may be one of them, and reading it settles it.
        if (event->rescan) {
            if (told)
                told->heard(watch::Event::What::Other);
            (*waker)(Wake::Changed);
            return;
        }
        for (const fs::path& p : event->paths) {
            // The last component, compared whole as bytes: "xplot.q" is not "plot.q".
            std::optional<std::string> last;
            if (p.has_filename())
                last = p.filename().string();
            if (last == file_name) {
                // Told before the wake: the read the wake starts judges the save by it.
                if (told)
                    told->heard(event->what);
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
    LoadAside aside;

    Parts(fs::path canonical, const Options& options, Changes& changes, Disk& disk,
          const std::function<Instant()>& clock, const Seams& seams, const Switches& switches, Counters& counters)
        : loader(std::move(canonical), disk, clock),
          exchange(eval, loader.program(), changes, seams.before_compute, switches, counters),
          holds(eval, clock, options.disclosure_delay), agents(loader.program(), eval, changes, clock),
          writer(loader, changes, disk, clock, seams),
          scene(eval, loader.program(), exchange, holds, switches, counters), aside(options.load_aside, writer.file_lock()) {
        writer.set_eager(options.eager);
        // Every `load` of this document, on any thread, reads through the loader's record.
        eval.settings().files = loader.live_files();
        if (options.one_lane)
            exchange.shut_quick_lane();
    }
};

Session::Session(fs::path canonical, const Options& options)
    : disk_(*options.disk), clock_([&disk = disk_] { return steady_instant(disk); }),
      parts_(std::make_unique<Parts>(std::move(canonical), options, changes_, disk_, clock_, seams_, switches_,
                                     counters_)),
      eval_(parts_->eval), loader_(parts_->loader), exchange_(parts_->exchange), holds_(parts_->holds),
      agents_(parts_->agents), writer_(parts_->writer), scene_(parts_->scene), aside_(parts_->aside),
      live_(options.live) {
    exchange_.on_complete([this] {
        if (standing_due_) {
            standing_due_ = false;
            announce();
        }
    });
}

Result<std::unique_ptr<Session>> Session::open(const fs::path& path, Waker driver, Options options) {
    // The document is known by the path its disk resolves, as the documents it uses are.
    Disk& disk = *options.disk;
    std::string canonical;
    if (disk.real_path(path.c_str(), canonical) != 0)
        return Error(std::error_code(errno, std::system_category()).message()).context("file not found");

    std::unique_ptr<Session> s(new Session(canonical, options));
    // A change on disk is noted for the next turn before the driver is woken for it.
    Waker waker = std::make_shared<const std::function<void(Wake)>>(
        [flag = s->loader_.disk_changed(), driver = std::move(driver)](Wake w) {
            if (w == Wake::Changed)
                flag->store(true);
            (*driver)(w);
        });

    // Watching is a convenience: without it the session still works, it only misses edits.
    if (!s->loader_.watch(doc_change_handler(s->loader_.file_name(), waker, s->loader_.told())))
        log::record(log::Level::Warn, "file watching unavailable — edits will not be picked up");

    // Without its evaluation thread no view is ever computed: the document is not opened.
    if (Status<> started = s->exchange_.start(news_waker(waker)); !started.ok())
        return std::move(started).error();
    s->aside_.set_wake(news_waker(waker));
    s->reload();
    // A window writes the document back: what its earlier runs left behind when they were
    // killed mid-write goes first.
    if (s->live_)
        s->writer_.clear_leftovers();
    return s;
}

Session::~Session() {
    exchange_.cancel();
    // The watcher's thread calls the waker: it ends before anything else goes.
    loader_.stop_watching();
    // The reading thread ends once the read it is in is done; a read waiting for the document
    // to settle gives up at once.
    aside_.stop();
    // The walks in flight were cancelled above: each thread ends after the evaluation step
    // it is in, and is joined here.
    exchange_.stop();
}

// ---- Loading -----------------------------------------------------------------------------

void Session::reload() {
    finish_read();
    std::optional<std::string> t = loader_.read_text();
    note_read_failure();
    if (t)
        load(std::move(*t));
}

void Session::reload_if_changed() {
    finish_read();
    std::optional<std::string> t = loader_.read_text();
    note_read_failure();
    if (t && *t != loader_.text())
        load(std::move(*t));
}

void Session::load(std::string new_text) {
    // A read under way compares with a text this load replaces: what it prepares is dropped.
    aside_.overtaken();
    Loader::Loaded loaded = loader_.load(std::move(new_text), eval_);
    this->loaded(std::move(loaded.agents), loaded.at, std::move(loaded.reseeded), nullptr);
}

void Session::loaded(std::vector<AgentDef> agents, Instant at, std::set<std::string> changed,
                     std::shared_ptr<const Graph> published) {
    // The pending rewrites the edit left standing are committed again over the seeded values.
    if (auto kept = writer_.recheck(); !kept.empty())
        if (auto r = eval_.commit(std::move(kept)); !r.ok())
            log::record(log::Level::Error, r.error());
    // So are the hover writes made while the load was read aside, by the same rule, and
    // without a word for those the edit superseded: they were never to be written.
    if (PendingMap carried_writes = aside_.take_carried(); !carried_writes.empty()) {
        Recheck carried =
            recheck_pending(carried_writes, loader_.program(), loader_.text(), writer_.reads());
        if (!carried.kept.empty())
            if (auto r = eval_.commit(std::move(carried.kept)); !r.ok())
                log::record(log::Level::Error, r.error());
    }
    std::vector<NodeId> asked;
    for (const AgentDef& a : agents) {
        if (a.guard)
            asked.push_back(*a.guard);
        for (const auto& [port, node] : a.writes)
            asked.push_back(node);
        asked.push_back(a.period);
    }
    forget_limit_failures_unread(asked);
    exchange_.keep_asked(std::move(asked));
    agents_.loaded(std::move(agents), at);
    // What it seeded and committed again is no write to take in: the load wants its own walk.
    // The walks in flight keep what reads none of those ports, nor what the seeding changed.
    std::set<std::string> committed = eval_.take_written();
    changed.insert(committed.begin(), committed.end());
    // The old copy goes where freeing it costs the driver nothing (walk jobs may still hold it).
    std::shared_ptr<const Graph> old = exchange_.published();
    aside_.discard(exchange_.loaded(changed, std::move(published)));
    aside_.discard(std::move(old));
    standing_due_ = true;
    touch();
    writer_.carry_out_writes();
}

void Session::forget_limit_failures_unread(const std::vector<NodeId>& agent_nodes) {
    // A failure that met a limit under a definition the edit replaced is no failure of the
    // document now: the retry badge follows only those its definitions and agents still
    // read. Looked for only when one is held, which is seldom.
    if (!eval_.holds_limit_failure())
        return;
    const Program& program = loader_.program();
    const Graph& g = program.graph;
    std::vector<bool> read(g.size(), false);
    std::vector<NodeId> stack;
    auto reach = [&](NodeId n) {
        if (n < read.size() && !read[n]) {
            read[n] = true;
            stack.push_back(n);
        }
    };
    for (const Symbol& s : program.symbols)
        reach(s.node);
    for (NodeId n : agent_nodes)
        reach(n);
    while (!stack.empty()) {
        const NodeId at = stack.back();
        stack.pop_back();
        graph::for_each_child(g.node(at), reach);
    }
    eval_.forget_limit_failures_unless([&](NodeId n) { return n < read.size() && read[n]; });
}

// ---- Loading aside -----------------------------------------------------------------------

bool Session::reading() const { return aside_.reading(); }

bool Session::read_landing() const { return aside_.landing(); }

void Session::read_aside(bool always) {
    if (!aside_.on()) {
        always ? reload() : reload_if_changed();
        return;
    }
    if (aside_.reading()) {
        // The read under way may have read the file before this change: another follows it.
        aside_.again(always);
        return;
    }
    // Without its thread a reload still happens, here.
    if (!aside_.ready()) {
        always ? reload() : reload_if_changed();
        return;
    }
    ReadJob job;
    job.path = loader_.path();
    job.last_text = loader_.shared_text();
    job.always = always;
    if (std::optional<LastParse> last = loader_.take_last_parse())
        job.last_tree = std::move(last->doc);
    job.reuse = loader_.take_reuse();
    job.base = exchange_.published();
    job.rule = writer_.save_rule();
    job.told = loader_.told();
    aside_.start(std::move(job));
}

void Session::land_read() {
    // The file as the read that landed found it, when it loaded it.
    std::optional<Stamp> loaded;
    if (std::optional<ReadNews> news =
            aside_.land(loader_.shared_text(), loader_.path(), disk_)) {
        if (news->prepared) {
            loaded = news->state;
            loader_.read_landed(std::nullopt);
            note_read_failure();
            install(std::move(*news->prepared), news->seen_at);
        } else {
            (void)aside_.gestured_after(news->seen_at);
            loader_.read_landed(news->failure, std::move(news->unused_tree), std::move(news->unused_reuse));
            note_read_failure();
            // The document holds the text loaded (or cannot be read): what waited for a load
            // is tried now.
            writer_.carry_out_writes();
        }
        aside_.discard(std::make_shared<ReadNews>(std::move(*news)));
    }
    if (!aside_.reading())
        if (std::optional<bool> always = aside_.take_again())
            if (*always || !read_as_left(loaded))
                read_aside(*always);
}

bool Session::read_as_left(const std::optional<Stamp>& loaded) {
    // The changes told while the read was under way ended in its writer's word that it was done
    // with the file standing as the read found it, and it stands so still: the read was of
    // that save, and reading it again would find the same text. A change told after the word
    // ends it (`Told::heard`).
    const std::shared_ptr<Told>& told = loader_.told();
    return loaded && told && told->said_done(*loaded) &&
           disk::stamp_at(disk_, loader_.path(), disk::Links::Not) == loaded;
}

void Session::finish_read() {
    while (aside_.reading()) {
        aside_.hurry();
        land_read();
        if (!aside_.reading())
            break;
        (void)aside_.wait_for(std::chrono::seconds(1));
    }
}

void Session::install(Prepared prepared, std::uint64_t seen_at) {
    std::shared_ptr<const Graph> published = std::move(prepared.published);
    auto left = std::make_shared<Loader::Leftovers>();
    Loader::Loaded loaded = loader_.install(std::move(prepared), eval_, *left);
    aside_.discard(std::move(left));
    // A gesture made once the new text was on disk was made after its edit: its rewrite
    // stands against the new declaration, and so does a hover's carried write.
    if (std::vector<std::string> after = aside_.gestured_after(seen_at); !after.empty()) {
        const Program& program = loader_.program();
        for (std::size_t i : program.port_named_slots()) {
            const Symbol& s = program.symbols[i];
            if (!is_durable(s) || std::find(after.begin(), after.end(), s.name) == after.end())
                continue;
            std::optional<std::string> declared = declaration_text(loader_.text(), s.line);
            if (!declared)
                continue;
            writer_.made_against(s.name, *declared);
            if (PendingWrite* carried = aside_.carried(s.name))
                carried->line = *declared;
            // The first symbol of a name is the one its rewrite is judged by.
            std::erase(after, s.name);
        }
    }
    this->loaded(std::move(loaded.agents), loaded.at, std::move(loaded.reseeded), std::move(published));
}

// ---- Taking in writes --------------------------------------------------------------------

void Session::pump(bool submit) {
    absorb_writes();
    exchange_.pump(submit);
}

void Session::absorb_writes() {
    std::set<std::string> written = eval_.take_written();
    if (written.empty())
        return;
    touch();
    holds_.classify(written, exchange_.node_results());
    exchange_.note_writes(written);
}

// ---- Reset and retry ---------------------------------------------------------------------

bool Session::reset_state() {
    if (written_state().empty())
        return false;
    std::vector<std::string> state;
    for (std::size_t i : loader_.program().port_slots()) {
        const Symbol& s = loader_.program().symbols[i];
        if (s.port->state && !Symbol::is_synthetic(s))
            state.push_back(s.name);
    }
    const std::size_t count = eval_.reset_ports(state);
    loader_.reseed(eval_);
    exchange_.restart_walk();
    standing_due_ = true;
    touch();
    log::record(log::Level::Info,
                count == 1 ? "reset 1 state port — state reads its initial"
                           : "reset " + std::to_string(count) + " state ports — state reads its initials");
    return true;
}

void Session::retry() {
    if (!eval_.holds_limit_failure())
        return;
    eval_.forget_limit_failures();
    loader_.reseed(eval_);
    exchange_.restart_walk();
    standing_due_ = true;
    touch();
}

// ---- State queries -----------------------------------------------------------------------

std::vector<std::string_view> Session::written_state() const {
    std::vector<std::string_view> out;
    const std::set<std::string>& committed = eval_.committed();
    if (committed.empty())
        return out;
    for (std::size_t i : loader_.program().port_slots()) {
        const Symbol& s = loader_.program().symbols[i];
        if (s.port->state && !Symbol::is_synthetic(s) && committed.count(s.name))
            out.push_back(s.name);
    }
    return out;
}

// ---- Agents and watches ------------------------------------------------------------------

void Session::run_agents() {
    agents_.run();
    absorb_writes();
}

void Session::poll_watches() {
    const Instant now = clock_();
    // The reload replaces the used documents and the data-file watches.
    if (loader_.used_changed(now))
        read_aside(true);
    loader_.poll_loads(now, eval_);
    // A writer that keeps a data file from being read is said once it has done so for a
    // while, and no longer once the file is read: the facts are built again then.
    if (facts_ && waiting() != facts_->waiting)
        touch();
    absorb_writes();
    settle_writes();
}

void Session::settle_writes() {
    const std::optional<Instant> due = writer_.due();
    if (!due || clock_() < *due)
        return;
    // A read under way lands first: its load judges the rewrites again, and the looks below
    // would wait for it.
    if (reading())
        return;
    // An editor's save into the file a write-back replaced took the document's name back:
    // it is loaded, and the rewrites it overtook are judged against it.
    // (The file is let go before the reload: a read under way may want it.)
    if (writer_.take_saves_into_replaced())
        reload_if_changed();
    // A rewrite that waits for a settled text is judged against the text on disk now.
    if (writer_.undecided())
        reload_if_changed();
    writer_.retry_writes();
}

bool Session::close(Duration patience) {
    // The patience is counted on the session's clock, as every other wait of the session: a
    // test that runs the clock itself sees it run out when it says so. Between two attempts
    // the close waits a little through the disk, real time on the system's: another program
    // finishing its save needs it.
    const Instant give_up = clock_() + patience;
    finish_read();
    if (writer_.take_saves_into_replaced())
        reload_if_changed();
    for (;;) {
        if (!writer_.has_pending())
            return true;
        // A change on disk is read before anything is written (the watcher may not have
        // told of it yet): its pending rewrites are judged against it and written when their
        // declarations read as before.
        loader_.disk_changed()->store(false);
        reload_if_changed();
        const Writer::Attempt a = writer_.write_all_pending();
        if (a == Writer::Attempt::Done)
            return true;
        if (a == Writer::Attempt::Failed || clock_() >= give_up)
            break;
        if (a == Writer::Attempt::DiskChanged)
            continue;
        // Another program is writing the document, or a save has not settled yet.
        disk_.pause(std::chrono::milliseconds(20));
    }
    writer_.say_unwritten();
    return false;
}

std::optional<Instant> Session::next_agent_due() const {
    const Instant soonest = clock_() + MIN_WAIT;
    std::optional<Instant> best;
    auto consider = [&](Instant t) {
        t = std::max(t, soonest);
        if (!best || t < *best)
            best = t;
    };
    for (const AgentRt& a : agents_)
        consider(a.due);
    for (const WatchRt& w : loader_.watches())
        consider(w.due);
    if (!loader_.use_stamps().empty())
        consider(loader_.next_poll());
    if (auto retry = writer_.due())
        consider(*retry);
    return best;
}

schedule::Stop Session::step_to(double t) {
    schedule::Stop stop = agents_.step_to(t);
    absorb_writes();
    return stop;
}

} // namespace glimmer::session
