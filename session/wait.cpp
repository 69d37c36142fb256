// The one way a driver waits: turns, with the walks' news taken in between them, until what
// the picture shows, or everything, has landed.

#include "eval/evaluator.h"
#include "eval/walk.h"
#include "session/exchange.h"
#include "session/aside.h"
#include "session/session.h"

namespace glimmer::session {

namespace {

// Turns `wait` takes before it gives up. A scene's nested views are only found by building
// it, so a wait may take a few; a document that keeps finding new ones does not settle.
constexpr int WAIT_ROUNDS = 256;

} // namespace

Result<Turn> Session::wait(Until until, Duration patience) {
    auto older_walk = [&] {
        return exchange_.in_flight() && exchange_.in_flight()->revision != eval_.revision();
    };
    // Whether what `until` names has landed, after turn `t`.
    auto landed = [&](const Turn& t) {
        // A load prepared aside lands before anything: what the picture shows is the old program's.
        if (reading())
            return false;
        switch (until) {
        case Until::Started:
            return !older_walk();
        case Until::Shown:
            return t.settled || exchange_.shown_current();
        case Until::Everything:
            return t.settled;
        }
        return true;
    };
    // Whether news may still land it without a turn: a turn builds the picture again, and the
    // news that lands what it shows is taken in alone.
    auto news_to_take = [&] {
        const bool in_flight = exchange_.in_flight() || exchange_.quick_flight();
        switch (until) {
        case Until::Started:
            return older_walk();
        case Until::Shown:
            return in_flight && !exchange_.shown_current();
        case Until::Everything:
            return in_flight;
        }
        return false;
    };
    for (int round = 0; round < WAIT_ROUNDS; ++round) {
        // The turn may take in what lands after it built its picture: the answer is one more
        // turn, whose picture is built from everything taken in.
        if (landed(turn(clock_(), {}, false)))
            return turn(clock_(), {}, false);
        // The next turn installs the load the reading thread prepares.
        if (reading() && !read_landing()) {
            if (!aside_.wait_for(patience))
                return Error("the walk did not land");
            continue;
        }
        while (news_to_take())
            if (Status<> came = exchange_.take_news(patience); !came.ok())
                return std::move(came).error();
    }
    return Error("settle did not converge");
}

} // namespace glimmer::session
