#include "session/told.h"

#include <sys/stat.h>

namespace glimmer::session {

void Told::heard(watch::Event::What what) {
    if (what == watch::Event::What::Attributes) {
        // What the file holds is as it was: the last word stands.
        {
            std::lock_guard lock(mu_);
            ++heard_;
        }
        cv_.notify_all();
        return;
    }
    std::optional<Stamp> done;
    // Looked at once the writer is done: a writer that opened the file again since shows as
    // another state (or as held, which the judgement asks first).
    if (what == watch::Event::What::Done)
        done = disk::stamp_at(disk_, doc_, disk::Links::Follow);
    {
        std::lock_guard lock(mu_);
        done_ = done;
        // A write alone wakes nobody: a writer at work writes many times before it is done.
        if (what == watch::Event::What::Written)
            return;
        ++heard_;
    }
    cv_.notify_all();
}

bool Told::said_done(const Stamp& now) const {
    std::lock_guard lock(mu_);
    return done_ && *done_ == now;
}

std::uint64_t Told::heard_count() const {
    std::lock_guard lock(mu_);
    return heard_;
}

void Told::wait(std::uint64_t seen, Duration at_most) const {
    std::unique_lock lock(mu_);
    disk_.pause_until(lock, cv_, at_most, [&] { return heard_ > seen; });
}

} // namespace glimmer::session
