// The loops that let the render verb wait until what a frame shows has landed, and at the
// end until every walk has.

#include "eval/evaluator.h"
#include "eval/walk.h"
#include "session/exchange.h"
#include "session/scene.h"
#include "session/session.h"

namespace glimmer::session {

namespace {

// Scene-and-walk rounds `settle` takes before it gives up.
constexpr int SETTLE_ROUNDS = 256;

} // namespace

Status<> Session::settle() {
    for (int round = 0; round < SETTLE_ROUNDS; ++round) {
        // The turn's picture records what the frame needs on the wanted lists.
        const bool settled = turn(clock(), {}, false).settled;
        // What the scene resolved is all current: a scene built now shows nothing held.
        // Its nested views are only found by building it, so the next round builds again.
        if (exchange_.shown_current() || settled)
            return Unit{};
        while (exchange_.in_flight() && !exchange_.shown_current()) {
            auto news = exchange_.next_news(settle_patience);
            if (!news)
                return Error("the walk did not land");
            exchange_.apply_news(std::move(*news));
        }
    }
    return Error("settle did not converge");
}

Status<> Session::settle_all() {
    for (int round = 0; round < SETTLE_ROUNDS; ++round) {
        (void)scene_.main_scene();
        (void)scene_.theme();
        pump();
        if (exchange_.idle())
            return Unit{};
        while (exchange_.in_flight()) {
            auto news = exchange_.next_news(settle_patience);
            if (!news)
                return Error("the walk did not land");
            exchange_.apply_news(std::move(*news));
        }
        if (exchange_.quick_flight()) {
            auto news = exchange_.next_quick_news(settle_patience);
            if (!news)
                return Error("the walk did not land");
            exchange_.apply_quick_news(std::move(*news));
        }
    }
    return Error("settle did not converge");
}

void Session::start_walk() {
    (void)scene_.main_scene();
    (void)scene_.theme();
    pump();
    // A walk of an older revision still runs the roots nobody shows that no write reached
    // (the others were cut): its end is awaited, so that this revision's walk goes out now.
    // Should it not end in time, `settle` finds out.
    while (exchange_.in_flight() && exchange_.in_flight()->revision != eval_.revision) {
        auto news = exchange_.next_news(settle_patience);
        if (!news)
            return;
        exchange_.apply_news(std::move(*news));
    }
    pump();
}

} // namespace glimmer::session
