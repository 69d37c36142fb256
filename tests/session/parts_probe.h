#pragma once
// Set-ups of the session's parts that no document reaches in a test's time: a session's
// parts handed whole, a walk that never ends holding the first lane, results forgotten as if
// never walked, an agent's last step made to end as the test says, a diagnostic no text
// gives, and a canvas axis read against a hold no gesture made.

#include <algorithm>
#include <functional>
#include <optional>

#include "eval/evaluator.h"
#include "session/agents.h"
#include "session/exchange.h"
#include "session/held.h"
#include "session/loader.h"
#include "session/scene.h"
#include "session/session.h"
#include "session/writer.h"

namespace glimmer::session {

// A session's parts, whole: what a test sets up or asks of a part that the session's callers
// only read or never see.
struct SessionProbe {
    static eval::Evaluator& eval(Session& s) { return s.eval_; }
    static Loader& loader(Session& s) { return s.loader_; }
    static Exchange& exchange(Session& s) { return s.exchange_; }
    static Holds& holds(Session& s) { return s.holds_; }
    static Agents& agents(Session& s) { return s.agents_; }
    static Writer& writer(Session& s) { return s.writer_; }
    static SceneBuilder& scene(Session& s) { return s.scene_; }
    // The quiet period and the look into walks that the parts read.
    static Seams& seams(Session& s) { return s.seams_; }
    // The ways of working a test turns off to compare with plainer ones.
    static Switches& switches(Session& s) { return s.switches_; }
};

struct ExchangeProbe {
    // The first lane's walk in flight, to put a walk there that never ends and take it away.
    static std::optional<InFlight>& in_flight(Exchange& x) { return x.in_flight_; }
    // Forgets the node's last walked result.
    static void forget_result(Exchange& x, NodeId node) { x.node_results_.erase(node); }
    // Empties every definition's slot, as a load of every definition does, without a load.
    static void forget_named(Exchange& x) {
        std::fill(x.slot_node_.begin(), x.slot_node_.end(), Exchange::NO_NODE);
        for (auto& kept : x.apart_)
            kept.second.reset();
    }
};

struct AgentsProbe {
    // Why the agent's last step did not fire.
    static void fail(Agents& a, std::size_t i, std::optional<AgentFailure> f) { a.list_[i].failure = std::move(f); }
};

struct LoaderProbe {
    // The last load's diagnostics.
    static std::vector<Diag>& diags(Loader& l) { return l.diags_; }
};

struct SceneProbe {
    // The frame of a canvas axis as the builder reads it, with or without the view's hold.
    static std::pair<std::optional<paint::Range>, bool> frame(SceneBuilder& b, NodeId view,
                                                              const std::optional<Hold>& hold, NodeId node,
                                                              std::string_view axis,
                                                              std::vector<std::string>& problems) {
        return b.frame(view, hold, node, axis, problems);
    }
};

} // namespace glimmer::session
