#pragma once
// The footer: the bar along the bottom of the window with the document's name, one status
// line (a message, the standing problem in view, or the hint line of what the pointer and
// keys can do) and the badges that show and act on the session's state. The content is
// computed every turn from what the session reports and compared with the last painted
// one; only a difference asks for a frame.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "window/controls.h"

namespace glimmer::paint {
struct Canvas;
struct Chrome;
} // namespace glimmer::paint

namespace glimmer::window {

// The footer's height in logical pixels.
inline constexpr double FOOTER_HEIGHT = 26.0;

enum class HintRole : uint8_t { Text = 0, Input = 1, Separator = 2 };

enum class FooterAction : uint8_t {
    Flush = 0,
    ResetPorts = 1,
    ResetState = 2,
    NextProblem = 3,
    Retry = 4,
    Log = 5,
    Snapshot = 6,
};
inline constexpr uint8_t NO_ACTION = 255;

using Hint = std::pair<std::string, HintRole>;

struct FooterContent {
    std::string status;
    std::vector<Hint> hints;
    std::string file;
    uint64_t problems = 0;
    uint64_t pending = 0;
    // The pending rewrites wait for the text on disk to stand still: the badge says so.
    bool pending_wait = false;
    uint64_t unseen = 0;
    bool status_is_problem = false;
    bool has_ports = false;
    bool has_state = false;
    bool state_dirty = false;
    bool retry = false;
    // The picture shown is the last that drew, kept up over a save that fails whole.
    bool stale = false;
    uint8_t hovered = NO_ACTION;
    friend bool operator==(const FooterContent&, const FooterContent&) = default;
};

struct FooterButton {
    Rect rect;
    FooterAction action = FooterAction::Log;
    friend bool operator==(const FooterButton&, const FooterButton&) = default;
};

// What the session and the log report for the footer at this turn.
struct FooterFacts {
    std::vector<std::string> problems; // the standing problems' texts, in order
    std::vector<std::string> pending_ports; // names of the ports with pending rewrites
    // The pending rewrites wait for the text on disk to stand still (`waiting` says why).
    bool pending_wait = false;
    std::vector<std::string> written_state; // names of the state ports written since their initials
    std::string file;
    // What the window waits for (a save not yet whole, a data file its writer keeps from
    // being read); empty when nothing waits.
    std::string waiting;
    uint64_t unseen = 0;
    bool has_ports = false;
    bool has_state = false;
    bool state_dirty = false;
    bool retry = false;
    // Why the picture is the last that drew (see `session::Facts::stale`); empty when not.
    std::string stale;
};

// The hint line of the controls: the words of the controls under the hint pointer, then
// those of the focused host's key-taking controls.
std::vector<Hint> control_hints(const std::vector<CtrlRect>& ctrls, std::optional<std::pair<double, double>> pointer,
                                std::optional<size_t> focus);

// The action of the first button under the pointer, or NO_ACTION.
uint8_t hovered_action(const std::vector<FooterButton>& buttons, std::optional<std::pair<double, double>> pointer);

FooterContent footer_content(const FooterFacts& facts, const std::vector<CtrlRect>& ctrls,
                             std::optional<std::pair<double, double>> hint_pointer, std::optional<size_t> focus,
                             const std::optional<std::string>& toast, uint64_t problem_index,
                             std::optional<std::pair<double, double>> button_pointer,
                             const std::vector<FooterButton>& buttons);

// The badges shown for the content, in the order they are laid out from the right edge.
std::vector<std::pair<FooterAction, std::string>> footer_badges(const FooterContent& c);

// The status cut to the room: the text itself when it fits, else the longest "{} …" that
// does (at worst " …"). `width` measures a text.
std::string shorten_status(std::string_view text, double room, const std::function<double(std::string_view)>& width);
// How many of the items, by their advances, fit one after another in the room.
size_t hints_that_fit(const std::vector<double>& advances, double room);

// Paints the footer band, its badges and its left side; answers the badges' buttons.
std::vector<FooterButton> paint_footer(paint::Canvas& canvas, const paint::Chrome& chrome, const FooterContent& c,
                                       double width, double height);

} // namespace glimmer::window
