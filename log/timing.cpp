/*
 * Gathers stage durations in one mutex-guarded Stats and turns them into a log line whenever
 * WINDOW frames have closed. Measurements come in through `add`; `frame` derives the draw time,
 * counts the frame and, at the end of a window, passes the totals to `summary` and resets them. An
 * upload has to be added before its frame is closed, or its time is taken from a later frame's
 * draw.
 */
#include "log/timing.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "log/log.h"
#include "value/fmt.h"

namespace glimmer::timing {

std::atomic<bool> ON{false};

namespace {

struct Shared {
    std::mutex mutex;
    Stats stats;
};

Shared& shared() {
    // Never deleted, so the mutex stays usable while static objects are destroyed.
    static Shared* s = new Shared();
    return *s;
}

// In the order of the Stage values, which index `stages`.
const char* const NAMES[4] = {"evaluate", "materialize", "upload", "draw"};

double seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string summary(const Stats& st, double s) {
    double rate = st.frames / std::max(s, 1e-9);
    std::string out = "--time: " + std::to_string(st.frames) + " frames in " + fmt::fixed_text(s, 2) + "s (" +
                      fmt::fixed_text(rate, 1) + "/s) — ";
    for (size_t i = 0; i < 4; ++i) {
        const StageTotal& t = st.stages[i];
        // Averaged over frames, not runs: 240 ms in 30 runs over 120 frames prints as
        // 2.00ms/frame.
        double ms = seconds(t.total) * 1000.0 / std::max<uint32_t>(st.frames, 1);
        if (i > 0)
            out += ", ";
        out += NAMES[i];
        out += ' ';
        out += fmt::fixed_text(ms, 2) + "ms/frame (" + std::to_string(t.runs) + " runs)";
    }
    return out;
}

} // namespace

Locked lock() {
    Shared& s = shared();
    return Locked(std::unique_lock<std::mutex>(s.mutex), s.stats);
}

void add(Stage stage, Duration d) {
    if (!ON.load(std::memory_order_relaxed))
        return;
    Shared& s = shared();
    std::lock_guard<std::mutex> guard(s.mutex);
    StageTotal& t = s.stats.stages[static_cast<size_t>(stage)];
    t.total += d;
    t.runs += 1;
    if (stage == Stage::Upload)
        s.stats.pending += d;
}

void frame(Duration d) {
    if (!ON.load(std::memory_order_relaxed))
        return;
    Shared& s = shared();
    std::lock_guard<std::mutex> guard(s.mutex);
    Stats& st = s.stats;
    Duration pending = st.pending;
    st.pending = Duration{0};
    // A 10 ms frame with 3 ms of uploads counts 7 ms as draw; uploads longer than the frame give
    // zero, not a negative time.
    Duration draw = pending > d ? Duration{0} : d - pending;
    StageTotal& t = st.stages[static_cast<size_t>(Stage::Draw)];
    t.total += draw;
    t.runs += 1;
    st.frames += 1;
    auto now = std::chrono::steady_clock::now();
    if (!st.start)
        st.start = now;
    if (st.frames >= WINDOW) {
        double secs = std::chrono::duration<double>(now - *st.start).count();
        log::record(log::Level::Info, summary(st, secs));
        st = Stats{};
    }
}

} // namespace glimmer::timing
