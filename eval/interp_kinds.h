#pragma once
// The interpreter's calls and subscripts, which its dispatch (eval/interp.cpp) hands on:
// each gathers its operands through the evaluator and answers as the dispatch would.

#include "elab/graph.h"
#include "eval/evaluator.h"

namespace glimmer::eval {

// In eval/interp_calls.cpp.
EvalResult compute_call(Evaluator& ev, const Graph& g, const Op::Call& op, ReadSet& reads);
EvalResult compute_subscript(Evaluator& ev, const Graph& g, const Op::Subscript& op, ReadSet& reads);

} // namespace glimmer::eval
