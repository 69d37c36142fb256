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
    const bool over = what == watch::Event::What::Done || what == watch::Event::What::Moved;
    if (over)
        done = disk::stamp_at(disk_, doc_, disk::Links::Follow);
    {
        std::lock_guard lock(mu_);
        done_ = done;
        // A file moved in was written whole before it had this name; its writer closing it
        // afterwards, unchanged, leaves it so. A write into it ends the word. A change of the
        // name (the file moved away, another made there) leaves it: only the file as it stood
        // then matches it, and a late word of an earlier move must not undo a later one's.
        if (what == watch::Event::What::Moved)
            moved_ = done;
        else if (what == watch::Event::What::Written || (what == watch::Event::What::Done && moved_ != done))
            moved_.reset();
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

bool Told::moved_in(const Stamp& now) const {
    std::lock_guard lock(mu_);
    return moved_ && *moved_ == now;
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
