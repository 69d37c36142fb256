#include "data/live.h"

#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "data/read.h"
#include "platform/settle.h"

namespace glimmer::data {

namespace {

// What the last reads of one path left.
struct Kept {
    // The last whole value read from it.
    std::optional<Value> value;
    // The last read was made while the file was being written.
    bool unsettled = false;
};

struct Store {
    std::mutex lock;
    std::unordered_map<std::string, Kept> by_path;
};

Store& store() {
    static Store* s = new Store; // never destroyed: readers may run on threads still at exit
    return *s;
}

// Waits, up to `most`, until the file at `path` has settled.
void wait_to_settle(const std::string& path, std::chrono::nanoseconds most) {
    const auto until = std::chrono::steady_clock::now() + most;
    while (true) {
        auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
        if (left <= std::chrono::nanoseconds(0))
            return;
        auto in = settle::file_settles_in(path, LIVE_QUIET_FOR);
        if (in == std::chrono::nanoseconds(0))
            return;
        std::this_thread::sleep_for(std::min(in, left));
    }
}

} // namespace

Result<Value, Msg> read_live(const std::string& path) {
    Reading r = read_as_written(path, LIVE_QUIET_FOR);
    Store& s = store();
    std::unique_lock held(s.lock);
    if (r.unsettled && !s.by_path[path].value) {
        // Nothing whole to show meanwhile, or only a table without its last row, which a
        // one-off reader would take for the file: the file is given its moment to settle.
        // A whole table waits no longer than a file modified a moment ago takes to settle: a
        // logger that keeps its file open never lets it.
        held.unlock();
        wait_to_settle(path, r.value ? std::chrono::nanoseconds(LIVE_QUIET_FOR + LIVE_QUIET_FOR / 6)
                                     : std::chrono::nanoseconds(FIRST_READ_WAIT));
        r = read_as_written(path, LIVE_QUIET_FOR);
        held.lock();
    }
    Kept& kept = s.by_path[path];
    kept.unsettled = r.unsettled;
    if (r.value) {
        kept.value = r.value.value();
        return std::move(r.value);
    }
    if (!r.unsettled) {
        kept.value.reset();
        return std::move(r.value);
    }
    if (kept.value)
        return *kept.value;
    return std::move(r.value);
}

bool awaits_settle(const std::string& path) {
    Store& s = store();
    std::lock_guard held(s.lock);
    auto it = s.by_path.find(path);
    return it != s.by_path.end() && it->second.unsettled;
}

void forget_live(const std::string& path) {
    Store& s = store();
    std::lock_guard held(s.lock);
    s.by_path.erase(path);
}

} // namespace glimmer::data
