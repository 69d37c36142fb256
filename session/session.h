#pragma once
// One open document between loads and frames: everything the window and the render verb
// do with a document goes through its `Session`.
//
//   Wake, Waker                  what the session sends its driver, from any thread
//   Stamp, AgentRt, WatchRt, PendingWrite   run-time records kept across loads
//   InFlight                     the walk job submitted and not yet ended
//   ViewCo, Hold                 per-view bookkeeping of held values and disclosure
//   Session                      the record, and its operations by topic:
//     opening and loading (session.cpp)         open, load, reload, reload_if_changed
//     one turn (turn.cpp)                       turn, look, facts
//     the walk exchange (exchange.cpp)          pump, absorb_writes, apply_news, reset_state,
//                                               retry, retry_due, state_dirty, written_state
//     standing problems (standing.cpp)          standing, problems
//     held values and disclosure (held.cpp)     classify, resolve_held, view_hold, disclose,
//                                               next_disclosure_due
//     agents and the simulated clock (agents.cpp)  run_agents, next_agent_due,
//                                               record_agent_failure, step_to, settle
//     data-file watches and polls (watches.cpp) poll_watches
//     the scene of `main` (scene.cpp)           main_scene, scene_for_view, scene_for_value,
//                                               fresh_controls
//     frames, theme and ground (frames.cpp)     frame, theme, ground
//     port commits and write-back (ports.cpp)   apply_controls, commit_ports, range_value,
//                                               nav_writes, write_back, flush, reset_ports,
//                                               pending_ports, ports_declared, set_ports
//   doc_change_handler, news_waker, splice_walked
//
// The session and everything in it belong to the thread that drives it. Only the waker is
// called from other threads: from the file watcher's thread (the document changed) and from
// the evaluation thread (news is waiting). The evaluation thread reads the published graph
// copy and the cancel flag of its job, nothing else of the session.

#include <atomic>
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
#include "elab/elaborate.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/schedule.h"
#include "eval/walk.h"
#include "log/log.h"
#include "paint/win_scene.h"
#include "platform/watch.h"
#include "session/document.h"
#include "session/pending.h"
#include "session/targets.h"
#include "session/writeback.h"
#include "syntax/ast.h"

namespace glimmer::session {

using eval::EvalResult;
using eval::Revision;

// A file's modification time and length. Stamps compare metadata only: no file is read to
// decide whether it changed.
struct Stamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::uint64_t length = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The stamp of the file at `path`; none when its metadata cannot be read.
std::optional<Stamp> stamp_of(const std::filesystem::path& path);

// Why an agent's last step did not fire: its guard was false, or it failed in words.
struct AgentFailure {
    enum class Kind : std::uint8_t { GuardFalse, Failed };
    Kind kind = Kind::Failed;
    // Failed: its words; empty for a false guard.
    std::string text;

    static AgentFailure guard_false() { return {Kind::GuardFalse, {}}; }
    static AgentFailure failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    friend bool operator==(const AgentFailure&, const AgentFailure&) = default;
};

// The run-time state of one agent of the last load.
struct AgentRt {
    AgentDef def;
    // Why its last step did not fire; none after a step that fired.
    std::optional<AgentFailure> failure;
    Instant due;
    // Steps fired in real time; kept over loads by the agent's identity text.
    std::uint64_t steps = 0;
};

// One data file the last load reads with `load`.
struct WatchRt {
    std::filesystem::path path;
    // The synthetic port "#load:<path>" that a change bumps.
    std::string port;
    Instant due;
    std::optional<Stamp> stamp;
    // Changes seen; kept over loads by (path, port).
    std::uint64_t changes = 0;
};

// The walk job submitted and not yet ended.
struct InFlight {
    enum class State : std::uint8_t {
        // Its news is merged.
        Running,
        // A load, a state reset or a retry threw it away: its news is dropped until its
        // final message ends it.
        Abandoned,
    };
    // Shared with the job; raised, never lowered.
    std::shared_ptr<std::atomic<bool>> cancel;
    // The job's per-root flags: a write cuts the roots it reaches that nobody is shown.
    std::shared_ptr<eval::RootCuts> cuts;
    // The job's roots in order; the first `shown` are those the scene wanted.
    std::vector<NodeId> roots;
    std::size_t shown = 0;
    // The evaluator's revision when the job was made; every news message of it carries it.
    Revision revision = 0;
    // Ports committed on this thread since the job was made: results that read one land as
    // the last known (held) ones, never as current, and their limit failures are not kept.
    std::set<std::string> written;
    State state = State::Running;
};

// The frozen state of a canvas while a write that reached both its options (frames, camera)
// and its children is recomputed, so that new axes never frame old data.
struct Hold {
    // The option values to show: a copy of the view's `kept` when the hold was made.
    std::unordered_map<NodeId, Value> values;
    // The result to show per held child: what was known of it when it was first held.
    std::unordered_map<NodeId, EvalResult> results;
    // The children the hold freezes.
    std::set<NodeId> nodes;
};

// The bookkeeping of one view, by the node whose value the view is. Made on first touch,
// never removed, kept over loads.
struct ViewCo {
    // The option nodes the view evaluated on the main thread at its last build.
    std::vector<NodeId> opts;
    // The walked nodes the view showed at its last build.
    std::vector<NodeId> kids;
    std::optional<Instant> pending_since;
    std::optional<Instant> settled_since;
    // The last value each option node read successfully.
    std::unordered_map<NodeId, Value> kept;
    std::optional<Hold> hold;
    // Shown as running.
    bool disclosed = false;
};

class Session {
public:
    // ---- Fields (in the order in which they are dropped) ---------------------------------

    std::filesystem::path path;
    // Every load elaborates into this one graph; it is never reset, so equal nodes keep
    // their ids across loads.
    Graph graph;
    std::vector<Symbol> symbols;
    // The last load's gathering diagnostics, then its elaboration diagnostics.
    std::vector<Diag> diags;
    // "line {}: initial for `{}`: {}" per port whose initial value failed at the last seeding.
    std::vector<std::string> seed_errors;
    // The main thread's evaluator; it carries no cancel flag.
    eval::Evaluator eval;
    // The last walked result of each symbol's value node, one slot per symbol of `symbols`
    // in its order, absent until a walk lands it; emptied by every load. `named` finds a
    // definition's by name. (Slots rather than a map by name: a large document's every
    // walk lands a result for each definition, and a load empties them all.)
    std::vector<std::optional<EvalResult>> named_results;
    std::vector<AgentRt> agents;
    std::optional<schedule::Schedule> schedule;
    std::vector<WatchRt> watches;
    // Every used document of the last load, in gathering order.
    std::vector<std::pair<std::filesystem::path, std::optional<Stamp>>> use_stamps;
    std::vector<std::string> seed_order;
    // The last text loaded, or written by write-back.
    std::string text;
    std::unordered_map<std::string, PendingWrite> pending;
    // The standing problems as last announced.
    std::vector<log::Standing> standing_list;
    std::unique_ptr<watch::Watcher> watcher;
    std::optional<eval::Walker> walker;
    std::shared_ptr<const Graph> shared_graph;
    std::optional<InFlight> in_flight;
    // The quick lane: a second evaluation thread, made at its first use, that walks the
    // shown roots known to be quick which a write left stale while a walk runs on the
    // first, so that a dragged control's own view lands while a heavy view is computed.
    std::optional<eval::Walker> quick_walker;
    std::optional<InFlight> quick_flight;
    // A shown root whose last evaluation took at most this long may take the quick lane;
    // zero shuts the lane (the render verb, which waits for its walks anyway).
    Duration quick_cost = std::chrono::milliseconds(8);
    // The last walked result of every walked root; kept over loads.
    std::unordered_map<NodeId, EvalResult> node_results;
    // Roots the scene wants walked first, then those walked after them.
    std::vector<NodeId> wanted;
    std::vector<NodeId> wanted_last;
    std::unordered_map<NodeId, ViewCo> view_co;
    Instant next_poll;
    // How long a view may show held results before it is shown as running.
    Duration disclosure_delay = std::chrono::milliseconds(200);
    std::uint64_t load_count = 0;
    // Durable ports are written into the text at once.
    bool eager = false;
    // The document as this session last wrote it: a write-back that finds it so need not
    // wait for it to fall quiet.
    std::optional<FileState> last_write;
    // When rewrites that met a busy document under `--eager-write` are tried again.
    std::optional<Instant> write_retry;
    // The busy document was logged, and has not been written or found otherwise since.
    bool busy_said = false;
    bool walk_wanted = false;
    // Standing problems are recomputed and announced after the next complete walk.
    bool standing_due = false;
    // The clock that disclosure reads; tests step it by hand.
    std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
    // Turns step the agents in real time and poll the watches.
    bool live = true;

    // ---- One turn ------------------------------------------------------------------------

    // One turn of the driver (see `Document::turn`). `live` turns also step the agents and
    // poll the watches.
    Turn turn(Instant now, Gestures gestures, bool live_now);
    // A control request against the port it names.
    PortLook look(const std::string& port, const Ask& ask) const;
    // The footer's facts, built afresh.
    Facts facts() const;
    // Something the picture or the facts show may have changed: the next turn builds them.
    void touch() { ++changes_; }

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
    // Reads the file and loads it only when it differs from `text`.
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

    // Holds the children of views whose read sets meet `written` (see `Hold`).
    void classify(const std::set<std::string>& written);
    // The node's result for the scene: current, or the last known one marked held (and
    // a walk wanted). The node joins `wanted_last` when `last`, else `wanted`.
    std::pair<std::optional<EvalResult>, bool> resolve_held(NodeId node, bool last);
    // A copy of the view's hold while some child of `kids` that it freezes is not current;
    // the hold is released otherwise.
    std::optional<Hold> view_hold(NodeId view, std::span<const NodeId> kids);
    // Records the view's build and answers whether it is shown as running.
    bool disclose(NodeId view, std::vector<NodeId> opts, std::vector<NodeId> kids, bool pending,
                  bool missing);
    // When the earliest running mark is due to appear or disappear.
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
    // A failure of the simulated clock: kept by the agent it names, or logged as a failure
    // of the schedule.
    void record_agent_failure(const schedule::Stop& stop);
    // Advances the simulated clock to `t` seconds, firing the agents due before it.
    schedule::Stop step_to(double t);
    // Builds scenes and walks until everything the frame shows is current; the rest of the
    // walk goes on behind it. Fails with "the walk did not land" or "settle did not
    // converge".
    Status<> settle();
    // As `settle`, and further until no walk is in flight or wanted: every definition is
    // evaluated and the standing problems are announced.
    Status<> settle_all();
    // Builds the scene and submits its walk without waiting for it: after a step of the
    // clock, the frame's evaluation starts while the caller does other work. Waits only for
    // the end of a walk of an older revision (the roots left of it are those nobody shows).
    void start_walk();
    // Whether every node the last scene (and theme) resolved is current.
    bool shown_current() const;

    // ---- The scene of `main` --------------------------------------------------------------

    // The scene of `main` for this turn. Refills the wanted lists; never waits or fails.
    window::WinScene main_scene();
    // The scene of one view value; `view` is the node whose value it is, `depth` its nesting.
    window::WinScene scene_for_view(NodeId view, const ViewVal& v, std::uint32_t depth);
    // The scene of any value met as a block cell.
    window::WinScene scene_for_value(NodeId node, const Value& v, std::uint32_t depth);
    // Copies of the controls whose state follows the current values of their ports.
    std::vector<ControlVal> fresh_controls(const std::vector<ControlVal>& controls) const;

    // ---- Frames, theme and ground ---------------------------------------------------------

    // The (lo, hi) of a canvas axis and its log flag, read on this thread (or from the
    // view's hold); appends at most one problem text.
    std::pair<std::optional<window::Range>, bool> frame(NodeId view, const std::optional<Hold>& hold,
                                                        NodeId node, std::string_view axis,
                                                        std::vector<std::string>& problems);
    // The value of the document's `theme` when it is a Map.
    std::optional<Value> theme();
    // The colour of `main` when it is a block with a `color`.
    std::optional<window::Rgb> ground();

    // ---- Port commits and write-back ------------------------------------------------------

    // Turns the turn's control requests into values and commits them as one batch; a
    // request whose node fails to evaluate abandons the whole batch. At most one request
    // per port name.
    void apply_controls(std::vector<std::pair<std::string, Ask>> requests);
    // Commits gesture writes as one revision, all or nothing, and sends the new values of
    // durable ports toward the text: written at once when `eager`, else kept in `pending`.
    // Every failure is logged. The ports named in `passing` (a hover's writes) are committed
    // and never sent toward the text: they neither make nor replace a pending rewrite.
    void commit_ports(std::vector<std::pair<std::string, Value>> writes,
                      const std::set<std::string>& passing = {});
    // What an axis navigation writes to the port, after what the port holds now.
    Value range_value(const std::string& port, double lo, double hi) const;
    // The (port, value) writes of the turn's axis navigations, in order.
    std::vector<std::pair<std::string, Value>> nav_writes(const std::vector<NavWrite>& writes) const;
    // Rewrites declarations of the last loaded text and replaces the document with it,
    // waiting at most `wait` for a document another program wrote a moment ago to fall
    // quiet. Written: `text` becomes what was written, and the lines of the symbols below a
    // declaration whose line count changed follow it. DiskChanged and Busy are logged here;
    // the caller keeps its rewrites pending. A failure changes neither the file nor `text`.
    Result<WriteOutcome::Kind, Msg> write_back(const std::vector<Rewrite>& rewrites,
                                               std::chrono::milliseconds wait = QUIET_FOR);
    // Writes every pending rewrite, giving another program that is writing the document up
    // to FLUSH_PATIENCE to finish. Whatever is not written (the document changed on disk,
    // is busy, or the write failed) is put back, a newer one of the same port winning, for
    // the next load to judge and the next flush to write.
    void flush();
    // Under `--eager-write`, writes the pending rewrites that met a busy document once
    // `write_retry` is due.
    void retry_writes();
    // Discards every pending rewrite and reloads the document; nothing when none is pending.
    void reset_ports();
    // The ports with a pending rewrite, in declaration order.
    std::vector<std::string> pending_ports() const;
    // Every declared, non-synthetic port in declaration order, each in backticks.
    std::vector<std::string> ports_declared() const;
    // Commits `--set name=value` overrides in order, each as its own revision; the first
    // failure is the answer and leaves the earlier ones committed. Never touches the text.
    Result<Unit, Msg> set_ports(const std::vector<std::string>& overrides);

    // How long `settle` waits for one news message.
    Duration settle_patience = std::chrono::seconds(60);

    // How long a flush waits for another program to finish writing the document.
    static constexpr Duration FLUSH_PATIENCE = std::chrono::seconds(1);

private:
    Session() = default;
    // Takes the pending rewrites and writes them (see `flush`).
    void write_pending(std::chrono::milliseconds wait, Duration patience);
    // Submits one job of the wanted roots.
    void submit_walk();
    // The evaluation thread ended on its own: a new one takes over.
    void replace_walker();
    // Keeps a walked root's result: by node, and by the name of each definition it is;
    // never over one of a later revision.
    void store_walked(NodeId root, const EvalResult& result, Revision revision);
    // `apply_news` for the walk of either lane.
    void apply_walk_news(std::optional<InFlight>& flight, eval::WalkNews news);
    // Submits the quick lane's walk when it has work (see `quick_walker`).
    void submit_quick();
    // Announces the problems that appeared and went away since the last announcement.
    void announce();
    // Raises the walk's cancel flag and throws its news away.
    void abandon_walk();
    // The file's text, or the failure logged.
    std::optional<std::string> read_text() const;

    Waker waker_;
    std::optional<std::string> file_name_;
    // The system refused a thread to replace the evaluation thread that ended; said once.
    bool walker_refused_ = false;
    // Raised by the watcher's wake: the next turn reads the file.
    std::shared_ptr<std::atomic<bool>> disk_changed_ = std::make_shared<std::atomic<bool>>(false);
    // Bumped by everything that may change what the picture or the facts show; a turn
    // builds them again only when it moved since they were built (or a disclosure is due).
    std::uint64_t changes_ = 0;
    std::uint64_t picture_at_ = 0;
    std::uint64_t facts_at_ = 0;
    std::shared_ptr<const Picture> picture_;
    std::shared_ptr<const Facts> facts_;
    // When a running mark of the last picture appears or goes.
    std::optional<Instant> disclosure_due_;
    // The symbols named `main` and `theme` (the first of each), found at load.
    std::optional<std::size_t> main_at_;
    std::optional<std::size_t> theme_at_;
    // The symbols whose value node is each node, from the last load: a walk of a large
    // document brings news of every symbol, and each finds its slots of `named_results`
    // here. Per node id, one more than the index of the first such symbol (0: none); per
    // symbol, one more than the index of the next symbol of the same node (0: the last).
    std::vector<std::uint32_t> first_symbol_;
    std::vector<std::uint32_t> next_symbol_;
    // The names written since the last walk was submitted: the roots that read them go
    // first in it.
    std::set<std::string> recent_writes_;
    // How long each root's last landed evaluation took.
    std::unordered_map<NodeId, std::chrono::nanoseconds> cost_;
    // The revision of each result in `node_results`: the two lanes land out of order.
    std::unordered_map<NodeId, Revision> landed_at_;
    // Per node id, one more than its place in `wanted` and in `wanted_last` when it was
    // last added there (see `resolve_held`).
    std::vector<std::uint32_t> wanted_at_;
    std::vector<std::uint32_t> wanted_last_at_;
};

// The watcher's callback: one `Wake::Changed` for an event any of whose paths has the
// document's file name as its last component, and for a rescan (changes went unseen);
// errors are ignored.
watch::Handler doc_change_handler(std::optional<std::string> file_name, Waker waker);

// The evaluation thread's callback: one `Wake::News` per news message that finds no other
// waiting (the next `Session::pump` takes every message that waits).
std::function<void()> news_waker(Waker waker);

// A walked List split into one result per member; anything else as a list of itself.
std::vector<std::optional<EvalResult>> splice_walked(const std::optional<EvalResult>& result);

} // namespace glimmer::session
