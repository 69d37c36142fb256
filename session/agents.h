#pragma once
// The document's agents: stepped in real time by the window's turns, or on the simulated
// clock of the render verb; their run-time state kept over loads by identity.
//
//   AgentFailure, AgentRt   why an agent's last step did not fire; one agent's state
//   Agents                  the part: the agents of the last load and the simulated clock

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eval/schedule.h"
#include "session/changes.h"

namespace glimmer::session {

class Program;

// Why an agent's last step did not fire: its guard was false, or it failed in words.
struct AgentFailure {
    enum class Kind : std::uint8_t { GuardFalse, Failed };
    Kind kind = Kind::Failed;
    // Failed: its words; empty for a false guard.
    std::string text;

    static AgentFailure guard_false() { return {Kind::GuardFalse, {}}; }
    static AgentFailure failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    friend bool operator==(const AgentFailure&, const AgentFailure&) = default;
};

// The run-time state of one agent of the last load.
struct AgentRt {
    AgentDef def;
    // Why its last step did not fire; none after a step that fired.
    std::optional<AgentFailure> failure;
    // Its next step, `counted.count` periods after `counted.origin`, to the nearest tick: the
    // wake.
    Instant due;
    // The periods counted since the step at which the period last changed or a skipped step
    // restarted it: the steps of an unchanged period add up to exactly `count` periods and
    // never drift.
    schedule::PeriodCount<Instant> counted;
    // Steps fired in real time; kept over loads by the agent's identity text.
    std::uint64_t steps = 0;
};

class Agents {
public:
    // Steps agents over the loaded graph in the session's evaluator, read by the session's
    // clock; all of them outlive it.
    Agents(const Program& doc, eval::Evaluator& eval, Changes& changes, const std::function<Instant()>& clock)
        : doc_(doc), eval_(eval), changes_(changes), clock_(clock) {}
    Agents(const Agents&) = delete;
    Agents& operator=(const Agents&) = delete;

    // The agents of the last load, in declaration order.
    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    // Whether a live turn has agents to step: each steps on its own period in real time.
    bool has_work() const { return !list_.empty(); }
    const AgentRt& operator[](std::size_t i) const { return list_[i]; }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }
    // The simulated clock, made at its first step after a load.
    const std::optional<schedule::Schedule>& schedule() const { return schedule_; }

    // A load declared `defs`, due from `at`: step counts are kept by identity and the
    // simulated clock starts again.
    void loaded(std::vector<AgentDef> defs, Instant at);
    // Steps every agent that is due in real time (at most four steps each per call).
    void run();
    // A failure of the simulated clock: kept by the agent it names, or logged as a failure
    // of the schedule.
    void record_failure(const schedule::Stop& stop);
    // Advances the simulated clock to `t` seconds, firing the agents due before it.
    schedule::Stop step_to(double t);

private:
    friend struct AgentsProbe;

    const Program& doc_;
    eval::Evaluator& eval_;
    Changes& changes_;
    const std::function<Instant()>& clock_;
    std::vector<AgentRt> list_;
    std::optional<schedule::Schedule> schedule_;
};

} // namespace glimmer::session
