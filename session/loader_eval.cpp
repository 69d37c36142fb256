#include "session/loader.h"

// The data files the last load reads: a file whose stamp moved bumps its port, so that
// every view that loads it reads it again.

#include "eval/evaluator.h"
#include "log/log.h"

namespace glimmer::session {

void Loader::poll_loads(Instant now, eval::Evaluator& ev) {
    for (WatchRt& w : watches_) {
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
        if (auto it = ev.ports.find(w.port); it != ev.ports.end()) {
            if (const std::int64_t* i = it->second.if_int())
                bumped = Value::real(double(*i) + 1.0);
            else if (const double* r = it->second.if_real())
                bumped = Value::real(*r + 1.0);
        }
        std::vector<std::pair<std::string, Value>> batch;
        batch.emplace_back(w.port, std::move(bumped));
        if (auto r = ev.commit(std::move(batch)); !r.ok())
            log::record(log::Level::Error, "watcher on `" + w.port + "`: " + r.error());
    }
}

} // namespace glimmer::session
