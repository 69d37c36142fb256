#pragma once
// What every part of a session shares besides the evaluator: the clock type, and the count
// of changes a turn compares to know whether to build the picture and the facts again.

#include <chrono>
#include <cstdint>

namespace glimmer::session {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Bumped by every part whenever something the picture or the facts show may have changed.
class Changes {
public:
    void touch() { ++count_; }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
};

} // namespace glimmer::session
