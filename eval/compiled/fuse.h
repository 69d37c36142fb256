#pragma once
// Fused elementwise evaluation. A node whose operands are themselves elementwise operators
// (arithmetic, comparisons, negation, the one-argument real functions of the builtin table)
// is computed in one pass over the sites, a block at a time in the cache, instead of building
// every field in between: `x * 2.0 + y * y` reads x and y once and writes one new field. A
// reduction over such a chain (`sum`, `mean`, `min`, `max`, `extent`) takes each block as it
// is computed, in storage order, and the chain's field is never built: `sum(x * k)` reads x
// once and writes nothing. A `flatten` of such a chain writes the chain's field with the
// one axis of its sites in storage order: `flatten((f - lo) / w)` builds one field, not two
// and a copy.
//
//   FuseStep, FusePlan   the tree of one node, operands before the step that reads them
//   fuse_plan            the plan of a node, made once from the graph; none when the node
//                        has no elementwise operand to fuse
//
// The plan is only the shape of the tree. `Interp::fused` (fuse.cpp) evaluates the
// leaves through `Evaluator::child` in the order node-by-node evaluation would, and
// settles each step's result kind from its operands as the operators would; whenever a
// step is not a Real or Int field operation over one box it gives up, and the node is
// computed node by node instead, so every refusal, promotion and result is the operators'
// own.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "elab/graph.h"
#include "eval/ops/kernels.h"

namespace glimmer::eval {

struct FuseStep {
    enum class Kind : std::uint8_t { Leaf, Bin, Neg, Math, Reduce, Flatten };
    Kind kind = Kind::Leaf;
    NodeId node = 0;
    BinOp op{};                      // Bin
    builtins::BuiltinId builtin = 0; // Math, Reduce, Flatten
    kernels::RealFn fn{};            // Math
    std::uint16_t lhs = 0;           // the operand step of Neg, Math, Reduce and Flatten; Bin's left
    std::uint16_t rhs = 0;           // Bin's right
};

// The last step is the node itself. A node met twice in the tree is one step. A Reduce or a
// Flatten step is only ever the last, and its operand is an operator step.
struct FusePlan {
    std::vector<FuseStep> steps;
};

// The most operators one plan holds; deeper parts of a larger tree are evaluated as leaves.
inline constexpr std::size_t FUSE_OPERATORS = 16;

// The plan of `node`, none when it fuses nothing. Operators for which `settled` holds (the
// evaluator's: those with a memo of their own) are read as leaves, so that a long chain of
// bindings over numbers, each one's operand the binding before, makes no plans at all. An
// operator that gets a memo after its node's plan was made has the plan made again, with it
// as a leaf (Interp::fused).
std::optional<FusePlan> fuse_plan(const Graph& g, NodeId node,
                                  const std::function<bool(NodeId)>& settled = {});

} // namespace glimmer::eval
