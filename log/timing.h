#pragma once
// Frame-cost timing (`--time`): a running total per stage, and every 120 drawn frames one
// summary line in the log at level 1, after which the totals start over. Off, every call
// returns after one test of a flag and touches no lock, so the calls stay in every frame
// path.
//
// Lock order: `frame` writes its summary to the log while it holds the timing lock; the log
// never takes the timing lock, so the order is always timing, then log.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace glimmer::timing {

using Duration = std::chrono::nanoseconds;

// Switched on once by the entry before any other thread starts; never switched off.
extern std::atomic<bool> ON;

enum class Stage : uint8_t { Evaluate = 0, Materialize = 1, Upload = 2, Draw = 3 };

// The frames a summary covers.
inline constexpr uint32_t WINDOW = 120;

struct StageTotal {
    Duration total{0};
    uint32_t runs = 0;
};

struct Stats {
    Duration pending{0}; // upload time added since the last frame closed
    std::array<StageTotal, 4> stages{};
    uint32_t frames = 0;                                        // frames closed since the last summary
    std::optional<std::chrono::steady_clock::time_point> start; // when the first of them closed
};

// The statistics of the process held locked.
class Locked {
public:
    Stats& operator*() { return stats_; }
    Stats* operator->() { return &stats_; }

private:
    friend Locked lock();
    Locked(std::unique_lock<std::mutex> guard, Stats& stats) : guard_(std::move(guard)), stats_(stats) {}
    std::unique_lock<std::mutex> guard_;
    Stats& stats_;
};

Locked lock();

// Adds one measurement to a stage; an upload also waits in `pending` to be taken out of
// the draw time of the frame that closes next.
void add(Stage stage, Duration d);

// Closes one drawn frame of duration d: d less the pending upload time counts as draw.
// The 120th frame since the last summary logs the next one and starts over.
void frame(Duration d);

} // namespace glimmer::timing
