#include "session/agents.h"

// Sections: loads; real time; the simulated clock.

#include <algorithm>
#include <unordered_map>

#include "eval/agents.h"
#include "log/log.h"
#include "session/program.h"

namespace glimmer::session {

using namespace std::chrono_literals;

namespace {

// The shortest step an agent takes in real time: a smaller period would spin the loop.
constexpr double MIN_STEP_SECONDS = 0.001;
// The longest step an instant can take without overflowing the clock: a period beyond it
// (up to an infinite one) waits this long, which no window stays open for.
constexpr double MAX_STEP_SECONDS = 100.0 * 365 * 24 * 3600;
// A period that does not evaluate is tried again after this long.
constexpr auto PERIOD_RETRY = 500ms;
// Catch-up steps of one agent per call: an agent late by many periods catches up over
// several turns, keeping its phase, instead of holding one turn.
constexpr int MAX_STEPS_PER_CALL = 4;

// The length of a step of `period` seconds, as the clock counts it.
double step_seconds(double period) { return std::clamp(period, MIN_STEP_SECONDS, MAX_STEP_SECONDS); }

// `count` steps of `seconds`, to the nearest tick of the clock.
Duration steps_length(std::uint64_t count, double seconds) {
    return std::chrono::round<Duration>(std::chrono::duration<double>(static_cast<double>(count) * seconds));
}

// Starts the agent's count at `from` with steps of `seconds`, `count` of them already counted.
void start_count(AgentRt& a, Instant from, std::uint64_t count, double seconds) {
    a.counted = {from, count, seconds};
    a.due = from + steps_length(count, seconds);
}

// Moves the agent's count one step on. Counting whole steps from the same origin keeps a
// period that no tick length divides (1.001 s is 1000999999.9999999 ns) from drifting.
void count_step(AgentRt& a, double seconds) {
    schedule::PeriodCount<Instant> next = a.counted.after_step(a.due, seconds);
    // A count whose next multiple would leave the clock's range counts from this step too.
    if (static_cast<double>(next.count) * seconds > MAX_STEP_SECONDS)
        next = {a.due, 1, seconds};
    start_count(a, next.origin, next.count, next.period);
}

// Whether the agent's counted step is due on the clock's reading `now`: the rule of the
// simulated clock, with the nanosecond the window's clock counts in.
bool due_now(const AgentRt& a, Instant now) {
    const double since = std::chrono::duration<double>(now - a.counted.origin).count();
    return schedule::is_due(static_cast<double>(a.counted.count) * a.counted.period, since,
                            std::chrono::duration<double>(Duration(1)).count());
}

// Keeps an agent's failure, logging it only when it changed; answers whether it did.
bool keep_failure(AgentRt& a, const std::string& text) {
    AgentFailure failure = AgentFailure::failed(text);
    if (a.failure == failure)
        return false;
    log::record(log::Level::Error, "agent " + a.def.identity + ": " + text);
    a.failure = std::move(failure);
    return true;
}

} // namespace

// ---- Loads -------------------------------------------------------------------------------

void Agents::loaded(std::vector<AgentDef> defs, Instant at) {
    // Agents keep their step counts by identity.
    std::unordered_map<std::string, std::uint64_t> old_steps;
    for (const AgentRt& a : list_)
        old_steps[a.def.identity] = a.steps;
    list_.clear();
    for (AgentDef& def : defs) {
        AgentRt a;
        auto it = old_steps.find(def.identity);
        a.steps = it == old_steps.end() ? 0 : it->second;
        a.def = std::move(def);
        start_count(a, at, 0, 0);
        list_.push_back(std::move(a));
    }
    schedule_.reset();
}

// ---- Real time ---------------------------------------------------------------------------

void Agents::run() {
    for (AgentRt& a : list_) {
        auto period = eval::agent_period(doc_.graph, eval_, a.def);
        if (!period.ok()) {
            if (keep_failure(a, period.error()))
                changes_.touch();
            start_count(a, clock_() + PERIOD_RETRY, 0, 0);
            continue;
        }
        const double step = step_seconds(*period);
        for (int taken = 0; taken < MAX_STEPS_PER_CALL && due_now(a, clock_()); ++taken) {
            auto stepped = eval::step_agent(doc_.graph, eval_, a.def);
            if (stepped.ok() && *stepped == eval::Stepped::Fired) {
                ++a.steps;
                if (a.failure) {
                    a.failure.reset();
                    changes_.touch();
                }
                count_step(a, step);
                continue;
            }
            if (stepped.ok()) {
                if (a.failure != AgentFailure::guard_false()) {
                    a.failure = AgentFailure::guard_false();
                    changes_.touch();
                }
            } else if (keep_failure(a, stepped.error())) {
                changes_.touch();
            }
            // A skipped or failed step restarts the period from now.
            start_count(a, clock_(), 1, step);
            break;
        }
    }
}

// ---- The simulated clock -----------------------------------------------------------------

void Agents::record_failure(const schedule::Stop& stop) {
    if (stop.agent && *stop.agent < list_.size()) {
        if (keep_failure(list_[*stop.agent], stop.text))
            changes_.touch();
    } else {
        log::record(log::Level::Error, "the schedule: " + stop.text);
    }
}

schedule::Stop Agents::step_to(double t) {
    std::vector<AgentDef> defs;
    defs.reserve(list_.size());
    for (const AgentRt& a : list_)
        defs.push_back(a.def);
    if (!schedule_) {
        auto made = schedule::Schedule::make(doc_.graph, eval_, defs);
        if (!made.ok()) {
            record_failure(made.error());
            return made.error();
        }
        schedule_ = std::move(made).value();
    }
    // Simulated time only moves forward between loads: the advanced schedule is kept.
    schedule::Advanced advanced = schedule_->advance(
        doc_.graph, eval_, defs, schedule::Limits{t, std::nullopt}, [] { return false; },
        [](eval::Evaluator&, std::uint64_t) {});
    if (advanced.stop.tag == schedule::Stop::Tag::Failed)
        record_failure(advanced.stop);
    return advanced.stop;
}

} // namespace glimmer::session
