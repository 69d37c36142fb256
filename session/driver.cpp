#include "session/driver.h"

namespace glimmer::session {

Result<std::unique_ptr<Driver>> Driver::open(const std::filesystem::path& path) {
    auto [tx, rx] = channel<Wake>();
    std::unique_ptr<Driver> d(new Driver());
    d->wakes_ = std::move(rx);
    // The sender is shared by the watcher's thread and the evaluation thread; a send after
    // the driver is gone fails quietly.
    auto sender = std::make_shared<Sender<Wake>>(std::move(tx));
    Waker waker = std::make_shared<const std::function<void(Wake)>>([sender](Wake w) { sender->send(w); });
    auto s = Session::open(path, std::move(waker));
    if (!s.ok())
        return std::move(s).error();
    d->session_ = std::move(s).value();
    return d;
}

void Driver::answer(Wake w) {
    if (w == Wake::Changed) {
        ++changes_;
        session_->reload_if_changed();
    }
}

void Driver::turn() {
    while (auto w = wakes_.try_recv())
        answer(*w);
    session_->pump();
}

Status<> Driver::land(std::chrono::milliseconds patience) {
    for (;;) {
        turn();
        if (!session_->in_flight && !session_->quick_flight && !session_->walk_wanted)
            return Unit{};
        auto w = wakes_.recv_for(patience);
        if (!w)
            return Error("the walk did not land");
        answer(*w);
    }
}

Status<> Driver::land_text(std::string_view text, std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (session_->text != text) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return Error("the edit was not loaded");
        auto w = wakes_.recv_for(left);
        if (w)
            answer(*w);
        session_->pump();
    }
    return land(patience);
}

std::optional<eval::EvalResult> Driver::named(const std::string& name) const {
    if (const EvalResult* r = session_->named(name))
        return *r;
    return std::nullopt;
}

} // namespace glimmer::session
