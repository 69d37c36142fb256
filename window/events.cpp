// Window events: each records state, queues requests for the next turn or marks the window
// dirty. The only work done inside an event is the redraw itself, the close and the footer's
// actions (window_turn.cpp, beside the rest of the code that reaches the document).
//
// Sections: dispatch; the pointer; keys.
#include <cmath>

#include "window/app.h"
#include "window/focus.h"

namespace glimmer::window {

namespace {

using clock = std::chrono::steady_clock;

// A press that moves no farther than this (logical pixels) still taps.
constexpr double TAP_SLOP = 3.0;
constexpr auto RETRY_AFTER = std::chrono::milliseconds(250);

template <typename... F> struct Overload : F... {
    using F::operator()...;
};
template <typename... F> Overload(F...) -> Overload<F...>;

} // namespace

// ---- Dispatch -----------------------------------------------------------------------------

void WinApp::window_event(const native::Event& event) {
    if (!win)
        return;
    std::visit(Overload{
                   [&](const native::Event::Resized& e) {
                       if (e.width == 0 || e.height == 0)
                           return;
                       // This platform reports no live drag-resize of its own: every size is drawn
                       // by the next redraw, which the next turn asks for.
                       win->pending_resize = std::make_pair(e.width, e.height);
                       win->dirty = true;
                       win->retry_at.reset();
                   },
                   [&](const native::Event::CloseRequested&) { close(); },
                   [&](const native::Event::Focused& e) {
                       if (!e.gained)
                           win->pointer.live.reset();
                       loop.request_redraw();
                   },
                   [&](const native::Event::ModifiersChanged& e) { modifiers = e.state; },
                   [&](const native::Event::KeyInput& e) {
                       if (e.pressed)
                           key_pressed(e.key);
                   },
                   [&](const native::Event::CursorMoved& e) {
                       cursor_moved({e.x, e.y});
                   },
                   [&](const native::Event::CursorEntered&) { win->hover_pending = true; },
                   [&](const native::Event::CursorLeft&) {
                       win->cursor.reset();
                       if (win->hand_cursor) {
                           win->hand_cursor = false;
                           loop.set_cursor(native::Cursor::Default);
                       }
                       state_hover(true);
                   },
                   [&](const native::Event::Wheel& e) {
                       if (!win->cursor)
                           return;
                       if (log_wheel(e.y, *win->cursor))
                           return;
                       if (auto steps = wheel_steps(e.y))
                           zoom(*win->cursor, std::pow(0.8, *steps));
                   },
                   [&](const native::Event::MouseInput& e) {
                       if (e.button != native::Button::Left)
                           return;
                       if (e.pressed) {
                           if (win->cursor)
                               press(*win->cursor);
                       } else {
                           release();
                       }
                   },
                   [&](const native::Event::Pinch& e) {
                       if (!win->cursor)
                           return;
                       if (auto f = pinch_factor(e.delta))
                           zoom(*win->cursor, *f);
                   },
                   [&](const native::Event::RedrawRequested&) {
                       win->dirty = false;
                       if (redraw()) {
                           win->retry_at.reset();
                       } else {
                           win->dirty = true;
                           win->retry_at = clock::now() + RETRY_AFTER;
                       }
                   },
                   [&](const native::Event::Woken&) {},
               },
               event.kind);
}

// ---- The pointer ----------------------------------------------------------------------------

void WinApp::press(Point at) {
    const double x = at.first, y = at.second;
    for (const FooterButton& b : win->buttons)
        if (contains(b.rect, x, y)) {
            footer_action(b.action);
            return;
        }
    if (log_open && win->log_rect && contains(*win->log_rect, x, y))
        return;
    std::optional<size_t> h = press_focus(win->ctrls, focus, x, y);
    if (h && h != focus) {
        move_focus(h);
        win->dirty = true;
        loop.request_redraw();
    }
    // Hover writes still queued, for a pointer that has just come in among them (a touch
    // panel jumps into the window and presses in one go): they are committed first, in a
    // turn of their own, and the press acts after them like any press.
    if (!state_hover(false))
        commit_gestures();
    std::optional<Addressed> hit = address_press(win->ctrls, x, y);
    if (!hit) {
        win->pointer.live.reset();
        return;
    }
    auto in_drags = [&](const CtrlRect& t) {
        return std::any_of(hit->drags.begin(), hit->drags.end(), [&](const CtrlRect& d) { return d.index == t.index; });
    };
    Pointer::Press p;
    p.at = at;
    for (const CtrlRect& t : hit->taps)
        if (in_drags(t)) {
            // A control that taps and drags follows the press at once.
            append_requests(write_queue, writes(t, x, y, carry(t, x, y)));
        } else {
            p.taps.push_back(grab(t, x, y));
        }
    for (const CtrlRect& d : hit->drags)
        p.drags.push_back(grab(d, x, y));
    // A press on tap-only controls stays live too, so that they act on the release.
    if (p.drags.empty() && p.taps.empty())
        win->pointer.live.reset();
    else
        win->pointer.live = std::move(p);
}

void WinApp::release() {
    if (!win->pointer.live)
        return;
    std::vector<CtrlGrab> taps = std::move(win->pointer.live->taps);
    win->pointer.live.reset();
    if (!win->cursor)
        return;
    auto [x, y] = *win->cursor;
    for (const CtrlGrab& t : taps)
        if (const CtrlRect* c = find_grab(win->ctrls, t)) {
            append_requests(write_queue, writes(*c, x, y, t.carry));
        }
}

void WinApp::cursor_moved(Point at) {
    const double x = at.first, y = at.second;
    win->cursor = at;
    bool on_badge = std::any_of(win->buttons.begin(), win->buttons.end(),
                                [&](const FooterButton& b) { return contains(b.rect, x, y); });
    if (on_badge != win->hand_cursor) {
        win->hand_cursor = on_badge;
        loop.set_cursor(on_badge ? native::Cursor::Hand : native::Cursor::Default);
    }
    state_hover(true);
    if (!win->pointer.live)
        return;
    Pointer::Press& p = *win->pointer.live;
    if (!p.taps.empty()) {
        if (std::hypot(x - p.at.first, y - p.at.second) <= TAP_SLOP * loop.scale())
            return;
        p.taps.clear();
    }
    bool found = false;
    for (const CtrlGrab& g : p.drags) {
        const CtrlRect* c = find_grab(win->ctrls, g);
        if (!c)
            continue;
        found = true;
        queue(drag_move(*c, g, x, y));
    }
    if (!found)
        win->pointer.live.reset();
}

// ---- Keys ---------------------------------------------------------------------------------------

void WinApp::key_pressed(const native::Key& key) {
    if (log_open) {
        if (!key.named && key.text == "l") {
            toggle_log();
            return;
        }
        if (log_key(key))
            return;
    }
    if (std::optional<std::string> name = doc_key_name(key)) {
        std::vector<Request> fired = fire_keys(win->ctrls, focus, *name);
        if (!fired.empty()) {
            append_requests(write_queue, std::move(fired));
            return;
        }
    }
    if (key.named == native::NamedKey::Tab) {
        cycle_focus(modifiers.shift);
        return;
    }
    if (!key.named) {
        if (key.text == "l") {
            toggle_log();
            return;
        }
        if (key.text == "s") {
            footer_action(FooterAction::Flush);
            return;
        }
        if (key.text == "p") {
            snapshot_wanted = true;
            win->dirty = true;
            loop.request_redraw();
            return;
        }
    }
    for (Queued& q : key_navigation(win->ctrls, focus, key))
        queue(std::move(q));
}

} // namespace glimmer::window
