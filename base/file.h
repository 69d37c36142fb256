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

// A file written whole under a hidden name beside its target (made afresh, never through
// an entry that was there, and in the same directory so the rename stays on one file
// system), waiting for `commit` to take the target's name. Until then the hidden file is
// removed when the value goes: a failure or an abandoned write leaves nothing behind.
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

private:
    friend Result<Staged> stage(const std::filesystem::path&, const Writer&, bool);
    Staged(std::filesystem::path hidden, std::filesystem::path target)
        : hidden_(std::move(hidden)), target_(std::move(target)) {}
    std::filesystem::path hidden_; // empty once committed or moved from
    std::filesystem::path target_;
};

// The hidden file made, written by `write`, flushed when `sync_data`, and closed: half of
// `write_atomic`, for a caller that writes files on several threads and commits them in an
// order of its own. The failure is the writer's own or the system's reason, without the
// target's name.
Result<Staged> stage(const std::filesystem::path& target, const Writer& write, bool sync_data = false);

// `stage` and `commit` in one call.
Status<> write_atomic(const std::filesystem::path& target, const Writer& write, Sync sync = {});

} // namespace glimmer::file
