// Agents in real time on a clock the test steps by hand, the simulated clock and settling,
// and the polls of data files and used documents on real files.
#include "eval/evaluator.h"
#include "session/agents.h"
#include "session/exchange.h"
#include "session/held.h"
#include "session/loader.h"
#include "session/scene.h"
#include "session/session.h"

#include <thread>

#include "tests/eval/evaluator_probe.h"
#include "tests/session/disk.h"
#include "tests/session/fixture.h"

namespace glimmer::session {
namespace {

using namespace std::chrono_literals;
using testing::DocDir;
using testing::LogSince;
using testing::named;
using testing::opened;

// A session whose clock (its disk's) the test moves; it starts a second after the load, so
// every agent and watch the load made is due.
class Clocked : public ::testing::Test {
protected:
    void open(const std::string& text, bool live = false) {
        d = opened(dir.write("doc.q", text), live, false, &disk);
        ASSERT_TRUE(d);
        s = &d->session();
        now = std::chrono::steady_clock::now() + 1s;
        disk.clock([this] { return now; });
    }
    Value port(const std::string& name) const {
        const Value* held = s->eval().port(name);
        return held ? *held : Value();
    }

    DocDir dir;
    // Outlives the session, whose threads read its clock.
    testing::TestDisk disk;
    std::unique_ptr<Driver> d;
    Session* s = nullptr;
    Instant now;
};

TEST_F(Clocked, AStalledAgentCatchesUpFourStepsATurnKeepingItsPhase) {
    open("port n = 0\nevery 0.01 { n <- n + 1 }\n");
    ASSERT_EQ(s->agents().size(), 1u);
    const Instant due = s->agents()[0].due;
    // A second late: 100 steps owed, four a turn.
    s->run_agents();
    EXPECT_EQ(port("n"), Value::integer(4));
    EXPECT_EQ(s->agents()[0].due, due + 4 * std::chrono::duration_cast<Duration>(10ms));
    s->run_agents();
    EXPECT_EQ(port("n"), Value::integer(8));
    EXPECT_EQ(s->agents()[0].steps, 8u);
    // The written port wants a walk.
    EXPECT_TRUE(s->exchange().walk_wanted());
}

// An agent that writes the value of a node no definition names, a large field that a walk
// computed below a definition: the walk left its memo for the step, which does not compute
// the field again on this thread (here under a ceiling far below what that takes).
TEST_F(Clocked, AnAgentFindsTheFieldItWritesAsAWalkLeftIt) {
    open("port buf = 0\nm = 400\ntotal = sum(flatten(for (i, j) in [m, m] { i * 0.5 + j } * 2))\n"
         "every 1 { buf <- for (i, j) in [m, m] { i * 0.5 + j } * 2 }\n");
    eval::EvaluatorProbe::limits(SessionProbe::eval(*s)).ceiling = 1000;
    LogSince log;
    s->run_agents();
    EXPECT_GE(s->agents()[0].steps, 1u);
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
    const Value written = port("buf");
    ASSERT_TRUE(written.if_array()) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(written.if_array()->data.size(), 400u * 400u);
}

TEST_F(Clocked, RealTimeStepsOfAnUnchangedPeriodDoNotDrift) {
    // The first step is due at the load; k seconds later exactly 100·k more are due. Runs
    // the agents until nothing more is due at `at`, and answers the steps taken.
    auto steps_by = [&](Instant at) {
        now = at;
        std::uint64_t before;
        do {
            before = s->agents()[0].steps;
            s->run_agents();
        } while (s->agents()[0].steps != before);
        return s->agents()[0].steps;
    };
    open("port n = 0\nevery 0.01 { n <- n + 1 }\n");
    const Instant first = s->agents()[0].due;
    for (int k : {1, 2, 3, 10, 100, 1000, 10'000})
        EXPECT_EQ(steps_by(first + std::chrono::seconds(k)), 100u * k + 1) << "by " << k << " s";

    // Three steps of 0.1 s come to 0.30000000000000004 s, which the clock reads at 300 ms:
    // the window steps on the rule of the simulated clock, at its nanosecond.
    open("port n = 0\nevery 0.1 { n <- n + 1 }\n");
    const Instant tenths = s->agents()[0].due;
    for (auto [at, steps] : {std::pair{300ms, 4u}, {600ms, 7u}, {700ms, 8u}, {1200ms, 13u}, {2000ms, 21u}})
        EXPECT_EQ(steps_by(tenths + at), steps) << "by " << at.count() << " ms";

    // 1.001 s is 1000999999.9999999 ns as a double: steps of it cut to whole ticks would each
    // fall a tick early, and the thousandth would come before its time.
    open("port n = 0\nevery 1.001 { n <- n + 1 }\n");
    const Instant start = s->agents()[0].due;
    EXPECT_EQ(steps_by(start + 1001s - 1ns), 1000u);
    EXPECT_EQ(steps_by(start + 1001s), 1001u);
    EXPECT_EQ(steps_by(start + 10010s - 1ns), 10'000u);
    EXPECT_EQ(steps_by(start + 10010s), 10'001u);

    // A period that changes counts again from the step where it changed: 0.3 s for the
    // steps at 0 and 0.3 s, then 0.7 s from the step at 0.6 s on.
    open("port n = 0\nport per = 0.3\nevery per { n <- n + 1 }\n");
    const Instant origin = s->agents()[0].due;
    EXPECT_EQ(steps_by(origin + 300ms), 2u);
    ASSERT_TRUE(SessionProbe::eval(*s).commit({{"per", Value::real(0.7)}}).ok());
    EXPECT_EQ(steps_by(origin + 600ms), 3u);
    EXPECT_EQ(steps_by(origin + 600ms + 7s - 1ns), 12u);
    EXPECT_EQ(steps_by(origin + 600ms + 7s), 13u);
}

TEST_F(Clocked, APeriodBelowAMillisecondStepsAsAMillisecond) {
    open("port n = 0\nevery 0.0001 { n <- n + 1 }\n");
    now = s->agents()[0].due;
    s->run_agents();
    // Due again 1 ms later, not 0.1 ms: one step only.
    EXPECT_EQ(port("n"), Value::integer(1));
    EXPECT_EQ(s->agents()[0].due, now + 1ms);
}

TEST_F(Clocked, AFalseGuardIsKeptQuietlyAndAFailureIsLoggedOncePerChange) {
    open("port on = false\nport bad = false\nport n = 0\n"
         "every 1 while on { n <- n + 1 }\n"
         "every 1 while bad { n <- n + \"x\" }\n");
    LogSince log;
    s->run_agents();
    EXPECT_EQ(s->agents()[0].failure, AgentFailure::guard_false());
    EXPECT_EQ(s->agents()[0].due, now + 1s); // restarts its period from now
    EXPECT_TRUE(log.lines().empty());

    ASSERT_TRUE(SessionProbe::eval(*s).commit({{"bad", Value::boolean(true)}}).ok());
    auto step = [&] {
        now += 2s;
        s->run_agents();
    };
    auto failures = [&] {
        int count = 0;
        for (const std::string& l : log.lines())
            count += l.starts_with("agent n: line 5: ");
        return count;
    };
    step();
    ASSERT_TRUE(s->agents()[1].failure);
    EXPECT_TRUE(s->agents()[1].failure->text.starts_with("line 5: "));
    step();
    EXPECT_EQ(failures(), 1);
    // After an intervening false guard the same failure is news again.
    ASSERT_TRUE(SessionProbe::eval(*s).commit({{"bad", Value::boolean(false)}}).ok());
    step();
    EXPECT_EQ(s->agents()[1].failure, AgentFailure::guard_false());
    ASSERT_TRUE(SessionProbe::eval(*s).commit({{"bad", Value::boolean(true)}}).ok());
    step();
    EXPECT_EQ(failures(), 2);
}

TEST_F(Clocked, APeriodThatDoesNotEvaluateIsRetriedAfterHalfASecond) {
    open("port per = \"soon\"\nport n = 0\nevery per { n <- n + 1 }\n");
    LogSince log;
    s->run_agents();
    ASSERT_TRUE(s->agents()[0].failure);
    EXPECT_EQ(s->agents()[0].due, now + 500ms);
    EXPECT_TRUE(log.has("agent n: " + s->agents()[0].failure->text));
    EXPECT_EQ(port("n"), Value::integer(0));
}

TEST_F(Clocked, TheNextDueIsTheEarliestAgentWatchOrPollNoSoonerThanTwoMilliseconds) {
    open("x = 1\n");
    EXPECT_FALSE(s->next_agent_due());

    open("port n = 0\nevery 0.5 { n <- n + 1 }\n");
    // Overdue: now + 2 ms.
    EXPECT_EQ(s->next_agent_due(), now + 2ms);
    s->run_agents();
    s->run_agents();
    EXPECT_EQ(s->next_agent_due(), s->agents()[0].due);
}

TEST_F(Clocked, StepCountsSurviveAReloadByIdentity) {
    open("port n = 0\nport m = 0\nevery 0.01 { n <- n + 1 }\nevery 0.01 { m <- m + 1 }\n");
    s->run_agents();
    EXPECT_EQ(s->agents()[0].steps, 4u);
    // The first agent keeps its ports; the second now writes both.
    s->load("port n = 0\nport m = 0\n# moved down\nevery 0.5 { n <- n + 2 }\nevery 0.01 { m <- m + 1, n <- n "
            "}\n");
    ASSERT_EQ(s->agents().size(), 2u);
    EXPECT_EQ(s->agents()[0].steps, 4u);
    EXPECT_EQ(s->agents()[1].steps, 0u);
    EXPECT_FALSE(s->agents()[0].failure);
}

TEST_F(Clocked, TheSimulatedClockFiresInOrderAndMovesOnlyForward) {
    open("port fast = 0\nport slow = 0\nevery 0.5 { fast <- fast + 1 }\nevery 1 { slow <- slow + fast }\n");
    schedule::Stop stop = s->step_to(3);
    EXPECT_EQ(stop.tag, schedule::Stop::Tag::Until);
    EXPECT_EQ(port("fast"), Value::integer(6));
    EXPECT_EQ(port("slow"), Value::integer(2 + 4 + 6));
    // Asking for an earlier time moves nothing.
    s->step_to(1);
    EXPECT_EQ(port("fast"), Value::integer(6));
    // Real-time step counts are the window's: the simulated clock does not add to them.
    EXPECT_EQ(s->agents()[0].steps, 0u);
    // A load starts a fresh clock.
    s->load("port fast = 0\nport slow = 0\nevery 0.5 { fast <- fast + 1 }\n");
    EXPECT_FALSE(s->agents().schedule());
}

TEST_F(Clocked, ASimulatedPeriodThatDoesNotEvaluateIsTheAgentsFailure) {
    open("port per = \"soon\"\nport n = 0\nevery per { n <- n + 1 }\n");
    LogSince log;
    schedule::Stop stop = s->step_to(1);
    EXPECT_EQ(stop.tag, schedule::Stop::Tag::Failed);
    EXPECT_TRUE(stop.text.starts_with("line 3: ")) << stop.text;
    EXPECT_TRUE(log.has("agent n: " + stop.text));
    EXPECT_EQ(stop.agent, 0u);
    EXPECT_EQ(s->agents()[0].failure, AgentFailure::failed(stop.text));
    EXPECT_FALSE(s->agents().schedule());
}

TEST_F(Clocked, AClockFailureThatNamesNoAgentIsTheSchedules) {
    // The agent is named by its index, never found in the words: a text that reads like
    // another line is kept by the agent the stop names.
    open("port n = 0\nevery 1 { n <- n + 1 }\n");
    LogSince log;
    using schedule::Stop;
    const Stop cases[] = {{Stop::Tag::Failed, "line 2: no agent named", std::nullopt},
                          {Stop::Tag::Failed, "line 2: past the agents", 1}};
    for (const Stop& stop : cases)
        SessionProbe::agents(*s).record_failure(stop);
    for (const Stop& stop : cases)
        EXPECT_TRUE(log.has("the schedule: " + stop.text)) << stop.text;
    EXPECT_FALSE(s->agents()[0].failure);
    SessionProbe::agents(*s).record_failure(Stop{Stop::Tag::Failed, "line 9: over here", 0});
    EXPECT_EQ(s->agents()[0].failure, AgentFailure::failed("line 9: over here"));
}

TEST(Settle, WalksUntilTheFrameNeedsNothingMore) {
    DocDir dir;
    auto waker = std::make_shared<const std::function<void(Wake)>>([](Wake) {});
    Options options;
    options.disclosure_delay = 86400s;
    auto opened_session = Session::open(
        dir.write("doc.q", "port t = 0\nevery 1 { t <- t + 1 }\nmain = block { text(t * 10) }\n"), waker, options);
    ASSERT_TRUE(opened_session.ok());
    Session& s = **opened_session;
    Turn stepped = s.turn(std::chrono::steady_clock::now(), {}, false, RenderClock{2});
    ASSERT_TRUE(stepped.clock);
    EXPECT_FALSE(stepped.clock->error);
    // The wait answers once what the frame shows has landed, with the picture that shows
    // it; the rest of the walk may still be running behind it, and ends by itself.
    Result<Turn> shown = s.wait(Until::Shown, 60s);
    ASSERT_TRUE(shown.ok());
    const auto& block = std::get<paint::WinScene::Block>(shown->picture->scene.v);
    const auto& cell = std::get<paint::WinScene::Text>(block.rows.at(0).at(0).v);
    EXPECT_EQ(cell.text, "20");
    EXPECT_FALSE(cell.running);
    Result<Turn> all = s.wait(Until::Everything, 60s);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->settled);
    EXPECT_FALSE(s.exchange().in_flight());
    EXPECT_FALSE(s.exchange().walk_wanted());
}

// ---- Polls on real files ----------------------------------------------------------------

TEST_F(Clocked, ARewrittenDataFileBumpsItsPortOncePerChange) {
    dir.write("t.csv", "a\n1\n2\n");
    open("t = load(\"t.csv\")\nrows = t\n");
    ASSERT_EQ(s->loader().watches().size(), 1u);
    const std::string p = s->loader().watches()[0].port;
    const Value before = port(p);
    auto poll = [&] {
        now += 150ms;
        s->poll_watches();
    };
    poll();
    EXPECT_EQ(port(p), before) << "an unchanged file bumps nothing";
    EXPECT_EQ(s->loader().watches()[0].changes, 0u);

    dir.write("t.csv", "a\n1\n2\n3\n");
    poll();
    EXPECT_EQ(s->loader().watches()[0].changes, 1u);
    const Value once = port(p);
    ASSERT_TRUE(once.if_real());
    poll();
    EXPECT_EQ(port(p), once) << "one change bumps once";

    dir.write("t.csv", "a\n1\n");
    poll();
    EXPECT_EQ(s->loader().watches()[0].changes, 2u);
    EXPECT_EQ(port(p), Value::real(*once.if_real() + 1));
    // The walk that follows reads the new table.
    ASSERT_TRUE(d->land().ok());

    // A reload keeps the stamp: the reload alone bumps nothing.
    s->load("t = load(\"t.csv\")\nrows = t\n# edited\n");
    EXPECT_EQ(s->loader().watches()[0].changes, 2u);
    poll();
    EXPECT_EQ(s->loader().watches()[0].changes, 2u);
}

TEST_F(Clocked, AnEditedUsedDocumentReloadsTheWholeDocument) {
    dir.write("lib.q", "k = 2\n");
    open("use \"lib.q\"\nx = lib.k * 10\n");
    ASSERT_EQ(s->loader().use_stamps().size(), 1u);
    const std::uint64_t loads = s->loader().load_count();
    s->poll_watches();
    EXPECT_EQ(s->loader().load_count(), loads);

    dir.write("lib.q", "k = 30\n");
    now += 150ms;
    s->poll_watches();
    EXPECT_EQ(s->loader().load_count(), loads + 1);
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "x"), "Value(Int(300))");
    // Not again until the next change.
    now = std::chrono::steady_clock::now() + 2s;
    s->poll_watches();
    EXPECT_EQ(s->loader().load_count(), loads + 1);
}

TEST_F(Clocked, AnIdleTurnKeepsItsAnswerUntilAPolledFileChanges) {
    dir.write("t.csv", "a\n1\n2\n");
    dir.write("lib.q", "k = 2\n");
    // Polled by the turns, as in a window.
    open("use \"lib.q\"\nt = load(\"t.csv\")\nrows = t\nx = lib.k * 10\nmain = text(x)\n", true);
    ASSERT_EQ(s->loader().watches().size(), 1u);
    const std::string p = s->loader().watches()[0].port;
    const Turn first = d->turn();
    ASSERT_TRUE(first.settled);

    // Nothing changed on disk: the same picture and facts, nothing to tell, and the next
    // looks a poll period on.
    now += 150ms;
    const std::uint64_t loads = s->loader().load_count();
    const Value before = port(p);
    const Turn idle = d->turn();
    EXPECT_EQ(idle.picture, first.picture);
    EXPECT_EQ(idle.facts, first.facts);
    EXPECT_FALSE(idle.changed);
    EXPECT_TRUE(idle.settled);
    EXPECT_EQ(s->loader().watches()[0].due, now + 100ms);
    EXPECT_EQ(s->loader().next_poll(), now + 100ms);
    EXPECT_EQ(idle.wake, now + 100ms);
    EXPECT_EQ(port(p), before);
    EXPECT_EQ(s->loader().load_count(), loads);

    // A rewritten data file is read by the next turn that polls it, not before.
    dir.write("t.csv", "a\n1\n2\n3\n");
    now += 50ms;
    EXPECT_FALSE(d->turn().changed);
    EXPECT_EQ(s->loader().watches()[0].changes, 0u);
    now += 60ms;
    EXPECT_FALSE(d->turn().settled);
    EXPECT_EQ(s->loader().watches()[0].changes, 1u);
    EXPECT_NE(port(p), before);
    ASSERT_TRUE(d->land().ok());

    // So is an edited used document: the whole document is read again.
    dir.write("lib.q", "k = 30\n");
    now += 150ms;
    d->turn();
    EXPECT_EQ(s->loader().load_count(), loads + 1);
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "x"), "Value(Int(300))");
    EXPECT_NE(d->turn().picture, first.picture);
}

} // namespace
} // namespace glimmer::session
