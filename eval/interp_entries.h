#pragma once
// The evaluator as the interpreter, the families of nodes and the walks reach it: its parts
// and the entries that compute one node. Only eval/ includes this header; the evaluator's
// owners see eval/evaluator.h alone.
//
//   parts        limits, tables, work, outputs: the state `Evaluator` holds
//   core         restart, child, eval_open (engine.cpp)
//   interpreter  compute, compute_op, gather (interp.cpp), branches_meet (branches.cpp),
//                instance_name, site_str, cone_has_state (state.cpp), fused (compiled/fuse.cpp)
//   families     view, want_elements, child_of (views.cpp), compute_for, flattened_for
//                (comprehension.cpp),
//                compute_fold (fold.cpp)

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "eval/evaluator.h"
#include "eval/node_table.h"
#include "eval/outcome.h"
#include "eval/value_limits.h"
#include "value/node_id.h"

namespace glimmer {
// A view's child slot (value/view_value.h): only the view family builds one.
struct Child;
} // namespace glimmer

namespace glimmer::eval {

// What a canvas draws: the element test its payload items are held to.
enum class CanvasHolds : std::uint8_t {
    Band,  // canvas1d: marks, span, labels
    Plane, // canvas2d: elements of the plane, meshes of two-component vertices
    World, // canvas3d: point clouds, meshes of three-component vertices
};

struct Interp {
    // ---- Parts --------------------------------------------------------------------------

    static Limits& limits(Evaluator& ev) { return ev.limits_; }
    static const Limits& limits(const Evaluator& ev) { return ev.limits_; }
    static Tables& tables(Evaluator& ev) { return ev.tables_; }
    static const Tables& tables(const Evaluator& ev) { return ev.tables_; }
    static Work& work(Evaluator& ev) { return ev.work_; }
    static const Work& work(const Evaluator& ev) { return ev.work_; }
    // What evaluation gives back to the owner: only evaluation writes it.
    static Outputs& outputs(Evaluator& ev) { return ev.outputs_; }
    // Whether loops may run as compiled code (eval/compiled/) in this evaluation: not when the
    // differential tests turn it off to compare, nor under a work budget, which counts the
    // nodes evaluated one by one.
    static bool may_run_compiled(const Evaluator& ev) {
        return ev.settings_.compile_bodies && !ev.work_.budget;
    }

    // ---- Core ---------------------------------------------------------------------------

    // Begins the working state anew, keeping limits, tables and what the owner takes: a
    // walk does so after a root whose evaluation threw, which may leave it half-way.
    static void restart(Evaluator& ev) { ev.restart(); }

    // How the interpreter evaluates an operand: its read set joins `reads`.
    static EvalResult child(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
        return ev.child(g, node, reads);
    }
    // An open node under the current frames, cached in `open_results` until the next step.
    static EvalResult eval_open(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
        return ev.eval_open(g, node, reads);
    }

    // ---- Interpreter --------------------------------------------------------------------

    // What one node computes. Called by the core alone; operands go through `child`.
    static EvalResult compute(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads);
    // Makes `r` what `compute` answers: a List, Map or view nested or weighing past the
    // value limits fails.
    static void hold_to_value_limits(EvalResult& r) {
        // Only Lists, Maps and views nest, or weigh more than themselves: asked of every
        // result a step computes, the common answer costs a test of its kind.
        if (!r.is_value())
            return;
        // A List, the most common container a step makes, is read here from its record.
        if (const ListVal* l = r.value().if_list_val();
            l && l->nesting <= VALUE_NESTING_LIMIT && l->weight <= VALUE_WEIGHT_LIMIT)
            return;
        const Value::Kind kind = r.value().kind();
        if (kind == Value::Kind::List || kind == Value::Kind::Map || kind == Value::Kind::View)
            hold_nested_to_value_limits(r);
    }
    static void hold_nested_to_value_limits(EvalResult& r);
    // The same, before the nesting of its value is checked.
    static EvalResult compute_op(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads);
    // The values of `nodes` in order, or the first result that is not a value.
    static Result<std::vector<Value>, EvalResult> gather(Evaluator& ev, const Graph& g,
                                                         std::span<const NodeId> nodes, ReadSet& reads);
    // The answer of an `if` whose taken branch gave `taken`: lifted to the number fiber the
    // other branch carries, or refused when the two fibers do not meet.
    static EvalResult branches_meet(Evaluator& ev, const Graph& g, Value taken, NodeId other,
                                    ReadSet& reads);
    // "#state:{serial}:" and one "[key@occurrence]" per walk frame enclosing the state.
    static std::string instance_name(const Evaluator& ev, std::uint64_t serial, std::uint64_t depth);
    // Whether the node's cone holds a state node; remembered in `state_cones`.
    static bool cone_has_state(Evaluator& ev, const Graph& g, NodeId node);
    // The coordinates of the walk frame's site at `depth`, joined by ", "; "?" without one.
    static std::string site_str(const Evaluator& ev, std::uint64_t depth);
    // An elementwise operator node computed with its elementwise operands in one pass
    // (compiled/fuse.cpp); none when the node is to be computed node by node instead, having
    // evaluated no operand that node-by-node evaluation would not.
    static std::optional<EvalResult> fused(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads);
    static std::optional<EvalResult> fused(Evaluator& ev, const Graph& g, const FusePlan& plan,
                                           ReadSet& reads);
    // The fusion plans made so far. A plan is the shape of a node's tree, the same in every
    // graph that holds the node, and is checked against the memo before each use: the
    // evaluation thread hands one walk's plans to the next rather than making them again.
    static NodeTable<std::shared_ptr<const FusePlan>>& fuse_plans(Evaluator& ev) {
        return ev.scratch_.fuse_plans;
    }

    // How many levels of evaluation stand below the current one: an open node past
    // OPEN_DEPTH_LIMIT of them fails with `open_too_deep`.
    static std::uint32_t& level(Evaluator& ev) { return ev.scratch_.depth; }

    // Whether literals evaluated now are memoised (see `Evaluator::read_literal`): set
    // while a view computes.
    static bool& keep_literals(Evaluator& ev) { return ev.scratch_.keep_literals; }

    // The reader counts made so far (none before the first release needed them): the
    // evaluation thread hands one walk's counts to the next, which extends them to its graph.
    static std::shared_ptr<ReaderCounts>& reader_counts(Evaluator& ev) { return ev.scratch_.readers; }

    // ---- Families of nodes with their own algorithms, one file each ---------------------

    // A view host, element or control node; evaluates what it needs itself.
    static EvalResult view(Evaluator& ev, const Graph& g, const std::string& name,
                           std::span<const NodeId> args,
                           std::span<const std::pair<std::string, NodeId>> config,
                           std::span<const NodeId> with, ReadSet& reads);
    // The children of a canvas named `canvas`: its payload items evaluated in order and
    // held to what the canvas draws; or the result that ends the canvas.
    static Result<std::vector<Child>, EvalResult> want_elements(Evaluator& ev, const Graph& g,
                                                                std::string_view canvas, CanvasHolds holds,
                                                                std::span<const NodeId> items,
                                                                ReadSet& reads);
    // The child slot of a node that gave `r`: read again from the memo, or carried inline
    // where the node reads a loop's frame and so has no memo.
    static Child child_of(const Evaluator& ev, const Graph& g, NodeId node, const EvalResult& r);
    // A comprehension node (a `For` node of the graph). `flat`: a field answer is given
    // with one axis of its sites in storage order and no start, as `flatten` would give it.
    static EvalResult compute_for(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads,
                                  bool flat = false);
    // A `flatten` call of a comprehension that nothing else reads, the comprehension built
    // flat in its place and never memoised (comprehension.cpp); none when the call is to be
    // computed as any other.
    static std::optional<EvalResult> flattened_for(Evaluator& ev, const Graph& g, NodeId node,
                                                   ReadSet& reads);
    // A fold or reduce node (a `Fold` node of the graph).
    static EvalResult compute_fold(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads);
};

} // namespace glimmer::eval
