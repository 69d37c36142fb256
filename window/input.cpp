// The operations of the window that events and the turn share, besides the footer's messages
// and the hover requests: zoom, focus moves and the log panel's input. Nothing here reaches
// the document.
//
// Sections: zoom and queues; focus; the log panel.
#include <algorithm>

#include "log/log.h"
#include "session/document.h"
#include "window/app.h"
#include "window/focus.h"

namespace glimmer::window {

namespace {

using clock = std::chrono::steady_clock;

} // namespace

// ---- Zoom and queues ------------------------------------------------------------------------------

void WinApp::zoom(Point at, double factor) {
    if (!win)
        return;
    // The rectangles are those `redraw` last stored in `win->ctrls`, so the point is matched with
    // the painted frame. What comes back is queued here, not carried out.
    for (Queued& q : zoom_at(win->ctrls, at.first, at.second, factor))
        queue(std::move(q));
}

// Writes and navigations go to separate queues, so the order between a write and a navigation is
// not kept.
void WinApp::queue(Queued q) {
    if (auto* w = std::get_if<Queued::Writes>(&q.v))
        append_requests(write_queue, std::move(w->requests));
    else if (auto* n = std::get_if<Queued::Nav>(&q.v))
        nav_queue.push_back(std::move(*n));
}

// ---- Focus ------------------------------------------------------------------------------------------

void WinApp::move_focus(std::optional<size_t> host) {
    if (host) {
        // Asking again for the host that has the focus changes nothing, so a flash under way does
        // not start over.
        if (focus == host)
            return;
        flash = Flash{*host, clock::now()};
        focus = host;
        return;
    }
    if (focus)
        flash.reset();
    focus.reset();
}

void WinApp::cycle_focus(bool backwards) {
    if (!win)
        return;
    std::optional<size_t> next = cycled_focus(focusable_hosts(win->ctrls), focus, backwards);
    if (!next) {
        if (focus)
            flash.reset();
        focus.reset();
    } else {
        // Compared before `focus` is overwritten: when the cycle comes back to the host it left,
        // no new flash starts.
        if (next != focus)
            flash = Flash{*next, clock::now()};
        focus = next;
    }
    win->dirty = true;
    loop.request_redraw();
}

// ---- The log panel ------------------------------------------------------------------------------------

void WinApp::toggle_log() {
    log_open = !log_open;
    if (log_open) {
        {
            // The inner block gives the lock back before the document is called below.
            log::Locked l = log::lock();
            l->unseen = 0;
        }
        log_scroll = LogScroll{};
        // The log panel lists the standing problems above the log.
        if (doc)
            doc->problems_seen();
    }
    if (win) {
        win->dirty = true;
        loop.request_redraw();
    }
}

bool WinApp::log_key(const native::Key& key) {
    if (!log_open || !key.named)
        return false;
    // Without a window the height of 0 makes `log_page` answer its least page, one line.
    double s = win ? loop.scale() : 1.0;
    double h = win ? static_cast<double>(win->height) : 0.0;
    double page = static_cast<double>(log_page(h, s));
    switch (*key.named) {
    case native::NamedKey::End:
        log_scroll = LogScroll{};
        break;
    case native::NamedKey::Home:
        // A jump past the oldest line: `paint_log` clamps it to the lines there are, and `redraw`
        // stores the clamped value back.
        log_scroll.scroll(4294967295.0);
        break;
    case native::NamedKey::PageUp:
        log_scroll.scroll(page);
        break;
    case native::NamedKey::PageDown:
        log_scroll.scroll(-page);
        break;
    case native::NamedKey::Escape:
        log_open = false;
        break;
    default:
        return false;
    }
    if (win) {
        win->dirty = true;
        loop.request_redraw();
    }
    return true;
}

bool WinApp::log_wheel(double lines, Point at) {
    if (!log_open || !win || !inside(win->log_rect, at))
        return false;
    // A wheel line counts as three lines, positive towards older ones. From a fraction of 0, half
    // a wheel line gives 1.5: one line moves now and 0.5 waits in `fraction`.
    log_scroll.scroll(3.0 * lines);
    win->dirty = true;
    loop.request_redraw();
    return true;
}

} // namespace glimmer::window
