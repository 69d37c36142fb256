// Held values and disclosure: what the scene shows while some of its nodes are being
// recomputed, and when it says so.
//
// Sections: holds made by writes; the scene's reads; disclosure.

#include <algorithm>

#include "session/session.h"

namespace glimmer::session {

// ---- Holds made by writes ----------------------------------------------------------------

void Session::classify(const std::set<std::string>& written) {
    auto read_written = [&](NodeId id) {
        const eval::ReadSet* rs = eval.reads.find(id);
        if (!rs)
            return false;
        for (const std::string& n : *rs)
            if (written.count(n))
                return true;
        return false;
    };
    for (auto& [view, co] : view_co) {
        std::vector<NodeId> hit;
        for (NodeId k : co.kids)
            if (read_written(k))
                hit.push_back(k);
        if (hit.empty())
            continue;
        // Only a write that moves the options too freezes the view: new axes must never
        // frame old data, but old axes over fresh data are merely late.
        if (!co.hold) {
            if (std::none_of(co.opts.begin(), co.opts.end(), read_written))
                continue;
            co.hold = Hold{co.kept, {}, {}};
        }
        for (NodeId k : hit) {
            co.hold->nodes.insert(k);
            // The first result held stays: a burst of writes shows what was on screen
            // before the first of them.
            auto known = node_results.find(k);
            if (known != node_results.end() && !co.hold->results.count(k))
                co.hold->results.emplace(k, known->second);
        }
    }
}

// ---- The scene's reads -------------------------------------------------------------------

namespace {

// Adds `node` to `list` unless the list holds it. `at` remembers, per node id, one more than
// the place the node was last added at; the list itself confirms the mark, so a mark left
// from before the list was emptied is never taken for the node being there, and the test
// costs one lookup however long the list (a large scene wants a node for each view).
void want(std::vector<NodeId>& list, std::vector<std::uint32_t>& at, NodeId node) {
    if (node >= at.size())
        at.resize(std::size_t(node) + 1, 0);
    const std::uint32_t k = at[node];
    if (k != 0 && k <= list.size() && list[k - 1] == node)
        return;
    list.push_back(node);
    at[node] = std::uint32_t(list.size());
}

} // namespace

std::pair<std::optional<EvalResult>, bool> Session::resolve_held(NodeId node, bool last) {
    if (last)
        want(wanted_last, wanted_last_at_, node);
    else
        want(wanted, wanted_at_, node);
    // Most nodes of a scene are current at its turn: their memo entries are read as they
    // stand, and verified only when they are not.
    if (const EvalResult* now = eval.current(node)) {
        node_results.insert_or_assign(node, *now);
        landed_at_[node] = eval.revision;
        return {*now, false};
    }
    if (std::optional<EvalResult> r = eval.verify_current(graph, node)) {
        node_results.insert_or_assign(node, *r);
        landed_at_[node] = eval.revision;
        return {std::move(r), false};
    }
    walk_wanted = true;
    auto known = node_results.find(node);
    if (known == node_results.end())
        return {std::nullopt, true};
    return {known->second, true};
}

std::optional<Hold> Session::view_hold(NodeId view, std::span<const NodeId> kids) {
    auto it = view_co.find(view);
    if (it == view_co.end() || !it->second.hold)
        return std::nullopt;
    for (NodeId n : it->second.hold->nodes)
        if (std::find(kids.begin(), kids.end(), n) != kids.end() && !eval.current(n))
            return *it->second.hold;
    it->second.hold.reset();
    return std::nullopt;
}

// ---- Disclosure --------------------------------------------------------------------------

bool Session::disclose(NodeId view, std::vector<NodeId> opts, std::vector<NodeId> kids, bool pending,
                       bool missing) {
    const Instant now = clock();
    ViewCo& co = view_co[view];
    co.opts = std::move(opts);
    co.kids = std::move(kids);
    if (pending) {
        if (!co.pending_since)
            co.pending_since = now;
        if (now - *co.pending_since >= disclosure_delay)
            co.disclosed = true;
    } else {
        if (co.pending_since) {
            co.pending_since.reset();
            co.settled_since = now;
        }
        if (!co.settled_since || now - *co.settled_since >= disclosure_delay)
            co.disclosed = false;
    }
    return missing || co.disclosed;
}

std::optional<Instant> Session::next_disclosure_due() const {
    std::optional<Instant> best;
    for (const auto& [view, co] : view_co) {
        std::optional<Instant> due;
        if (co.pending_since && !co.disclosed)
            due = *co.pending_since + disclosure_delay;
        else if (!co.pending_since && co.disclosed && co.settled_since)
            due = *co.settled_since + disclosure_delay;
        if (due && (!best || *due < *best))
            best = due;
    }
    return best;
}

} // namespace glimmer::session
