#pragma once
// One open document between loads and frames: the parts that each own a job's state, and the
// session that composes them and owns the order of a turn. Everything the window and the
// render verb do with a document goes through its `Document` (session/document.h); this
// header is for the session's own files, its tests and benchmarks.
//
//   parts, each in its own header and source:
//     Loader     (loader.h)     the file, its text, the graph, symbols, diagnostics, stamps
//     Exchange   (exchange.h)   the evaluation threads, walks in flight, walked results
//     Holds      (held.h)       held values and disclosure, per view
//     Agents     (agents.h)     agents in real time and on the simulated clock
//     Writer     (writer.h)     durable values on their way into the text
//     SceneBuilder (scene.h)    the scene of `main`, frames, theme and ground; keeps only
//                               where the build running is and the cone of `main`
//     LoadAside  (aside.h)      the reloads read on the reading thread (reading.h) while
//                               turns go on (`Options::load_aside`), and what waits for them
//   Session     the composition, and its operations by topic:
//     opening and loading (session.cpp)         open, load, reload, reload_if_changed,
//                                               absorb_writes, reset_state, retry
//     loading aside (session.cpp)               read_aside, land_read, finish_read, install
//     one turn (turn.cpp)                       turn, look, facts
//     waiting (wait.cpp)                        wait
//     standing problems (problems.cpp)          standing, problems, announce
//     port commits (ports.cpp)                  apply_controls, commit_ports, reset_ports,
//                                               set_ports
//   doc_change_handler, news_waker
//
// The session and everything in it belong to the thread that drives it. Only the waker is
// called from other threads: from the file watcher's thread (the document changed), from the
// evaluation thread (news is waiting) and from the reading thread (a load is prepared).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "eval/outcome.h"
#include "log/log.h"
#include "paint/win_scene.h"
#include "platform/watch.h"
#include "session/changes.h"
#include "session/document.h"
#include "session/seams.h"
#include "session/pending.h"
#include "session/switches.h"
#include "session/told.h"
#include "value/node_id.h"
#include "value/value.h"

namespace glimmer {
class Graph;
struct AgentDef;
} // namespace glimmer

namespace glimmer::eval {
class Evaluator;
}

namespace glimmer::schedule {
struct Stop;
}

namespace glimmer::session {

class Loader;
class Exchange;
class Holds;
class Agents;
class Writer;
class SceneBuilder;
class LoadAside;
struct Prepared;

using eval::EvalResult;

// The session owns its parts and composes them: each keeps its own state and answers
// questions of it, and the session's operations call them in the order a turn needs. Only
// the session changes its parts: its callers read them through const views, and its tests
// reach a part whole through their probe.
class Session {
    // Bumped by every part that changes what the picture or the facts may show; made before
    // the parts that keep it.
    Changes changes_;
    // Where the document, the files it loads and its write-backs reach the file system, and
    // whose clock and waits every part keeps: chosen at open (`Options::disk`), the system's
    // by default; it outlives the session. Made before the parts that read it.
    Disk& disk_;
    // The session's clock: the disk's steady clock, as the parts read it.
    const std::function<Instant()> clock_;
    // The quiet period and the look into walks; the program's own unless a test puts its own
    // in place through its probe. Made before the parts that read them.
    Seams seams_;
    // The ways of working a test or a benchmark turns off to compare with plainer ones, and
    // what they count; all on in the program (session/switches.h).
    Switches switches_;
    Counters counters_;

public:
    // ---- The parts, read only ------------------------------------------------------------

    // The main thread's evaluator; it carries no cancel flag. Every part reads it.
    const eval::Evaluator& eval() const { return eval_; }
    const Loader& loader() const { return loader_; }
    const Exchange& exchange() const { return exchange_; }
    const Agents& agents() const { return agents_; }
    const Holds& holds() const { return holds_; }
    const Writer& writer() const { return writer_; }
    // What the ways of working counted (see `Switches`).
    const Counters& counters() const { return counters_; }

    // ---- One turn ------------------------------------------------------------------------

    // One turn of the driver (see `Document::turn`). `live` turns also step the agents and
    // poll the watches; a turn given a render clock steps the agents to its time.
    Turn turn(Instant now, Gestures gestures, bool live_now, std::optional<RenderClock> at = std::nullopt);
    // Turns until what `until` names has landed (see `Document::wait`).
    Result<Turn> wait(Until until, Duration patience);
    // Whether the document was opened to run its agents and watches in real time.
    bool live() const { return live_; }
    // A control request against the port it names.
    PortLook look(const std::string& port, const Ask& ask) const;
    // The footer's facts, built afresh.
    Facts facts() const;

    // ---- Opening and loading -------------------------------------------------------------

    // Opens the document at `path`: its watcher, its evaluation thread, and its first load.
    // Fails only when the path cannot be canonicalised ("file not found"); a document that
    // cannot be read leaves the session open and empty.
    static Result<std::unique_ptr<Session>> open(const std::filesystem::path& path, Waker waker,
                                                 Options options = {});

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Installs `new_text` as the document. Never fails: problems become diagnostics.
    void load(std::string new_text);
    // Reads the file whole and loads it.
    void reload();
    // Reads the file and loads it only when it differs from the text loaded.
    void reload_if_changed();

    // ---- Loading aside (with `Options::load_aside`) ---------------------------------------

    // Reads the file on the reading thread and prepares its load there, when it differs from
    // the text loaded or `always`; a read already under way is followed by another. Without
    // `load_aside` the file is read and loaded here and now.
    void read_aside(bool always);
    // A read is under way on the reading thread: its load has not been installed yet.
    bool reading() const;
    // The news of a finished read waits to be taken.
    bool read_landing() const;
    // Installs the load a finished read prepared, logs its failure, or drops it when the text
    // was written over or saved again since; carries out the writes that waited for it; then
    // starts the read that waited for it, unless the load was of the save its writer said it
    // was done with (`read_as_left`). Never blocks.
    void land_read();
    // Whether the read that loaded the file standing as `loaded` read the save its writer said
    // it was done with, so that the changes told while it was under way need no read of their
    // own.
    bool read_as_left(const std::optional<Stamp>& loaded);
    // Waits for the reads under way, no longer for a text to settle, and installs their loads
    // (before a load made here, and the close).
    void finish_read();

    // ---- The walk exchange ---------------------------------------------------------------

    // Takes in written names, applies every waiting news message, and (when `submit`)
    // submits a walk when one is wanted and none is in flight. Never blocks.
    void pump(bool submit = true);
    // Takes the names committed since the last call: holds views, cuts the roots of the walk
    // in flight that they reach and nobody is shown, and wants a walk.
    void absorb_writes();
    // Every state port reads its initial again; false when none was written.
    bool reset_state();
    // Forgets every failure that ran into a limit, so that it is computed again.
    void retry();
    // The state ports committed since their initials, in declaration order.
    std::vector<std::string_view> written_state() const;

    // ---- Standing problems ---------------------------------------------------------------

    // The document's problems as they stand now, built afresh.
    std::vector<log::Standing> standing() const;
    // Whether the last load cannot draw `main` at all: it declares none, or `main` itself is
    // refused. A load with problems elsewhere draws what it has.
    bool draws_no_main() const;
    // Whether the picture is the last one that drew, standing in for a load that draws no
    // `main`: it shows no value of the program loaded now.
    bool stale() const { return drawn_ && draws_no_main(); }
    std::vector<std::string> problems() const;
    // The user has looked at the problems (stepped through them in the footer, opened the
    // log): the pending values a load dropped stand no longer.
    void problems_seen();
    // The standing problems as last announced, and whether they are announced again after
    // the next complete walk.
    const std::vector<log::Standing>& announced() const { return standing_list_; }
    bool standing_due() const { return standing_due_; }

    // ---- Agents, watches and the simulated clock ------------------------------------------

    // Steps every agent that is due in real time (at most four steps each per call), then
    // takes in what they wrote.
    void run_agents();
    // Reloads the document when a used document changed (checked every 100 ms), bumps the
    // port of each data file whose stamp changed, then takes in what was written.
    void poll_watches();
    // The earliest instant an agent, a data-file check or the poll of used documents is
    // due, no earlier than 2 ms from now; none when there is nothing to wait for.
    std::optional<Instant> next_agent_due() const;
    // Advances the simulated clock to `t` seconds, firing the agents due before it.
    schedule::Stop step_to(double t);

    // ---- Port commits and write-back ------------------------------------------------------

    // Writes every pending rewrite into the text (the "s" key and the badge).
    void flush();

    // Turns the turn's control requests into values and commits them as one batch; a
    // request whose node fails to evaluate abandons the whole batch. At most one request
    // per port name.
    void apply_controls(std::vector<std::pair<std::string, Ask>> requests);
    // Commits gesture writes as one revision, all or nothing, and sends the new values of
    // durable ports toward the text (see `Writer::send`). Every failure is logged. The ports
    // named in `passing` (a hover's writes) are committed and never sent toward the text:
    // they neither make nor replace a pending rewrite.
    void commit_ports(std::vector<std::pair<std::string, Value>> writes,
                      const std::set<std::string>& passing = {});
    // The close's write-back: every pending rewrite is written, a document changed on disk
    // read again first, a writer or a save still settling waited for at most `patience`.
    // False, with a level-3 line per value, when a value could not be written.
    bool close(Duration patience);
    // Takes a save into a replaced file, judges the rewrites a text caught mid-save left
    // undecided and retries the writes that wait for a quiet document, when they are due.
    void settle_writes();
    // Discards every pending rewrite and reloads the document; false when none was pending.
    bool reset_ports();
    // Commits `--set name=value` overrides in order, each as its own revision; the first
    // failure is the answer and leaves the earlier ones committed. Never touches the text.
    Result<Unit, Msg> set_ports(const std::vector<std::string>& overrides);

private:
    friend struct SessionProbe;

    Session(std::filesystem::path canonical, const Options& options);
    // What every load does after the loader installed it: rewrites committed again, agents,
    // the walk exchange. `changed` names the ports its seeding changed or removed;
    // `published` is the graph copy the load made for walk jobs, if any.
    void loaded(std::vector<AgentDef> agents, Instant at, std::set<std::string> changed,
                std::shared_ptr<const Graph> published);
    // Forgets the failures that met a limit under nodes neither the program's definitions
    // nor `agent_nodes` (its agents' guards, writes and periods) read.
    void forget_limit_failures_unread(const std::vector<NodeId>& agent_nodes);
    // Installs a load prepared on the reading thread from a text first seen on disk when
    // `seen_at` gestures had been counted: the gestures after it were made with that text
    // saved, and their rewrites are judged against it.
    void install(Prepared prepared, std::uint64_t seen_at);
    // What the window waits for, as the facts say it: a save not yet whole, else a data file
    // its writer keeps from being read (turn.cpp).
    std::string waiting() const;
    // Announces the problems that appeared and went away since the last announcement.
    void announce();
    // Takes in what the last read of the document met (see `read_failure_noted_`).
    void note_read_failure();
    // Whether a turn given these has anything to do; when not, the loader's polls due now
    // have found nothing new (turn.cpp).
    bool has_work(const Gestures& gestures, bool live_now, bool clocked, bool disclosure_passed);
    // Something the picture or the facts show may have changed: the next turn builds them.
    void touch() { changes_.touch(); }

    // Every part, made in the order below and destroyed in reverse (session.cpp).
    struct Parts;
    std::unique_ptr<Parts> parts_;
    eval::Evaluator& eval_;
    Loader& loader_;
    Exchange& exchange_;
    Holds& holds_;
    Agents& agents_;
    Writer& writer_;
    SceneBuilder& scene_;
    LoadAside& aside_;

    // Turns step the agents in real time and poll the watches.
    const bool live_;
    // The standing problems as last announced.
    std::vector<log::Standing> standing_list_;
    // The read failure last taken in by `note_read_failure`.
    std::optional<std::string> read_failure_noted_;
    // Standing problems are recomputed and announced after the next complete walk.
    bool standing_due_ = false;
    // The change counts the picture and the facts were last built at: a turn builds them
    // again only when the count moved since (or a disclosure is due).
    std::uint64_t picture_at_ = 0;
    std::uint64_t facts_at_ = 0;
    // What the read under way waited for when the facts were built.
    settle::Wait facts_wait_ = settle::Wait::None;
    std::uint64_t facts_said_ = 0;
    std::shared_ptr<const Picture> picture_;
    // The last picture of a load that drew, which a save that draws no `main` keeps up.
    std::shared_ptr<const Picture> drawn_;
    std::shared_ptr<const Facts> facts_;
    // When a running mark of the last picture appears or goes.
    std::optional<Instant> disclosure_due_;
};

// The watcher's callback: one `Wake::Changed` for an event any of whose paths has the
// document's file name as its last component, and for a rescan (changes went unseen);
// errors are ignored. `told`, when given, hears what each change did to the document (a
// rescan as a change of any kind).
watch::Handler doc_change_handler(std::optional<std::string> file_name, Waker waker,
                                  std::shared_ptr<Told> told = nullptr);

// The callback of the evaluation thread (one `Wake::News` per news message that finds no
// other waiting: the next `Session::pump` takes every message that waits) and of the reading
// thread (one per prepared load).
std::function<void()> news_waker(Waker waker);

} // namespace glimmer::session
