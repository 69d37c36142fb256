// The footer's content: status, hint line, badges, and the cutting of texts to the room.

#include "window/footer.h"

#include <gtest/gtest.h>

#include "tests/window/window_fixture.h"

namespace glimmer::window {
namespace {

using namespace wintest;
using H = HintRole;

// Shortens the calls below: what a test leaves out is absent or empty. `ptr` is handed over twice,
// so the controls and the badges see the pointer at one and the same place.
FooterContent content(const FooterFacts& f, const std::vector<CtrlRect>& ctrls = {},
                      std::optional<std::pair<double, double>> ptr = std::nullopt,
                      std::optional<size_t> focus = std::nullopt, std::optional<std::string> toast = std::nullopt,
                      uint64_t index = 0, const std::vector<FooterButton>& buttons = {}) {
    return footer_content(f, ctrls, ptr, focus, toast, index, ptr, buttons);
}

TEST(Footer, StatusIsTheToastThenTheProblemInView) {
    FooterFacts f;
    f.problems = {"one", "two", "three"};
    // A toast hides the problems while it shows: the status is not marked as a problem, although
    // three are present.
    auto toast = content(f, {}, std::nullopt, std::nullopt, "wrote x.png");
    EXPECT_EQ(toast.status, "wrote x.png");
    EXPECT_FALSE(toast.status_is_problem);
    EXPECT_TRUE(toast.hints.empty());
    struct Case {
        size_t problems;
        uint64_t index;
        std::string status;
    };
    // The index runs on freely and is taken modulo the number of problems: 4 of 3 gives the
    // second, 3 of 3 the first again. A single problem has no counter, and with none the status is
    // empty, so there is no division by zero.
    const Case cases[] = {
        {3, 0, "× one (1/3)"}, {3, 4, "× two (2/3)"}, {3, 3, "× one (1/3)"}, {1, 7, "× one"}, {0, 0, ""},
    };
    for (const Case& c : cases) {
        FooterFacts g;
        // Takes the first `c.problems` of the three texts, so zero gives an empty list.
        g.problems.assign(f.problems.begin(), f.problems.begin() + c.problems);
        auto fc = content(g, {}, std::nullopt, std::nullopt, std::nullopt, c.index);
        EXPECT_EQ(fc.status, c.status);
        EXPECT_EQ(fc.status_is_problem, c.problems > 0);
        EXPECT_EQ(fc.problems, c.problems);
    }
}

TEST(Footer, HintLineOfPointerAndFocusGroups) {
    CtrlRect scrub = ctrl(ControlKind::Scrub, 0, 0, {0, 0, 100, 100});
    CtrlRect nav = ctrl(ControlKind::Nav, 1, 0, {0, 0, 100, 100});
    CtrlRect other = ctrl(ControlKind::Nav, 2, 1, {200, 0, 300, 100});
    std::vector<CtrlRect> ctrls = {scrub, nav, other};
    // The pointer group comes first, then the focus group after the wider separator. "drag" stands
    // once although both a scrub and a nav lie under the pointer, and "tab" appears because host 1
    // can take the focus too.
    std::vector<Hint> want = {{"drag", H::Input},  {" · ", H::Separator}, {"wheel", H::Input},
                              {"  |  ", H::Separator}, {"= −", H::Input}, {" · ", H::Separator},
                              {"tab", H::Input}};
    EXPECT_EQ(control_hints(ctrls, std::make_pair(50.0, 50.0), 0), want);
    // One focusable host: no "tab"; no pointer words: the line starts with the focus group.
    EXPECT_EQ(control_hints({scrub, nav}, std::nullopt, 0), (std::vector<Hint>{{"= −", H::Input}}));
    // A hint text replaces the gesture words; a key control shows its glyph.
    CtrlRect tap = ctrl(ControlKind::Tap, 0, 0, {0, 0, 100, 100});
    tap.control.hint = "reset the clock";
    // The pointer is over this one as well, yet its key shows once, in the focus group.
    CtrlRect key = ctrl(ControlKind::Key, 1, 0, {0, 0, 100, 100});
    key.control.state = {Value::str("escape")};
    EXPECT_EQ(control_hints({tap, key}, std::make_pair(10.0, 10.0), 0),
              (std::vector<Hint>{{"reset the clock", H::Text}, {"  |  ", H::Separator}, {"esc", H::Input}}));
    Camera cam;
    // The same nav control with a camera in its state offers the arrows in place of the zoom keys.
    nav.control.state = {cam.to_value()};
    EXPECT_EQ(control_hints({nav}, std::nullopt, 0), (std::vector<Hint>{{"← → ↑ ↓", H::Input}}));
}

TEST(Footer, HoveredBadgesShowWhatTheyWouldReset) {
    // The badges run from right to left with gaps between them, so each pointer position below
    // hits at most one.
    std::vector<FooterButton> buttons = {{{500, 400, 540, 420}, FooterAction::Log},
                                         {{440, 400, 490, 420}, FooterAction::ResetPorts},
                                         {{380, 400, 430, 420}, FooterAction::ResetState}};
    FooterFacts f;
    auto c = content(f, {}, std::make_pair(440.0, 410.0), std::nullopt, std::nullopt, 0, buttons);
    // x = 440 is exactly the left edge of the ports badge. The number is that of the action, not
    // the place in `buttons`: the log badge stands first there and gives 5 below.
    EXPECT_EQ(c.hovered, 1);
    EXPECT_EQ(c.hints, (std::vector<Hint>{{"the disk holds every port", H::Text}}));
    // With ports pending, the hint lists their names in place of the sentence for an empty list.
    f.pending_ports = {"a", "b"};
    c = content(f, {}, std::make_pair(440.0, 410.0), std::nullopt, std::nullopt, 0, buttons);
    EXPECT_EQ(c.hints, (std::vector<Hint>{{"a", H::Text}, {" · ", H::Separator}, {"b", H::Text}}));
    EXPECT_EQ(c.pending, 2u);
    // Over the state badge the pending ports play no part: the hint speaks of state alone, and
    // none has changed.
    c = content(f, {}, std::make_pair(400.0, 410.0), std::nullopt, std::nullopt, 0, buttons);
    EXPECT_EQ(c.hints, (std::vector<Hint>{{"state stands at its declared initials", H::Text}}));
    // The right edge misses, the left edge hits.
    EXPECT_EQ(hovered_action(buttons, std::make_pair(540.0, 410.0)), NO_ACTION);
    EXPECT_EQ(hovered_action(buttons, std::make_pair(500.0, 410.0)), 5);
}

TEST(Footer, BadgesInLayoutOrder) {
    FooterContent c;
    // Keeps the texts and drops the actions, so a failure prints a readable list.
    auto texts = [](const FooterContent& fc) {
        std::vector<std::string> t;
        for (auto& [a, s] : footer_badges(fc))
            t.push_back(s);
        return t;
    };
    // These two stand without any fact set; a count of zero adds no number to "log".
    EXPECT_EQ(texts(c), (std::vector<std::string>{"log", "png"}));
    // Sets every optional badge at once, so that the whole order is compared.
    c.unseen = 3;
    c.has_state = c.has_ports = c.retry = true;
    c.pending = 2;
    c.problems = 4;
    EXPECT_EQ(texts(c), (std::vector<std::string>{"log 3", "png", "state", "port", "2 pending", "× 4", "retry"}));
}

// Pending rewrites that wait for the text on disk to stand still: the badge says they wait, and
// the status (before a problem in view) says what for.
TEST(Footer, PendingValuesThatWaitSaySoOnTheBadgeAndTheStatus) {
    FooterFacts f;
    f.pending_ports = {"speed"};
    f.problems = {"one"};
    // Two separate facts: this text goes to the status, and `pending_wait` below changes the word
    // on the badge.
    f.waiting = "waiting for doc.qrl to stand still — changed 0.3 s ago";
    f.pending_wait = true;
    FooterContent c = content(f);
    EXPECT_EQ(c.status, "waiting for doc.qrl to stand still — changed 0.3 s ago");
    EXPECT_FALSE(c.status_is_problem);
    // Place 2 follows "log" and "png", as no state or port badge is present. The badge still
    // counts the pending ports and still flushes; just the word differs.
    EXPECT_EQ(footer_badges(c)[2].second, "1 waiting");
    EXPECT_EQ(footer_badges(c)[2].first, FooterAction::Flush);
    // Both are reset together; the problem, hidden until now, comes back to the status.
    f.waiting.clear();
    f.pending_wait = false;
    c = content(f);
    EXPECT_EQ(c.status, "× one");
    EXPECT_EQ(footer_badges(c)[2].second, "1 pending");
}

TEST(Footer, TextsCutToTheRoom) {
    // Widths equal byte counts, so the room in each case can be checked by hand.
    auto w = [](std::string_view t) { return static_cast<double>(t.size()); }; // one unit a byte
    // The text is 11 wide, and an exact fit is left whole.
    EXPECT_EQ(shorten_status("hello world", 11, w), "hello world");
    EXPECT_EQ(shorten_status("hello world", 9, w), "hello " "\xE2\x80\xA6"); // 6 + 3 bytes
    EXPECT_EQ(shorten_status("hello", 1, w), " \xE2\x80\xA6");             // even when it does not fit
    // The text is 7 bytes and the tail, a space and the ellipsis, takes 4 of the 6. The 2 left
    // would hold "h" and half of the next character, so that character goes entirely.
    EXPECT_EQ(shorten_status("h\xC3\xA9llo!", 6, w), "h \xE2\x80\xA6") << "whole characters only";
    // Counts from the front: 4 + 3 = 7 fits exactly, and the third would need 12.
    EXPECT_EQ(hints_that_fit({4, 3, 5}, 7), 2u);
    EXPECT_EQ(hints_that_fit({4, 3, 5}, 12), 3u);
    // The first hint is too wide, so the count stops at zero, although the second, 3 wide, would
    // fit alone.
    EXPECT_EQ(hints_that_fit({4, 3, 5}, 3), 0u);
}

} // namespace
} // namespace glimmer::window
