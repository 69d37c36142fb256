#pragma once
// The window program: one open document in one native window, driven by the event loop.
//
//   run       what `glimmerview FILE` runs: the session, the loop, the window, until it closes
//             (declared in window/run.h)
//   Pointer   the left button's press and what it took
//   Win       the open window and the state of the frame it shows
//   WinApp    the loop's application object, its operations by topic:
//     program and loop (app.cpp)     resumed, run_loop
//     one turn (window_turn.cpp)     about_to_wait, commit_gestures, state_hover, the footer's
//                                    actions, say, footer_now
//     shared input (input.cpp)       zoom, queue, focus moves, the log panel's toggle, keys and
//                                    wheel
//     window events (events.cpp)     window_event
//     drawing a frame (frame.cpp)    new, redraw, snapshot
//
// Window events only record state, queue requests and mark the window dirty; port writes,
// session work and the decision to draw happen once per turn in `about_to_wait`, and drawing
// happens only in `redraw`. Everything here runs on the main thread; only the session's
// waker is called from other threads, and it only posts a wake-up into the loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/text.h"
#include "platform/window.h"
#include "window/controls.h"
#include "window/footer.h"
#include "window/log_panel.h"
#include "window/navigate.h"

namespace glimmer::offscreen {
struct FrameTarget;
} // namespace glimmer::offscreen

// The document's handle and what its turn answers: only the files that reach the document
// include session/document.h, not the ones that translate input.
namespace glimmer::session {
class Document;
struct Facts;
struct Gestures;
struct Picture;
struct Turn;
} // namespace glimmer::session

namespace glimmer::window {

using Instant = std::chrono::steady_clock::time_point;
using Point = std::pair<double, double>;

// Whether the point lies in the rectangle; false when either is absent.
inline bool inside(const std::optional<Rect>& r, const std::optional<Point>& p) {
    return r && p && contains(*r, p->first, p->second);
}

// The window's logical size at opening.
inline constexpr uint32_t LOGICAL_WIDTH = 640;
inline constexpr uint32_t LOGICAL_HEIGHT = 426;

// The state of a left-button press: idle, or a live press with its grabs.
struct Pointer {
    struct Press {
        // Act on every pointer move while the button is held.
        std::vector<CtrlGrab> drags;
        // Act on the release, unless the pointer went farther than 3 logical pixels.
        std::vector<CtrlGrab> taps;
        Point at; // the press point
    };
    std::optional<Press> live;
};

// What the footer is built from, besides the controls and badges of the last painted frame:
// while these stay, the footer stays the one painted.
struct FooterInputs {
    std::shared_ptr<const session::Facts> facts;
    uint64_t unseen = 0;
    std::optional<Point> cursor;
    std::optional<Rect> log_rect;
    std::optional<size_t> focus;
    std::optional<std::string> toast;
    uint64_t problem_index = 0;
    bool log_open = false;
    friend bool operator==(const FooterInputs&, const FooterInputs&) = default;
};

// The open window: its size and the state of its last painted frame. Positions are physical
// pixels of the drawable, y downwards.
struct Win {
    // The size frames are drawn at: the drawable's size when the window opened or as the
    // last redraw applied a resize.
    uint32_t width = 1, height = 1;
    // What the last turn that changed it answered; the next redraw paints it.
    std::shared_ptr<const session::Picture> picture;
    std::vector<CtrlRect> ctrls;        // the controls of the last painted frame
    std::vector<FooterButton> buttons;  // the footer's badges of the last painted frame
    FooterContent footer;               // the footer of the last painted frame
    // The inputs a turn last found to give `footer` again; none after a paint, whose
    // controls and badges the next footer reads.
    std::optional<FooterInputs> footer_from;
    Pointer pointer;
    std::vector<Request> hover_sent;    // the hover requests last found owing
    std::optional<Rect> log_rect;       // the log panel as last painted; none while closed
    std::optional<Point> cursor;        // none before the first move and after the pointer leaves
    std::optional<Instant> retry_at;    // a failed redraw is tried again after this
    std::optional<std::pair<uint32_t, uint32_t>> pending_resize;
    uint64_t log_seen = 0;              // the log's record count at the last paint
    bool hand_cursor = false;
    bool hover_pending = false;         // hover requests wait for the turn, or the pointer just came in
    bool dirty = true;                  // a frame is wanted and not drawn yet
};

struct Toast {
    std::string text;
    Instant expires;
};

struct Flash {
    size_t host = 0;
    Instant since;
};

class WinApp {
public:
    // The loop is borrowed and outlives the application.
    WinApp(std::unique_ptr<session::Document> doc, native::EventLoop& loop);
    ~WinApp();

    // ---- Program and loop -----------------------------------------------------------------

    // Opens the window once, with the first picture of `main`; a failure reads "could not
    // open a window: {}" with the platform's reason.
    Status<> resumed();
    // Ends the window: pending rewrites are written, then the loop ends. The window's close
    // and the ending signals (SIGINT, SIGTERM, SIGHUP) come here alike.
    void close();
    // Takes events and runs turns until the window closes, or the loop's wait fails (its
    // reason).
    Status<> run_loop();

    // ---- One turn -------------------------------------------------------------------------

    // The turn: the gestures and requests taken to the document's turn, whose picture and
    // facts the window keeps; answers when the loop should wake next (none: only an event
    // wakes it).
    std::optional<Instant> about_to_wait();
    // The gestures queued since the last turn, taken from the queues.
    session::Gestures take_gestures();
    // Keeps a turn's picture and facts; a new picture makes the window dirty.
    void take_in(session::Turn turned);
    // Runs a turn now for the gestures still queued, if any: an action that acts on the
    // document's ports (a flush, a discard, the close) comes after every gesture taken
    // before it, also one that arrived in the same batch of events.
    void commit_gestures();
    // A footer message for 4 s, also logged at level 1.
    void say(std::string text);
    // The footer message alone, for a text the caller has logged in its own words.
    void show_toast(std::string text);
    // Queues the hover requests that are due; answers whether none waits for a turn (false
    // also while a pointer that has just come in has not been taken in by one).
    bool state_hover(bool force);
    // Queues the zoom of the nav controls under the point by the factor (wheel, pinch).
    void zoom(Point at, double factor);
    void queue(Queued q);
    void move_focus(std::optional<size_t> host);
    void cycle_focus(bool backwards);
    void toggle_log();
    bool log_key(const native::Key& key);
    bool log_wheel(double lines, Point at);
    // The footer as it would be painted now.
    FooterContent footer_now();
    // What `footer_now` reads, with the log's unseen count given.
    FooterInputs footer_inputs(uint64_t unseen) const;

    // ---- Events and frames ----------------------------------------------------------------

    void window_event(const native::Event& event);
    // Draws and presents one frame; false when none was presented.
    bool redraw();

    // ---- Fields ---------------------------------------------------------------------------

    std::unique_ptr<session::Document> doc;
    // The footer's facts of the last turn.
    std::shared_ptr<const session::Facts> facts;
    native::EventLoop& loop;
    text::FontContext fonts;
    text::LayoutContext layouts;
    // The window's frame buffer and mesh pass, kept while the size stays.
    std::unique_ptr<offscreen::FrameTarget> target;
    // The snapshots' own, made at the first snapshot.
    std::unique_ptr<offscreen::FrameTarget> snapshot_target;
    std::optional<Win> win;
    std::vector<NavTriple> nav_queue;
    std::vector<Request> write_queue;
    std::optional<Toast> toast;
    std::optional<size_t> focus;
    std::optional<Flash> flash;
    bool log_open = false;
    LogScroll log_scroll;
    uint64_t problem_index = 0;
    bool snapshot_wanted = false;
    native::Modifiers modifiers;
    // The window's close ran: the loop ends after this event.
    bool closing = false;
    // The close could not write a value back: the run ends with status 1.
    bool unwritten = false;
    // The last failure of drawing a frame, logged once until another one differs.
    std::string frame_failure;
    // What tests and benchmarks watch the loop through, in one place; the program leaves it
    // empty. Either may set `closing` to end `run_loop`.
    struct Watch {
        // Runs once a frame is presented.
        std::function<void(WinApp&)> after_frame;
        // Runs at the end of every turn.
        std::function<void(WinApp&)> after_turn;
    };
    Watch watch;

private:
    void press(Point at);
    void release();
    void cursor_moved(Point at);
    void key_pressed(const native::Key& key);
    void footer_action(FooterAction action);
    void take_snapshot(uint32_t width, uint32_t height, double scale);
};

} // namespace glimmer::window
