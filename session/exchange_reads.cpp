#include "session/exchange.h"

// The walk exchange's side that the scene reads: each node's result, current or the last
// known one held, the walk it wants next, and walked lists split into their members. Apart
// from submitting and merging (exchange.cpp), it reads only the evaluator's memo.
//
// Sections: the scene's reads; splicing walked lists.

#include <algorithm>

#include "eval/evaluator.h"
#include "session/program.h"

namespace glimmer::session {

// ---- The scene's reads -------------------------------------------------------------------

namespace {

// Adds `node` to `list` unless the list holds it. `at` remembers, per node id, one more than
// the place the node was last added at; the list itself confirms the mark, so a mark left
// from before the list was emptied is never taken for the node being there, and the test
// costs one lookup however long the list (a large scene wants a node for each view).
void add_once(std::vector<NodeId>& list, std::vector<std::uint32_t>& at, NodeId node) {
    if (node >= at.size())
        grow_to(at, std::size_t(node) + 1);
    const std::uint32_t k = at[node];
    if (k != 0 && k <= list.size() && list[k - 1] == node)
        return;
    list.push_back(node);
    at[node] = std::uint32_t(list.size());
}

} // namespace

void Exchange::want(NodeId node, bool last) {
    if (last)
        add_once(wanted_last_, wanted_last_at_, node);
    else
        add_once(wanted_, wanted_at_, node);
}

void Exchange::defer(NodeId node) {
    auto at = std::find(wanted_last_.begin(), wanted_last_.end(), node);
    if (at == wanted_last_.end())
        return;
    wanted_last_.erase(at);
    wanted_last_.push_back(node);
    for (std::size_t i = 0; i < wanted_last_.size(); ++i)
        wanted_last_at_[wanted_last_[i]] = std::uint32_t(i + 1);
}

std::pair<std::optional<EvalResult>, bool> Exchange::resolve_held(NodeId node, bool last) {
    want(node, last);
    // Most nodes of a scene are current at its turn: their memo entries are read as they
    // stand, and verified only when they are not.
    if (const EvalResult* now = eval_.current(node)) {
        keep_result(node, *now);
        note_landed(node, eval_.revision());
        return {*now, false};
    }
    if (std::optional<EvalResult> r = eval_.verify_current(doc_.graph, node)) {
        keep_result(node, *r);
        note_landed(node, eval_.revision());
        return {std::move(r), false};
    }
    auto known = node_results_.find(node);
    // A walk of this revision landed the node and left no memo to read: another walk would
    // land the same again, and one after it, so the turns would never go idle. What landed
    // is the answer.
    if (known != node_results_.end() && landed_this_revision(node))
        return {known->second, false};
    walk_wanted_ = true;
    if (known == node_results_.end())
        return {std::nullopt, true};
    return {known->second, true};
}

std::pair<std::optional<EvalResult>, bool> Exchange::peek_held(NodeId node) const {
    if (const EvalResult* now = eval_.current(node))
        return {*now, false};
    auto known = node_results_.find(node);
    if (known == node_results_.end())
        return {std::nullopt, true};
    return {known->second, !landed_this_revision(node)};
}

bool Exchange::landed_this_revision(NodeId node) const {
    return node < landed_at_.size() && landed_at_[node] == eval_.revision() + 1;
}

bool Exchange::shown_current() const {
    auto all = [&](const std::vector<NodeId>& list) {
        return std::all_of(list.begin(), list.end(), [&](NodeId id) {
            return eval_.current(id) != nullptr || (landed_this_revision(id) && node_results_.count(id));
        });
    };
    return all(wanted_) && all(wanted_last_);
}

const EvalResult* Exchange::landed(std::size_t i) const {
    if (i >= slot_node_.size() || slot_node_[i] == NO_NODE)
        return nullptr;
    if (auto kept = apart_.find(i); kept != apart_.end() && kept->second)
        return &*kept->second;
    const eval::Memo* m = eval_.memo_of(slot_node_[i]);
    return m ? &m->result : nullptr;
}

const EvalResult* Exchange::named(std::string_view name) const {
    for (std::size_t i = 0; i < doc_.symbols.size(); ++i)
        if (doc_.symbols[i].name == name)
            return landed(i);
    return nullptr;
}

// ---- Splicing walked lists ---------------------------------------------------------------

std::vector<std::optional<EvalResult>> splice_walked(const std::optional<EvalResult>& result) {
    if (result && result->is_value())
        if (const auto* items = result->value().if_list()) {
            std::vector<std::optional<EvalResult>> out;
            out.reserve(items->size());
            for (const Value& v : *items)
                out.emplace_back(EvalResult(v));
            return out;
        }
    return {result};
}

} // namespace glimmer::session
