// A document driven as the render verb drives it: turns on the render clock, and the one wait
// that answers once this revision's walk has started, once what the picture shows has
// landed, or once everything has.
#include "eval/evaluator.h"
#include "session/exchange.h"
#include "session/session.h"

#include "tests/session/fixture.h"

namespace glimmer::session {
namespace {

using namespace std::chrono_literals;
using testing::DocDir;

// A definition nobody is shown that takes a while to walk: the tail of every walk that
// computes it. It reads no port, so no write cuts it.
const std::string SLOW = "slow = reduce s = 0 for x in 0..2000000: {max_iter: 3000000} { s + x * 0.5 }\n";

// An agent that writes `t` every simulated second, and `main` that shows it on a ground.
const std::string TICKING = "port t = 0\nevery 1 { t <- t + 1 }\n"
                            "main = block { text(t * 10) }: {color: \"#ffffff\"}\n";

// Opened as the render verb opens a document: its own clock, no running marks, one lane.
std::unique_ptr<Document> rendered(const DocDir& dir, const std::string& text) {
    auto waker = std::make_shared<const std::function<void(Wake)>>([](Wake) {});
    Options options;
    options.live = false;
    options.disclosure_delay = 24h;
    options.one_lane = true;
    auto d = Document::open(dir.write("doc.q", text), waker, options);
    EXPECT_TRUE(d.ok());
    return d.ok() ? std::move(d).value() : nullptr;
}

Instant now() {
    return std::chrono::steady_clock::now();
}

// "Value(…)", "Error(…)", or "absent" before a walk lands the definition.
std::string named(const Document& d, std::string_view name) {
    const EvalResult* r = d.internals().exchange().named(name);
    return r ? eval::debug_text(*r) : "absent";
}

TEST(Wait, TheShownPictureLandsWithItsGroundWhileTheRestIsStillWalked) {
    DocDir dir;
    auto d = rendered(dir, TICKING + SLOW);
    ASSERT_TRUE(d);
    Turn stepped = d->turn(now(), {}, RenderClock{2});
    ASSERT_TRUE(stepped.clock);
    EXPECT_FALSE(stepped.clock->error);
    EXPECT_FALSE(stepped.clock->quiet);

    Result<Turn> shown = d->wait(Until::Shown);
    ASSERT_TRUE(shown.ok()) << shown.error().text();
    const auto& block = std::get<paint::WinScene::Block>(shown->picture->scene.v);
    const auto& cell = std::get<paint::WinScene::Text>(block.rows.at(0).at(0).v);
    EXPECT_EQ(cell.text, "20");
    EXPECT_FALSE(cell.running);
    EXPECT_EQ(shown->picture->ground, (paint::Rgb{1.0, 1.0, 1.0}));

    // Everything: the definition nobody is shown has landed too, and the picture still
    // carries its ground.
    Result<Turn> all = d->wait(Until::Everything);
    ASSERT_TRUE(all.ok()) << all.error().text();
    EXPECT_TRUE(all->settled);
    EXPECT_EQ(all->picture->ground, shown->picture->ground);
    EXPECT_EQ(named(*d, "slow").rfind("Value(", 0), 0u) << named(*d, "slow");
}

// A block per cell of a loop, its options chosen by the loop's variable: each cell draws in
// its own, however the option reads the variable, and once drawn nothing is left to do.
TEST(Wait, EachCellOfALoopDrawsWithTheOptionsItsVariableChooses) {
    const std::string cells = "main = block { for j in 0..2 { block { text(\"a\") }: {OPTIONS} } }\n";
    const paint::Rgb black{0, 0, 0}, red{1, 0, 0}, green{0, 1, 0}, blue{0, 0, 1};
    struct Case {
        std::string options;
        std::string before; // definitions the options read
        std::optional<paint::Rgb> color[2], border[2];
        double pad[2];
        std::optional<double> width[2];
    };
    const Case cases[] = {
        {"color: if j > 0 then \"#ff0000\" else \"#000000\"", "", {black, red}, {}, {0, 0}, {}},
        {"border: cs[j]", "cs = [\"#00ff00\", \"#0000ff\"]\n", {}, {green, blue}, {0, 0}, {}},
        {"color: hex(cs[j])", "cs = [\"#000000\", \"#0000ff\"]\n", {black, blue}, {}, {0, 0}, {}},
        {"pad: j, width: 20 + j", "", {}, {}, {0, 1}, {20.0, 21.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        DocDir dir;
        std::string text = cells;
        text.replace(text.find("OPTIONS"), 7, c.options);
        auto d = rendered(dir, c.before + text);
        ASSERT_TRUE(d);
        Result<Turn> all = d->wait(Until::Everything);
        ASSERT_TRUE(all.ok()) << all.error().text();
        const auto& rows = std::get<paint::WinScene::Block>(all->picture->scene.v).rows;
        ASSERT_EQ(rows.size(), 2u);
        for (std::size_t j = 0; j < 2; ++j) {
            const auto& cell = std::get<paint::WinScene::Block>(rows[j].at(0).v);
            EXPECT_EQ(cell.color, c.color[j]) << j;
            EXPECT_EQ(cell.border, c.border[j]) << j;
            EXPECT_EQ(cell.pad, c.pad[j]) << j;
            EXPECT_EQ(cell.width, c.width[j]) << j;
            EXPECT_EQ(std::get<paint::WinScene::Text>(cell.rows.at(0).at(0).v).text, "a");
        }
        // Nothing is left to do: the next turn neither walks nor asks to be woken.
        const Turn idle = d->turn(now());
        EXPECT_TRUE(idle.settled);
        EXPECT_FALSE(idle.wake);
        EXPECT_TRUE(d->internals().exchange().idle());
    }
}

TEST(Wait, TheNextFramesWalkStartsOnceTheTailOfTheLastOneHasEnded) {
    DocDir dir;
    auto d = rendered(dir, TICKING + SLOW);
    ASSERT_TRUE(d);
    Session& s = d->internals();
    d->turn(now(), {}, RenderClock{0});
    // The clock writes `t` while the first walk still computes `slow`, which the write
    // does not reach: that walk goes on, and holds the lane.
    d->turn(now(), {}, RenderClock{1});
    ASSERT_TRUE(s.exchange().in_flight());
    EXPECT_NE(s.exchange().in_flight()->revision, s.eval().revision());

    Result<Turn> started = d->wait(Until::Started);
    ASSERT_TRUE(started.ok()) << started.error().text();
    // The last frame's tail has landed, and a walk in flight now is the one this
    // revision's picture wants (a quick one may have landed already).
    EXPECT_EQ(named(*d, "slow").rfind("Value(", 0), 0u) << named(*d, "slow");
    if (s.exchange().in_flight()) {
        EXPECT_EQ(s.exchange().in_flight()->revision, s.eval().revision());
    }

    Result<Turn> shown = d->wait(Until::Shown);
    ASSERT_TRUE(shown.ok()) << shown.error().text();
    const auto& block = std::get<paint::WinScene::Block>(shown->picture->scene.v);
    EXPECT_EQ(std::get<paint::WinScene::Text>(block.rows.at(0).at(0).v).text, "10");
}

TEST(Wait, PatienceBoundsTheWaitForEachMessage) {
    DocDir dir;
    auto d = rendered(dir, "main = text(1)\n" + SLOW);
    ASSERT_TRUE(d);
    Result<Turn> hasty = d->wait(Until::Everything, 1ms);
    ASSERT_FALSE(hasty.ok());
    EXPECT_EQ(hasty.error().text(), "the walk did not land");
    // The walk goes on: a patient wait sees it land.
    Result<Turn> all = d->wait(Until::Everything);
    ASSERT_TRUE(all.ok()) << all.error().text();
    EXPECT_TRUE(all->settled);
}

TEST(Wait, AnAgentThatFailsOnTheRenderClockEndsTheTurnBeforeAnyWalk) {
    DocDir dir;
    auto d = rendered(dir, "port n = 0\nevery 1 { n <- [1, 2][n + 5] }\nmain = text(n)\n");
    ASSERT_TRUE(d);
    Turn t = d->turn(now(), {}, RenderClock{1.5});
    ASSERT_TRUE(t.clock);
    ASSERT_TRUE(t.clock->error);
    // Nothing went out: the run ends on what it showed before.
    EXPECT_FALSE(d->internals().exchange().in_flight());
    // A turn without the clock takes the document on as before.
    Result<Turn> shown = d->wait(Until::Shown);
    ASSERT_TRUE(shown.ok()) << shown.error().text();
    EXPECT_FALSE(shown->clock);
    EXPECT_EQ(std::get<paint::WinScene::Text>(shown->picture->scene.v).text, "0");
}

} // namespace
} // namespace glimmer::session
