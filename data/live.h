#pragma once
// Data files that programs write while a document shows them: what `load` reads. A read that
// caught its file being written never replaces a whole one on screen.
//
//   LIVE_QUIET_FOR   how long a data file must go unmodified to count as settled
//   LiveFiles        what the last reads of each file left: the last whole value, what a read
//                    again waits for, and what keeps the file from being read
//   read_once        a one-off reader's read, which keeps nothing
//
// A session owns one `LiveFiles` beside its data-file watches and hands it to every evaluator
// it runs, its own and each walk's: every read of a file, on any thread, answers from the
// same record, and the record goes with the session.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "data/read.h"
#include "platform/disk.h"
#include "platform/settle.h"
#include "value/value.h"

namespace glimmer::data {

// A data file modified less than this long ago may still be in the middle of a write (see
// settle::DATA_QUIET, where the waits for files are kept together).
inline constexpr std::chrono::milliseconds LIVE_QUIET_FOR = settle::DATA_QUIET;
// How long a first read of a file being written waits, at most, for it to settle: with no
// whole value to show meanwhile, a one-off reader (the render verb) would otherwise take the
// half-written one, or a row cut short, for the file.
inline constexpr std::chrono::milliseconds FIRST_READ_WAIT{1000};
// How long a writer must have kept a file from being read before that is said: a logger that
// flushes every half second keeps it for a moment after each flush, and a word that came and
// went twice a second would say nothing but flicker.
inline constexpr std::chrono::milliseconds HELD_UP_SAID_AFTER{1000};

// Safe to use from several threads at once.
class LiveFiles {
public:
    // Its reads look at the files' state and the clock through `disk`.
    explicit LiveFiles(disk::Disk& disk = disk::system_disk()) : disk_(disk) {}

    // The file's value, as `read`, read as `read_as_written` does. A read made while the file
    // was being written that failed, or that the file changed under, answers the last whole
    // value read from the path instead, when there is one (the file is to be read again once
    // what the read awaits has come: see `read_again_due`). With none, a read made while the
    // file was being written is made again once the file has settled: a failed one after up
    // to FIRST_READ_WAIT, a table whose last line was left out after about as long as a file
    // modified a moment ago takes. Only a failure of a settled file, or of one with no whole
    // value yet, is the answer.
    Result<Value, Msg> read(const std::string& path);

    // Whether the last read of `path` was made while the file was being written: a read once
    // it has settled may give more (a last row finished, or the value that a failed read
    // stood in for).
    bool awaits_settle(const std::string& path) const;
    // Whether what the last read of `path` awaited has come since (the file went quiet, or
    // its writer let it go): it is read again, though its stamp may not have moved.
    bool read_again_due(const std::string& path) const;

    // A file its writer keeps from being read: its reads have answered the last whole value in
    // place of what they met, since `since` (by the disk's steady clock), the latest for `why`
    // (the read's failure, which names the file).
    struct HeldUp {
        std::string path;
        Msg why;
        std::chrono::steady_clock::time_point since;
        friend bool operator==(const HeldUp&, const HeldUp&) = default;
    };
    // Those held up for at least `for_at_least` by `now` (on the disk's steady clock, as the
    // session's clock is), by path.
    std::vector<HeldUp> held_up(std::chrono::steady_clock::time_point now,
                                std::chrono::nanoseconds for_at_least = HELD_UP_SAID_AFTER) const;

    // Lets go of what is kept for `path`.
    void forget(const std::string& path);

private:
    // What the last reads of one path left.
    struct Kept {
        // The last whole value read from it.
        std::optional<Value> value;
        // What the last read awaits.
        Awaits awaits = Awaits::Nothing;
        // While reads answer `value` in place of what they met.
        std::optional<HeldUp> held_up;
    };
    disk::Disk& disk_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Kept> by_path_;
};

// The file's value as a reader that keeps nothing of earlier reads takes it (`LiveFiles::read`
// of a record of its own): a file being written is given its moment to settle.
Result<Value, Msg> read_once(const std::string& path);

} // namespace glimmer::data
