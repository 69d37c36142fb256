#pragma once
// The simulated clock of the agents: the headless renderer draws frame k at simulated time
// k / fps, so agents step in simulated time, deterministically, in due-time order.
//
//   Limits     how far one advance may go: a time, a number of firings
//   Stop       why an advance ended
//   PeriodCount  an agent's steps counted as whole periods, on this clock and the window's
//   Schedule   each agent's next due time and quiet flag; survives between advances
//
// Every advance ends. Besides the caller's limits, an advance fails when a period is too
// small to move its agent's due time, or when it has stepped the agents more than
// `step_bound` times: a document that asks for either would otherwise hold its caller
// for ever.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "elab/elaborated.h"

namespace glimmer {
class Graph;
namespace eval {
class Evaluator;
}
} // namespace glimmer

namespace glimmer::schedule {

struct Limits {
    // Seconds: an agent due after this, beyond rounding (`is_due`), does not step.
    std::optional<double> until;
    // Firings in this advance.
    std::optional<std::uint64_t> steps;
};

struct Stop {
    enum class Tag : std::uint8_t {
        // The next due time lies beyond `until`.
        Until,
        // The step cap was reached.
        StepCap,
        // Every agent is quiet (or there is none): no port will move again.
        Quiet,
        // The caller's stop callback said so.
        Halted,
        // A step or a period failed: `text` begins with "line {}: ", and `agent` is the
        // index of the agent whose step or period it was.
        Failed,
    };
    Tag tag = Tag::Until;
    std::string text;
    // Failed: the agent's index in the list the schedule was made from; none when the
    // failure is the schedule's own.
    std::optional<std::size_t> agent;

    friend bool operator==(const Stop&, const Stop&) = default;
};

// "until", "step cap", "quiet", "halted", or the failure's text.
std::string describe(const Stop& stop);

struct Advanced {
    Stop stop;
    // Firings (steps that committed) in this advance.
    std::uint64_t firings = 0;
};

// Steps in one advance past which it fails: far beyond any document that means to run (an
// agent of 1 ms stepped through ten minutes is 600,000), and reached in seconds by one that
// does not.
inline constexpr std::uint64_t STEP_BOUND = 10'000'000;

// Whether a step due at `due` seconds is due when the clock reads `now`: at or before it, or
// within the rounding the two times carry. Three periods of 0.1 s come to
// 0.30000000000000004 s and a frame's time k / fps is rounded too, so a due time a few units
// in the last place of the larger time past the clock is due at it. A clock that counts in
// ticks (the window's nanoseconds) passes its tick: a due time that rounds to the tick the
// clock reads is due at it. The agents' due times are decided here, for every clock.
bool is_due(double due, double now, double tick = 0);

// The periods an agent has counted since its period last changed, on a clock whose readings
// are `Time` (seconds of the simulated clock, the window's instants). An agent is due at
// `origin + count · period`, one rounding away from the exact time, rather than at a sum of
// periods, whose roundings add up: a hundred steps of 0.01 s would end past 1 s.
template <class Time> struct PeriodCount {
    // The time the count runs from: the first step's origin, or the step at which the period
    // changed.
    Time origin{};
    std::uint64_t count = 0;
    double period = 0;

    // The count once the step due at `due` is taken and the next is `next_period` away: one
    // more of an unchanged period, or a new period counted from this step.
    PeriodCount after_step(Time due, double next_period) const {
        if (next_period == period)
            return {origin, count + 1, period};
        return {due, 1, next_period};
    }
    friend bool operator==(const PeriodCount&, const PeriodCount&) = default;
};

class Schedule {
public:
    // Per agent, in the agents' order: the simulated time of its next step, in seconds.
    std::vector<double> due;
    // Per agent: its last step was skipped and no agent has fired since.
    std::vector<bool> quiet;
    // Per agent: the periods it has counted since its period last changed, from 0 or the step
    // at which it changed.
    using Count = PeriodCount<double>;
    std::vector<Count> counts;
    // Steps (fired or skipped) one advance may take before it fails; tests lower it.
    std::uint64_t step_bound = STEP_BOUND;

    // Every agent first steps one period after time 0. The first failing period refuses
    // the whole schedule: a Failed stop naming its agent, "line {}: {}".
    static Result<Schedule, Stop> make(const Graph& g, eval::Evaluator& ev, std::span<const AgentDef> agents);

    // Steps the agents in due-time order until a stop condition holds. `agents` is the list
    // the schedule was made from. `should_stop` is asked before the first step and after
    // each; `on_step` is told the firing count first with 0 and then after each firing.
    Advanced advance(const Graph& g, eval::Evaluator& ev, std::span<const AgentDef> agents, Limits limits,
                     const std::function<bool()>& should_stop,
                     const std::function<void(eval::Evaluator&, std::uint64_t)>& on_step);
};

} // namespace glimmer::schedule
