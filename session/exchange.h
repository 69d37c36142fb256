#pragma once
// The walk exchange: the evaluation threads, the walk job in flight on each, what the scene
// wants walked, and the results walks landed.
//
//   InFlight   the walk job submitted and not yet ended
//   Exchange   the part: submitting jobs, merging their news, the scene's reads of results
//
// The exchange belongs to the thread that drives the session. The evaluation threads read the
// published graph copy and the cancel flag of their job, nothing else of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "eval/outcome.h"
#include "session/changes.h"
#include "session/switches.h"
#include "session/walk_scope.h"
#include "value/node_id.h"

namespace glimmer {
class Graph;
}

namespace glimmer::eval {
class Evaluator;
class RootCuts;
class Walker;
struct WalkNews;
} // namespace glimmer::eval

namespace glimmer::session {

class Program;

using eval::EvalResult;
using eval::Revision;

// The walk job submitted and not yet ended.
struct InFlight {
    enum class State : std::uint8_t {
        // Its news is merged.
        Running,
        // A state reset, a retry or a load that replaced a fiber threw it away: its news is
        // dropped until its final message ends it.
        Abandoned,
    };
    // Shared with the job; raised, never lowered.
    std::shared_ptr<std::atomic<bool>> cancel;
    // The job's per-root flags: a write cuts the roots it reaches that nobody is shown, a
    // load those it reaches or leaves unasked.
    std::shared_ptr<eval::RootCuts> cuts;
    // The job's roots in order; the first `shown` are those the scene wanted.
    std::vector<NodeId> roots;
    std::size_t shown = 0;
    // The evaluator's revision when the job was made; every news message of it carries it.
    Revision revision = 0;
    // Ports committed on this thread since the job was made: results that read one land as
    // the last known (held) ones, never as current, and their limit failures are not kept.
    std::set<std::string> written{};
    State state = State::Running;
    // Each root's node and place, by node: made at the first cut while the job runs, so that
    // a write finds the roots it reaches among many by their nodes, not by a look at each.
    std::vector<std::pair<NodeId, std::uint32_t>> places{};
    // Ports whose values the loads since the job was made changed (or removed) without a
    // revision: a result or memo entry that read one is dropped, for it would pass as current.
    std::set<std::string> reloaded{};
    // A load came while the job ran: it walks what the document was, and its end is no
    // complete walk of the document that is (no sweep, no announcement).
    bool outlived_load = false;
    // How many of its roots' news has been taken: the roots from here on may still run.
    std::size_t landed = 0;
    // A quick lane's walk of the shown roots sent beside a walk a load outlived: the next walk
    // on the first lane waits for it, for it would compute the same roots again.
    bool beside_kept = false;
};

class Exchange {
public:
    // Reads and merges into the session's evaluator, reads the loaded graph and symbols;
    // both outlive it. `waker` is called from the evaluation threads when news waits. Each
    // walk job carries a copy of `before_compute` (the session's seam, which outlives it) as
    // it stands when the walk is submitted. The session's switches and counters outlive it.
    Exchange(eval::Evaluator& eval, const Program& doc, Changes& changes,
             const std::function<void(NodeId)>& before_compute, const Switches& switches,
             Counters& counters);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange();

    // Walks go out on the first lane only (the render verb, which waits for its walks anyway).
    void shut_quick_lane() { quick_cost_ = Duration::zero(); }
    // Starts the evaluation thread; its failure is the answer.
    Status<> start(std::function<void()> news_waker);
    // Raises the cancel flag of each walk in flight.
    void cancel();
    // Joins the evaluation threads (after `cancel`, each ends after the step it is in).
    void stop();

    // Called when a walk that ran to its end at its own revision has ended: every
    // definition has landed.
    void on_complete(std::function<void()> f) { completed_ = std::move(f); }

    // ---- What is in flight and wanted ------------------------------------------------------

    // No walk is in flight on either lane and none is wanted.
    bool idle() const { return !in_flight_ && !quick_flight_ && !walk_wanted_; }
    // The walk job in flight on the first lane, and on the quick lane (see `submit_quick`).
    const std::optional<InFlight>& in_flight() const { return in_flight_; }
    const std::optional<InFlight>& quick_flight() const { return quick_flight_; }
    bool walk_wanted() const { return walk_wanted_; }
    // Roots the scene wants walked first, then those walked after them.
    const std::vector<NodeId>& wanted() const { return wanted_; }
    const std::vector<NodeId>& wanted_last() const { return wanted_last_; }
    // Something the last walk did not see changed: the next pump submits a walk.
    void want_walk() { walk_wanted_ = true; }
    // A state reset or a retry changed what every walk computes: the walks in flight are
    // abandoned and a new one is wanted.
    void restart_walk() {
        abandon_walk();
        scope_.consider_every();
        walk_wanted_ = true;
    }
    // A scene build starts: the wanted lists are filled again by its `resolve_held` calls.
    void start_scene() {
        wanted_.clear();
        wanted_last_.clear();
    }
    // Adds `node` to the wanted roots unless they hold it: to `wanted_last` when `last`,
    // else to `wanted`.
    void want(NodeId node, bool last);
    // Moves `node` to the end of `wanted_last`, when it is there.
    void defer(NodeId node);

    // ---- Walked results ------------------------------------------------------------------

    // The last walked result of every walked root the scene wanted when it landed (or of one
    // kept before), and of every node the scene read current; kept over loads.
    const std::unordered_map<NodeId, EvalResult>& node_results() const { return node_results_; }
    // The last walked result of the symbol in slot `i` of the last load, none until a walk
    // lands one. A value is read from the memo of the node it landed for, where it is
    // already kept: a large document would otherwise keep each definition's value twice.
    const EvalResult* landed(std::size_t i) const;
    // The slots that may stand as problems, in order, each with its landed result: those
    // whose result is anything but a value, and the definitions named `main` (whose value
    // may contain failures). Kept as results land, so that the standing problems of a large
    // document cost its problems, not its definitions.
    const std::map<std::size_t, std::optional<EvalResult>>& apart() const { return apart_; }

    // ---- News ----------------------------------------------------------------------------

    // Applies every waiting news message, and (when `submit`) submits a walk when one is
    // wanted and none is in flight. Never blocks.
    void pump(bool submit);
    // Waits at most `patience` for the next news message of the first lane's walk; none when
    // nothing came. The caller applies it.
    std::optional<eval::WalkNews> next_news(Duration patience);
    // Whether the evaluation thread ended on its own: its news can no longer be sent.
    bool walker_ended() const;
    // Cuts the roots of the walks in flight that `written` reaches and nobody is shown,
    // and wants a walk that puts the roots reading them first.
    void note_writes(const std::set<std::string>& written);
    // Waits at most `patience` for the next news message of a walk in flight, the first
    // lane's before the quick lane's, and merges it. Fails with "the walk did not land" when
    // none came; nothing to wait for when no walk is in flight.
    Status<> take_news(Duration patience);
    // Merges one news message of the first lane's walk.
    void apply_news(eval::WalkNews news);
    // A load published a new graph and symbols, its seeding changing the ports in `changed`:
    // the walks in flight go on with the roots the load cannot reach (see `outlive_load`),
    // and every definition's slot is emptied but those the load cannot have changed: the
    // symbol keeps the node the slot last landed for, and reads no port, or its memo is
    // current and holds what the slot holds. The walk the load wants considers the emptied
    // slots alone: what the others hold is what a walk of them would land again.
    // `published`, when given, is the copy of the new graph that walk jobs read (made where
    // the load was prepared); else one is made here. Answers what of the old definitions'
    // results is let go of, for the caller to free where it costs nothing.
    std::shared_ptr<const void> loaded(const std::set<std::string>& changed,
                                       std::shared_ptr<const Graph> published = nullptr);
    // The graph copy the last load published.
    const std::shared_ptr<const Graph>& published() const { return shared_graph_; }
    // The nodes of the last load that the session asks its evaluator for by id and no node of
    // the graph reads (the agents'): walks keep their memos for it, as they keep their roots'.
    void keep_asked(std::vector<NodeId> nodes) {
        asked_ = std::make_shared<const std::vector<NodeId>>(std::move(nodes));
    }
    // How many definitions the last walk submitted on the first lane considered as roots
    // (every definition; after a load only those it can have changed; after writes only
    // those the writes reach and those the walks since left unsettled).
    std::size_t considered() const { return counters_.considered; }

    // ---- The scene's reads ---------------------------------------------------------------

    // The node's result for the scene: current, or the last known one marked held (and
    // a walk wanted). A result a walk of this revision landed for a node the evaluator keeps
    // no memo of is final too: no walk is wanted for it. The node joins `wanted_last` when
    // `last`, else `wanted`.
    std::pair<std::optional<EvalResult>, bool> resolve_held(NodeId node, bool last);
    // The node's result as it stands, current or the last known one held, for a scene that
    // shows what a place showed before an edit: it wants no walk, for no view of the
    // document that is asks for the node.
    std::pair<std::optional<EvalResult>, bool> peek_held(NodeId node) const;
    // Whether every node the scene resolved is current (or final, as above).
    bool shown_current() const;
    // The last walked result of the first definition named `name`; none before it lands.
    const EvalResult* named(std::string_view name) const;

private:
    friend struct ExchangeProbe;

    // Raises the walks' cancel flags and throws their news away.
    void abandon_walk();
    // A load that kept every memo came while walks run: each goes on, for a node means the
    // same expression in every load and gives the same value while the ports it reads hold
    // the same values. Cut are its roots still to run that no definition of the new document
    // is or reads (nobody will ask for them), and those whose last read set holds a port in
    // `changed` (`readers`, those nodes); what lands of the others is kept, and the walk the
    // load wants takes it up.
    void outlive_load(const std::set<std::string>& changed, const std::vector<NodeId>& readers);

    // A walk's roots in order, each once; the first `shown` are those the scene wants.
    struct Roots {
        std::vector<NodeId> order;
        // Checked off by id: the lists are long in a large document (every symbol, and a
        // node for every view of a large scene).
        std::vector<bool> seen;
        std::size_t shown = 0;
        void add(NodeId id);
    };
    // Submits one job of the wanted roots and the definitions the scope considers.
    void submit_walk();
    // The roots the scene wants, those that read what was just written first.
    Roots shown_roots() const;
    // How many nodes of the root's cone have no current memo, counted to a small bound: the
    // least a walk of it computes.
    std::size_t uncomputed(NodeId root) const;
    // Answers from the memo the roots a walk would only confirm, and answers the others
    // with the count of shown ones among them: those the walk job computes.
    std::pair<std::vector<NodeId>, std::size_t> unanswered(const Roots& roots, bool instances);
    // The slots the walk after a load considers; `slot_node_` and the slots it empties are
    // brought up to the new symbols on the way.
    std::vector<std::size_t> reload_slots();
    // Cuts the roots of `flight` at `from` or after whose node is one of `nodes`.
    static void cut_roots(InFlight& flight, const std::vector<NodeId>& nodes, std::size_t from);
    // Submits the quick lane's walk when it has work (see `quick_walker_`).
    void submit_quick();
    // Whether any of `roots` reads one of `nodes` through a chain of inputs (or is one).
    bool reads(const std::vector<NodeId>& roots, std::vector<NodeId> nodes) const;
    // The evaluation thread ended on its own: a new one takes over.
    void replace_walker();
    // Keeps a copy of `r` as the node's last result.
    void keep_result(NodeId node, const EvalResult& r);
    // Whether the scene wants the node: in `wanted` or `wanted_last`.
    bool wanted_now(NodeId node) const;
    // The last landed cost of the node's evaluation; none when none landed.
    std::optional<std::chrono::nanoseconds> cost_of(NodeId node) const;
    // Notes that a result of `revision` landed (or was read current) for the node.
    void note_landed(NodeId node, Revision revision);
    // A result of the evaluator's revision landed (or was read current) for the node.
    bool landed_this_revision(NodeId node) const;
    // Keeps a walked root's result: by node, and by the name of each definition it is;
    // never over one of a later revision.
    void store_walked(NodeId root, const EvalResult& result, Revision revision);
    // `apply_news` for the walk of either lane.
    void apply_walk_news(std::optional<InFlight>& flight, eval::WalkNews news);

    eval::Evaluator& eval_;
    const Program& doc_;
    Changes& changes_;
    const Switches& switches_;
    Counters& counters_;
    std::function<void()> news_waker_;
    std::function<void()> completed_;

    std::unique_ptr<eval::Walker> walker_;
    std::optional<InFlight> in_flight_;
    // The quick lane: a second evaluation thread, made at its first use, that walks the
    // shown roots known to be quick which a write left stale while a walk runs on the
    // first, so that a dragged control's own view lands while a heavy view is computed.
    std::unique_ptr<eval::Walker> quick_walker_;
    std::optional<InFlight> quick_flight_;
    std::unordered_map<NodeId, EvalResult> node_results_;
    // Per symbol slot, the node whose walked result landed for it; NO_NODE when none has.
    // Emptied by a load for each definition it may have changed; a load keeps a slot whose
    // symbol still has that node. (Slots rather than a map by name: a large document's every
    // walk lands a result for each definition.)
    static constexpr NodeId NO_NODE = NodeId(~0u);
    std::vector<NodeId> slot_node_;
    // Which definitions the next walk considers.
    WalkScope scope_;
    // The graph's count of fiber replacements at the last load: a replacement forgets every
    // memo, and the walk after it considers every definition.
    std::uint64_t fibers_at_load_ = 0;
    // The port names at the last load: a load reaches the readers of those it removed too.
    std::set<std::string> load_ports_;
    // Handed to every walk job (see `WalkJob::before_compute`).
    const std::function<void(NodeId)>& before_compute_;
    // See `apart`.
    std::map<std::size_t, std::optional<EvalResult>> apart_;
    std::vector<NodeId> wanted_;
    std::vector<NodeId> wanted_last_;
    bool walk_wanted_ = false;
    // A load came since the last walk was submitted on the first lane: the shown roots go out
    // in the order of what they compute (see `uncomputed`).
    bool after_load_ = false;
    // The graph copy walk jobs read, published at each load.
    std::shared_ptr<const Graph> shared_graph_;
    // See `keep_asked`; handed to every walk job.
    std::shared_ptr<const std::vector<NodeId>> asked_;
    // A shown root whose last evaluation took at most this long may take the quick lane;
    // zero shuts the lane.
    Duration quick_cost_ = std::chrono::milliseconds(8);
    // The system refused a thread to replace the evaluation thread that ended; said once.
    bool walker_refused_ = false;
    // The names written since the last walk was submitted: the roots that read them go
    // first in it.
    std::set<std::string> recent_writes_;
    // The tables below are by node id, a slot per node of the graph: a large document walks a
    // root for every definition, and a slot costs a few bytes where a hash node costs dozens.
    //
    // Per node id, how long its last landed evaluation took in nanoseconds, plus one and
    // saturated (0: none landed).
    std::vector<std::uint32_t> cost_;
    // Per node id, one more than the revision of the result last landed or read current for
    // it (0: none): the two lanes land out of order.
    std::vector<Revision> landed_at_;
    // Per node id, one more than the revision at which `store_walked` last kept a value for
    // it (0: none since the last load, or a failure): a walk does not keep again the result
    // of a current root whose memo has not changed since, and so costs a large document's
    // unchanged definitions a look at their memo each.
    std::vector<Revision> landed_value_;
    // Per node id, one more than its place in `wanted` and in `wanted_last` when it was
    // last added there (see `resolve_held`).
    std::vector<std::uint32_t> wanted_at_;
    std::vector<std::uint32_t> wanted_last_at_;
};

// Grows a table by node id to `size` slots. Its capacity goes to the size and an eighth
// more, not to twice what it held: such a table has a slot for each node of a large graph,
// and a reload adds few nodes to it.
template <typename T> void grow_to(std::vector<T>& table, std::size_t size) {
    if (size > table.capacity())
        table.reserve(size + size / 8);
    table.resize(size, T{});
}

// A walked List split into one result per member; anything else as a list of itself.
std::vector<std::optional<EvalResult>> splice_walked(const std::optional<EvalResult>& result);

} // namespace glimmer::session
