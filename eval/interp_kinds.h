#pragma once
// The interpreter's calls and subscripts, which its dispatch (eval/interp.cpp) hands on:
// each gathers its operands through the evaluator and answers as the dispatch would.

#include <span>

#include "elab/graph.h"
#include "eval/evaluator.h"

namespace glimmer::eval {

// In eval/interp_calls.cpp.
EvalResult compute_call(Evaluator& ev, const Graph& g, const Op::Call& op, ReadSet& reads);
// The call's answer once its arguments are gathered, as `compute_call` answers it.
EvalResult call_with(Evaluator& ev, const Graph& g, const Op::Call& op, std::span<const Value> args);
// The subscript's answer once its operands are gathered (`vals`: the base, then each
// selector's values in order), as `compute_subscript` answers it.
EvalResult subscript_with(const Value& base, std::span<const SelOp> sels, std::span<const Value> vals);
EvalResult compute_subscript(Evaluator& ev, const Graph& g, const Op::Subscript& op, ReadSet& reads);

// In eval/interp.cpp: what a read of a loop's slot answers under the current frames.
EvalResult read_slot(const Evaluator& ev, const Op::SlotRead& op);
// The same read of a fold's accumulator (`Acc`) or element (`Elem`) in the fold's frame `f`.
EvalResult read_fold_slot(const Frame::Fold& f, SlotKind::Tag tag);
// The answer of an operator node once its operands are evaluated, and
// the refusal of an `if` whose condition `c` is not one Bool.
EvalResult binary_with(const Graph& g, const Op::Bin& op, const Value& lhs, const Value& rhs);
EvalError if_condition_failure(const Value& c);
// In eval/branches.cpp, the two halves of `Interp::branches_meet`: whether an `if` whose
// taken branch gave `taken` waits on the fiber of its other branch `other`, and its answer
// once that branch gave `theirs`.
bool meets_other_branch(const Graph& g, const Value& taken, NodeId other);
EvalResult branches_met(Value taken, const EvalResult& theirs);
// Whether `branches_met` answers `taken` as it stands when the other branch gave `theirs`:
// one of them brings no fiber, or both bring the same.
bool meet_as_taken(const Value& taken, const Value& theirs);

// `r`, the answer of an operation over `operands` (their nodes) and `values` (what they
// gave). When the operation refused, and one operand is a port that holds a text, the refusal
// says so: a text typed into a port's line where a number was meant fails only the
// operations that read it, and their words name the operation, never the port.
EvalResult naming_port_text(EvalResult r, const Graph& g, std::span<const NodeId> operands,
                            std::span<const Value> values);

} // namespace glimmer::eval
