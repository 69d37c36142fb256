// One turn of the loop, and the operations of the window that events and the turn share:
// footer messages, hover requests, zoom, focus moves and the log panel's input.
//
// Sections: the turn; messages and the footer; hover; zoom and queues; focus; the log panel.
#include <algorithm>

#include "base/utf8.h"
#include "log/log.h"
#include "log/timing.h"
#include "window/app.h"
#include "window/focus.h"

namespace glimmer::window {

namespace {

using clock = std::chrono::steady_clock;

constexpr auto TOAST_LIFE = std::chrono::seconds(4);
constexpr auto FLASH_TICK = std::chrono::milliseconds(16);

bool inside(const std::optional<Rect>& r, const std::optional<Point>& p) {
    return r && p && contains(*r, p->first, p->second);
}

void earliest(std::optional<Instant>& best, Instant t) {
    if (!best || t < *best)
        best = t;
}

} // namespace

// ---- The turn -------------------------------------------------------------------------------

std::optional<Instant> WinApp::about_to_wait() {
    state_hover(false);

    // Axis navigations: merged, turned into frames, committed as one batch.
    std::vector<NavTriple> navs = coalesce(std::exchange(nav_queue, {}));
    std::vector<std::pair<std::string, Value>> batch;
    bool names_port = false, only_pans = true;
    for (const NavTriple& t : navs) {
        names_port = names_port || t.x.port || t.y.port;
        only_pans = only_pans && t.gesture.kind == Gesture::Kind::Pan;
        for (auto& write : session->nav_writes(nav::writes(t.x, t.y, t.gesture))) {
            auto same =
                std::find_if(batch.begin(), batch.end(), [&](const auto& w) { return w.first == write.first; });
            if (same != batch.end())
                same->second = std::move(write.second);
            else
                batch.push_back(std::move(write));
        }
    }
    if (!batch.empty())
        session->commit_ports(std::move(batch));
    else if (!navs.empty() && !only_pans)
        say(names_port ? "range is at the limit of what a float can express" : "this gesture reaches no range port");

    // Control requests: the latest per port, at the place of the first.
    if (!write_queue.empty())
        session->apply_controls(merge_requests(std::exchange(write_queue, {})));
    if (win)
        win->hover_pending = false;

    session->poll_watches();
    session->run_agents();
    session->pump();

    if (win) {
        Instant t0 = clock::now();
        WinScene scene = session->main_scene();
        timing::add(timing::Stage::Materialize, clock::now() - t0);
        if (!WinScene::eq(scene, win->scene)) {
            win->scene = std::move(scene);
            win->dirty = true;
        }
    }
    // The walk the new scene wants goes out in this same turn.
    session->pump();

    Instant now = clock::now();
    if (toast && toast->expires <= now)
        toast.reset();
    uint64_t records = 0;
    {
        log::Locked l = log::lock();
        records = l->next;
    }
    if (win) {
        if (!(footer_now() == win->footer))
            win->dirty = true;
        if (log_open && records != win->log_seen)
            win->dirty = true;
    }

    std::optional<Instant> wake;
    if (auto due = session->next_agent_due())
        earliest(wake, *due);
    if (toast)
        earliest(wake, toast->expires);
    if (auto due = session->next_disclosure_due())
        earliest(wake, *due);
    if (flash) {
        earliest(wake, now + FLASH_TICK);
        if (win)
            win->dirty = true;
    }
    // Frames are presented as they are drawn, so none is ever still on its way; a redraw
    // that failed waits for its retry time.
    if (win && win->dirty) {
        if (win->retry_at && *win->retry_at > now)
            earliest(wake, *win->retry_at);
        else
            loop.request_redraw();
    }
    return wake;
}

// ---- Messages and the footer ------------------------------------------------------------------

void WinApp::say(std::string text) {
    log::record(log::Level::Info, text);
    toast = Toast{std::move(text), clock::now() + TOAST_LIFE};
}

FooterContent WinApp::footer_now() {
    FooterFacts facts;
    facts.problems = session->problems();
    facts.pending_ports = session->pending_ports();
    for (std::string_view name : session->written_state())
        facts.written_state.emplace_back(name);
    for (const Symbol& s : session->symbols) {
        if (!s.port)
            continue;
        if (!s.port->state)
            facts.has_ports = true;
        else if (!Symbol::is_synthetic(s))
            facts.has_state = true;
    }
    facts.state_dirty = !facts.written_state.empty();
    facts.retry = session->retry_due();
    {
        log::Locked l = log::lock();
        facts.unseen = l->unseen;
        const auto& path = session->path;
        facts.file = path.has_filename() ? utf8::lossy(path.filename().string()) : std::string();
    }
    std::optional<Point> cursor = win ? win->cursor : std::nullopt;
    std::optional<Point> hint_at = cursor;
    if (win && log_open && inside(win->log_rect, cursor))
        hint_at.reset();
    std::optional<std::string> toast_text;
    if (toast)
        toast_text = toast->text;
    static const std::vector<CtrlRect> NO_CTRLS;
    static const std::vector<FooterButton> NO_BUTTONS;
    return footer_content(facts, win ? win->ctrls : NO_CTRLS, hint_at, focus, toast_text, problem_index, cursor,
                          win ? win->buttons : NO_BUTTONS);
}

// ---- Hover --------------------------------------------------------------------------------------

namespace {

// The value a request would store in the port, as the port would store it; none for a
// node, whose value only the commit computes.
std::optional<Value> hover_landed(const eval::Evaluator& ev, const std::string& port, const Ask& ask) {
    std::optional<Value> v;
    if (const auto* t = std::get_if<Target>(&ask.v))
        v = session::target_value(*t);
    else if (const auto* x = std::get_if<Value>(&ask.v))
        v = *x;
    if (!v)
        return std::nullopt;
    return ev.adapt_write(port, std::move(*v));
}

} // namespace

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
    for (const CtrlRect& c : hovered) {
        auto w = writes(c, win->cursor->first, win->cursor->second, Carry{});
        here.insert(here.end(), w.begin(), w.end());
    }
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
    candidates.insert(candidates.end(), here.begin(), here.end());
    // Where the pointer passes is no value the user set: the document text never shows it.
    for (Request& r : candidates)
        r.second.passing = true;

    const eval::Evaluator& ev = session->eval;
    std::vector<Request> owing;
    for (Request& r : candidates) {
        auto held = ev.ports.find(r.first);
        if (held == ev.ports.end()) {
            owing.push_back(std::move(r));
            continue;
        }
        std::optional<Value> landed = hover_landed(ev, r.first, r.second);
        if (landed && *landed == held->second)
            continue;
        bool writes_none = false;
        if (const auto* x = std::get_if<Value>(&r.second.v))
            writes_none = x->is_none();
        if (force || (held->second.is_none() != writes_none))
            owing.push_back(std::move(r));
    }
    std::vector<Request> fresh;
    for (const Request& r : owing)
        if (force || std::find(win->hover_sent.begin(), win->hover_sent.end(), r) == win->hover_sent.end())
            fresh.push_back(r);
    win->hover_sent = std::move(owing);
    if (!fresh.empty())
        win->hover_pending = true;
    write_queue.insert(write_queue.end(), fresh.begin(), fresh.end());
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
        write_queue.insert(write_queue.end(), w->requests.begin(), w->requests.end());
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

bool WinApp::log_key(const Key& key) {
    if (!log_open || !key.named)
        return false;
    double s = win ? loop.scale() : 1.0;
    double h = win ? static_cast<double>(win->height) : 0.0;
    double page = static_cast<double>(log_page(h, s));
    switch (*key.named) {
    case NamedKey::End:
        log_scroll = LogScroll{};
        break;
    case NamedKey::Home:
        log_scroll.scroll(4294967295.0);
        break;
    case NamedKey::PageUp:
        log_scroll.scroll(page);
        break;
    case NamedKey::PageDown:
        log_scroll.scroll(-page);
        break;
    case NamedKey::Escape:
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
