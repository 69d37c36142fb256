#pragma once
// The scene builder: the scene of `main` for a turn, with the frames, theme and ground beside
// it. The view values evaluation produced are shells whose children and options are graph
// nodes; building the scene resolves each: walked nodes through the walk exchange (shown held
// while recomputed), options at once with the session's own evaluator. A build never waits
// and never fails.
//
// The builder keeps no state of its own: what a build leaves behind (the wanted lists, each
// view's holds and disclosure) belongs to the parts it reads, which outlive it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eval/outcome.h"
#include "paint/win_scene.h"
#include "session/held.h"
#include "value/view_value.h"

namespace glimmer::eval {
class Evaluator;
}

namespace glimmer::session {

class Exchange;
class Program;

using eval::EvalResult;

class SceneBuilder {
public:
    SceneBuilder(eval::Evaluator& eval, const Program& program, Exchange& exchange, Holds& holds)
        : eval(eval), program(program), exchange(exchange), holds(holds) {}
    SceneBuilder(const SceneBuilder&) = delete;
    SceneBuilder& operator=(const SceneBuilder&) = delete;

    // The scene of `main` for this turn. Refills the wanted lists; never waits or fails.
    paint::WinScene main_scene();
    // The scene of one view value; `view` is the node whose value it is, `depth` its nesting.
    paint::WinScene scene_for_view(NodeId view, const ViewVal& v, std::uint32_t depth);
    // The scene of any value met as a block cell.
    paint::WinScene scene_for_value(NodeId node, const Value& v, std::uint32_t depth);
    // Copies of the controls whose state follows the current values of their ports.
    std::vector<ControlVal> fresh_controls(const std::vector<ControlVal>& controls) const;

    // The (lo, hi) of a canvas axis and its log flag, read on this thread (or from the
    // view's hold); appends at most one problem text.
    std::pair<std::optional<paint::Range>, bool> frame(NodeId view, const std::optional<Hold>& hold,
                                                       NodeId node, std::string_view axis,
                                                       std::vector<std::string>& problems);
    // The value of the document's `theme` when it is a Map.
    std::optional<Value> theme();
    // The colour of `main` when it is a block with a `color`.
    std::optional<paint::Rgb> ground();

private:
    std::pair<std::optional<eval::EvalResult>, bool> resolve_held(NodeId node, bool last);
    std::optional<Hold> view_hold(NodeId view, std::span<const NodeId> kids) {
        return holds.view_hold(view, kids);
    }
    bool disclose(NodeId view, std::vector<NodeId> opts, std::vector<NodeId> kids, bool pending,
                  bool missing) {
        return holds.disclose(view, std::move(opts), std::move(kids), pending, missing);
    }

    // The parts a build reads and leaves its marks in.
    eval::Evaluator& eval;
    const Program& program;
    Exchange& exchange;
    Holds& holds;
};

} // namespace glimmer::session
