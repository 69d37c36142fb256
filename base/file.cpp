/*
 * Compares file stamps, words the refusal of an oversized document, and replaces files by rename.
 * `write_atomic` calls `stage`, which opens the target's directory and passes it to `stage_at`;
 * that writes the hidden file and answers a `Staged`, whose `commit` does the rename. A `Staged`
 * owns its directory descriptor and, while `hidden_` is not empty, the duty to unlink that name,
 * so a write that fails cleans up through the destructor.
 */
#include "base/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include <cstdint>

#include "base/fd.h"
#include "base/heap.h"

namespace glimmer::file {

bool untouched(const std::optional<Stamp>& before, const std::optional<Stamp>& after) {
    if (!before || !after)
        return !before && !after;
    return *before == *after && before->ctime_ns == after->ctime_ns;
}

Stamp stamp_of(const struct stat& st) {
    constexpr std::int64_t NS = 1'000'000'000;
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2'000'000'005.
    return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * NS + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_ctim.tv_sec) * NS + st.st_ctim.tv_nsec};
}

// The exchanges leave `other` with -1 and an empty name; otherwise both destructors would unlink
// the same file and close the same descriptor.
Staged::Staged(Staged&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)), hidden_(std::exchange(other.hidden_, {})),
      target_(std::move(other.target_)) {}

Staged& Staged::operator=(Staged&& other) noexcept {
    if (this != &other) {
        // The unlink needs `dir_`, so it comes before the close.
        if (!hidden_.empty())
            (void)::unlinkat(dir_, hidden_.c_str(), 0);
        if (dir_ >= 0)
            ::close(dir_);
        dir_ = std::exchange(other.dir_, -1);
        hidden_ = std::exchange(other.hidden_, {});
        target_ = std::move(other.target_);
    }
    return *this;
}

Staged::~Staged() {
    if (!hidden_.empty())
        (void)::unlinkat(dir_, hidden_.c_str(), 0);
    if (dir_ >= 0)
        ::close(dir_);
}

Status<> Staged::commit(bool sync_dir) {
    // Only the last component is used, looked up in `dir_` and not through the target's path.
    const std::string name = target_.filename().string();
    if (::renameat(dir_, hidden_.c_str(), dir_, name.c_str()) != 0) {
        // Taken before the unlink, which may overwrite `errno`.
        Error e = Error::from_errno(errno);
        (void)::unlinkat(dir_, hidden_.c_str(), 0);
        hidden_.clear();
        return e;
    }
    hidden_.clear();
    // The rename has taken effect whatever the flush answers.
    if (sync_dir)
        (void)::fsync(dir_);
    return Unit{};
}

Result<Staged> stage_at(int dirfd, const std::filesystem::path& target, const Writer& write,
                        const Hidden& how) {
    int dir = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dir < 0)
        return Error::from_errno(errno);
    // The process id and a counter make a fresh name ours: two writers of one target, in
    // this process or another, never share a hidden file.
    static std::atomic<uint64_t> counter{0};
    const std::string base = target.filename().string();
    std::string hidden = how.name;
    int fd = -1;
    if (!hidden.empty()) {
        (void)::unlinkat(dir, hidden.c_str(), 0);
        fd = ::openat(dir, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
    } else {
        // Only a name already taken is tried again, with the next count: for `a.qrl` in process
        // 41, `.a.qrl.41.0.tmp`, then `.a.qrl.41.1.tmp`.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            hidden = "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
            fd = ::openat(dir, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, how.mode);
            if (fd < 0 && errno != EEXIST)
                break;
        }
    }
    if (fd < 0) {
        Error e = Error::from_errno(errno);
        ::close(dir);
        return e;
    }
    // From here `staged` cleans up the directory descriptor and the hidden file; `fd` is still
    // closed by hand.
    Staged staged(dir, std::move(hidden), target);
    Status<> written = write(fd);
    if (written.ok() && how.sync_data && ::fsync(fd) != 0)
        written = Error::from_errno(errno);
    // The close stands first in the test so that it runs even after a failure, whose earlier error
    // is then kept.
    if (::close(fd) != 0 && written.ok())
        written = Error::from_errno(errno);
    if (!written.ok())
        return std::move(written).error();
    return staged;
}

Result<Staged> stage(const std::filesystem::path& target, const Writer& write, bool sync_data) {
    const std::filesystem::path dir = target.parent_path();
    // A bare name such as `a.qrl` has an empty parent, which `open` would refuse.
    int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return Error::from_errno(errno);
    Result<Staged> staged = stage_at(dirfd, target, write, Hidden{{}, 0666, sync_data});
    ::close(dirfd);
    return staged;
}

Status<> write_atomic(const std::filesystem::path& target, const Writer& write, Sync sync) {
    Result<Staged> staged = stage(target, write, sync.data);
    if (!staged.ok())
        return std::move(staged).error();
    return staged->commit(sync.dir);
}

// ---- documents ----

std::string too_large(std::int64_t size) {
    char buf[128];
    const double mb = double(size) / double(1 << 20);
    // Units are powers of two: 300 MB prints as "300.0 MB", 1536 MB as "1.5 GB".
    if (mb >= 1024)
        std::snprintf(buf, sizeof buf, "the file is %.1f GB, more than the %lld MB a document may be", mb / 1024,
                      static_cast<long long>(DOCUMENT_AT_MOST >> 20));
    else
        std::snprintf(buf, sizeof buf, "the file is %.1f MB, more than the %lld MB a document may be", mb,
                      static_cast<long long>(DOCUMENT_AT_MOST >> 20));
    return buf;
}


} // namespace glimmer::file
