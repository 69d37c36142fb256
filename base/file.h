#pragma once
// The bound and the stamp of a document, and writing a file whole. A file is written under a
// hidden name beside its target and then renamed over it, so a reader sees the old file or
// the new one and never part of either. Documents are read through the disk
// (platform/disk.h), which keeps the bound.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.h"

namespace glimmer::file {

// ---- documents ----

// The largest document that is read, root or used, by the window, `render` and `qrl-dump`
// alike: a larger file at a document's name (a disk image copied there by mistake) is refused
// before a byte of it is read.
inline constexpr std::int64_t DOCUMENT_AT_MOST = std::int64_t(256) << 20;
// The refusal of a document of `size` bytes: "the file is 20.0 GB, more than the 256 MB a
// document may be".
std::string too_large(std::int64_t size);

// ---- a file another program may be writing ----

// How a file stood at a look: which file its name reached, its length, and the times of its
// last change of content and of any change. The one record of a file's state, for documents
// and data files alike.
struct Stamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    // Two looks find the file standing as it stood: the same file, length and time of its last
    // change of content, which a write moves (the system gives a change that follows a look a
    // time of its own). The time of any change is left out: a rename moves it, and a
    // write-back's own exchange of names leaves its file standing as it wrote it.
    friend bool operator==(const Stamp& a, const Stamp& b) {
        return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
    }
};

// Whether nothing whatever moved between two looks at a file, the time of any change too: a
// program that writes a file and then sets its modification time back (an archiver, a copy
// that keeps times) still moves that one. Two failed looks count as nothing moved.
bool untouched(const std::optional<Stamp>& before, const std::optional<Stamp>& after);

// The stamp of the file the metadata `st` describes.
Stamp stamp_of(const struct stat& st);
// The stamp of a path is taken through the disk (`disk::stamp_at`).

// ---- writing a file whole ----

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
