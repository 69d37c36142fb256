#pragma once
// Fold steps that run without the node interpreter, answering what it answers: a step of
// numbers (a number, a vector of Reals, a product of numbers, a Map of numbers and texts, or a
// field a comprehension builds anew at each step) compiled once per fold into a block program,
// its accumulator updated in place while the loop alone holds it; or a chain that grows the
// accumulator in place (eval/compiled/fold_chains.h). compute_fold (eval/fold.cpp) takes the
// first step and hands the rest of the loop here, where its plan is chosen.

#include <cstdint>
#include <functional>
#include <optional>

#include "eval/evaluator.h"
#include "eval/outcome.h"
#include "value/node_id.h"
#include "value/value.h"

namespace glimmer {
class Graph;
}

namespace glimmer::eval {

// The loop's state where a compiled run hands it back.
struct FoldRun {
    // The failure or cancellation that ends the loop.
    std::optional<EvalResult> ended;
    // Otherwise the accumulator, and the step the loop goes on from: the driver's length
    // or the guard's falsehood when the run finished the loop, or a step the interpreter
    // has to take (and every one after).
    Value acc;
    std::uint64_t next = 0;
    bool finished = false;
};

// Records a `fold`'s rows after steps `step`, step + 1, … (counted from 1): `n` rows of
// `width` numbers each, one after another; the failure of the first step whose row the
// history may not hold.
using RecordRow = std::function<std::optional<EvalError>(const double* rows, std::size_t width, std::size_t n,
                                                         std::uint64_t step)>;

// Steps `from`, from + 1, … of the fold `node`, run by the plan chosen for it (`FoldPlan`):
// the step compiled, its guard too (a truth of the same numbers), or a chain that takes `acc`
// and hands it back as a value. None when the interpreter's loop is to take the steps, having
// evaluated nothing its next step would not, `acc` as it was. `driver` and `length` as the
// loop found them; `record` null for `reduce`. A run the guard ends is `finished`.
std::optional<FoldRun> run_compiled_fold(Evaluator& ev, const Graph& g, NodeId node, const Value* driver,
                                         std::optional<std::uint64_t> length, std::int64_t cap,
                                         std::uint64_t from, Value& acc, ReadSet& reads,
                                         const RecordRow& record);

// How a compiled run takes its steps, chosen once before its loop (a walk's after its first
// step) from what compiled of the fold's step and what the loop is.
enum class FoldPlan : std::uint8_t {
    Flat,        // a flat step without a guard: runs of steps at once
    Direct,      // a step over one site, one at a time (a guard, or a step that may hand back)
    Walk,        // a comprehension's walk, block by block, into a second buffer
    Planned,     // a walk that changes one run of sites per step, in place
    RunsAhead,   // the same, its runs found from the elements a block of steps ahead
    MapState,    // a Map of numbers (and texts) kept apart, each step one path of its tree of `if`s
    MapKeys,     // ... whose tree tests the element against constants in one look-up
    TextChain,   // a text joined in place (eval/compiled/fold_chains.h)
    AppendChain, // a series grown in place by `append` (or `concat` of a literal of numbers), its
                 // numbers and conditions compiled
    ListRun,     // a List grown in place by `append` or `concat`, its items and conditions made
                 // without the interpreter; the last
};
// How many compiled runs of `plan` the evaluator has begun (its `EvalStats::fold_plans`).
std::uint64_t fold_plan_runs(const Evaluator& ev, FoldPlan plan);

} // namespace glimmer::eval
