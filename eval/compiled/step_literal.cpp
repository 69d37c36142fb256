// A List or Map literal that a call growing its place in place reads alone, its items
// written into the place without the literal ever being built (see step_program.h). Apart
// from the program's core so that the core's every-step paths compile as they did.
#include <algorithm>
#include <array>
#include <span>

#include "base/checked.h"
#include "elab/graph.h"
#include "eval/compiled/step_program.h"
#include "eval/interp_entries.h"
#include "eval/reuse.h"
#include "value/map.h"

namespace glimmer::eval {

namespace {

using Kind = StepProgram::Kind;
using Cell = StepProgram::Cell;

// A literal's items: most literals a step grows by hold a few, held here without an
// allocation per step.
struct Items {
    explicit Items(std::size_t n) : all(few.data(), n) {
        if (n > few.size()) {
            many.resize(n);
            all = many;
        }
    }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    std::array<Value, 4> few;
    std::vector<Value> many;
    std::span<Value> all;
};

} // namespace

namespace {

// The value a List or Map literal cell makes of its items, as the interpreter makes it.
Value literal_of(const Graph& g, const Cell& c, std::span<Value> items) {
    if (c.kind == Kind::List)
        return Value::list(Value::List(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
    const auto& keys = g.node(c.node).as<Op::Map>()->keys;
    std::vector<std::pair<std::string, Value>> pairs;
    pairs.reserve(keys.size());
    for (std::size_t j = 0; j < keys.size() && j < items.size(); ++j)
        pairs.emplace_back(keys[j], std::move(items[j]));
    return Value::map(std::make_shared<const MapVal>(MapVal::from_iter(std::move(pairs))));
}

// Whether a List or Map of `items` stays within the value limits, which the literal built of
// them would otherwise fail.
bool within_limits(std::span<const Value> items) {
    std::uint32_t deepest = 0;
    std::uint64_t weight = 1;
    for (const Value& v : items) {
        deepest = std::max(deepest, v.nesting());
        weight = checked::saturating_add(weight, v.weight());
    }
    return deepest + 1 <= VALUE_NESTING_LIMIT && weight <= VALUE_WEIGHT_LIMIT;
}

} // namespace

std::optional<EvalResult> StepProgram::grown_unbuilt(Evaluator& ev, const Graph& g, const ReusePlan& plan,
                                                     const ReusePlan::Taker& t, const Cell& call, std::uint32_t k,
                                                     ReadSet& reads) {
    // The literal is computed as `computed` computes it, up to its items: the same count and
    // hook at the same level. A cancelled step, or one too deep, is left to `computed`.
    const Cell& c = cells_[k];
    std::uint32_t& level = Interp::level(ev);
    if (level >= OPEN_DEPTH_LIMIT || ev.cancelled_now())
        return std::nullopt;
    ++level;
    ++Interp::outputs(ev).stats.computed;
    if (ev.settings().before_compute)
        ev.settings().before_compute(c.node);
    std::optional<Items> items;
    const EvalResult* failed = nullptr;
    std::optional<EvalResult> short_of_memory;
    try {
        items.emplace(c.count);
        failed = gather(ev, g, c, items->all, reads);
    } catch (const std::bad_alloc& e) {
        short_of_memory = EvalResult(out_of_memory(e));
    }
    --level;
    if (!failed && !short_of_memory && within_limits(items->all)) {
        std::span<const std::string> keys;
        if (c.kind == Kind::Map)
            keys = g.node(c.node).as<Op::Map>()->keys;
        const auto builtin = *g.node(call.node).as<Op::Call>()->builtin;
        if (std::optional<Value> grown = grown_by_items(ev, plan, t, builtin, items->all, keys)) {
            ++Interp::outputs(ev).stats.literals_unbuilt;
            return EvalResult(std::move(*grown));
        }
    }
    // Not taken: the cell's result is made and held as `computed` would hold it, and the
    // call goes on as though it had computed the cell itself.
    EvalResult& r = results_[k];
    if (short_of_memory) {
        r = std::move(*short_of_memory);
    } else if (failed) {
        if (failed->is_cancelled())
            return cancelled_;
        r = *failed;
    } else {
        try {
            r = EvalResult(literal_of(g, c, items->all));
            Interp::hold_to_value_limits(r);
        } catch (const std::bad_alloc& e) {
            r = out_of_memory(e);
        }
    }
    if (r.is_error() && !r.error().origin) {
        EvalError e = r.error();
        e.origin = c.node;
        r = EvalResult(std::move(e));
    }
    step_held_.push_back(k);
    held_[k] = 1;
    return std::nullopt;
}

} // namespace glimmer::eval
