// One turn of the loop, and what events and the turn share that reaches the document: the
// hover requests, the footer's actions and messages. The other operations they share (zoom,
// focus, the log panel's input) are in input.cpp.
//
// Sections: the turn; hover; the footer's actions; messages and the footer.
#include <algorithm>

#include "log/log.h"
#include "session/document.h"
#include "window/app.h"

namespace glimmer::window {

namespace {

using clock = std::chrono::steady_clock;

constexpr auto TOAST_LIFE = std::chrono::seconds(4);
constexpr auto FLASH_TICK = std::chrono::milliseconds(16);

// Lowers the deadline to t if t is sooner; an empty deadline takes t.
void earliest(std::optional<Instant>& best, Instant t) {
    if (!best || t < *best)
        best = t;
}

} // namespace

// ---- The turn -------------------------------------------------------------------------------

session::Gestures WinApp::take_gestures() {
    // Axis navigations: merged, one write per port (the latest, at the place of the first).
    session::Gestures gestures;
    // coalesce sees the gestures in the order they were queued, and the member is left empty for
    // those that follow.
    std::vector<NavTriple> navs = coalesce(std::exchange(nav_queue, {}));
    bool names_port = false, only_pans = true;
    for (const NavTriple& t : navs) {
        // Both flags run over the merged gestures and serve only the message after the loop.
        names_port = names_port || t.x.port || t.y.port;
        only_pans = only_pans && t.gesture.kind == Gesture::Kind::Pan;
        for (NavWrite& write : nav::writes(t.x, t.y, t.gesture)) {
            auto same = std::find_if(gestures.navs.begin(), gestures.navs.end(),
                                     [&](const NavWrite& w) { return w.port == write.port; });
            // The range is overwritten but the place kept, so a port written early in the turn
            // stays early.
            if (same != gestures.navs.end())
                same->range = write.range;
            else
                gestures.navs.push_back(std::move(write));
        }
    }
    // An empty result is reported just when something other than a pan was queued; a drag that
    // moves nothing would otherwise raise a message turn after turn.
    if (gestures.navs.empty() && !navs.empty() && !only_pans)
        say(names_port ? "range is at the limit of what a float can express" : "this gesture reaches no range port");

    // Control requests: the latest per port, at the place of the first.
    if (!write_queue.empty())
        gestures.requests = merge_requests(std::exchange(write_queue, {}));
    // Cleared whenever the queues are taken, whether by about_to_wait or by commit_gestures.
    if (win)
        win->hover_pending = false;
    return gestures;
}

void WinApp::take_in(session::Turn turned) {
    facts = std::move(turned.facts);
    // The picture test keeps an idle turn from causing a repaint. Without a window the new picture
    // is dropped and only the facts stay.
    if (win && turned.picture != win->picture) {
        win->picture = std::move(turned.picture);
        win->dirty = true;
    }
}

void WinApp::commit_gestures() {
    // With both queues empty no turn is run at all.
    if (!nav_queue.empty() || !write_queue.empty())
        take_in(doc->turn(clock::now(), take_gestures()));
}

std::optional<Instant> WinApp::about_to_wait() {
    // The order matters: hover fills the write queue, take_gestures empties it into the turn, and
    // take_in stores the result before the footer is compared.
    state_hover(false);
    session::Turn turned = doc->turn(clock::now(), take_gestures());
    std::optional<Instant> wake = turned.wake;
    take_in(std::move(turned));

    Instant now = clock::now();
    // Must precede footer_inputs, which copies the toast's text; otherwise the old message would
    // count as unchanged.
    if (toast && toast->expires <= now)
        toast.reset();
    uint64_t records = 0, unseen = 0;
    {
        log::Locked l = log::lock();
        records = l->next;
        unseen = l->unseen;
    }
    if (win) {
        // An idle wake builds no footer: it is built again only when what it reads moved.
        FooterInputs inputs = footer_inputs(unseen);
        // Two steps, cheap one first: compare the inputs, then build the footer only if they
        // moved. Moving the cursor, for one, changes the inputs but perhaps not the footer, and
        // then only footer_from is updated.
        if (inputs != win->footer_from) {
            if (!(footer_now() == win->footer))
                win->dirty = true;
            else
                win->footer_from = std::move(inputs);
        }
        // New records matter to the picture only while the panel shows them.
        if (log_open && records != win->log_seen)
            win->dirty = true;
    }

    // Makes sure the loop wakes to take the toast down even if nothing else happens.
    if (toast)
        earliest(wake, toast->expires);
    if (flash) {
        earliest(wake, now + FLASH_TICK);
        if (win)
            win->dirty = true;
    }
    // Frames are presented as they are drawn, so none is ever still on its way; a redraw
    // that failed waits for its retry time.
    if (win && win->dirty) {
        // Before its retry time a failed redraw only sets a wake; afterwards the redraw is
        // requested on each pass for as long as the window stays dirty.
        if (win->retry_at && *win->retry_at > now)
            earliest(wake, *win->retry_at);
        else
            loop.request_redraw();
    }
    return wake;
}

// ---- Hover --------------------------------------------------------------------------------------

bool WinApp::state_hover(bool force) {
    if (!win)
        return false;
    std::vector<CtrlRect> hovered;
    // Only the topmost host under the pointer is asked, so one that it covers counts as left.
    if (win->cursor && !(log_open && inside(win->log_rect, win->cursor))) {
        auto [x, y] = *win->cursor;
        if (const CtrlRect* top = topmost(win->ctrls, x, y))
            hovered = ctrls_of_host(win->ctrls, top->host, x, y, GestureClass::Hover);
    }
    std::vector<Request> here;
    for (const CtrlRect& c : hovered)
        append_requests(here, writes(c, win->cursor->first, win->cursor->second, Carry{}));
    // First a none for each hover control the pointer is not on, then the values of those it is
    // on.
    std::vector<Request> candidates;
    for (const CtrlRect& c : win->ctrls) {
        if (c.control.kind != ControlKind::Hover || c.control.ports.empty())
            continue;
        bool is_hovered = std::any_of(hovered.begin(), hovered.end(), [&](const CtrlRect& h) { return h.index == c.index; });
        const std::string& port = c.control.ports.front().port;
        // Two controls may share a port; the one under the pointer then speaks for it.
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
        // Three cases: a port the document holds nothing for is owed the request, one that already
        // has the same is owed nothing, and one that differs is owed it only when forced or when
        // one side is none and the other is not.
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
    // Suppose the same request is owed in two calls running: the first queues it, the second finds
    // it in hover_sent and does not. Force queues it again.
    for (const Request& r : owing)
        if (force || std::find(win->hover_sent.begin(), win->hover_sent.end(), r) == win->hover_sent.end())
            fresh.push_back(r);
    win->hover_sent = std::move(owing);
    if (!fresh.empty())
        win->hover_pending = true;
    append_requests(write_queue, std::move(fresh));
    // False from the moment a request is queued until take_gestures next runs.
    return !win->hover_pending;
}

// ---- The footer's actions ---------------------------------------------------------------------

void WinApp::footer_action(FooterAction action) {
    // Gestures still queued go into the document first, so that a flush covers them and a reset is
    // not followed by an older gesture landing on top of it.
    if (action == FooterAction::Flush || action == FooterAction::ResetPorts || action == FooterAction::ResetState)
        commit_gestures();
    switch (action) {
    case FooterAction::Flush:
        doc->flush();
        break;
    case FooterAction::ResetPorts:
        // A false answer means there was nothing to reset, and the user is told so instead of
        // seeing no effect.
        if (!doc->reset_ports())
            say("the disk already reads the document");
        break;
    case FooterAction::ResetState:
        if (!doc->reset_state())
            say("state is at its initials");
        break;
    case FooterAction::NextProblem:
        // Only counts up here. The index is among the footer's inputs, so the next about_to_wait
        // notices the step.
        ++problem_index;
        doc->problems_seen();
        break;
    case FooterAction::Retry:
        doc->retry();
        break;
    case FooterAction::Log:
        toggle_log();
        break;
    case FooterAction::Snapshot:
        // Sets a flag and asks for a frame; nothing is captured at this point.
        snapshot_wanted = true;
        win->dirty = true;
        loop.request_redraw();
        break;
    }
}

// ---- Messages and the footer ------------------------------------------------------------------

void WinApp::say(std::string text) {
    // The log gets the text first, because the toast then takes it over by move.
    log::record(log::Level::Info, text);
    show_toast(std::move(text));
}

void WinApp::show_toast(std::string text) {
    toast = Toast{std::move(text), clock::now() + TOAST_LIFE};
}

// Gathers values without building any text. The unseen count comes from the caller, so no lock is
// taken here.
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
    // Before the first turn has delivered facts, the footer is built from the defaults of
    // FooterFacts.
    if (facts) {
        for (const log::Standing& p : facts->standing)
            f.problems.push_back(p.text);
        f.pending_ports = facts->pending_ports;
        f.pending_wait = facts->pending_wait;
        f.written_state = facts->written_state;
        f.file = facts->file;
        f.waiting = facts->waiting;
        f.has_ports = facts->has_ports;
        f.has_state = facts->has_state;
        // Derived, not stored: the state counts as dirty exactly when the list of written state is
        // not empty.
        f.state_dirty = !facts->written_state.empty();
        f.retry = facts->retry;
        f.stale = facts->stale;
    }

    {
        log::Locked l = log::lock();
        f.unseen = l->unseen;
    }
    std::optional<Point> cursor = win ? win->cursor : std::nullopt;
    // Hints look at this copy, which is cleared over the open log panel; the cursor itself is
    // passed unchanged beside it.
    std::optional<Point> hint_at = cursor;
    if (win && log_open && inside(win->log_rect, cursor))
        hint_at.reset();
    std::optional<std::string> toast_text;
    if (toast)
        toast_text = toast->text;
    static const std::vector<CtrlRect> NO_CTRLS;
    static const std::vector<FooterButton> NO_BUTTONS;
    return footer_content(f, win ? win->ctrls : NO_CTRLS, hint_at, focus, toast_text, problem_index, cursor,
                          win ? win->buttons : NO_BUTTONS);
}

} // namespace glimmer::window
