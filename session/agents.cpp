// Agents in real time (the window) and on the simulated clock (the render verb), and the
// loops that let the render verb wait until what a frame shows has landed, and at the end
// until every walk has.
//
// Sections: real time; the simulated clock; settling.

#include <algorithm>

#include "eval/agents.h"
#include "session/session.h"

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
// The soonest the loop is woken for an agent, a watch or a poll.
constexpr auto MIN_WAIT = 2ms;
// Scene-and-walk rounds `settle` takes before it gives up.
constexpr int SETTLE_ROUNDS = 256;

Duration step_length(double period) {
    const double s = std::clamp(period, MIN_STEP_SECONDS, MAX_STEP_SECONDS);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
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

// ---- Real time ---------------------------------------------------------------------------

void Session::run_agents() {
    for (AgentRt& a : agents) {
        auto period = eval::agent_period(graph, eval, a.def);
        if (!period.ok()) {
            if (keep_failure(a, period.error()))
                touch();
            a.due = clock() + PERIOD_RETRY;
            continue;
        }
        const Duration step = step_length(*period);
        for (int taken = 0; taken < MAX_STEPS_PER_CALL && clock() >= a.due; ++taken) {
            auto stepped = eval::step_agent(graph, eval, a.def);
            if (stepped.ok() && *stepped == eval::Stepped::Fired) {
                ++a.steps;
                if (a.failure) {
                    a.failure.reset();
                    touch();
                }
                a.due += step;
                continue;
            }
            if (stepped.ok()) {
                if (a.failure != AgentFailure::guard_false()) {
                    a.failure = AgentFailure::guard_false();
                    touch();
                }
            } else if (keep_failure(a, stepped.error())) {
                touch();
            }
            // A skipped or failed step restarts the period from now.
            a.due = clock() + step;
            break;
        }
    }
    absorb_writes();
}

std::optional<Instant> Session::next_agent_due() const {
    const Instant soonest = clock() + MIN_WAIT;
    std::optional<Instant> best;
    auto consider = [&](Instant t) {
        t = std::max(t, soonest);
        if (!best || t < *best)
            best = t;
    };
    for (const AgentRt& a : agents)
        consider(a.due);
    for (const WatchRt& w : watches)
        consider(w.due);
    if (!use_stamps.empty())
        consider(next_poll);
    if (write_retry)
        consider(*write_retry);
    return best;
}

// ---- The simulated clock -----------------------------------------------------------------

void Session::record_agent_failure(const schedule::Stop& stop) {
    if (stop.agent && *stop.agent < agents.size()) {
        if (keep_failure(agents[*stop.agent], stop.text))
            touch();
    } else {
        log::record(log::Level::Error, "the schedule: " + stop.text);
    }
}

schedule::Stop Session::step_to(double t) {
    std::vector<AgentDef> defs;
    defs.reserve(agents.size());
    for (const AgentRt& a : agents)
        defs.push_back(a.def);
    if (!schedule) {
        auto made = schedule::Schedule::make(graph, eval, defs);
        if (!made.ok()) {
            record_agent_failure(made.error());
            return made.error();
        }
        schedule = std::move(made).value();
    }
    // Simulated time only moves forward between loads: the advanced schedule is kept.
    schedule::Advanced advanced = schedule->advance(
        graph, eval, defs, schedule::Limits{t, std::nullopt}, [] { return false; },
        [](eval::Evaluator&, std::uint64_t) {});
    if (advanced.stop.tag == schedule::Stop::Tag::Failed)
        record_agent_failure(advanced.stop);
    absorb_writes();
    return advanced.stop;
}

// ---- Settling ----------------------------------------------------------------------------

bool Session::shown_current() const {
    auto all = [&](const std::vector<NodeId>& list) {
        return std::all_of(list.begin(), list.end(), [&](NodeId id) { return eval.current(id) != nullptr; });
    };
    return all(wanted) && all(wanted_last);
}

Status<> Session::settle() {
    for (int round = 0; round < SETTLE_ROUNDS; ++round) {
        // The turn's picture records what the frame needs on the wanted lists.
        const bool settled = turn(clock(), {}, false).settled;
        // What the scene resolved is all current: a scene built now shows nothing held.
        // Its nested views are only found by building it, so the next round builds again.
        if (shown_current() || settled)
            return Unit{};
        while (in_flight && !shown_current()) {
            auto news = walker->news().recv_for(settle_patience);
            if (!news)
                return Error("the walk did not land");
            apply_news(std::move(*news));
        }
    }
    return Error("settle did not converge");
}

Status<> Session::settle_all() {
    for (int round = 0; round < SETTLE_ROUNDS; ++round) {
        (void)main_scene();
        (void)theme();
        pump();
        if (!in_flight && !quick_flight && !walk_wanted)
            return Unit{};
        while (in_flight) {
            auto news = walker->news().recv_for(settle_patience);
            if (!news)
                return Error("the walk did not land");
            apply_news(std::move(*news));
        }
        if (quick_flight) {
            auto news = quick_walker->news().recv_for(settle_patience);
            if (!news)
                return Error("the walk did not land");
            touch();
            apply_walk_news(quick_flight, std::move(*news));
        }
    }
    return Error("settle did not converge");
}

void Session::start_walk() {
    (void)main_scene();
    (void)theme();
    pump();
    // A walk of an older revision still runs the roots nobody shows that no write reached
    // (the others were cut): its end is awaited, so that this revision's walk goes out now.
    // Should it not end in time, `settle` finds out.
    while (in_flight && in_flight->revision != eval.revision) {
        auto news = walker->news().recv_for(settle_patience);
        if (!news)
            return;
        apply_news(std::move(*news));
    }
    pump();
}

} // namespace glimmer::session
