#pragma once
// Agents: one step of an `every` block (its guard, then its writes committed as one batch)
// and the evaluation of its period. The window steps agents in real time and the simulated
// clock (eval/schedule.h) in simulated time; both drive them through these two calls, on
// an evaluator without a cancel flag.
//
// Every expression is a capped evaluation, so a runaway cone ends as the step-ceiling
// failure instead of holding the caller. Every failure text begins with "line {}: " (a
// step) or "agent period" (a period).

#include <cstdint>
#include <string>

#include "base/result.h"

namespace glimmer {
class Graph;
struct AgentDef;
} // namespace glimmer

namespace glimmer::eval {

class Evaluator;

// How a step that did not fail ended.
enum class Stepped : std::uint8_t {
    // The writes were committed as one revision.
    Fired,
    // The guard was false: nothing was evaluated past it and nothing was committed.
    Skipped,
};

// One step: the guard, every write evaluated against the ports as they were before the
// step, then one commit. A failure commits nothing.
Result<Stepped, Msg> step_agent(const Graph& g, Evaluator& ev, const AgentDef& agent);

// The agent's period in seconds: finite and greater than zero (a positive subnormal too).
Result<double, Msg> agent_period(const Graph& g, Evaluator& ev, const AgentDef& agent);

// A float in plain decimal: no exponent, no fraction on integral values, "inf", "-inf",
// "NaN". The text of a refused period.
std::string plain_decimal(double x);

} // namespace glimmer::eval
