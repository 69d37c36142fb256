// The operations of the window that events and the turn share, besides the footer's messages:
// hover requests, zoom, focus moves and the log panel's input.
//
// Sections: hover; zoom and queues; focus; the log panel.
#include <algorithm>

#include "log/log.h"
#include "window/app.h"
#include "window/focus.h"

namespace glimmer::window {

namespace {

using clock = std::chrono::steady_clock;

} // namespace

// ---- Hover --------------------------------------------------------------------------------------

bool WinApp::state_hover(bool force) {
    if (!win)
        return false;
    std::vector<CtrlRect> hovered;
    if (win->cursor && !(log_open && inside(win->log_rect, win->cursor))) {
        auto [x, y] = *win->cursor;
        if (const CtrlRect* top = topmost(win->ctrls, x, y))
            hovered = ctrls_of_host(win->ctrls, top->host, x, y, GestureClass::Hover);
    }
    std::vector<Request> here;
    for (const CtrlRect& c : hovered)
        append_requests(here, writes(c, win->cursor->first, win->cursor->second, Carry{}));
    std::vector<Request> candidates;
    for (const CtrlRect& c : win->ctrls) {
        if (c.control.kind != ControlKind::Hover || c.control.ports.empty())
            continue;
        bool is_hovered = std::any_of(hovered.begin(), hovered.end(), [&](const CtrlRect& h) { return h.index == c.index; });
        const std::string& port = c.control.ports.front().port;
        bool named = std::any_of(here.begin(), here.end(), [&](const Request& r) { return r.first == port; });
        if (!is_hovered && !named)
            candidates.push_back({port, Ask::value(Value::none())});
    }
    append_requests(candidates, std::move(here));
    // Where the pointer passes is no value the user set: the document text never shows it.
    for (Request& r : candidates)
        r.second.passing = true;

    std::vector<Request> owing;
    for (Request& r : candidates) {
        const session::PortLook held = doc->look(r.first, r.second);
        if (!held.held) {
            owing.push_back(std::move(r));
            continue;
        }
        if (held.same)
            continue;
        bool writes_none = false;
        if (const auto* x = std::get_if<Value>(&r.second.v))
            writes_none = x->is_none();
        if (force || held.none != writes_none)
            owing.push_back(std::move(r));
    }
    std::vector<Request> fresh;
    for (const Request& r : owing)
        if (force || std::find(win->hover_sent.begin(), win->hover_sent.end(), r) == win->hover_sent.end())
            fresh.push_back(r);
    win->hover_sent = std::move(owing);
    if (!fresh.empty())
        win->hover_pending = true;
    append_requests(write_queue, std::move(fresh));
    return !win->hover_pending;
}

// ---- Zoom and queues ------------------------------------------------------------------------------

void WinApp::zoom(Point at, double factor) {
    if (!win)
        return;
    for (Queued& q : zoom_at(win->ctrls, at.first, at.second, factor))
        queue(std::move(q));
}

void WinApp::queue(Queued q) {
    if (auto* w = std::get_if<Queued::Writes>(&q.v))
        append_requests(write_queue, std::move(w->requests));
    else if (auto* n = std::get_if<Queued::Nav>(&q.v))
        nav_queue.push_back(std::move(*n));
}

// ---- Focus ------------------------------------------------------------------------------------------

void WinApp::move_focus(std::optional<size_t> host) {
    if (host) {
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
            log::Locked l = log::lock();
            l->unseen = 0;
        }
        log_scroll = LogScroll{};
    }
    if (win) {
        win->dirty = true;
        loop.request_redraw();
    }
}

bool WinApp::log_key(const native::Key& key) {
    if (!log_open || !key.named)
        return false;
    double s = win ? loop.scale() : 1.0;
    double h = win ? static_cast<double>(win->height) : 0.0;
    double page = static_cast<double>(log_page(h, s));
    switch (*key.named) {
    case native::NamedKey::End:
        log_scroll = LogScroll{};
        break;
    case native::NamedKey::Home:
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
    log_scroll.scroll(3.0 * lines);
    win->dirty = true;
    loop.request_redraw();
    return true;
}

} // namespace glimmer::window
