#include "eval/agents.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "elab/elaborated.h"
#include "eval/evaluator.h"

namespace glimmer::eval {
namespace {

std::string line_of(const AgentDef& agent) { return "line " + std::to_string(agent.line) + ": "; }

// A capped evaluation. Agents run on an evaluator without a cancel flag, and cones that
// stand too deep are taken out inside `eval`: a cancelled outcome is a broken invariant.
EvalResult capped(const Graph& g, Evaluator& ev, NodeId node) {
    EvalResult r = ev.eval_capped(g, node);
    assert(!r.is_cancelled() && "agents run without a cancel flag");
    if (r.is_cancelled())
        return fail("the agent's evaluation was cancelled");
    return r;
}

} // namespace

Result<Stepped, Msg> step_agent(const Graph& g, Evaluator& ev, const AgentDef& agent) {
    using R = Result<Stepped, Msg>;
    if (agent.guard) {
        EvalResult r = capped(g, ev, *agent.guard);
        if (r.is_error())
            return R::fail(line_of(agent) + "guard: " + r.error().display());
        const bool* holds = r.value().if_bool();
        if (!holds)
            return R::fail(line_of(agent) + "guard must be Bool, got " + r.value().type_name());
        if (!*holds)
            return Stepped::Skipped;
    }
    // Every write is evaluated before any is committed: each sees the ports as they were.
    std::vector<std::pair<std::string, Value>> batch;
    batch.reserve(agent.writes.size());
    for (const auto& [port, node] : agent.writes) {
        EvalResult r = capped(g, ev, node);
        if (r.is_error())
            return R::fail(line_of(agent) + r.error().display());
        batch.emplace_back(port, std::move(r).take_value());
    }
    if (auto done = ev.commit(std::move(batch)); !done)
        return R::fail(line_of(agent) + done.error());
    return Stepped::Fired;
}

Result<double, Msg> agent_period(const Graph& g, Evaluator& ev, const AgentDef& agent) {
    using R = Result<double, Msg>;
    EvalResult r = capped(g, ev, agent.period);
    if (r.is_error())
        return R::fail("agent period: " + r.error().display());
    double period;
    if (const auto* i = r.value().if_int())
        period = static_cast<double>(*i);
    else if (const auto* x = r.value().if_real())
        period = *x;
    else
        return R::fail("agent period must be a number, got " + r.value().type_name());
    if (!std::isfinite(period) || !(period > 0))
        return R::fail("agent period must be positive, got " + plain_decimal(period));
    return period;
}

std::string plain_decimal(double x) {
    if (std::isnan(x))
        return "NaN";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    // The shortest digits that read back as x, written out in full: the largest double
    // has 309 integral digits and the smallest subnormal 751 decimal places.
    char buf[800];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

} // namespace glimmer::eval
