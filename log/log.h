#pragma once
// The program log: one process-wide list of records behind a lock, every record echoed at
// once to standard error as "glimmerview: {}". The window's log panel and footer read the
// list and the count of unseen errors; nothing is written to any file. Also the record of
// a standing problem of the open document, which the session builds and the footer, the
// log panel and the render verb show.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "syntax/src.h"

namespace glimmer::log {

// Ordered by severity. Only `Error` behaves differently: it counts as unseen.
enum class Level : uint8_t {
    Note = 0,  // load notes
    Info = 1,  // information for the user
    Warn = 2,  // warnings
    Error = 3, // everything else that went wrong
};

struct Record {
    uint64_t seq = 0;                 // 0 for the first record of the process, then no gaps
    std::chrono::nanoseconds elapsed; // from the log's start, monotonic
    Level level = Level::Note;
    std::string msg; // may hold newlines
    std::optional<Src> src;
};

// The most records the log keeps; older ones are dropped from the front.
inline constexpr size_t CAPACITY = 10000;

struct Log {
    std::deque<Record> records; // oldest first, never more than CAPACITY between calls
    std::chrono::steady_clock::time_point start;
    uint64_t next = 0;   // the seq of the next record
    uint64_t unseen = 0; // error records since the log panel was last opened
};

// The log of the process held locked: readers look at it (and the log panel clears
// `unseen`) while they hold this. Made on first use, by a record or a reader.
class Locked {
public:
    Log& operator*() { return log_; }
    Log* operator->() { return &log_; }

private:
    friend Locked lock();
    Locked(std::unique_lock<std::mutex> guard, Log& log) : guard_(std::move(guard)), log_(log) {}
    std::unique_lock<std::mutex> guard_;
    Log& log_;
};

Locked lock();

// Echoes the message to standard error, then appends it to the log. Never fails; callable
// from any thread. The echo happens before the lock is taken, so two threads' echoes may
// come out in another order than their records.
void record(Level level, std::string msg, std::optional<Src> src = std::nullopt);

// A problem of the open document that stands until a load or a walk clears it.
struct Standing {
    Level level = Level::Error;
    std::string text;
    std::optional<Src> src;
    uint32_t line = 0; // 1-based document line; 0 when it has none

    // The same problem: equal line and text (level and source line are not compared).
    bool same_as(const Standing& other) const { return line == other.line && text == other.text; }
    // Shown the same: every field.
    friend bool operator==(const Standing&, const Standing&) = default;
};

} // namespace glimmer::log
