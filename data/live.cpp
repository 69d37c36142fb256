#include "data/live.h"

#include <algorithm>

namespace glimmer::data {

namespace {

// Waits, up to `most` by the disk's clock, until what a read awaited may have come.
void wait_for(const std::string& path, Awaits awaits, std::chrono::nanoseconds most, disk::Disk& disk) {
    const auto until = disk.steady() + most;
    while (true) {
        const auto left = until - disk.steady();
        if (left <= std::chrono::nanoseconds(0))
            return;
        auto in = awaited_in(path, awaits, LIVE_QUIET_FOR, disk);
        if (in == std::chrono::nanoseconds(0))
            return;
        disk.pause(std::min(in, left));
    }
}

} // namespace

Result<Value, Msg> LiveFiles::read(const std::string& path) {
    Reading r = read_as_written(path, LIVE_QUIET_FOR, disk_);
    std::unique_lock held(lock_);
    if (r.unsettled() && !by_path_[path].value) {
        // Nothing whole to show meanwhile, or only a table without its last row, which a
        // one-off reader would take for the file: the file is given its moment to settle.
        // A whole table waits no longer than a file modified a moment ago takes to settle: a
        // logger that keeps its file open never lets it.
        held.unlock();
        wait_for(path, r.awaits,
                 r.value ? std::chrono::nanoseconds(LIVE_QUIET_FOR + LIVE_QUIET_FOR / 6)
                         : std::chrono::nanoseconds(FIRST_READ_WAIT),
                 disk_);
        r = read_as_written(path, LIVE_QUIET_FOR, disk_);
        held.lock();
    }
    Kept& kept = by_path_[path];
    kept.awaits = r.awaits;
    if (r.value) {
        kept.value = r.value.value();
        kept.held_up.reset();
        return std::move(r.value);
    }
    if (!r.unsettled() || !kept.value) {
        kept.value.reset();
        kept.held_up.reset();
        return std::move(r.value);
    }
    if (kept.held_up)
        kept.held_up->why = r.value.error();
    else
        kept.held_up = HeldUp{path, r.value.error(), std::chrono::steady_clock::time_point(disk_.steady())};
    return *kept.value;
}

bool LiveFiles::awaits_settle(const std::string& path) const {
    std::lock_guard held(lock_);
    auto it = by_path_.find(path);
    return it != by_path_.end() && it->second.awaits != Awaits::Nothing;
}

bool LiveFiles::read_again_due(const std::string& path) const {
    Awaits awaits = Awaits::Nothing;
    {
        std::lock_guard held(lock_);
        auto it = by_path_.find(path);
        if (it != by_path_.end())
            awaits = it->second.awaits;
    }
    // Looked at outside the lock: the file's metadata and the system's tables of leases and
    // locks are the slow part, and a read on another thread need not wait for them.
    return awaits != Awaits::Nothing && awaited_in(path, awaits, LIVE_QUIET_FOR, disk_) == std::chrono::nanoseconds(0);
}

std::vector<LiveFiles::HeldUp> LiveFiles::held_up(std::chrono::steady_clock::time_point now,
                                                  std::chrono::nanoseconds for_at_least) const {
    std::vector<HeldUp> out;
    {
        std::lock_guard held(lock_);
        for (const auto& [path, kept] : by_path_)
            if (kept.held_up && now - kept.held_up->since >= for_at_least)
                out.push_back(*kept.held_up);
    }
    std::sort(out.begin(), out.end(), [](const HeldUp& a, const HeldUp& b) { return a.path < b.path; });
    return out;
}

void LiveFiles::forget(const std::string& path) {
    std::lock_guard held(lock_);
    by_path_.erase(path);
}

Result<Value, Msg> read_once(const std::string& path) {
    LiveFiles own;
    return own.read(path);
}

} // namespace glimmer::data
