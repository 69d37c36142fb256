// A List or Map literal that a call growing its place in place reads alone, its items
// written into the place without the literal ever being built (see step_program.h). Apart
// from the program's core so that the core's every-step paths compile as they did.
#include <optional>
#include <span>
#include <string>

#include "elab/graph.h"
#include "eval/compiled/step_program.h"
#include "eval/interp_entries.h"
#include "eval/reuse.h"
#include "value/map.h"

namespace glimmer::eval {

bool StepProgram::grown_unbuilt(Evaluator& ev, const Graph& g, const ReusePlan& plan, const ReusePlan::Taker& t,
                                const Cell& call, std::uint32_t k, ReadSet& reads, EvalResult& out) {
    // The literal is computed as `computed` computes it, up to its items: the same count and
    // hook at the same level. A cancelled step, or one too deep, is left to `computed`.
    const Cell& c = cells_[k];
    if (!counted_as_computed(ev, k))
        return false;
    std::uint32_t& level = Interp::level(ev);
    ++level;
    // The items live here, as many as the literal has: most literals a step grows by hold
    // one or two, which are made and dropped at every step.
    std::optional<OperandValues> items;
    const EvalResult* failed = nullptr;
    std::optional<EvalResult> short_of_memory;
    try {
        items.emplace(c.count);
        failed = gather(ev, g, c, items->all(), reads);
    } catch (const std::bad_alloc& e) {
        short_of_memory = EvalResult(out_of_memory(e));
    }
    --level;
    if (!failed && !short_of_memory) {
        std::span<const std::string> keys;
        if (c.kind == Kind::Map)
            keys = g.node(c.node).as<Op::Map>()->keys;
        read_early(ev, g, t, reads);
        if (grown_by_items(ev, plan, t, call.builtin, items->all(), keys, out)) {
            ++Interp::outputs(ev).stats.literals_unbuilt;
            return true;
        }
    }
    // Not taken: the cell's result is made and held as `computed` would hold it, and the
    // call goes on as though it had computed the cell itself.
    EvalResult& r = results_[k];
    if (short_of_memory) {
        r = std::move(*short_of_memory);
    } else if (failed) {
        r = *failed;
    } else {
        try {
            r = EvalResult(built(g, c, items->all()));
            Interp::hold_to_value_limits(r);
        } catch (const std::bad_alloc& e) {
            r = out_of_memory(e);
        }
    }
    // A cancelled step answers cancelled, which `out` is already.
    return hold(k).is_cancelled();
}

} // namespace glimmer::eval
