#include "eval/schedule.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "eval/agents.h"
#include "value/elem.h"

namespace glimmer::schedule {
namespace {

// The roundings a due time and a clock's time carry, relative to the larger: a period, its
// multiple, an origin from a period that changed, and the frame's division. It is 1.4e-14 of
// the time, half a microsecond at ten thousand hours: far below any period that steps there.
constexpr double DUE_ROUNDING = 64 * std::numeric_limits<double>::epsilon();

std::string line_of(const AgentDef& agent) { return "line " + std::to_string(agent.line) + ": "; }

Stop failed_at(std::size_t agent, std::string text) {
    return Stop{Stop::Tag::Failed, std::move(text), agent};
}

Advanced failed(Stop stop, std::uint64_t firings) {
    return Advanced{std::move(stop), firings};
}

// The agent chosen at `steps` steps, which is one step past the bound.
std::string past_bound(const Graph& g, eval::Evaluator& ev, const AgentDef& agent, std::uint64_t steps, double t) {
    std::string text = line_of(agent) + "one advance stepped the agents " + std::to_string(steps) +
                       " times and stopped at t = " + value::debug_f64(t) + " s";
    if (auto period = eval::agent_period(g, ev, agent))
        text += " — agent period " + value::debug_f64(*period) + " s is too small for the simulated clock";
    return text;
}

} // namespace

bool is_due(double due, double now, double tick) {
    if (due <= now)
        return true;
    // A count of periods past the largest double is never due, whatever the slack.
    if (!std::isfinite(due) || !std::isfinite(now))
        return false;
    // Half a tick: the clock read the tick nearest the due time; the rounding besides,
    // since the clock's reading in seconds is rounded too.
    const double slack = DUE_ROUNDING * std::max(std::fabs(due), std::fabs(now)) + tick / 2;
    return due - now <= slack;
}

std::string describe(const Stop& stop) {
    switch (stop.tag) {
    case Stop::Tag::Until:
        return "until";
    case Stop::Tag::StepCap:
        return "step cap";
    case Stop::Tag::Quiet:
        return "quiet";
    case Stop::Tag::Halted:
        return "halted";
    case Stop::Tag::Failed:
        return stop.text;
    }
    return stop.text;
}

Result<Schedule, Stop> Schedule::make(const Graph& g, eval::Evaluator& ev, std::span<const AgentDef> agents) {
    Schedule s;
    s.due.reserve(agents.size());
    for (std::size_t i = 0; i < agents.size(); ++i) {
        auto period = eval::agent_period(g, ev, agents[i]);
        if (!period)
            return Result<Schedule, Stop>::fail(failed_at(i, line_of(agents[i]) + period.error()));
        s.due.push_back(*period);
        s.counts.push_back(Count{0, 1, *period});
    }
    s.quiet.assign(agents.size(), false);
    return s;
}

Advanced Schedule::advance(const Graph& g, eval::Evaluator& ev, std::span<const AgentDef> agents, Limits limits,
                           const std::function<bool()>& should_stop,
                           const std::function<void(eval::Evaluator&, std::uint64_t)>& on_step) {
    assert(agents.size() == due.size() && "advance takes the agents the schedule was made from");
    if (agents.size() != due.size() || agents.size() != quiet.size() || agents.size() != counts.size())
        return failed(Stop{Stop::Tag::Failed,
                           "the schedule was made for " + std::to_string(due.size()) + " agents, not " +
                               std::to_string(agents.size()),
                           std::nullopt},
                      0);
    std::uint64_t firings = 0;
    std::uint64_t steps = 0;
    on_step(ev, 0);
    if (should_stop())
        return {Stop{Stop::Tag::Halted, {}, std::nullopt}, firings};
    for (;;) {
        if (limits.steps && firings >= *limits.steps)
            return {Stop{Stop::Tag::StepCap, {}, std::nullopt}, firings};
        bool all_quiet = true;
        for (bool q : quiet)
            all_quiet = all_quiet && q;
        if (all_quiet)
            return {Stop{Stop::Tag::Quiet, {}, std::nullopt}, firings};

        // The earliest due agent; on a tie the lowest index. Quiet agents take part. Due
        // times within rounding of the earliest are the same time: 3 · 0.1 ties with 0.3.
        std::size_t i = 0;
        for (std::size_t k = 1; k < due.size(); ++k)
            if (due[k] < due[i])
                i = k;
        for (std::size_t k = 0; k < i; ++k)
            if (is_due(due[k], due[i])) {
                i = k;
                break;
            }
        const double t = due[i];
        if (limits.until && !is_due(t, *limits.until))
            return {Stop{Stop::Tag::Until, {}, std::nullopt}, firings};
        if (steps >= step_bound)
            return failed(failed_at(i, past_bound(g, ev, agents[i], steps, t)), firings);
        ++steps;

        auto stepped = eval::step_agent(g, ev, agents[i]);
        if (!stepped)
            return failed(failed_at(i, stepped.error()), firings);
        if (*stepped == eval::Stepped::Fired) {
            // The ports moved, so every guard may have changed.
            quiet.assign(quiet.size(), false);
            ++firings;
            on_step(ev, firings);
        } else {
            quiet[i] = true;
        }

        // Asked after the step: the period may depend on what the step wrote.
        auto period = eval::agent_period(g, ev, agents[i]);
        if (!period)
            return failed(failed_at(i, line_of(agents[i]) + period.error()), firings);
        // Counted from the due time, not from when the step ran, and as a multiple of an
        // unchanged period, so the clock never drifts; a new period counts from this step.
        Count count = counts[i].after_step(t, *period);
        double next = count.origin + static_cast<double>(count.count) * count.period;
        if (!(next > t)) {
            // A period near the rounding of the time may move it from t, and not as a
            // multiple from further back: the count starts again here.
            count = Count{t, 1, *period};
            next = t + *period;
        }
        if (!(next > t))
            return failed(failed_at(i, line_of(agents[i]) + "agent period " + value::debug_f64(*period) +
                                           " s is too small to move the simulated clock at t = " +
                                           value::debug_f64(t) + " s"),
                          firings);
        due[i] = next;
        counts[i] = count;

        if (should_stop())
            return {Stop{Stop::Tag::Halted, {}, std::nullopt}, firings};
    }
}

} // namespace glimmer::schedule
