// The scene of `main` as the window builds it turn by turn: held values and the running mark
// while a walk is in flight, canvases frozen while a write that moved their frames and
// elements is recomputed, controls that follow their ports, the wanted lists, and the
// frame, theme and ground readings.
#include "eval/evaluator.h"
#include "session/exchange.h"
#include "session/held.h"
#include "session/loader.h"
#include "session/scene.h"
#include "session/session.h"

#include <cstdlib>
#include <filesystem>

#include "tests/fixtures/words.h"
#include "tests/session/disk.h"
#include "tests/session/fixture.h"
#include "tests/session/parts_probe.h"

namespace glimmer::session {
namespace {

using namespace std::chrono_literals;
using paint::WinScene;
using testing::DocDir;
using testing::node_of;
using testing::opened;

class Scene : public ::testing::Test {
protected:
    void open(const std::string& text) {
        d = opened(dir.write("doc.q", text), false, false, &disk);
        ASSERT_TRUE(d);
        s = &d->session();
        now = std::chrono::steady_clock::now();
        disk.clock([this] { return now; });
    }
    // A port write as a gesture makes it, taken in without starting a walk.
    void write(const std::string& port, Value v) {
        ASSERT_TRUE(SessionProbe::eval(*s).commit({{port, std::move(v)}}).ok());
        s->absorb_writes();
    }
    // The scene once the walk wanted now has landed.
    WinScene landed() {
        SessionProbe::scene(*s).main_scene();
        EXPECT_TRUE(d->land().ok());
        return SessionProbe::scene(*s).main_scene();
    }
    DocDir dir;
    // The session's clock is its disk's, which the test moves; it outlives the session.
    testing::TestDisk disk;
    std::unique_ptr<Driver> d;
    Session* s = nullptr;
    Instant now;
};

const WinScene& cell(const WinScene& block, std::size_t row, std::size_t col = 0) {
    return std::get<WinScene::Block>(block.v).rows.at(row).at(col);
}

const WinScene::Text& text(const WinScene& s) {
    return std::get<WinScene::Text>(s.v);
}

TEST_F(Scene, AWalkInFlightShowsHeldValuesMarkedAfterTheDelay) {
    open("port x = 1\nshown = x * 10\nmain = block { text(shown), text(\"still\") }\n");
    WinScene first = landed();
    EXPECT_EQ(text(cell(first, 0)).text, "10");

    write("x", Value::integer(2));
    WinScene held = SessionProbe::scene(*s).main_scene();
    EXPECT_EQ(text(cell(held, 0)).text, "10");
    EXPECT_FALSE(text(cell(held, 0)).running) << "not marked before the delay";
    EXPECT_TRUE(s->exchange().walk_wanted());
    now += 250ms;
    held = SessionProbe::scene(*s).main_scene();
    EXPECT_EQ(text(cell(held, 0)).text, "10");
    EXPECT_TRUE(text(cell(held, 0)).running);
    EXPECT_FALSE(text(cell(held, 1)).running) << "a text that did not change is not marked";

    // Landed: the new value at once; the mark goes once the delay has passed since.
    WinScene fresh = landed();
    EXPECT_EQ(text(cell(fresh, 0)).text, "20");
    EXPECT_TRUE(text(cell(fresh, 0)).running);
    now += 200ms;
    fresh = SessionProbe::scene(*s).main_scene();
    EXPECT_EQ(text(cell(fresh, 0)).text, "20");
    EXPECT_FALSE(text(cell(fresh, 0)).running);
}

// An edit of `slow` gives `main` and the views that show `slow` new nodes, which no walk has
// landed yet: each place shows what it showed, held, until its new result lands.
std::string edited(int k) {
    return "slow = " + std::to_string(k) + " * 10\nlabel = \"band\"\n"
           "main = block {\n  text(slow),\n  canvas1d([0, 10]) { marks([" + std::to_string(k) + "]) },\n"
           "  text(label)\n}\n";
}

TEST_F(Scene, AReloadShowsWhatEachPlaceShowedUntilItsNewResultLands) {
    open(edited(1));
    WinScene first = landed();
    ASSERT_EQ(text(cell(first, 0)).text, "10");
    const NodeId old_slow = node_of(*s, "slow"), old_main = node_of(*s, "main");
    const NodeId label = node_of(*s, "label");

    s->load(edited(2));
    ASSERT_NE(node_of(*s, "main"), old_main);
    WinScene held = SessionProbe::scene(*s).main_scene();
    EXPECT_EQ(text(cell(held, 0)).text, "10") << "the old value, not a blank";
    EXPECT_FALSE(text(cell(held, 0)).running) << "not marked before the delay";
    const auto& band = std::get<WinScene::Canvas1D>(cell(held, 1).v);
    EXPECT_EQ(band.elements.size(), 1u) << "the old marks, not an empty band";
    EXPECT_FALSE(band.running);
    EXPECT_EQ(text(cell(held, 2)).text, "band");
    EXPECT_FALSE(std::get<WinScene::Block>(held.v).running);
    // Only the new `main` is wanted: nothing of the old scene is walked again.
    for (const std::vector<NodeId>* list : {&s->exchange().wanted(), &s->exchange().wanted_last()}) {
        EXPECT_EQ(std::count(list->begin(), list->end(), old_slow), 0);
        EXPECT_EQ(std::count(list->begin(), list->end(), old_main), 0);
    }
    EXPECT_NE(std::count(s->exchange().wanted_last().begin(), s->exchange().wanted_last().end(),
                         node_of(*s, "main")),
              0);

    // Past the delay the views that wait are marked, the one the edit did not reach is not,
    // nor is the block around them.
    now += 250ms;
    held = SessionProbe::scene(*s).main_scene();
    EXPECT_EQ(text(cell(held, 0)).text, "10");
    EXPECT_TRUE(text(cell(held, 0)).running);
    EXPECT_TRUE(std::get<WinScene::Canvas1D>(cell(held, 1).v).running);
    EXPECT_FALSE(text(cell(held, 2)).running);
    EXPECT_FALSE(std::get<WinScene::Block>(held.v).running);
    EXPECT_TRUE(s->eval().current(label)) << "the unreached definition stays current";

    EXPECT_GT(s->counters().stood_in, 0u);

    WinScene fresh = landed();
    EXPECT_EQ(text(cell(fresh, 0)).text, "20");
    const auto& marks = std::get<WinScene::Canvas1D>(cell(fresh, 1).v).elements;
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_FALSE(marks[0] == std::get<WinScene::Canvas1D>(cell(first, 1).v).elements.at(0)) << "the new marks";
    now += 250ms;
    fresh = SessionProbe::scene(*s).main_scene();
    EXPECT_FALSE(text(cell(fresh, 0)).running);
    EXPECT_FALSE(s->holds().next_disclosure_due()) << "no mark is due for a view gone from the scene";
}

TEST_F(Scene, WithoutStandingInAReloadShowsNothingUntilItsWalkLands) {
    open(edited(1));
    landed();
    SessionProbe::switches(*s).stand_in = false;
    s->load(edited(2));
    WinScene blank = SessionProbe::scene(*s).main_scene();
    EXPECT_EQ(text(blank).text, "");
    EXPECT_TRUE(text(blank).running) << "nothing to show is marked at once";
    EXPECT_EQ(s->counters().stood_in, 0u);
    EXPECT_EQ(text(cell(landed(), 0)).text, "20");
}

TEST_F(Scene, AnEditThatAddsACellShowsTheOldBlockUntilTheNewOneLands) {
    open("k = 1\nmain = block { text(k) }\n");
    landed();
    // A second cell is a place that showed nothing; the first stands in with its old text.
    s->load("k = 2\nmain = block { text(k), text(k + 1) }\n");
    WinScene held = SessionProbe::scene(*s).main_scene();
    const auto& rows = std::get<WinScene::Block>(held.v).rows;
    ASSERT_EQ(rows.size(), 1u) << "the old block stands in whole";
    EXPECT_EQ(text(cell(held, 0)).text, "1");
    WinScene fresh = landed();
    EXPECT_EQ(text(cell(fresh, 0)).text, "2");
    EXPECT_EQ(text(cell(fresh, 1)).text, "3");
}

TEST_F(Scene, AValueShownAsItIsIsMarkedOnlyAfterTheDelayAsATextIs) {
    for (const char* doc : {"port x = 1\nmain = block { x * 10, \"still\" }\n", "port x = 1\nmain = x * 10\n"}) {
        SCOPED_TRACE(doc);
        open(doc);
        landed();
        write("x", Value::integer(2));
        auto first = [](const WinScene& w) {
            return std::holds_alternative<WinScene::Block>(w.v) ? text(cell(w, 0)) : text(w);
        };
        WinScene held = SessionProbe::scene(*s).main_scene();
        EXPECT_EQ(first(held).text, "10");
        EXPECT_FALSE(first(held).running);
        now += 250ms;
        held = SessionProbe::scene(*s).main_scene();
        EXPECT_EQ(first(held).text, "10");
        EXPECT_TRUE(first(held).running);
        EXPECT_EQ(first(landed()).text, "20");
    }
}

TEST_F(Scene, AValueIsShownUnderTheDocumentsMemoryBudget) {
    // A loaded map of datasets declared huge shows its members unread, by their shapes; a text
    // too long to copy into the scene is refused in words in its place; the cell beside it is
    // shown.
    const char* root = std::getenv("GLIMMER_TEST_DATA");
    ASSERT_TRUE(root);
    std::filesystem::copy_file(std::string(root) + "/golden/eval/data/sparse.h5", dir / "sparse.h5");
    // The budget is lowered before the first turn builds a picture.
    auto opened = Driver::open(dir.write("doc.q", "long = lpad(\"\", 3000000)\n"
                                                  "main = block { text(load(\"sparse.h5\")), text(long), "
                                                  "text(\"beside\") }\n"));
    ASSERT_TRUE(opened.ok());
    d = std::move(opened).value();
    s = &d->session();
    SessionProbe::eval(*s).set_memory_budget(std::uint64_t(4) << 20);
    WinScene shown = landed();
    EXPECT_EQ(text(cell(shown, 0)).text, "{d: n=67108864 Real, e: n=1073741824 Real, few: n=4 Real}");
    const auto& refused = text(cell(shown, 1));
    EXPECT_EQ(refused.style, paint::TextStyle::Failure);
    EXPECT_TRUE(testing::begins_with(refused.shown(),
                                     "× the text shown would take 3 MB, and the document's values may "
                                     "hold 4 MB in all"));
    EXPECT_EQ(text(cell(shown, 2)).text, "beside");
}

TEST_F(Scene, AScenesPartsAndCharactersAreBoundedInWords) {
    // Views are shared values: a block of one view listed 101 times, nested four deep, is a
    // few values that would draw as 10^8 texts; a text of 20 million characters would take
    // gigabytes to lay out. The first is refused as a whole, the second cut where the scene's
    // characters run out and said so; what fits is drawn as it was.
    std::string many = "s";
    for (int i = 1; i < 101; ++i)
        many += ", s";
    struct Case {
        const char* name;
        std::string doc;
        const char* begins;  // the text of `main`'s scene, or of its first cell
        std::size_t at_most; // bytes of that text
    };
    const Case cases[] = {
        {"shared views", "main = reduce s = text(\"x\") for x in 0..4 { block { " + many + " } }\n",
         "× `main` draws more than 100000 views, texts and elements", 400},
        {"a comprehension of views", "main = block { for i in 0..200000 { text(\"y\") } }\n",
         "× `main` draws more than 100000 views, texts and elements", 400},
        {"labels",
         "xs = for i in 0..60000 { i * 1.0 + 0.5 }\n"
         "main = canvas2d(frame([0, 1], \"linear\"), frame([0, 1], \"linear\")) {"
         " labels(xs, xs, fmt(xs)) }\n",
         "× `main` draws more than 100000 views, texts and elements", 400},
        {"one long text", "main = text(lpad(\"\", 20000000, \"a\"))\n", "aaaa", 200200},
    };
    for (const Case& c : cases) {
        open(c.doc);
        WinScene shown = landed();
        const WinScene* first = &shown;
        if (std::holds_alternative<WinScene::Block>(shown.v))
            first = &cell(shown, 0);
        ASSERT_TRUE(std::holds_alternative<WinScene::Text>(first->v)) << c.name;
        // As the painter shows it: a failure with its mark.
        const std::string t = text(*first).shown();
        EXPECT_TRUE(testing::begins_with(t, c.begins)) << c.name << ": " << t.substr(0, 200);
        EXPECT_LE(t.size(), c.at_most) << c.name;
    }
    const std::string cut = text(landed()).text;
    EXPECT_EQ(cut.substr(0, 200000), std::string(200000, 'a'));
    EXPECT_EQ(cut.substr(200000), "… — cut: a scene draws at most 200000 characters in all");

    // Up to the bounds, every part is drawn.
    open("main = block { for i in 0..50000 { text(\"y\") }, text(lpad(\"\", 150000, \"b\")) }\n");
    WinScene fits = landed();
    const auto& rows = std::get<WinScene::Block>(fits.v).rows;
    ASSERT_EQ(rows.size(), 50001u);
    EXPECT_EQ(text(rows.back().at(0)).text, std::string(150000, 'b'));
}

TEST_F(Scene, AShortRecomputationIsNeverMarked) {
    open("port x = 1\nmain = block { text(x * 10) }\n");
    landed();
    write("x", Value::integer(2));
    SessionProbe::scene(*s).main_scene();
    now += 150ms;
    WinScene fresh = landed();
    EXPECT_EQ(text(cell(fresh, 0)).text, "20");
    EXPECT_FALSE(text(cell(fresh, 0)).running);
}

TEST_F(Scene, AFailingChildShowsItsFailureInItsPlaceOnly) {
    open("port s = 1\nv = if s > 0 then 1 else s + \"x\"\nmain = block { [text(\"left\"), v], text(s) }\n");
    WinScene ok = landed();
    EXPECT_EQ(text(cell(ok, 0, 1)).text, "1");
    write("s", Value::integer(-1));
    WinScene failed = landed();
    const auto& f = text(cell(failed, 0, 1));
    // The cell holds the failure's words; the mark is the painter's.
    EXPECT_EQ(f.style, paint::TextStyle::Failure);
    EXPECT_TRUE(f.failed());
    EXPECT_TRUE(f.text.starts_with("`+`")) << f.text;
    EXPECT_EQ(f.shown(), "× " + f.text);
    EXPECT_EQ(text(cell(failed, 0, 0)).text, "left");
    EXPECT_EQ(text(cell(failed, 1)).text, "-1");
}

TEST_F(Scene, ThePannedCanvasShowsOldFrameWithOldElementsUntilAllAreRecomputed) {
    open("port zoom = [0.0, 10.0]\nports = [0.0, 1.0]\n"
         "main = canvas2d(zoom, [0, 1]) { line(zoom, ports): {color: \"#ff0000\"}, "
         "line([0.0, 1.0], ports): {color: \"#00ff00\"} }\n");
    WinScene before = landed();
    const auto& c0 = std::get<WinScene::Canvas2D>(before.v);
    ASSERT_EQ(c0.elements.size(), 2u);
    EXPECT_EQ(c0.x, (paint::Range{0.0, 10.0}));

    write("zoom", Value::list({Value::real(2.0), Value::real(12.0)}));
    WinScene held = SessionProbe::scene(*s).main_scene();
    const auto& c1 = std::get<WinScene::Canvas2D>(held.v);
    EXPECT_EQ(c1.x, (paint::Range{0.0, 10.0})) << "the frame is held with the elements";
    ASSERT_EQ(c1.elements.size(), 2u);
    EXPECT_TRUE(c0.elements[0] == c1.elements[0]) << "the old element, not a new one";
    EXPECT_TRUE(s->holds().views().at(node_of(*s, "main")).hold);

    WinScene after = landed();
    const auto& c2 = std::get<WinScene::Canvas2D>(after.v);
    EXPECT_EQ(c2.x, (paint::Range{2.0, 12.0}));
    ASSERT_EQ(c2.elements.size(), 2u);
    const auto& line = std::get<ElemVal::Line>(c2.elements[0].v);
    ASSERT_TRUE(line.x);
    EXPECT_EQ((*line.x)->data.front(), 2.0);
    EXPECT_FALSE(s->holds().views().at(node_of(*s, "main")).hold);
}

TEST_F(Scene, AControlStartsFromItsPortsValueWhileTheViewShowsAnOlderOne) {
    open("port span = [2, 5]\nmain = block { text(span) with pull(span, \"x\") }\n");
    landed();
    write("span", Value::list({Value::integer(3), Value::integer(7)}));
    WinScene held = SessionProbe::scene(*s).main_scene();
    const auto& t = text(cell(held, 0));
    EXPECT_EQ(t.text, "[2, 5]");
    ASSERT_EQ(t.controls.size(), 1u);
    EXPECT_EQ(t.controls[0].state, (std::vector<Value>{Value::real(3.0), Value::real(7.0)}));
}

TEST_F(Scene, MainAndCellsAreWantedLastAndEverythingElseFirst) {
    open("port x = 1\nlabel = text(x)\nmain = block { label, [1, 2] }: {color: \"#ffffff\"}\n"
         "theme = {fg: \"#000000\"}\n");
    landed();
    SessionProbe::scene(*s).main_scene();
    SessionProbe::scene(*s).theme();
    const std::vector<NodeId> last = s->exchange().wanted_last();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.front(), node_of(*s, "main"));
    EXPECT_NE(std::find(last.begin(), last.end(), node_of(*s, "label")), last.end());
    EXPECT_NE(std::find(s->exchange().wanted().begin(), s->exchange().wanted().end(), node_of(*s, "theme")),
              s->exchange().wanted().end());
    // Each node once, however often the scene reads it.
    SessionProbe::scene(*s).ground();
    EXPECT_EQ(std::count(s->exchange().wanted_last().begin(), s->exchange().wanted_last().end(),
                         node_of(*s, "main")),
              1);
}

TEST_F(Scene, ThemeAndGroundAreReadFromTheirBindings) {
    struct Case {
        const char* doc;
        bool theme;
        std::optional<paint::Rgb> ground;
    };
    const Case cases[] = {
        {"theme = {fg: \"#000000\"}\nmain = block { text(1) }: {color: [\"#ffffff\", \"#000000\"]}\n", true,
         paint::Rgb{1.0, 1.0, 1.0}},
        {"theme = [1, 2]\nmain = canvas2d([0, 1], [0, 1]) { }\n", false, std::nullopt},
        {"main = block { text(1) }\n", false, std::nullopt},
        {"x = 1\n", false, std::nullopt},
    };
    for (const Case& c : cases) {
        open(c.doc);
        landed();
        SessionProbe::scene(*s).theme();
        SessionProbe::scene(*s).ground();
        ASSERT_TRUE(d->land().ok());
        EXPECT_EQ(SessionProbe::scene(*s).theme().has_value(), c.theme) << c.doc;
        EXPECT_EQ(SessionProbe::scene(*s).ground(), c.ground) << c.doc;
    }
}

// An edit that gives `main` and `theme` new nodes: until the walk lands them, the scene
// stands in with the page before, and its ground and theme stand in with it; the new ones
// come together once landed.
TEST_F(Scene, AnEditedPageStandsInWithItsGroundAndTheme) {
    auto doc = [](const char* page, const char* fg, const char* words) {
        return std::string("theme = {bg: \"#ffffff\", fg: \"") + fg +
               "\", accent: \"#2a7f8f\", rule: \"#c9c4b8\", err: \"#b3261e\"}\n"
               "main = block { text(\"" + words + "\") }: {color: \"" + page + "\"}\n";
    };
    open(doc("#ffffff", "#000000", "before"));
    landed();
    const std::optional<Value> theme_before = SessionProbe::scene(*s).theme();
    ASSERT_TRUE(theme_before);
    ASSERT_EQ(SessionProbe::scene(*s).ground(), (paint::Rgb{1.0, 1.0, 1.0}));

    s->load(doc("#000000", "#ffffff", "after"));
    WinScene standing = SessionProbe::scene(*s).main_scene();
    EXPECT_EQ(text(cell(standing, 0)).text, "before");
    EXPECT_EQ(SessionProbe::scene(*s).ground(), (paint::Rgb{1.0, 1.0, 1.0})) << "the ground of the page shown";
    EXPECT_EQ(SessionProbe::scene(*s).theme(), theme_before);

    WinScene fresh = landed();
    EXPECT_EQ(text(cell(fresh, 0)).text, "after");
    EXPECT_EQ(SessionProbe::scene(*s).ground(), (paint::Rgb{0.0, 0.0, 0.0}));
    const std::optional<Value> theme_after = SessionProbe::scene(*s).theme();
    ASSERT_TRUE(theme_after);
    EXPECT_NE(theme_after, theme_before);

    // A document whose theme is gone shows none.
    s->load("main = block { text(\"plain\") }\n");
    landed();
    EXPECT_FALSE(SessionProbe::scene(*s).theme());
    EXPECT_FALSE(SessionProbe::scene(*s).ground());
}

// A load with problems draws what parsed; only one that cannot draw `main` at all keeps the
// last picture up, stale.
TEST_F(Scene, OnlyALoadThatCannotDrawMainLeavesTheLastPicture) {
    struct Case {
        const char* text;
        bool draws_no_main;
    };
    const Case cases[] = {
        {"main = block { text(\"a\") }: {color: \"#000000\"}\nx = (1 +\n", false},
        {"main = block { text(y) }\ny = (1 +\n", false},
        // The unclosed bracket takes the lines after it into its declaration, `main` too.
        {"y = (1 +\nmain = block { text(y) }\n", true},
        {"main = block { text(nosuch) }\n", false},
        {"main = block { text(\"who", true},
        {"x = 1\n", true},
        {"main = nosuch\n", true},
    };
    open("main = block { text(\"drew\") }\n");
    landed();
    EXPECT_FALSE(s->stale());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        s->load(c.text);
        EXPECT_EQ(s->draws_no_main(), c.draws_no_main);
        EXPECT_EQ(s->stale(), c.draws_no_main);
    }
}

TEST_F(Scene, FramesAreWidenedRefusedOrKeptAndAHeldOneIsShownAsItWas) {
    open("port a = [3, 3]\nport b = \"wide\"\nport l = 0\nlg = frame([10, 10], \"log\")\n"
         "zero = frame([l, 10], \"log\")\nrev = frame([5, 1], \"linear\")\n");
    struct Case {
        const char* name;
        std::optional<paint::Range> frame;
        bool log;
        std::string problem;
    };
    const Case cases[] = {
        {"a", paint::Range{2, 4}, false, ""},
        {"lg", paint::Range{1, 100}, true, ""},
        {"zero", std::nullopt, true, "`x`: [0.0, 10.0] is not displayable on a log axis"},
        {"b", std::nullopt, false, "`x`: expected something conforming to Frame, got Str"},
    };
    const NodeId view = 900;
    for (const Case& c : cases) {
        std::vector<std::string> problems;
        auto [f, log] = SceneProbe::frame(SessionProbe::scene(*s), view, std::nullopt, node_of(*s, c.name),
                                          "x", problems);
        EXPECT_EQ(f, c.frame) << c.name;
        EXPECT_EQ(log, c.log) << c.name;
        EXPECT_EQ(problems,
                  c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem})
            << c.name;
    }
    // Every reading that evaluated keeps its value; a hold shows its own.
    EXPECT_TRUE(s->holds().views().at(view).kept.count(node_of(*s, "a")));
    Hold hold;
    hold.values.emplace(node_of(*s, "a"), Value::list({Value::real(0), Value::real(1)}));
    std::vector<std::string> problems;
    auto [held, held_log] =
        SceneProbe::frame(SessionProbe::scene(*s), view, hold, node_of(*s, "a"), "x", problems);
    EXPECT_EQ(held, (paint::Range{0, 1}));
}

} // namespace
} // namespace glimmer::session
