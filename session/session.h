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
//     SceneBuilder (scene.h)    the scene of `main`, frames, theme and ground; no state
//   Session     the record, and its operations by topic:
//     opening and loading (session.cpp)         open, load, reload, reload_if_changed,
//                                               absorb_writes, reset_state, retry
//     one turn (turn.cpp)                       turn, look, facts
//     waiting (wait.cpp)                        wait
//     standing problems (standing.cpp)          standing, problems, announce
//     port commits (ports.cpp)                  apply_controls, commit_ports, range_value,
//                                               nav_writes, reset_ports, set_ports
//   doc_change_handler, news_waker
//
// The session and everything in it belong to the thread that drives it. Only the waker is
// called from other threads: from the file watcher's thread (the document changed) and from
// the evaluation thread (news is waiting).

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
#include <utility>
#include <vector>

#include "base/result.h"
#include "eval/outcome.h"
#include "log/log.h"
#include "paint/win_scene.h"
#include "platform/watch.h"
#include "session/changes.h"
#include "session/document.h"
#include "value/node_id.h"
#include "value/value.h"

namespace glimmer::eval {
class Evaluator;
struct WalkNews;
} // namespace glimmer::eval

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
struct Hold;

using eval::EvalResult;

// The parts are owned through one pointer, so that this header names them without
// including their headers (and the evaluator's): a file includes the parts it uses.
class Session {
    // Bumped by every part that changes what the picture or the facts may show; made before
    // the parts that keep it.
    Changes changes_;

public:
    // The clock that disclosure, agents, polls and write retries read; tests step it by hand.
    std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };

private:
    // Every part, made in the order below and destroyed in reverse (session.cpp).
    struct Parts;
    std::unique_ptr<Parts> parts_;

public:
    // ---- The parts (in the order in which they are made) ---------------------------------

    // The main thread's evaluator; it carries no cancel flag. Every part reads it.
    eval::Evaluator& eval;
    Loader& loader;
    Exchange& exchange;
    Holds& holds;
    Agents& agents;
    Writer& writer;
    SceneBuilder& scene;

    // The standing problems as last announced.
    std::vector<log::Standing> standing_list;
    // Standing problems are recomputed and announced after the next complete walk.
    bool standing_due = false;
    // Turns step the agents in real time and poll the watches.
    bool live = true;

    // ---- One turn ------------------------------------------------------------------------

    // One turn of the driver (see `Document::turn`). `live` turns also step the agents and
    // poll the watches; a turn given a render clock steps the agents to its time.
    Turn turn(Instant now, Gestures gestures, bool live_now, std::optional<RenderClock> at = std::nullopt);
    // Turns until what `until` names has landed (see `Document::wait`).
    Result<Turn> wait(Until until, Duration patience);
    // A control request against the port it names.
    PortLook look(const std::string& port, const Ask& ask) const;
    // The footer's facts, built afresh.
    Facts facts() const;
    // Something the picture or the facts show may have changed: the next turn builds them.
    void touch() { changes_.touch(); }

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

    // ---- The walk exchange ---------------------------------------------------------------

    // Takes in written names, applies every waiting news message, and (when `submit`)
    // submits a walk when one is wanted and none is in flight. Never blocks.
    void pump(bool submit = true);
    // Takes the names committed since the last call: holds views, cuts the roots of the walk
    // in flight that they reach and nobody is shown, and wants a walk.
    void absorb_writes();
    void apply_news(eval::WalkNews news);
    // Every state port reads its initial again.
    void reset_state();
    // Forgets every failure that ran into a limit, so that it is computed again.
    void retry();
    // Whether `retry` has a failure to forget: the main thread's evaluator holds a memoised
    // failure or a port error that ran into a limit.
    bool retry_due() const;
    bool state_dirty() const;
    std::vector<std::string_view> written_state() const;
    // The last walked result of the first definition named `name`; none before it lands.
    const EvalResult* named(std::string_view name) const;

    // ---- Standing problems ---------------------------------------------------------------

    // The document's problems as they stand now, built afresh.
    std::vector<log::Standing> standing() const;
    std::vector<std::string> problems() const;

    // ---- Held values and disclosure ------------------------------------------------------

    void classify(const std::set<std::string>& written);
    std::pair<std::optional<EvalResult>, bool> resolve_held(NodeId node, bool last);
    std::optional<Hold> view_hold(NodeId view, std::span<const NodeId> kids);
    bool disclose(NodeId view, std::vector<NodeId> opts, std::vector<NodeId> kids, bool pending,
                  bool missing);
    std::optional<Instant> next_disclosure_due() const;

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
    void record_agent_failure(const schedule::Stop& stop);
    // Advances the simulated clock to `t` seconds, firing the agents due before it.
    schedule::Stop step_to(double t);
    // Whether every node the last scene (and theme) resolved is current.
    bool shown_current() const;

    // ---- The scene of `main` (see `SceneBuilder`) ---------------------------------------

    paint::WinScene main_scene();
    std::pair<std::optional<paint::Range>, bool> frame(NodeId view, const std::optional<Hold>& hold,
                                                       NodeId node, std::string_view axis,
                                                       std::vector<std::string>& problems);
    std::optional<Value> theme();
    std::optional<paint::Rgb> ground();

    // ---- Port commits and write-back ------------------------------------------------------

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
    // What an axis navigation writes to the port, after what the port holds now.
    Value range_value(const std::string& port, double lo, double hi) const;
    // The (port, value) writes of the turn's axis navigations, in order.
    std::vector<std::pair<std::string, Value>> nav_writes(const std::vector<NavWrite>& writes) const;
    // Writes every pending rewrite (see `Writer::flush`).
    void flush();
    // The close's write-back: every pending rewrite is written, a document changed on disk
    // read again first, a writer or a save still settling waited for at most `patience`.
    // False, with a level-3 line per value, when a value could not be written.
    bool close(Duration patience);
    // Takes a save into a replaced file, judges the rewrites a text caught mid-save left
    // undecided and retries the writes that wait for a quiet document, when they are due.
    void settle_writes();
    // Discards every pending rewrite and reloads the document; nothing when none is pending.
    void reset_ports();
    std::vector<std::string> pending_ports() const;
    // Every declared, non-synthetic port in declaration order, each in backticks.
    std::vector<std::string> ports_declared() const;
    // Commits `--set name=value` overrides in order, each as its own revision; the first
    // failure is the answer and leaves the earlier ones committed. Never touches the text.
    Result<Unit, Msg> set_ports(const std::vector<std::string>& overrides);

private:
    explicit Session(std::filesystem::path canonical);
    // Announces the problems that appeared and went away since the last announcement.
    void announce();

    // The change counts the picture and the facts were last built at: a turn builds them
    // again only when the count moved since (or a disclosure is due).
    std::uint64_t picture_at_ = 0;
    std::uint64_t facts_at_ = 0;
    std::shared_ptr<const Picture> picture_;
    std::shared_ptr<const Facts> facts_;
    // When a running mark of the last picture appears or goes.
    std::optional<Instant> disclosure_due_;
};

// The watcher's callback: one `Wake::Changed` for an event any of whose paths has the
// document's file name as its last component, and for a rescan (changes went unseen);
// errors are ignored.
watch::Handler doc_change_handler(std::optional<std::string> file_name, Waker waker);

// The evaluation thread's callback: one `Wake::News` per news message that finds no other
// waiting (the next `Session::pump` takes every message that waits).
std::function<void()> news_waker(Waker waker);

} // namespace glimmer::session
