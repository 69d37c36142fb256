// The cells of the step program that a fold's plan takes in place (see eval/reuse.h): which
// they are, found once a loop, and a `+` cell joining a text the accumulator holds in its own
// storage. Apart from the program's core so that the core's every-step paths compile as they
// did.
#include <cstdint>
#include <optional>

#include "elab/graph.h"
#include "eval/compiled/step_program.h"
#include "eval/interp_entries.h"
#include "eval/reuse.h"

namespace glimmer::eval {

void StepProgram::settle_takers(const ReusePlan& plan) {
    takers_.assign(cells_.size(), nullptr);
    for (const ReusePlan::Taker& t : plan.takers)
        if (const std::optional<std::uint32_t> k = cell_of(t.call))
            takers_[*k] = &t;
    takers_of_ = &plan;
}

EvalResult StepProgram::joined(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads) {
    // A `+` that joins a text to its place's in place (eval/reuse.h) computes its right
    // operand alone, as a taking call computes its other argument.
    const ReusePlan* plan = nullptr;
    const ReusePlan::Taker* t = taker_at(ev, static_cast<std::uint32_t>(&c - cells_.data()), plan);
    if (!t || !joins_text(ev, *plan, *t))
        return binary_cell(ev, g, c, reads);
    const std::uint32_t rhs = operands_[c.first + 1];
    // Its own holder of the right operand: the taking forgets the slots that hold the
    // place, which may be this operand's (`t + t`).
    Value other;
    if (const EvalResult* failed = operand(ev, g, rhs, reads, other))
        return *failed;
    read_early(ev, g, *t, reads);
    EvalResult r = EvalResult::cancelled();
    if (joined_with(ev, g, *plan, *t, other, r))
        return r;
    if (!held_[rhs])
        restore(rhs, std::move(other));
    return binary_cell(ev, g, c, reads);
}

} // namespace glimmer::eval
