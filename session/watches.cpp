// Polling what a document reads besides its own text: the documents it uses (a change
// reloads the whole document) and the data files it loads (a change bumps the synthetic
// port of that `load`). Both are judged by their stamps alone; no file is read to decide.

#include "session/session.h"

namespace glimmer::session {

using namespace std::chrono_literals;

namespace {

// How often a used document or a data file is looked at.
constexpr auto POLL_EVERY = 100ms;

} // namespace

void Session::poll_watches() {
    const Instant now = clock();

    if (!use_stamps.empty() && now >= next_poll) {
        next_poll = now + POLL_EVERY;
        for (const auto& [path, stamp] : use_stamps)
            if (stamp_of(path) != stamp) {
                // The reload replaces `use_stamps` and `watches`: nothing here is used after.
                reload();
                break;
            }
    }

    for (WatchRt& w : watches) {
        if (now < w.due)
            continue;
        w.due = now + POLL_EVERY;
        std::optional<Stamp> fresh = stamp_of(w.path);
        if (fresh == w.stamp)
            continue;
        // The new stamp is kept even when the bump is refused, so one change is not retried.
        w.stamp = fresh;
        ++w.changes;
        Value bumped = Value::real(1.0);
        if (auto it = eval.ports.find(w.port); it != eval.ports.end()) {
            if (const std::int64_t* i = it->second.if_int())
                bumped = Value::real(double(*i) + 1.0);
            else if (const double* r = it->second.if_real())
                bumped = Value::real(*r + 1.0);
        }
        std::vector<std::pair<std::string, Value>> batch;
        batch.emplace_back(w.port, std::move(bumped));
        if (auto r = eval.commit(std::move(batch)); !r.ok())
            log::record(log::Level::Error, "watcher on `" + w.port + "`: " + r.error());
    }

    absorb_writes();
    retry_writes();
}

} // namespace glimmer::session
