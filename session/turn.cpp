// One turn of whoever drives the session, the handle they drive it through, and the small
// readings a driver asks between turns.
//
// Sections: the turn; facts and looks; the handle.

#include <algorithm>

#include "base/utf8.h"
#include "eval/evaluator.h"
#include "log/timing.h"
#include "session/agents.h"
#include "session/aside.h"
#include "session/exchange.h"
#include "session/held.h"
#include "session/loader.h"
#include "session/scene.h"
#include "session/session.h"
#include "session/writer.h"

namespace glimmer::session {

namespace {

using steady = std::chrono::steady_clock;

bool same_picture(const Picture& a, const Picture& b) {
    return paint::WinScene::eq(a.scene, b.scene) && a.theme == b.theme && a.ground == b.ground;
}

} // namespace

// ---- The turn ----------------------------------------------------------------------------

bool Session::has_work(const Gestures& gestures, bool live_now, bool clocked, bool disclosure_passed) {
    // The session's own: a picture or facts to build, a running mark to show or take away,
    // the driver's gestures or render clock, a prepared load to install.
    if (!picture_ || !facts_ || changes_.count() != picture_at_ || changes_.count() != facts_at_ ||
        disclosure_passed || clocked || !gestures.navs.empty() || !gestures.requests.empty() ||
        read_landing() || aside_.waits_for() != facts_wait_ || aside_.waits_said() != facts_said_)
        return true;
    // Written names to take in, a walk in flight or wanted.
    if (eval_.has_written() || !exchange_.idle())
        return true;
    // In real time: an agent to step, a rewrite to retry.
    if (live_now && (agents_.has_work() || writer_.has_work()))
        return true;
    // Asked last: when its polls find nothing new, the loader sets their next looks.
    return loader_.has_work(live_now ? std::optional<Instant>(clock_()) : std::nullopt);
}

Turn Session::turn(Instant now, Gestures gestures, bool live_now, std::optional<RenderClock> at) {
    // When the next turn is due without a wake, and whether the picture shows everything.
    auto finish = [&](Turn& out) {
        out.picture = picture_;
        out.facts = facts_;
        if (live_now)
            out.wake = next_agent_due();
        if (disclosure_due_ && (!out.wake || *disclosure_due_ < *out.wake))
            out.wake = disclosure_due_;
        out.settled = exchange_.idle() && !reading();
    };

    // Most turns of an open window are the wakes that poll the data files' stamps. When no
    // part has work and the stamps show nothing new, the turn would do nothing: the last
    // picture and facts stand, and nothing is pumped, built or logged.
    const bool disclosure_passed = disclosure_due_ && now >= *disclosure_due_;
    if (!has_work(gestures, live_now, at.has_value(), disclosure_passed)) {
        Turn out;
        finish(out);
        return out;
    }

    const std::uint64_t log_from = log::lock()->next;

    // A load prepared aside is installed first: this turn's gestures go to the new program.
    if (read_landing())
        land_read();
    if (loader_.disk_changed()->exchange(false))
        read_aside(false);
    if (!gestures.navs.empty())
        commit_ports(nav_writes(gestures.navs, eval_.port_values()));
    if (!gestures.requests.empty())
        apply_controls(std::move(gestures.requests));
    if (live_now) {
        poll_watches();
        run_agents();
    }
    Turn out;
    if (at) {
        schedule::Stop stop = step_to(at->seconds);
        out.clock.emplace();
        out.clock->quiet = stop.tag == schedule::Stop::Tag::Quiet;
        if (stop.tag == schedule::Stop::Tag::Failed)
            out.clock->error = stop.text;
    }
    // An agent that failed ends the render at this time: nothing more lands or goes out.
    const bool exchange_news = !(out.clock && out.clock->error);
    // The walk goes out once the picture has said what it shows, so that those roots go first.
    if (exchange_news)
        pump(false);

    // A poll that found nothing new builds nothing: the picture and the facts change only
    // with what `touch` marks, and the running marks at their due time.
    if (!picture_ || changes_.count() != picture_at_ || disclosure_passed) {
        picture_at_ = changes_.count();
        const Instant t0 = steady::now();
        auto fresh = std::make_shared<Picture>();
        // A document never read has no program: its picture says why, not that it lacks `main`.
        if (loader_.load_count() == 0 && loader_.read_failure())
            fresh->scene = paint::WinScene::failure(*loader_.read_failure());
        else
            fresh->scene = scene_.main_scene();
        fresh->theme = scene_.theme();
        fresh->ground = scene_.ground();
        // A save that fails whole after the document drew keeps the last picture up, marked
        // stale, until a save that draws; a document that never drew shows why it does not.
        if (!fails_whole())
            drawn_ = loader_.load_count() > 0 ? fresh : nullptr;
        else if (drawn_)
            fresh = std::make_shared<Picture>(*drawn_);
        timing::add(timing::Stage::Materialize, steady::now() - t0);
        disclosure_due_ = holds_.next_disclosure_due();
        if (!picture_ || !same_picture(*fresh, *picture_)) {
            picture_ = std::move(fresh);
            out.changed = true;
        }
    }
    // The walk the picture wants goes out in this same turn.
    if (exchange_news)
        pump();

    if (!facts_ || changes_.count() != facts_at_ || aside_.waits_for() != facts_wait_ ||
        aside_.waits_said() != facts_said_) {
        facts_at_ = changes_.count();
        facts_wait_ = aside_.waits_for();
        facts_said_ = aside_.waits_said();
        auto fresh = std::make_shared<const Facts>(facts());
        if (!facts_ || *fresh != *facts_) {
            facts_ = std::move(fresh);
            out.changed = true;
        }
    }

    finish(out);
    {
        log::Locked l = log::lock();
        if (l->next > log_from)
            for (const log::Record& r : l->records)
                if (r.seq >= log_from)
                    out.logged.push_back(r);
    }
    return out;
}

bool Session::fails_whole() const {
    return loader_.load_count() > 0 && (!loader_.program().main() || !loader_.parsed_clean());
}

// ---- Facts and looks ---------------------------------------------------------------------

Facts Session::facts() const {
    Facts f;
    f.standing = standing();
    f.pending_ports = writer_.pending_ports();
    f.pending_wait = !writer_.waits().empty();
    for (std::string_view name : written_state())
        f.written_state.emplace_back(name);
    f.file = loader_.path().has_filename() ? utf8::lossy(loader_.path().filename().string()) : std::string();
    for (std::size_t i : loader_.program().port_slots()) {
        const Symbol& s = loader_.program().symbols[i];
        if (!s.port->state)
            f.has_ports = true;
        else if (!Symbol::is_synthetic(s))
            f.has_state = true;
    }
    f.retry = eval_.holds_limit_failure();
    if (drawn_ && fails_whole())
        f.stale = loader_.program().main()
                      ? "the document does not parse — the last picture that drew stays until a save draws"
                      : "this document declares no `main` — the last picture that drew stays until a save draws";
    f.waiting = waiting();
    return f;
}

std::string Session::waiting() const {
    const settle::Wait wait = aside_.waits_for();
    std::string name = aside_.waits_on();
    if (name.empty())
        name = loader_.path().has_filename() ? utf8::lossy(loader_.path().filename().string())
                                             : std::string("the document");
    switch (wait) {
    case settle::Wait::Writer:
        return name + " is held open for writing — its save loads once the writer lets go";
    case settle::Wait::Quiet:
        return name + " changed — its save loads once it has stood still a moment";
    case settle::Wait::None:
        break;
    }
    // Rewrites asked for that wait for the text on disk to stand still.
    if (std::string writes = writer_.waits(); !writes.empty())
        return writes;
    // A data file its writer keeps from being read: the views show its last whole value.
    std::vector<std::string> data = loader_.data_waits();
    if (data.empty())
        return {};
    std::string out = std::move(data[0]);
    if (data.size() > 1)
        out += " (and " + std::to_string(data.size() - 1) + " more)";
    return out;
}

PortLook Session::look(const std::string& port, const Ask& ask) const {
    const Value* held = eval_.port(port);
    if (!held)
        return {};
    PortLook out{true, false, held->is_none()};
    // The value a target or a value request writes; a node's value only the commit computes.
    std::optional<Value> v = [&]() -> std::optional<Value> {
        if (const auto* t = std::get_if<Target>(&ask.v))
            return target_value(*t);
        if (const auto* x = std::get_if<Value>(&ask.v))
            return *x;
        return std::nullopt;
    }();
    if (v)
        out.same = eval_.adapt_write(port, std::move(*v)) == *held;
    return out;
}

// ---- The handle --------------------------------------------------------------------------

Result<std::unique_ptr<Document>> Document::open(const std::filesystem::path& path, Waker waker,
                                                 Options options) {
    auto s = Session::open(path, std::move(waker), options);
    if (!s.ok())
        return std::move(s).error();
    return std::unique_ptr<Document>(new Document(std::move(s).value()));
}

Document::Document(std::unique_ptr<Session> session) : session_(std::move(session)) {}

Document::~Document() = default;

Turn Document::turn(Instant now, Gestures gestures, std::optional<RenderClock> clock) {
    last_ = session_->turn(now, std::move(gestures), session_->live(), clock);
    return *last_;
}

Result<Turn> Document::wait(Until until, Duration patience) {
    Result<Turn> t = session_->wait(until, patience);
    if (t.ok())
        last_ = *t;
    return t;
}

const Turn& Document::last() {
    if (!last_)
        turn(steady::now());
    return *last_;
}

void Document::flush() { session_->flush(); }
bool Document::close() { return session_->close(Writer::CLOSE_PATIENCE); }

bool Document::reset_ports() { return session_->reset_ports(); }

bool Document::reset_state() { return session_->reset_state(); }

void Document::retry() { session_->retry(); }

void Document::problems_seen() { session_->problems_seen(); }

PortLook Document::look(const std::string& port, const Ask& ask) const { return session_->look(port, ask); }

Result<Unit, Msg> Document::set_ports(const std::vector<std::string>& overrides) {
    return session_->set_ports(overrides);
}

std::vector<std::string> Document::problems() const { return session_->problems(); }

std::uint64_t Document::loads() const { return session_->loader().load_count(); }

bool Document::has_agents() const { return !session_->agents().empty(); }

bool Document::has_main() const { return session_->loader().program().main() != nullptr; }

const std::filesystem::path& Document::path() const { return session_->loader().path(); }

std::optional<Value> Document::port(const std::string& name) const {
    const Value* held = session_->eval().port(name);
    if (!held)
        return std::nullopt;
    return *held;
}

} // namespace glimmer::session
