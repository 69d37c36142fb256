// The simulated clock: due-time order, the five ways an advance ends, schedules that
// continue across advances, and the bounds that end an advance a document would never end.
#include "eval/schedule.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"

namespace glimmer::schedule {
namespace {

using testing::Doc;
using Tag = Stop::Tag;

const std::function<bool()> NEVER = [] { return false; };
const std::function<void(eval::Evaluator&, std::uint64_t)> IGNORE = [](eval::Evaluator&, std::uint64_t) {};

struct Clock {
    Doc d;
    Schedule s;

    explicit Clock(std::string_view text) : d(text) {
        EXPECT_TRUE(d.e.diags.empty());
        auto made = Schedule::make(d.g, d.ev, d.e.agents);
        EXPECT_TRUE(made) << made.error().text;
        if (made)
            s = std::move(*made);
    }
    Advanced to(std::optional<double> until, std::optional<std::uint64_t> steps = std::nullopt) {
        return s.advance(d.g, d.ev, d.e.agents, Limits{until, steps}, NEVER, IGNORE);
    }
    const Value& port(const std::string& name) const {
        return eval::EvaluatorProbe::tables(d.ev).ports.at(name);
    }
};

// Each firing appends its agent's digit to `log`.
constexpr const char* TWO = "port log = 0\n"
                            "every 1 { log <- log * 10 + 1 }\n"
                            "every 2 { log <- log * 10 + 2 }\n";

TEST(Schedule, WithoutAgentsAnAdvanceIsQuietAtOnce) {
    Clock c("port x = 0\n");
    std::vector<std::uint64_t> told;
    Advanced a = c.s.advance(c.d.g, c.d.ev, c.d.e.agents, Limits{5.0, std::nullopt}, NEVER,
                             [&](eval::Evaluator&, std::uint64_t n) { told.push_back(n); });
    EXPECT_EQ(a.stop.tag, Tag::Quiet);
    EXPECT_EQ(a.firings, 0u);
    EXPECT_EQ(told, std::vector<std::uint64_t>{0});
}

TEST(Schedule, AgentsStepInDueOrderAndTheLowerIndexWinsATie) {
    Clock c(TWO);
    EXPECT_EQ(c.s.due, (std::vector<double>{1, 2}));
    std::vector<std::uint64_t> told;
    Advanced a = c.s.advance(c.d.g, c.d.ev, c.d.e.agents, Limits{2.0, std::nullopt}, NEVER,
                             [&](eval::Evaluator& ev, std::uint64_t n) {
                                 told.push_back(n);
                                 EXPECT_EQ(ev.revision(), n) << "on_step sees each firing's commit";
                             });
    EXPECT_EQ(a.stop.tag, Tag::Until);
    EXPECT_EQ(a.firings, 3u);
    EXPECT_EQ(c.port("log"), Value::integer(112));
    EXPECT_EQ(told, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(c.s.due, (std::vector<double>{3, 4}));
}

TEST(Schedule, AnAdvanceContinuesWhereTheLastOneStopped) {
    Clock whole(TWO), parts(TWO);
    EXPECT_EQ(whole.to(5.0).firings, 7u);
    EXPECT_EQ(parts.to(1.5).firings, 1u);
    EXPECT_EQ(parts.to(1.5).firings, 0u);
    EXPECT_EQ(parts.to(5.0).firings, 6u);
    EXPECT_EQ(whole.port("log"), parts.port("log"));
    EXPECT_EQ(whole.s.due, parts.s.due);
}

TEST(Schedule, AGuardThatGoesFalseEndsTheAdvanceQuiet) {
    // The first step is skipped: with one agent the advance is quiet after no firing, and
    // the skipped step still moved the due time.
    Clock off("port x = 0\nevery 1 while false { x <- 1 }\n");
    Advanced a = off.to(10.0);
    EXPECT_EQ(a.stop.tag, Tag::Quiet);
    EXPECT_EQ(a.firings, 0u);
    EXPECT_EQ(off.s.due, std::vector<double>{2});
    EXPECT_EQ(off.d.ev.revision(), 0u);

    // Quiet agents still step, and a firing clears every quiet flag: `b` counts to 2 and
    // goes quiet at t = 9; `a`, quiet since t = 1, steps at 2, 3, … and is quiet again after
    // each of b's firings, so the advance ends at t = 9, both skipped since b's last firing.
    Clock two("port x = 0\nport n = 0\n"
              "every 1 while x > 0 { x <- 0 }\n"
              "every 3 while n < 2 { n <- n + 1 }\n");
    Advanced b = two.to(100.0);
    EXPECT_EQ(b.stop.tag, Tag::Quiet);
    EXPECT_EQ(b.firings, 2u);
    EXPECT_EQ(two.s.due, (std::vector<double>{10, 12}));
    EXPECT_EQ(two.port("n"), Value::integer(2));
}

TEST(Schedule, StepCapsAndTheCallersStop) {
    Clock capped(TWO);
    EXPECT_EQ(capped.to(std::nullopt, 0).stop.tag, Tag::StepCap);
    EXPECT_EQ(capped.d.ev.revision(), 0u);
    Advanced two = capped.to(std::nullopt, 2);
    EXPECT_EQ(two.stop.tag, Tag::StepCap);
    EXPECT_EQ(two.firings, 2u);

    Clock halted(TWO);
    int told = 0;
    Advanced now = halted.s.advance(halted.d.g, halted.d.ev, halted.d.e.agents, Limits{}, [] { return true; },
                                    [&](eval::Evaluator&, std::uint64_t) { ++told; });
    EXPECT_EQ(now.stop.tag, Tag::Halted);
    EXPECT_EQ(now.firings, 0u);
    EXPECT_EQ(told, 1);

    // Asked after every step: it stops after the third.
    int asked = 0;
    Advanced later = halted.s.advance(halted.d.g, halted.d.ev, halted.d.e.agents, Limits{},
                                      [&] { return ++asked > 3; }, IGNORE);
    EXPECT_EQ(later.stop, (Stop{Tag::Halted, {}, std::nullopt}));
    EXPECT_EQ(later.firings, 3u);
}

TEST(Schedule, AFailedStepStopsTheAdvanceAndIsSteppedAgainAtTheSameTime) {
    Clock c("port x = 0\nport g = true\nevery 1 while g { x <- x + 1 }\n");
    EXPECT_EQ(c.to(2.0).firings, 2u);
    ASSERT_TRUE(c.d.ev.commit({{"g", Value::integer(5)}}));
    Advanced a = c.to(10.0);
    EXPECT_EQ(a.stop, (Stop{Tag::Failed, "line 3: guard must be Bool, got Int", 0}));
    EXPECT_EQ(describe(a.stop), "line 3: guard must be Bool, got Int");
    EXPECT_EQ(a.firings, 0u);
    EXPECT_EQ(c.s.due, std::vector<double>{3});
    ASSERT_TRUE(c.d.ev.commit({{"g", Value::boolean(false)}}));
    Advanced b = c.to(10.0);
    EXPECT_EQ(b.stop.tag, Tag::Quiet);
    EXPECT_EQ(c.s.due, std::vector<double>{4});
    EXPECT_EQ(c.port("x"), Value::integer(2));

    // A period that fails after the step: the step's writes stay, the due time does not move.
    Clock p("port x = 0\nport per = 1\nevery per { x <- x + 1, per <- \"never\" }\n");
    Advanced f = p.to(10.0);
    EXPECT_EQ(f.stop, (Stop{Tag::Failed, "line 3: agent period must be a number, got Str", 0}));
    EXPECT_EQ(f.firings, 1u);
    EXPECT_EQ(p.port("x"), Value::integer(1));
    EXPECT_EQ(p.s.due, std::vector<double>{1});
}

TEST(Schedule, AnUnchangedPeriodDoesNotDrift) {
    // A sum of periods drifts: a hundred additions of 0.01 make 1.0000000000000007, and
    // the step due at 1 s would miss the frame drawn at 1 s. Every whole second, up to
    // three hours, sees exactly a hundred steps per second.
    Clock c("port n = 0\nevery 0.01 { n <- n + 1 }\n");
    std::uint64_t total = 0;
    for (int k = 1; k <= 10'000; ++k) {
        total += c.to(static_cast<double>(k)).firings;
        ASSERT_EQ(total, 100u * static_cast<std::uint64_t>(k)) << "by t = " << k;
    }
    EXPECT_EQ(c.port("n"), Value::integer(1'000'000));

    // A period that changes counts again from the step where it changed: 0.1 s until
    // t = 1, then 0.01 s. Thirty steps of 0.1 from 1 land exactly on 4.
    Clock changed("port n = 0\nport per = 0.1\n"
                  "every per { n <- n + 1, per <- if n < 9 then 0.1 else 0.01 }\n");
    EXPECT_EQ(changed.to(1.0).firings, 10u);
    EXPECT_EQ(changed.s.due, std::vector<double>{1.01});
    EXPECT_EQ(changed.to(4.0).firings, 300u);
    EXPECT_EQ(changed.port("n"), Value::integer(310));
}

TEST(Schedule, AStepDueWithinRoundingOfTheClockStepsAtIt) {
    // 3 · 0.1 is 0.30000000000000004, past 0.3; the step is due at 0.3 all the same. Each row
    // advances a fresh clock through its times in turn and reads the port there.
    struct Row {
        const char* text;
        std::vector<std::pair<double, std::int64_t>> at;
    };
    const Row rows[] = {
        {"port a = 0\nevery 0.1 { a <- a + 1 }\n", {{0.3, 3}, {0.6, 6}, {0.7, 7}, {1.2, 12}, {2.0, 20}}},
        {"port a = 0\nevery 0.1 { a <- a + 1 }\n", {{9.0 / 30, 3}, {21.0 / 30, 7}, {36.0 / 30, 12}}},
        {"port a = 0\nevery 0.1 { a <- a + 1 }\n", {{0.3 - 1e-9, 2}, {0.6 - 1e-12, 5}}},
        {"port b = 0\nevery 0.03 while b < 50 { b <- b + 1 }\n", {{0.6, 20}, {0.9, 30}, {3.0, 50}}},
        {"port c = 0\nevery 0.7 { c <- c + 1 }\n", {{2.1, 3}, {4.9, 7}, {70.0, 100}}},
    };
    for (const Row& row : rows) {
        Clock c(row.text);
        const std::string port = std::string(row.text).substr(5, 1);
        for (auto [t, n] : row.at) {
            c.to(t);
            EXPECT_EQ(c.port(port), Value::integer(n)) << row.text << "at t = " << t;
        }
    }

    // Due times within rounding of each other are one time: the lower index steps first.
    Clock tie("port log = 0\nevery 0.1 { log <- log * 10 + 1 }\nevery 0.3 { log <- log * 10 + 2 }\n");
    tie.to(0.3);
    EXPECT_EQ(tie.port("log"), Value::integer(1112));
}

TEST(Schedule, TheDueRuleAllowsRoundingAndTheClocksTick) {
    EXPECT_TRUE(is_due(0.30000000000000004, 0.3));
    EXPECT_TRUE(is_due(0.2, 0.3));
    EXPECT_FALSE(is_due(0.3 + 1e-12, 0.3));
    EXPECT_FALSE(is_due(1e-300, 0.0));
    EXPECT_TRUE(is_due(0.0, 0.0));
    EXPECT_FALSE(is_due(std::numeric_limits<double>::infinity(), 1e308));
    EXPECT_FALSE(is_due(std::nan(""), 1.0));
    // A clock of nanosecond ticks reads a due time that rounds to its tick as due.
    EXPECT_TRUE(is_due(1.0000000004, 1.0, 1e-9));
    EXPECT_FALSE(is_due(1.0000000006, 1.0, 1e-9));
}

TEST(Schedule, TheFirstFailingPeriodRefusesTheSchedule) {
    Doc d("port x = 0\nevery 1 { x <- 1 }\nevery 0 { x <- 2 }\nevery \"a\" { x <- 3 }\n");
    auto made = Schedule::make(d.g, d.ev, d.e.agents);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), (Stop{Tag::Failed, "line 3: agent period must be positive, got 0", 1}));
}

// Runs `body` on a thread of its own; a body that has not finished after `seconds` fails the
// whole run at once rather than leaving it to hang.
template <typename F> auto within(double seconds, F body) {
    std::packaged_task<decltype(body())()> task(std::move(body));
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    if (result.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "an advance did not end within %g s\n", seconds);
        std::_Exit(1);
    }
    return result.get();
}

TEST(Schedule, APeriodTooSmallToMoveTheClockFails) {
    // At t = 1 the period becomes 1e-300, and 1 + 1e-300 is 1.
    Clock c("port per = 1\nport x = 0\nevery per { x <- x + 1, per <- 1e-300 }\n");
    Advanced a = within(60, [&] { return c.to(5.0); });
    EXPECT_EQ(a.stop, (Stop{Tag::Failed,
                            "line 3: agent period 1e-300 s is too small to move the simulated clock at t = 1.0 s",
                            0}));
    EXPECT_EQ(a.firings, 1u);
    EXPECT_EQ(c.s.due, std::vector<double>{1});
}

TEST(Schedule, TooManyStepsInOneAdvanceFail) {
    // A subnormal period moves the clock at every step, but reaching 1 s would take more
    // steps than there are doubles below it; the bound ends the advance.
    Clock c("port x = 0\nevery 1e-320 { x <- x + 1 }\n");
    c.s.step_bound = 1000;
    Advanced a = within(60, [&] { return c.to(1.0); });
    EXPECT_EQ(a.stop.tag, Tag::Failed);
    EXPECT_EQ(a.firings, 1000u);
    EXPECT_EQ(a.stop.text, "line 2: one advance stepped the agents 1000 times and stopped at t = 1.000989e-317 s — "
                           "agent period 1e-320 s is too small for the simulated clock");
    // Skipped steps count too: a guard that never holds would step for ever beside an
    // agent that is not yet due.
    Clock skip("port x = 0\nevery 1e-9 while false { x <- 1 }\nevery 1 { x <- 2 }\n");
    skip.s.step_bound = 1000;
    Advanced b = within(60, [&] { return skip.to(0.5); });
    EXPECT_EQ(b.stop.tag, Tag::Failed);
    EXPECT_TRUE(b.stop.text.starts_with("line 2: one advance stepped the agents 1000 times")) << b.stop.text;
}

TEST(Schedule, TheDefaultBoundEndsAnAdvanceOfATinyPeriod) {
    // Ten million steps take seconds in an optimised build and many minutes under the
    // sanitizers, where the lowered bound above covers the same path.
#ifdef GLIMMER_SANITIZED
    GTEST_SKIP() << "too slow under the sanitizers";
#endif
    Clock c("port x = 0\nevery 1e-300 { x <- 1 }\n");
    ASSERT_EQ(c.s.step_bound, STEP_BOUND);
    Advanced a = within(600, [&] { return c.to(1.0); });
    EXPECT_EQ(a.stop.tag, Tag::Failed);
    EXPECT_TRUE(a.stop.text.starts_with("line 2: one advance stepped the agents 10000000 times")) << a.stop.text;
}

} // namespace
} // namespace glimmer::schedule
