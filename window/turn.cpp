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

// False when either the rectangle or the point is missing, so callers need not test for a panel
// not yet painted or a pointer that is away.
bool inside(const std::optional<Rect>& r, const std::optional<Point>& p) {
    return r && p && contains(*r, p->first, p->second);
}

// An empty best means no deadline yet, so the first time offered is taken as it is.
void earliest(std::optional<Instant>& best, Instant t) {
    if (!best || t < *best)
        best = t;
}

} // namespace

// ---- The turn -------------------------------------------------------------------------------

session::Gestures WinApp::take_gestures() {
    // Axis navigations: merged, one write per port (the latest, at the place of the first).
    session::Gestures gestures;
    // The exchange empties the queue before the work starts, so a gesture queued from here on
    // belongs to the next turn.
    std::vector<NavTriple> navs = coalesce(std::exchange(nav_queue, {}));
    bool names_port = false, only_pans = true;
    for (const NavTriple& t : navs) {
        names_port = names_port || t.x.port || t.y.port;
        only_pans = only_pans && t.gesture.kind == Gesture::Kind::Pan;
        for (NavWrite& write : nav::writes(t.x, t.y, t.gesture)) {
            // Writes to ports A, B, A leave A with its latest range, then B. The scan is linear
            // over the writes kept so far.
            auto same = std::find_if(gestures.navs.begin(), gestures.navs.end(),
                                     [&](const NavWrite& w) { return w.port == write.port; });
            if (same != gestures.navs.end())
                same->range = write.range;
            else
                gestures.navs.push_back(std::move(write));
        }
    }
    // Speaks up only when gestures were queued and not one write came of them. Pans alone stay
    // silent. If an axis named a port, the range itself could not move; otherwise there was no
    // port to write.
    if (gestures.navs.empty() && !navs.empty() && !only_pans)
        say(names_port ? "range is at the limit of what a float can express" : "this gesture reaches no range port");

    // Control requests: the latest per port, at the place of the first.
    if (!write_queue.empty())
        gestures.requests = merge_requests(std::exchange(write_queue, {}));
    // The hover requests went out with the write queue just taken, so none is pending any more and
    // state_hover can answer true again.
    if (win)
        win->hover_pending = false;
    return gestures;
}

void WinApp::take_in(session::Turn turned) {
    facts = std::move(turned.facts);
    // Facts are replaced on each turn, but a repaint is due only when the picture differs from the
    // one the window holds.
    if (win && turned.picture != win->picture) {
        win->picture = std::move(turned.picture);
        win->dirty = true;
    }
}

void WinApp::commit_gestures() {
    // Runs a turn ahead of the regular one, and only if something is queued. The wake time of this
    // turn is dropped; about_to_wait gets a new one from its own turn.
    if (!nav_queue.empty() || !write_queue.empty())
        take_in(doc->turn(clock::now(), take_gestures()));
}

std::optional<Instant> WinApp::about_to_wait() {
    // Hover comes first so that its requests are in the write queue when take_gestures empties it,
    // and reach the document in this same turn.
    state_hover(false);
    session::Turn turned = doc->turn(clock::now(), take_gestures());
    // Copied out before the turn is moved into take_in.
    std::optional<Instant> wake = turned.wake;
    take_in(std::move(turned));

    Instant now = clock::now();
    // An expired toast goes before the footer inputs are gathered, so the comparison below sees
    // the change, and its past time is not offered as a wake.
    if (toast && toast->expires <= now)
        toast.reset();
    uint64_t records = 0, unseen = 0;
    {
        // The lock covers just these two reads; footer_now, called further down, takes it again
        // for itself.
        log::Locked l = log::lock();
        records = l->next;
        unseen = l->unseen;
    }
    if (win) {
        // An idle wake builds no footer: it is built again only when what it reads moved.
        FooterInputs inputs = footer_inputs(unseen);
        // Changed inputs need not change the footer. If the rebuilt one equals the one shown, the
        // inputs are remembered and the next wake skips the work; if not, the window is marked
        // dirty and footer_from stays, so a later wake still sees the difference.
        if (inputs != win->footer_from) {
            if (!(footer_now() == win->footer))
                win->dirty = true;
            else
                win->footer_from = std::move(inputs);
        }
        if (log_open && records != win->log_seen)
            win->dirty = true;
    }

    if (toast)
        earliest(wake, toast->expires);
    // While a flash is set, each wake asks for another one 16 ms later and for a repaint, which is
    // what animates it.
    if (flash) {
        earliest(wake, now + FLASH_TICK);
        if (win)
            win->dirty = true;
    }
    // Frames are presented as they are drawn, so none is ever still on its way; a redraw
    // that failed waits for its retry time.
    if (win && win->dirty) {
        // The window stays dirty while it waits, so the wake at the retry time comes back here and
        // asks for the redraw.
        if (win->retry_at && *win->retry_at > now)
            earliest(wake, *win->retry_at);
        else
            loop.request_redraw();
    }
    return wake;
}

// ---- Messages and the footer ------------------------------------------------------------------

void WinApp::say(std::string text) {
    // Logged before the text is moved into the toast.
    log::record(log::Level::Info, text);
    show_toast(std::move(text));
}

void WinApp::show_toast(std::string text) {
    // There is one toast at a time: a new one replaces the last and starts its own four seconds.
    toast = Toast{std::move(text), clock::now() + TOAST_LIFE};
}

// A snapshot that about_to_wait compares to decide whether to build the footer. A new value read
// by footer_now belongs here too if its change alone must refresh the footer. The unseen count is
// passed in because the caller has already read it under the log's lock.
FooterInputs WinApp::footer_inputs(uint64_t unseen) const {
    FooterInputs in;
    in.facts = facts;
    in.unseen = unseen;
    in.log_open = log_open;
    in.focus = focus;
    in.problem_index = problem_index;
    if (toast)
        in.toast = toast->text;
    if (win) {
        in.cursor = win->cursor;
        in.log_rect = win->log_rect;
    }
    return in;
}

FooterContent WinApp::footer_now() {
    FooterFacts f;
    if (facts) {
        for (const log::Standing& p : facts->standing)
            f.problems.push_back(p.text);
        f.pending_ports = facts->pending_ports;
        f.written_state = facts->written_state;
        f.file = facts->file;
        f.has_ports = facts->has_ports;
        f.has_state = facts->has_state;
        f.state_dirty = !facts->written_state.empty();
        f.retry = facts->retry;
    }
    {
        log::Locked l = log::lock();
        f.unseen = l->unseen;
    }
    std::optional<Point> cursor = win ? win->cursor : std::nullopt;
    // Over the open log panel the pointer gives no hint for the controls beneath it, while the
    // true cursor is still passed on as well.
    std::optional<Point> hint_at = cursor;
    if (win && log_open && inside(win->log_rect, cursor))
        hint_at.reset();
    std::optional<std::string> toast_text;
    if (toast)
        toast_text = toast->text;
    // Named empties let the conditionals below choose between two existing vectors, so neither is
    // copied there.
    static const std::vector<CtrlRect> NO_CTRLS;
    static const std::vector<FooterButton> NO_BUTTONS;
    return footer_content(f, win ? win->ctrls : NO_CTRLS, hint_at, focus, toast_text, problem_index, cursor,
                          win ? win->buttons : NO_BUTTONS);
}

// ---- Hover --------------------------------------------------------------------------------------

bool WinApp::state_hover(bool force) {
    // Works out what the pointer's place asks of the hover controls, drops what the document
    // already has and queues the rest. Answers true when no hover request is waiting for a turn;
    // without a window it answers false.
    if (!win)
        return false;
    std::vector<CtrlRect> hovered;
    // With the pointer away or over the open log panel this stays empty, so the hover controls are
    // asked for none below.
    if (win->cursor && !(log_open && inside(win->log_rect, win->cursor))) {
        auto [x, y] = *win->cursor;
        if (const CtrlRect* top = topmost(win->ctrls, x, y))
            hovered = ctrls_of_host(win->ctrls, top->host, x, y, GestureClass::Hover);
    }
    std::vector<Request> here;
    for (const CtrlRect& c : hovered) {
        // The cursor is set here: hovered is filled only under the test for it above.
        auto w = writes(c, win->cursor->first, win->cursor->second, Carry{});
        here.insert(here.end(), w.begin(), w.end());
    }
    std::vector<Request> candidates;
    for (const CtrlRect& c : win->ctrls) {
        if (c.control.kind != ControlKind::Hover || c.control.ports.empty())
            continue;
        // A hover control that is not under the pointer asks none of its first port, unless a
        // hovered control writes that same port; its value then stands alone.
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

    std::vector<Request> owing;
    for (Request& r : candidates) {
        // Without force only a change between none and some value is owed. If the port has 3 and
        // the pointer asks 5, nothing is queued; if it asks none, that is. With force the 5 is
        // owed too.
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
    // A request still owed from the previous call was already queued and is not repeated, unless
    // forced.
    std::vector<Request> fresh;
    for (const Request& r : owing)
        if (force || std::find(win->hover_sent.begin(), win->hover_sent.end(), r) == win->hover_sent.end())
            fresh.push_back(r);
    // Keeps all that is owed, not just the fresh part, and only after the comparison above has
    // used the old list. A request that drops out can be queued again when it returns.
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
    // Splits by kind, which loses the order between requests and axis gestures; within each queue
    // it is kept.
    if (auto* w = std::get_if<Queued::Writes>(&q.v))
        write_queue.insert(write_queue.end(), w->requests.begin(), w->requests.end());
    else if (auto* n = std::get_if<Queued::Nav>(&q.v))
        nav_queue.push_back(std::move(*n));
}

// ---- Focus ------------------------------------------------------------------------------------------

void WinApp::move_focus(std::optional<size_t> host) {
    if (host) {
        // Focusing the host that already has the focus does not restart its flash.
        if (focus == host)
            return;
        // No redraw is requested here; about_to_wait marks the window dirty while a flash is set.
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
        // With no host to go to, the focus is given up and its flash ends with it.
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
    // Opening marks the records as seen and starts at the newest line. Closing leaves both alone.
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
    // Answers whether the panel used the key; a closed panel and keys without a name are refused
    // at once.
    if (!log_open || !key.named)
        return false;
    // Without a window the page is worked out from height 0 at scale 1, and the key still counts
    // as used.
    double s = win ? loop.scale() : 1.0;
    double h = win ? static_cast<double>(win->height) : 0.0;
    double page = static_cast<double>(log_page(h, s));
    switch (*key.named) {
    case native::NamedKey::End:
        log_scroll = LogScroll{};
        break;
    case native::NamedKey::Home:
        // The number of wrapped lines is not known here, so Home overshoots and leaves the
        // clamping to paint_log.
        log_scroll.scroll(4294967295.0);
        break;
    case native::NamedKey::PageUp:
        log_scroll.scroll(page);
        break;
    case native::NamedKey::PageDown:
        log_scroll.scroll(-page);
        break;
    case native::NamedKey::Escape:
        // The scroll position is left as it is, since toggle_log resets it on the next opening.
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
    // Three lines a step, positive towards older ones: 2 steps go back 6 lines, -1 step comes 3
    // forward.
    log_scroll.scroll(3.0 * lines);
    win->dirty = true;
    loop.request_redraw();
    return true;
}

} // namespace glimmer::window
