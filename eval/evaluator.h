#pragma once
// The evaluator: demand-driven, memoised evaluation of one graph's nodes, as its owners (the
// session, the walks, render and the tools) call it.
//
//   Evaluator         the memo with its revision stamps and read sets, the ports, the frames
//                     of running loops, instance state, the cancel flag; held, not handed out
//   core (engine.cpp)       eval, eval_capped, current, verify_current, and inside it child,
//                           eval_open, verify, inputs_since
//   ports (commit.cpp)      commit, adapt_write, invalidate_port, merging a walk's memo
//   the interpreter and the families of nodes (eval/interp_entries.h, which only eval/
//                           includes): compute, gather, fusion, views, comprehensions, folds
//
// An evaluator belongs to one thread. The session keeps one for the main thread; a walk job
// builds its own from copies of its limits and tables. The only state another thread touches is the
// cancel flag. Node ids always come from the graph the evaluator is used with.
//
// Depth. Evaluation recurses through operands, one native level per node. A cone deeper
// than DEPTH_LIMIT levels is not refused: the evaluation unwinds (as a cancellation that is
// never memoised) to its outermost call, which evaluates the node that stood too deep on
// its own and then tries again; each round memoises that node, so the next one passes it at
// once. Only nodes with an open depth (read a loop's frame, never memoised) cannot be taken
// out that way: past OPEN_DEPTH_LIMIT levels they fail with a worded limit failure. So code
// that evaluates operands must pass a Cancelled operand up unchanged, memoise and cache
// nothing on the way, and restore the frames it replaced, exactly as for a raised flag.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/result.h"
#include "eval/frame.h"
#include "eval/node_table.h"
#include "eval/outcome.h"
#include "eval/value_limits.h"
#include "value/node_id.h"

namespace glimmer {
// The graph whose nodes the evaluator computes (elab/graph.h): handed to every call; the
// evaluator keeps no reference to it.
class Graph;
} // namespace glimmer

namespace glimmer::data {
// The record of the data files `load` reads while other programs write them (data/live.h).
class LiveFiles;
} // namespace glimmer::data

namespace glimmer::eval {

// The fusion plan of one node (eval/compiled/fuse.h): only the evaluator's fusion and the walks that
// hand plans on ever look inside one.
struct FusePlan;
// How many readers each node of a graph has (eval/release.h): only the evaluator's memo
// release and the walks that hand the counts on look inside.
struct ReaderCounts;
// Which calls of a fold's step may change the accumulator in place (eval/reuse.h).
struct ReusePlan;
// The nodes of a fold's step while its loop runs them as one program (below).
class StepNodes;
class Evaluator;
// What a fold node keeps between the times a loop around it meets it (eval/fold.cpp).
struct FoldMeeting;

// Native levels of evaluation before the deepest node is taken out and evaluated from the
// outermost call; and the bound for nodes that cannot be taken out.
inline constexpr std::uint32_t DEPTH_LIMIT = 256;
inline constexpr std::uint32_t OPEN_DEPTH_LIMIT = 1024;

// The most bytes a `fold`'s history may hold by default: it keeps the seed and every step's
// accumulator, so a long fold over a large accumulator is refused past this.
inline constexpr std::uint64_t HISTORY_BYTES = std::uint64_t(1) << 30;

// Whether a port name is an instance port of a body-local state ("#state:…").
bool is_instance_port(std::string_view name);

// Memos holding fewer bytes of arrays than this are never released (see `Release`):
// dropping a small memo saves nothing worth a recomputation's risk.
inline constexpr std::uint64_t RELEASE_FROM_BYTES = std::uint64_t(1) << 20;

// What lets an evaluator release memos that nothing will ask for again. A node's memo is
// released once every reader the graph gives it (each edge counted) has been computed and
// memoised reading no port: such a reader is confirmed at every later revision without
// being computed, so it never asks again. Only arrays (and Lists of them) of at least
// `from_bytes` go; a view never releases what it reads (the scene reads a view's children
// from the memo), nor is a node of `kept` ever released (the roots, and the nodes its owner
// asks for by id). A released node asked again later is computed again, to the same value.
struct Release {
    // Indexed by node id; ids past its end are not kept.
    std::vector<bool> kept;
    std::uint64_t from_bytes = RELEASE_FROM_BYTES;
};

// The answer of `verify`.
struct Verified {
    enum class Tag : std::uint8_t { Current, Stale, Cancelled };
    Tag tag;
    // The memoised result when current.
    std::optional<EvalResult> result;

    static Verified current(EvalResult r) { return {Tag::Current, std::move(r)}; }
    static Verified stale() { return {Tag::Stale, std::nullopt}; }
    static Verified cancelled() { return {Tag::Cancelled, std::nullopt}; }
};

// The answer of `inputs_since`.
enum class Inputs : std::uint8_t { Unchanged, Changed, Cancelled };

// What the evaluator did, for benchmarks and tests, and for the evaluation thread, which
// looks for new memo entries only after a root that computed or confirmed something: never
// read by evaluation itself.
struct EvalStats {
    // Calls of `compute` (through `eval` and `eval_open`).
    std::uint64_t computed = 0;
    // Memos re-stamped by `verify` without recomputation.
    std::uint64_t confirmed = 0;
    // Times the evaluation unwound to take out a node that stood too deep.
    std::uint64_t unwound = 0;
    // Memos dropped under `Settings::release`, and the bytes of arrays they held.
    std::uint64_t released = 0;
    std::uint64_t released_bytes = 0;
    // Comprehensions built flat for the one `flatten` that reads them (see
    // `Interp::flattened_for`), never held in their own shape.
    std::uint64_t built_flat = 0;
    // Compiled runs of a fold's steps begun, by plan (`FoldPlan`, eval/compiled/fold_program.h):
    // a test reads them to see that a fold it expects to run compiled does.
    std::array<std::uint64_t, 16> fold_plans{};
    // Numbers a compiled step wrote as text itself, as `fmt` writes them, without calling it.
    std::uint64_t numbers_written = 0;
    // Values a fold's step changed in place because nothing else held them (eval/reuse.h):
    // a test reads it to see the in-place path taken, or not taken.
    std::uint64_t reused = 0;
    // Guards and steps of folds evaluated by their program (eval/compiled/step_program.h)
    // rather than node by node: a test reads it to see the program taken.
    std::uint64_t program_steps = 0;
    // Operators on two numbers and `len` calls a step's program answered itself, without the
    // interpreter's routers around them: a test reads it to see that lane taken.
    std::uint64_t program_direct = 0;
    // List and Map literals a step's program wrote item by item into the place a `concat` or
    // `merge` grows in place, never built as values of their own: a test reads it to see
    // that lane taken.
    std::uint64_t literals_unbuilt = 0;
    // Times a fold met again inside a loop took its header from its last meeting rather than
    // evaluating it: a test reads it to see that path taken.
    std::uint64_t headers_kept = 0;
    // `fmt` calls of one number answered without the builtin's frame (`fmt_number`): a test
    // reads it to see that route taken.
    std::uint64_t numbers_formatted = 0;
    // `if`s of a step whose taken branch met the accumulator's fiber where the frame holds
    // it, without reading the accumulator into the step: a test reads it to see that lane taken.
    std::uint64_t branches_met_in_place = 0;
    // Reads of a step (`len(s)`, `s[rel(-1)]`, `m["n"]`) answered from the accumulator where
    // the frame holds it, lent rather than copied into the step: a test reads it to see that
    // lane taken.
    std::uint64_t accumulators_lent = 0;
    // Reads of a step's element copied from the frame by their readers rather than read into
    // the step and handed out of it: a test reads it to see that lane taken.
    std::uint64_t elements_lent = 0;
    // Values a step made and handed to one `+`, `append`, `concat` or `merge` alone, grown
    // there where they lay rather than copied (`t + fmt(i) + ","`, `concat(concat(l, b), [0])`:
    // a taker's answer grown again): a test reads it to see that lane taken.
    std::uint64_t grown_alone = 0;
    // Places a step's taker found held once without asking the reads of the step that might
    // hold them to let go (eval/reuse.cpp, `place_of`): a test reads it to see that path taken.
    std::uint64_t places_held_once = 0;
    // Numeric sub-expressions of a step (`sin(i * 0.7) > 0.3`) computed as one cell by flat
    // operations rather than node by node (eval/compiled/step_program.h, `Numbers`): a test
    // reads it to see that lane taken.
    std::uint64_t numbers_as_one = 0;
    // Nodes of a step read by a loop inside it from the step's program, once a step rather
    // than at each meeting of the loop: a test reads it to see that path taken.
    std::uint64_t read_around = 0;
};

// The evaluator's state comes in three parts, each defined once:
//   Limits   what every evaluator of a session obeys: the session's own and each walk job's,
//            copied from the session's. Evaluation never changes them; a reload keeps them.
//   Tables   what a walk job copies from the session's evaluator, and what its news merges
//            back: the memo, read sets, ports and the revision they stand at.
//   Work     the working state of evaluations under way, which a throw may leave half-way
//            and a change of what nodes mean makes stale: `restart` begins it anew.
// The evaluator holds the three: its owners ask through its verbs and copy the first two
// with `limits()` and `tables()`, and only eval/ reaches inside (eval/interp_entries.h).
// Beside them, and outliving a restart, the evaluator's two ends toward its owner:
//   Settings what the owner gives an evaluation (a walk's flags and hooks, a test's switches):
//            evaluation reads them and never writes them.
//   Outputs  what evaluation gives back (instances touched, names written and committed,
//            statistics, the memos made current): the owner reads or takes them.

// The nodes of a fold's step while its loop runs them as one program (eval/compiled/
// step_program.h is the one kind): a call that grows a place in place has the program let go
// of the place. The core never asks it for a node: what the interpreter computes inside a
// step it computes from the frames, as without a program. Declared with the core, which
// depends on no compiled form of a step.
class StepNodes {
public:
    // Drops the current step's result of `node`, so that the frame holds the value it read
    // alone.
    virtual void forget(NodeId node) = 0;
    // The current step's result of `node`, computed on the first ask, where the step holds it;
    // null otherwise: a loop inside the step reads it so once a step, not once a meeting.
    virtual const EvalResult* result_of(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) = 0;

protected:
    ~StepNodes() = default;
};

struct Limits {
    // The budget a capped evaluation starts with.
    std::uint64_t ceiling = STEP_CEILING;
    // The bytes a fold's history may hold.
    std::uint64_t history_limit = HISTORY_BYTES;
    // The bytes the document's values may hold (base/budget.h says what is counted): every
    // evaluation runs under it.
    std::uint64_t memory_budget = glimmer::budget::default_bytes();
};

struct Tables {
    // A job copies the tables once (the memo and read sets share their entries with the
    // copy until written). The copies, moves and destruction are in commit.cpp.
    Tables() = default;
    Tables(const Tables&);
    Tables& operator=(const Tables&);
    Tables(Tables&&) noexcept;
    Tables& operator=(Tables&&) noexcept;
    ~Tables();

    MemoTable memo;
    // The read set of each node's last computation; replaced at each, never removed.
    ReadTable reads;
    // Document ports, document state, and instance ports "#state:…".
    std::unordered_map<std::string, Value> ports;
    // The revision at which a commit last changed each port; seeding never writes here.
    std::unordered_map<std::string, Revision> port_revs;
    // The failure of a port's initial expression, while the port has no value.
    std::unordered_map<std::string, EvalError> port_errors;
    Revision revision = 0;
};

struct Work {
    // Node computations still allowed inside a capped evaluation; absent when uncapped.
    std::optional<std::uint64_t> budget;
    // The frames of the running folds and comprehensions, by header depth.
    FrameTable frames;
    // Results of open nodes under the current frames; cleared at every step of a loop.
    OpenResults open_results;
    // Whether a node's cone holds a state node.
    std::unordered_map<NodeId, bool> state_cones;
    // The in-place plan of each fold node met so far (null: it has none), and the plan of
    // the fold whose step is being evaluated now, none inside any other loop (eval/reuse.h).
    std::unordered_map<NodeId, std::shared_ptr<const ReusePlan>> reuse_plans;
    const ReusePlan* reuse = nullptr;
    // The innermost program whose step is being evaluated now (eval/compiled/step_program.h).
    StepNodes* step = nullptr;
    // What each fold node met inside a loop keeps for its next meeting, and the count of
    // outermost calls so far: a header kept in one call is not read in another, where a
    // commit may have changed what it reads.
    NodeTable<std::shared_ptr<FoldMeeting>> fold_meetings;
    std::uint64_t outermost_calls = 0;
};

// What stops an evaluation between the steps of its loops: read once per step (a relaxed
// load each), this is the one definition of "cancelled" that every loop asks.
struct CancelFlags {
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* cut = nullptr;
    bool raised() const noexcept {
        return (cancel && cancel->load(std::memory_order_relaxed)) || (cut && cut->load(std::memory_order_relaxed));
    }
};

// What an owner gives an evaluation. The walk sets the flags, the release and the hooks
// before each job or root; the two switches are the differential tests', which compare
// a fast path with the plain one. Evaluation reads these and never writes them.
struct Settings {
    // The cancel flag of the walk job this evaluator serves; none on the main thread.
    std::shared_ptr<std::atomic<bool>> cancel;
    // The data files `load` reads, as their owner keeps them: a session hands its record to
    // its own evaluator and to each walk's, so that a file read while it is being written
    // answers its last whole value on every thread. None: each `load` reads its file as a
    // one-off reader does, keeping nothing.
    std::shared_ptr<data::LiveFiles> files;
    // The flag of the one root of that job being evaluated: raised, it cuts that root short
    // as the cancel flag would, and leaves the job's other roots alone.
    std::shared_ptr<std::atomic<bool>> cut;
    // When set, the node whose computation, once it ends with a result, raises `cut`: the
    // root keeps what it computed up to there and computes nothing more. (A load leaves a
    // root the new document no longer reads at the end of the work it still wants.) A node
    // no graph holds (~0) when none.
    std::shared_ptr<std::atomic<NodeId>> cut_after;
    // When set, holds the node of the memoised computation under way, the innermost, for the
    // thread that owns the job to see, and the one it interrupted again as each ends.
    std::shared_ptr<std::atomic<NodeId>> computing;
    // When set, memos that nothing will ask for again are dropped as evaluation goes (see
    // `Release`). A walk's evaluator sets it; the session's own keeps every memo.
    std::optional<Release> release;
    // Whether the id of every memo entry made current is listed in `Outputs::made_current`:
    // the evaluation thread asks, to send what a root made current.
    bool list_made_current = false;
    // When set, called with each node just before it is computed: a test raises a flag at a
    // chosen node of a long cone with it. Never set by the program.
    std::function<void(NodeId)> before_compute;
    // Whether a comprehension's body, a fold's step and a text a reduce joins may run as
    // compiled programs (eval/compiled/block_program.h, eval/compiled/fold_program.h), which
    // answer what the interpreter answers; the differential test turns it off to compare the two.
    bool compile_bodies = true;
    // Whether a literal beneath another node is read from the graph each time rather than
    // memoised (see `Evaluator::read_literal`); the differential test turns it off to compare
    // the two.
    bool read_literals = true;
    // Whether a fold's step changes in place a value that nothing else holds (eval/reuse.h)
    // rather than building a new one; the differential test turns it off to compare the two.
    bool reuse_unique = true;
};

// What evaluation gives back to its owner, who reads it or takes it with the evaluator's
// `take_…` verbs; only evaluation writes it.
struct Outputs {
    // The instance ports evaluation touched, per state serial.
    std::unordered_map<std::uint64_t, std::set<std::string>> instances;
    // Names written by commits since the owner last took the set.
    std::set<std::string> written;
    // Names whose current value came from a commit, not from seeding.
    std::set<std::string> committed;
    EvalStats stats;
    // Under `Settings::list_made_current`, the id of every memo entry this evaluator made
    // current (computing it, or confirming it unchanged), repeats included: the evaluation
    // thread finds what a root made current here rather than in a pass over the whole memo.
    std::vector<NodeId> made_current;
};

class Evaluator {
public:
    Evaluator();
    // An evaluator under `limits` over `tables`, its working state empty.
    Evaluator(const Limits& limits, Tables tables);
    Evaluator(Evaluator&&) noexcept;
    Evaluator& operator=(Evaluator&&) noexcept;
    ~Evaluator();

    // The parts, for copying into a job or another evaluator of the same session.
    const Limits& limits() const { return limits_; }
    const Tables& tables() const { return tables_; }

    // ---- What the owner gives and takes -------------------------------------------------

    Settings& settings() { return settings_; }
    const Settings& settings() const { return settings_; }
    const Outputs& outputs() const { return outputs_; }
    // Whether commits wrote names since the owner last took them.
    bool has_written() const { return !outputs_.written.empty(); }
    // Takes the names written by commits since the last take.
    std::set<std::string> take_written();
    // Names whose current value came from a commit, not from seeding.
    const std::set<std::string>& committed() const { return outputs_.committed; }
    // Takes the instance ports evaluation touched since the last take, per state serial.
    std::unordered_map<std::uint64_t, std::set<std::string>> take_instances();

    // ---- Evaluation ---------------------------------------------------------------------

    // The node's value at the current revision, reusing, confirming or recomputing its memo.
    EvalResult eval(const Graph& g, NodeId node);
    // `eval` with at most the ceiling's node computations.
    EvalResult eval_capped(const Graph& g, NodeId node);
    // The memoised result when it is valid at the current revision; checks nothing.
    const EvalResult* current(NodeId node) const;
    // The memoised result when it can be confirmed without computing anything.
    std::optional<EvalResult> verify_current(const Graph& g, NodeId node);
    // The flags that stop this evaluation: the job's cancel flag and the root's cut flag.
    CancelFlags cancel_flags() const { return CancelFlags{settings_.cancel.get(), settings_.cut.get()}; }
    // Whether the cancel flag or the root's cut flag is up.
    bool cancelled_now() const { return cancel_flags().raised(); }

    // ---- Limits -------------------------------------------------------------------------

    // The bytes the document's values may hold: every evaluation runs under it, and so does
    // showing a value.
    std::uint64_t memory_budget() const { return limits_.memory_budget; }
    void set_memory_budget(std::uint64_t bytes) { limits_.memory_budget = bytes; }

    // ---- The memo as its owner reads it -------------------------------------------------

    // The revision the tables stand at: one more for each committed batch.
    Revision revision() const { return tables_.revision; }
    // The node's memo, current or not; none when the node was never computed or was forgotten.
    const Memo* memo_of(NodeId node) const { return tables_.memo.find(node); }
    // The read set of the node's last computation; none when the node has no memo.
    const ReadSet* reads_of(NodeId node) const { return tables_.reads.find(node); }
    // Forgets the node's memo, so that the next `eval` computes it afresh: a benchmark times
    // one computation so. Its readers are found stale by their own stamps.
    void forget(NodeId node) { tables_.memo.erase(node); }
    // Whether any instance port "#state:…" holds a value: a walk sweeps them by what it
    // touched, so while there are any, no memo stands without a walk.
    bool holds_instance_ports() const;
    // Whether no port the node read, nor the node itself when it is a port, was written by a
    // commit after `m`, the node's memo, was last confirmed: a walk would only confirm it.
    // False when the memo holds no read set for the node.
    bool unwritten_since(const Graph& g, NodeId node, const Memo& m) const;
    // Merges what a walk made current into the memo. Entries computed before a write are
    // true of the revision they carry: merged with it, they are stale at the new one and
    // computed again when next asked. An entry never replaces one confirmed later, and with
    // `written_since` a limit failure is not merged (the write may have lifted the limit).
    void merge_walk(std::span<const WalkMemo> memos, bool written_since);
    // Removes the instance ports of each serial in `live` that are not among its names;
    // serials absent from `live` keep every instance.
    void sweep_instances(const std::unordered_map<std::uint64_t, std::set<std::string>>& live);

    // ---- Ports --------------------------------------------------------------------------

    // The value the port holds; none before seeding gives it one, or after its initial failed.
    const Value* port(const std::string& name) const {
        auto it = tables_.ports.find(name);
        return it == tables_.ports.end() ? nullptr : &it->second;
    }
    // Every port's value, by name: what a gesture reads to word its writes.
    const std::unordered_map<std::string, Value>& port_values() const { return tables_.ports; }
    // The names of the ports that hold a value or the failure of their initial.
    std::set<std::string> port_names() const;
    // The nodes whose last computation read any of the names.
    std::vector<NodeId> readers_of(const std::set<std::string>& names) const { return tables_.reads.readers(names); }
    // One new revision for a batch of port writes, or the refusal of the whole batch.
    Result<Unit, Msg> commit(std::vector<std::pair<std::string, Value>> batch);
    // The value as a port would store it: an interval written to a Frame port keeps its scale.
    Value adapt_write(const std::string& name, Value v) const;
    // Removes the memo of every node whose read set holds the name.
    void invalidate_port(std::string_view name);
    // Drops the values of the named ports, so that the next seeding gives each its initial
    // again; answers how many held a value.
    std::size_t reset_ports(const std::vector<std::string>& names);
    // Whether a memoised failure or a port's error ran into a limit (the step ceiling, a
    // fold's iteration cap, the memory budget): asked every turn that builds the footer, it
    // costs those failures, not the whole memo.
    bool holds_limit_failure() const;
    // Forgets every memoised failure and port error that ran into a limit, so that it is
    // computed again.
    void forget_limit_failures();
    // Forgets the memoised failures that ran into a limit under the nodes `held` answers
    // false for: those of definitions an edit replaced, which no document now reads.
    void forget_limit_failures_unless(const std::function<bool(NodeId)>& held);
    // Forgets everything memoised, with the working state that goes with it; the limits,
    // ports, their revisions, errors and written marks stay.
    void forget_memos();

private:
    // The interpreter, the families of nodes and the walks reach the parts and the core's
    // inner entries through `Interp` (eval/interp_entries.h), which only eval/ includes.
    friend struct Interp;
    // Tests set up tables that no document reaches in a test's time through their probe.
    friend struct EvaluatorProbe;

    // Begins the working state anew, keeping limits, tables, settings and outputs.
    void restart();
    // How the interpreter evaluates an operand: its read set joins `reads`.
    EvalResult child(const Graph& g, NodeId node, ReadSet& reads);
    // An open node under the current frames, cached in `open_results` until the next step.
    EvalResult eval_open(const Graph& g, NodeId node, ReadSet& reads);
    // Whether a memoised node is current, confirming it when no input changed. The node
    // must have a memo. With `deep`, stale operands are recomputed on the way.
    Verified verify(const Graph& g, NodeId node, bool deep);
    // Whether any of `nodes` changed after `since`, asked in order.
    Inputs inputs_since(const Graph& g, std::span<const NodeId> nodes, Revision since, bool deep);

    EvalResult eval_nested(const Graph& g, NodeId node);
    EvalResult eval_from_top(const Graph& g, NodeId node);
    EvalResult drive(const Graph& g, NodeId node);
    EvalResult eval_open_nested(const Graph& g, NodeId node, ReadSet& reads);
    Verified verify_nested(const Graph& g, NodeId node, bool deep);
    EvalResult store(NodeId node, EvalResult r, ReadSet&& rs);
    EvalResult read_literal(const Graph& g, NodeId node);
    // Counts the reads of a node just memoised and releases the memos it was the last to
    // read (see `Release`).
    void release_read(const Graph& g, NodeId reader);
    bool charge(NodeId node, bool literal);
    void charge_refund();

    Limits limits_;
    Tables tables_;
    Work work_;
    Settings settings_;
    Outputs outputs_;

    // The working state of the core that evaluation code outside it never sees.
    struct Scratch {
        // Native levels of eval, eval_open and shallow verify now running.
        std::uint32_t depth = 0;
        // While unwinding: the node that stood too deep, to be taken out by the outermost call.
        std::optional<NodeId> unwind;
        // For the outermost call: the results of taken-out nodes that the memo does not hold
        // (a spent budget), and the nodes a shallow verify found stale.
        std::unordered_map<NodeId, EvalResult> settled;
        std::unordered_set<NodeId> stale;
        // While a view computes: the literals evaluated beneath it are memoised, as the
        // scene reads a view's children and options from the memo by id.
        bool keep_literals = false;
        // The fusion plan of each operator node computed so far; null for a node without one.
        NodeTable<std::shared_ptr<const FusePlan>> fuse_plans;
        // Under `Settings::release`: the graph's reader counts, made when first needed, and how many of
        // each node's readers have been memoised reading no port.
        std::shared_ptr<ReaderCounts> readers;
        std::vector<std::uint8_t> consumed;
    };
    Scratch scratch_;
};

} // namespace glimmer::eval
