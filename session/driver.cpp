/*
 * Runs a document's turns on the caller's thread, draining a queue of its wakes before each turn
 * or wait. Opening ties the document's waker to that queue; the landing calls then block until the
 * document catches up or patience runs out.
 */
#include "session/driver.h"

#include "session/exchange.h"
#include "session/loader.h"

namespace glimmer::session {

Result<std::unique_ptr<Driver>> Driver::open(const std::filesystem::path& path) {
    Options options;
    options.live = false;
    return open(path, options);
}

Result<std::unique_ptr<Driver>> Driver::open(const std::filesystem::path& path, Options options) {
    auto [tx, rx] = channel<Wake>();
    std::unique_ptr<Driver> d(new Driver());
    d->wakes_ = std::move(rx);
    // The sender is shared by the watcher's thread and the evaluation thread; a send after
    // the driver is gone fails quietly.
    auto sender = std::make_shared<Sender<Wake>>(std::move(tx));
    Waker waker = std::make_shared<const std::function<void(Wake)>>([sender](Wake w) { sender->send(w); });
    auto doc = Document::open(path, std::move(waker), options);
    if (!doc.ok())
        return std::move(doc).error();
    d->doc_ = std::move(doc).value();
    return d;
}

void Driver::take(Wake w) {
    // Other wakes are consumed too, just not counted.
    if (w == Wake::Changed)
        ++changes_;
}

Turn Driver::turn() {
    while (auto w = wakes_.try_recv())
        take(*w);
    return doc_->turn(std::chrono::steady_clock::now());
}

Status<> Driver::land(std::chrono::milliseconds patience) {
    while (auto w = wakes_.try_recv())
        take(*w);
    Result<Turn> landed = doc_->wait(Until::Everything, patience);
    if (!landed.ok())
        return std::move(landed).error();
    return Unit{};
}

Status<> Driver::land_text(std::string_view text, std::chrono::milliseconds patience) {
    // The deadline is fixed once, so wakes do not extend it: with 60 s, a wake at 20 s leaves 40
    // s.
    const auto end = std::chrono::steady_clock::now() + patience;
    while (session().loader().text() != text) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return Error("the edit was not loaded");
        auto w = wakes_.recv_for(left);
        if (w)
            take(*w);
        // Runs after a timeout too, so the text is compared once more before the call fails.
        turn();
    }
    // Landing gets the full patience again, not the remainder.
    return land(patience);
}

std::optional<eval::EvalResult> Driver::named(const std::string& name) const {
    // Copied, so the caller holds no pointer into the exchange.
    if (const EvalResult* r = doc_->internals().exchange().named(name))
        return *r;
    return std::nullopt;
}

} // namespace glimmer::session
