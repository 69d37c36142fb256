// The window program's start, its loop, the window's opening and the session's wake-ups.
#include "window/app.h"

#include <mutex>

#include "base/utf8.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "session/document.h"
#include "window/run.h"

namespace glimmer::window {

namespace {

// The codes the session's wake-ups travel under, and the ending signals'.
constexpr uint32_t WAKE_CHANGED = 0;
constexpr uint32_t WAKE_NEWS = 1;
constexpr uint32_t WAKE_END = 2;

// Carries an ending signal from the signals' thread to the loop, which may not exist yet
// when the signal comes: the request is kept and sent once it does.
struct EndRelay {
    std::mutex mu;
    bool asked = false;
    std::optional<native::WakeSender> sender;

    void ask() {
        std::lock_guard lock(mu);
        asked = true;
        if (sender)
            (void)sender->send(WAKE_END);
    }
    void connect(native::WakeSender s) {
        std::lock_guard lock(mu);
        sender = std::move(s);
        if (asked)
            (void)sender->send(WAKE_END);
    }
};

// Events taken before a turn runs: a flood of pointer moves still lets the turn come.
constexpr int EVENTS_PER_TURN = 512;

// The window's title for the document at `path`.
std::string window_title(const std::filesystem::path& path) {
    std::string name = path.has_filename() ? path.filename().string() : std::string();
    if (name.empty() || !utf8::valid(name))
        name = "glimmerview";
    return "glimmerview · " + name;
}

} // namespace

Status<> WinApp::resumed() {
    if (win)
        return Unit{};
    session::Turn first = doc->turn(std::chrono::steady_clock::now());
    if (Status<> opened = loop.open_window(window_title(doc->path()), LOGICAL_WIDTH, LOGICAL_HEIGHT);
        !opened.ok())
        return opened;
    Win w;
    auto [width, height] = loop.drawable_size();
    w.width = std::max<uint32_t>(width, 1);
    w.height = std::max<uint32_t>(height, 1);
    w.picture = std::move(first.picture);
    facts = std::move(first.facts);
    win = std::move(w);
    loop.focus_window();
    loop.request_redraw();
    return Unit{};
}

void WinApp::close() {
    commit_gestures();
    unwritten = !doc->close();
    closing = true;
}

Status<> WinApp::run_loop() {
    using clock = std::chrono::steady_clock;
    // The first turn runs at once, before any event.
    std::optional<Instant> deadline = clock::now();
    for (;;) {
        Result<std::optional<native::Event>> next = loop.next(deadline);
        if (!next.ok())
            return std::move(next).error();
        std::optional<native::Event> ev = std::move(next).value();
        for (int taken = 0; ev; ++taken) {
            // A wake brings the turn, where the document reads a changed file and takes its
            // news; an ending signal's wake closes the window.
            if (auto* woken = std::get_if<native::Event::Woken>(&ev->kind)) {
                if (woken->code == WAKE_END)
                    close();
            } else
                window_event(*ev);
            if (closing)
                return Unit{};
            if (taken + 1 >= EVENTS_PER_TURN)
                break;
            // Whatever else is waiting now belongs to this turn.
            next = loop.next(clock::now());
            if (!next.ok())
                return std::move(next).error();
            ev = std::move(next).value();
        }
        deadline = about_to_wait();
        if (watch.after_turn)
            watch.after_turn(*this);
        if (closing)
            return Unit{};
    }
}

Result<int> run(const std::filesystem::path& path, bool eager, const std::vector<std::string>& sets) {
    // The ending signals are taken before any thread starts, so that every thread leaves
    // them to this one: a terminal's Ctrl-C, a logout or a `kill` then ends the window as
    // its close does, pending rewrites written. Without them the window still works.
    auto relay = std::make_shared<EndRelay>();
    Result<std::unique_ptr<signals::EndSignals>> ending =
        signals::EndSignals::make([relay](int) { relay->ask(); });
    // The text engine's threads next, with the ending signals blocked as in every thread
    // after them, and before the window's and the session's own.
    text::start_threads();
    Result<std::unique_ptr<native::EventLoop>> made = native::EventLoop::create();
    if (!made.ok())
        return std::move(made).error();
    std::unique_ptr<native::EventLoop> loop = std::move(made).value();
    // The display is reached before the document is read: a machine without one says so
    // before anything is loaded.
    if (Status<> connected = loop->connect_display(); !connected.ok())
        return std::move(connected).error();
    native::WakeSender sender = loop->wake_sender();
    relay->connect(sender);
    // The send fails only once the loop has ended; nothing is left to wake then.
    auto waker = std::make_shared<const std::function<void(session::Wake)>>([sender](session::Wake w) {
        (void)sender.send(w == session::Wake::Changed ? WAKE_CHANGED : WAKE_NEWS);
    });
    session::Options options;
    options.eager = eager;
    // A reload runs beside the loop: the window keeps its picture and answers gestures.
    options.load_aside = true;
    Result<std::unique_ptr<session::Document>> opened = session::Document::open(path, waker, options);
    if (!opened.ok())
        return std::move(opened).error().context("could not open " + path.string());
    std::unique_ptr<session::Document> s = std::move(opened).value();
    if (!sets.empty()) {
        Result<Unit, Msg> set = s->set_ports(sets);
        if (!set.ok())
            return Error(std::move(set).error());
    }
    // The window is opened before the loop runs: a machine without a display is told so at
    // once, as a failure of the start, and no rewrite can be pending yet.
    auto app = std::make_unique<WinApp>(std::move(s), *loop);
    if (Status<> ok = app->resumed(); !ok.ok())
        return std::move(ok).error();
    Status<> ran = app->run_loop();
    const bool unwritten = app->unwritten;
    // One teardown: the document cancels its walk and joins its evaluation threads and its
    // watcher, then the window and the loop close. Pending rewrites were written by the
    // close, if it came to that.
    app.reset();
    loop.reset();
    if (!ran.ok())
        return std::move(ran).error().context("event loop error");
    return unwritten ? 1 : 0;
}

} // namespace glimmer::window
