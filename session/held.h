#pragma once
// Held values and disclosure: what a view shows while some of its nodes are recomputed, and
// when it says that it is running.
//
//   Hold     the frozen state of a canvas while a write is recomputed
//   ViewCo   the bookkeeping of one view, kept over loads
//   Holds    the part: every view's bookkeeping, what each place of the scene last showed,
//            and the operations on them

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "eval/outcome.h"
#include "session/changes.h"
#include "value/node_id.h"
#include "value/value.h"

namespace glimmer::eval {
class Evaluator;
}

namespace glimmer::session {

// The frozen state of a canvas while a write that reached both its options (frames, camera)
// and its children is recomputed, so that new axes never frame old data.
struct Hold {
    // The option values to show: a copy of the view's `kept` when the hold was made.
    std::unordered_map<NodeId, Value> values;
    // The result to show per held child: what was known of it when it was first held.
    std::unordered_map<NodeId, eval::EvalResult> results;
    // The children the hold freezes.
    std::set<NodeId> nodes;

    // Copied whole: a view shows a copy of its hold (see `Holds::view_hold`).
    Hold();
    Hold(const Hold&);
    Hold(Hold&&) noexcept;
    Hold& operator=(const Hold&);
    Hold& operator=(Hold&&) noexcept;
    ~Hold();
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
    // The scene build that last showed the view: a view the scene no longer shows is due
    // no running mark (see `Holds::next_disclosure_due`).
    std::uint64_t build = 0;
};

class Holds {
public:
    // Reads the session's evaluator and its clock, which outlive it. A view may show held
    // results for `disclosure_delay` before it is shown as running.
    Holds(const eval::Evaluator& eval, const std::function<Instant()>& clock, Duration disclosure_delay)
        : eval_(eval), clock_(clock), disclosure_delay_(disclosure_delay) {}
    Holds(const Holds&) = delete;
    Holds& operator=(const Holds&) = delete;

    // The view's option node read `v` successfully: a hold made later shows it.
    void keep(NodeId view, NodeId option, const Value& v);
    // The option node read no value: a hold made later shows none of it.
    void forget_kept(NodeId view, NodeId option);
    // The view's hold as it stands; null when it has none.
    const Hold* hold_of(NodeId view) const;
    // Every view's bookkeeping, by the node whose value the view is.
    const std::unordered_map<NodeId, ViewCo>& views() const { return view_co_; }

    // Holds the children of views whose read sets meet `written` (see `Hold`), at the
    // results last known of them (`known`).
    void classify(const std::set<std::string>& written,
                  const std::unordered_map<NodeId, eval::EvalResult>& known);
    // A copy of the view's hold while some child of `kids` that it freezes is not current;
    // the hold is released otherwise.
    std::optional<Hold> view_hold(NodeId view, std::span<const NodeId> kids);
    // Records the view's build and answers whether it is shown as running.
    bool disclose(NodeId view, std::vector<NodeId> opts, std::vector<NodeId> kids, bool pending,
                  bool missing);
    // When the earliest running mark is due to appear or disappear.
    std::optional<Instant> next_disclosure_due() const;

    // ---- Places -------------------------------------------------------------------------
    //
    // A place is where a node shows in the scene (a cell of a block, a canvas's child, a
    // text's value), named by the path to it from `main`. An edit gives every view that
    // contains the edited definition a new node, which has no result until a walk lands it;
    // the place shows what its last node showed meanwhile, so that a reload never blanks
    // the page. Kept over loads.

    // The node the place showed a result of in the last build that showed any; none when it
    // showed none.
    std::optional<NodeId> shown_at(std::uint64_t place);
    // The place shows a result of `node` in the build under way.
    void showed(std::uint64_t place, NodeId node) { showing_.emplace_back(place, node); }
    // A scene build begins and ends.
    void start_build() {
        ++build_;
        showing_.clear();
    }
    void end_build();
    // A view whose node has no result yet shows what its place showed before: it counts as
    // pending under its own node, as if it showed a held result (see `disclose`).
    bool stand_in(NodeId view);

private:
    const eval::Evaluator& eval_;
    const std::function<Instant()>& clock_;
    const Duration disclosure_delay_;
    std::unordered_map<NodeId, ViewCo> view_co_;
    // What each place showed in the last build that showed anything, and in the build under
    // way, as (place, node). Noted at the cost of an append per place: the last build's list is
    // sorted only when a build asks it (a reload, once).
    std::vector<std::pair<std::uint64_t, NodeId>> shown_;
    std::vector<std::pair<std::uint64_t, NodeId>> showing_;
    bool shown_sorted_ = true;
    std::uint64_t build_ = 0;
};

} // namespace glimmer::session
