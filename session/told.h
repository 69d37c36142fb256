#pragma once
// What the watcher told of the document's saves: whether the program that last wrote the file
// said it was done with it, by closing it after writing or by moving it in under the
// document's name (and which of the two), and the file as it stood when it did; and a way to
// wait for the next word.
//
// The watcher's thread tells it of every change to the document's name; the reading thread
// waits on it between its looks at a save that is not whole yet, and the session's own
// write-back asks it where the system cannot say who holds the file. Every call locks.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/watch.h"
#include "session/changes.h"
#include "session/replace.h"

namespace glimmer::session {

class Told {
public:
    // Looks at the document through `disk`, which outlives it.
    Told(std::filesystem::path doc, Disk& disk) : doc_(std::move(doc)), disk_(disk) {}
    Told(const Told&) = delete;
    Told& operator=(const Told&) = delete;

    // A change of the document's name. Done and Moved note the file as it stands now as its
    // writer left it; any other change ends that word (the file is being written, or another
    // stands there, or changes went unseen), but for the word that the file was moved in,
    // which a write into it ends (see `moved_in`). Wakes whoever waits.
    void heard(watch::Event::What what);
    // Whether the writer said it was done with the file standing as `now`.
    bool said_done(const Stamp& now) const;
    // Whether the file standing as `now` was moved in under the document's name, and has not
    // been written since: a save made whole elsewhere, never half of one.
    bool moved_in(const Stamp& now) const;
    // How many changes other than writes were heard so far (a writer done, a file moved in,
    // made or removed): what a wait for a whole save waits for.
    std::uint64_t heard_count() const;
    // Waits at most `at_most` for such a change after the first `seen` (see `heard_count`),
    // through the disk: its clock and its waits.
    void wait(std::uint64_t seen, Duration at_most) const;

private:
    const std::filesystem::path doc_;
    Disk& disk_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::uint64_t heard_ = 0;
    std::optional<Stamp> done_;
    std::optional<Stamp> moved_;
};

} // namespace glimmer::session
