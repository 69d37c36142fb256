#pragma once
// Reading a whole file that input names, and writing one whole. Only regular files are
// read: a FIFO, a device or /dev/zero could block the reader or never end. A file is
// written under a hidden name beside its target and then renamed over it, so a reader sees
// the old file or the new one and never part of either.

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace glimmer::file {

// The file's bytes, or the system's reason it cannot be had ("not a regular file" for
// anything but a regular file).
Result<std::string> read_regular(const std::filesystem::path& path);

// The bytes of a file, written into the open descriptor; the writer does not close it.
using Writer = std::function<Status<>(int fd)>;

// What reaches the disk before the call answers: the file's data before the rename, the
// directory's entry after it. Neither is asked for by default: a frame or a snapshot that a
// power cut loses is made again, a document is not.
struct Sync {
    bool data = false;
    bool dir = false;
};

// A file written whole under a hidden name beside its target (in the same directory, so
// the rename stays on one file system), waiting for `commit` to take the target's name.
// Until then the hidden file is removed when the value goes: a failure or an abandoned
// write leaves nothing behind. The directory is held open, so the rename reaches the
// directory the file was written in even when its path changed meanwhile.
class Staged {
public:
    Staged(Staged&& other) noexcept;
    Staged& operator=(Staged&& other) noexcept;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged();

    const std::filesystem::path& target() const { return target_; }
    // Renames the hidden file over the target, then flushes the directory when `sync_dir`.
    // A failed rename removes the hidden file and answers the system's reason.
    Status<> commit(bool sync_dir = false);
    // For a caller that moves the hidden file itself: from here on it is the caller's, and
    // nothing is removed when the value goes.
    void release() { hidden_.clear(); }

private:
    friend Result<Staged> stage_at(int, const std::filesystem::path&, const Writer&, const struct Hidden&);
    Staged(int dir, std::string hidden, std::filesystem::path target)
        : dir_(dir), hidden_(std::move(hidden)), target_(std::move(target)) {}
    int dir_ = -1;       // owned
    std::string hidden_; // in dir_; empty once committed, released or moved from
    std::filesystem::path target_;
};

// How `stage_at` makes the hidden file.
struct Hidden {
    // A name of the caller's instead of a fresh one: whatever entry stands there (a file or
    // a link left by an earlier run, or planted) is removed first, never followed; a
    // directory there stays, and the write fails.
    std::string name;
    unsigned mode = 0666;
    bool sync_data = false; // the file's data reaches the disk before it is closed
};

// The hidden file made in the directory `dirfd` (borrowed; the value keeps its own copy),
// written by `write`, flushed when asked, and closed: half of `write_atomic`, for a caller
// that commits in an order of its own, on another thread or after checks of its own. The
// failure is the writer's own or the system's reason, without the target's name.
Result<Staged> stage_at(int dirfd, const std::filesystem::path& target, const Writer& write,
                        const Hidden& how);
// The same in the target's own directory, under a fresh hidden name.
Result<Staged> stage(const std::filesystem::path& target, const Writer& write, bool sync_data = false);

// `stage` and `commit` in one call.
Status<> write_atomic(const std::filesystem::path& target, const Writer& write, Sync sync = {});

} // namespace glimmer::file
