#pragma once
// The walk's scope: which definitions the next walk considers as roots beside those the scene
// wants.
//
//   WalkScope   after a load, the slots it can have changed; after writes, while every other
//               definition is settled, what the writes reach and what walks left unsettled;
//               otherwise every definition
//
// It belongs to the walk exchange, which tells it what happened (a load, writes, results
// landing, something it cannot follow) and asks it once per walk submitted.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/switches.h"
#include "value/node_id.h"

namespace glimmer::eval {
class Evaluator;
}

namespace glimmer::session {

class Program;

class WalkScope {
public:
    // Reads the loaded symbols, the evaluator's read sets and the session's switches, and
    // counts what it considered; all outlive it.
    WalkScope(const Program& doc, const eval::Evaluator& eval, const Switches& switches, Counters& counters)
        : doc_(doc), eval_(eval), switches_(switches), counters_(counters) {}

    // Whether a load that kept every memo narrows the walk it wants to the slots it can have
    // changed (`Switches::narrow_reloads`).
    bool narrows_reloads() const { return switches_.narrow_reloads; }

    // A load that kept every memo wants a walk of the slots it emptied, in order.
    void after_load(std::vector<std::size_t> slots) { reload_slots_ = std::move(slots); }
    // Something changed what every definition computes (a load that replaced the memos, a
    // state reset, a retry, a replaced evaluation thread): the next walk considers them all.
    void consider_every() {
        reload_slots_.reset();
        settled_ = false;
    }
    // Something the scope cannot follow may have unsettled any definition (a sweep of
    // instance ports, a quick lane that ended): the walk after writes considers every one.
    void lose_settled() { settled_ = false; }
    // A definition's node may no longer hold what its slot holds: the next walk after writes
    // considers it. Nothing to note while no walk has settled the definitions.
    void unsettle(NodeId node);
    void unsettle(const std::vector<NodeId>& nodes);

    // The slots the next walk considers, in order; none when it considers every definition.
    // `instances`: the evaluator holds instance ports, which are swept by what a walk touched,
    // so every walk considers every definition. `written`: the names written since the last
    // walk was submitted. Called once per walk submitted: it moves the scope on to that walk.
    std::optional<std::vector<std::size_t>> next(bool instances, const std::set<std::string>& written);


private:
    // The slots a walk after writes considers when every other definition is settled: the
    // definitions in `unsettled`, those that read a name in `written`, and the written ports'.
    std::vector<std::size_t> write_slots(const std::vector<NodeId>& unsettled,
                                         const std::set<std::string>& written) const;
    void forget_unsettled() {
        unsettled_.clear();
        unsettled_kept_ = 0;
    }

    const Program& doc_;
    const eval::Evaluator& eval_;
    const Switches& switches_;
    Counters& counters_;
    // The slots the walk a load wants considers, in order; none when that walk considers
    // every definition (it is not yet submitted, or something since changed what every
    // definition computes).
    std::optional<std::vector<std::size_t>> reload_slots_;
    // Whether a walk of every definition would pass over, without a word, every definition
    // whose node `unsettled_` does not hold: its memo current or standing, and its slot
    // holding the value the memo holds. Set by a walk that considered every definition; it
    // stays so while each change that could unsettle a definition puts its node in
    // `unsettled_`: a write (its readers), a walk (its roots, and the definitions whose memos
    // it merged), a result kept as anything but a value. What the exchange cannot follow
    // clears it. While it holds, the walk after writes considers what they reach, not every
    // definition: a scrub of a large document costs its readers.
    bool settled_ = false;
    // Kept free of repeats past a small factor of what it held at its last compaction.
    std::vector<NodeId> unsettled_;
    std::size_t unsettled_kept_ = 0;
};

} // namespace glimmer::session
