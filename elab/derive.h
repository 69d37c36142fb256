#pragma once
// Symbolic forward derivatives, built in the graph itself.
//
//   graph::is_zero, is_one, d_add ... d_neg   arithmetic builders that fold zero and one
//   graph::substitute                          rewriting a cone with nodes replaced
//   Deriv                                      the tangent builder for one mark
//   graph::differentiate                       every mark entry in turn, then the arguments
//
// The lowering of derivative calls (`Lowerer::lower_deriv`, `expand_deriv`, `deriv_walk`,
// declared in elab/lower.h) is defined in derive.cpp.
//
// A derivative call lowers its function over placeholder marks, differentiates the body in
// each mark and finally puts the real arguments where the marks stood, so the evaluator
// sees only ordinary arithmetic and builtin calls. Everything is interned: a shared
// subexpression is differentiated once and equal tangents are one node.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "elab/graph.h"

namespace glimmer {

// The text every refusal of a derivative ends with, after " — ": what does carry one. The
// builtins it names are the rows of the builtin table whose rule forms a tangent, made from
// the table once.
std::string_view deriv_roster();

// Most nodes the graph may grow by while one outermost call is lowered, once it holds a
// derivative: every derivative inlines its function over fresh marks, so functions that
// differentiate each other several times over make new nodes at every level, and
// interning saves neither the nodes nor the work.
inline constexpr std::size_t DERIV_CALL_NODE_LIMIT = 250000;
// Most nodes one derivative may add to the graph (tangents of every pass and the final
// substitution together); repeated differentiation can swell an expression quickly.
inline constexpr std::size_t DERIV_NODE_LIMIT = 50000;
// Most steps of the tangent walks of one derivative (every pass of every order) and of all
// the derivatives of one elaboration. A high order re-walks a cone that grows with every
// pass, so the work grows with the square of the order while the graph barely grows.
inline constexpr std::size_t DERIV_STEP_LIMIT = 1000000;
inline constexpr std::size_t DOC_DERIV_STEP_LIMIT = 4000000;

// A placeholder, the argument it stands for, and how many times the derivative is taken
// in it.
struct MarkEntry {
    NodeId mark;
    NodeId arg;
    std::size_t order;
};

// The tangent builder for one differentiation variable. Made fresh for every pass; the
// maps make each node's tangent and each cone test be computed once per pass.
struct Deriv {
    std::unordered_map<NodeId, NodeId> tangents;
    std::unordered_map<NodeId, bool> readers;
    NodeId mark = 0;
    // The graph size past which this pass refuses.
    std::size_t node_ceiling = static_cast<std::size_t>(-1);
    // Walk steps left to this pass and the passes that share the count; none when unbounded.
    std::size_t* steps_left = nullptr;

    // The tangent of `n` in `mark`, or the refusal text (ending with the roster text).
    Result<NodeId, Msg> tangent(Graph& g, NodeId n);
    Result<NodeId, Msg> bin(Graph& g, NodeId n);
    Result<NodeId, Msg> call(Graph& g, NodeId n);
    // The tangents of `xs` with each zero one replaced by 0.0 * x, or none when all are zero.
    Result<std::optional<std::vector<NodeId>>, Msg> pack(Graph& g, const std::vector<NodeId>& xs);
    // Whether the cone of `n` reaches `mark`.
    bool reads(const Graph& g, NodeId n);

private:
    // The rule for one node, once the tangents it reads are known.
    Result<NodeId, Msg> rule(Graph& g, NodeId n);
    // The operands whose tangents the rule for `n` takes, in the order it takes them.
    std::vector<NodeId> operands(const Graph& g, NodeId n);
};

namespace graph {

// +0.0 or the integer 0 (−0.0 is not zero).
bool is_zero(const Graph& g, NodeId n);
// 1.0 or the integer 1.
bool is_one(const Graph& g, NodeId n);

NodeId d_add(Graph& g, NodeId a, NodeId b);
NodeId d_sub(Graph& g, NodeId a, NodeId b);
NodeId d_mul(Graph& g, NodeId a, NodeId b);
NodeId d_div(Graph& g, NodeId a, NodeId b);
NodeId d_neg(Graph& g, NodeId a);

// `n` with every node of `replacements` replaced, every node above them rebuilt and
// interned; `memo` carries rewritten nodes between calls that share it.
NodeId substitute(Graph& g, NodeId n, const std::unordered_map<NodeId, NodeId>& replacements,
                  std::unordered_map<NodeId, NodeId>& memo);

// Differentiates `n` in every entry in turn (each `order` times, each pass over the
// previous result) and then puts each entry's argument in place of its mark. The refusal
// is the text of the first rule that refused; the caller names the function in front.
// The graph may grow by DERIV_NODE_LIMIT nodes at most, and never past `ceiling`.
// Every pass together takes at most `*steps_left` walk steps, which are taken off it.
Result<NodeId, Msg> differentiate(Graph& g, NodeId n, const std::vector<MarkEntry>& entries,
                                  std::size_t ceiling = static_cast<std::size_t>(-1),
                                  std::size_t* steps_left = nullptr);

// The refusal of a derivative that grows the graph past its limit.
Msg grows_past();
// The refusal of a derivative that takes more walk steps than are left to it.
Msg walks_past();

} // namespace graph
} // namespace glimmer
