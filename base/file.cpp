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

Result<std::string> read_regular(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO without a writer cannot hang before fstat. A
    // program writing the file in place under a lease makes the open wait a moment for it
    // (a write-back of a document with other names does so for a few milliseconds): asked
    // again rather than read halfway.
    Fd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    for (int tries = 0; !owned.ok() && errno == EWOULDBLOCK && tries < 2000; ++tries) {
        ::usleep(1000);
        owned = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    }
    const int fd = owned.get();
    if (fd < 0)
        return Error(os_text(errno));

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Error(os_text(errno));
    if (S_ISDIR(st.st_mode))
        return Error(os_text(EISDIR));
    if (!S_ISREG(st.st_mode))
        return Error("not a regular file");
    // Every reader of documents reads through here: one larger than any document is refused
    // before it is read, and one that grows past the bound while it is read stops there.
    if (st.st_size > DOCUMENT_AT_MOST)
        return Error(too_large(st.st_size));

    std::string text;
    // Room for the whole file at once: a large document is not copied at every doubling,
    // and its pages are asked for as huge ones. Only a hint: a file that grows while it is
    // read still reads whole, and a size past any text we read is left to the reads.
    constexpr auto ROOM_AT_MOST = std::uintmax_t(1) << 30;
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) < ROOM_AT_MOST) {
        text.reserve(static_cast<std::size_t>(st.st_size));
        heap::prefer_huge_pages(text.data(), text.capacity());
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(os_text(errno));
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > std::size_t(DOCUMENT_AT_MOST))
            return Error(too_large(static_cast<std::int64_t>(text.size())));
    }
    return text;
}

bool untouched(const std::optional<Stamp>& before, const std::optional<Stamp>& after) {
    if (!before || !after)
        return !before && !after;
    return *before == *after && before->ctime_ns == after->ctime_ns;
}

Stamp stamp_of(const struct stat& st) {
    constexpr std::int64_t NS = 1'000'000'000;
    return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * NS + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_ctim.tv_sec) * NS + st.st_ctim.tv_nsec};
}

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stamp_of(st);
}

Looks system_looks() {
    return Looks{
        [](const std::filesystem::path& path) { return stamp_of(path); },
        read_regular,
        [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        [](const std::filesystem::path& path, struct stat& st) {
            if (::lstat(path.c_str(), &st) != 0)
                return std::error_code(errno, std::system_category());
            return std::error_code();
        },
        [](const std::filesystem::path& path, std::error_code& ec) { return std::filesystem::canonical(path, ec); },
    };
}

Result<std::string> read_steady(const std::filesystem::path& path, const Looks& looks) {
    using namespace std::chrono_literals;
    const std::int64_t lately = std::chrono::nanoseconds(CHANGED_LATELY).count();
    auto wait = 5ms;
    std::optional<Result<std::string>> last;
    for (int n = 0; n < STEADY_READS; ++n) {
        if (n > 0) {
            looks.pause(wait);
            wait = std::min<std::chrono::milliseconds>(wait * 2, 80ms);
        }
        const std::optional<Stamp> before = looks.stamp(path);
        Result<std::string> text = looks.read(path);
        if (!text.ok())
            return text;
        const std::optional<Stamp> after = looks.stamp(path);
        if (!untouched(before, after)) {
            last = std::move(text);
            continue;
        }
        if (!after || looks.now() - after->mtime_ns >= lately)
            return text;
        // Read again at once: a writer that went on meanwhile makes the two reads, or the looks
        // after them, differ, and only then is it waited for.
        Result<std::string> again = looks.read(path);
        if (!again.ok())
            return again;
        if (*again == *text && untouched(after, looks.stamp(path)))
            return text;
        last = std::move(again);
    }
    return std::move(*last);
}

Staged::Staged(Staged&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)), hidden_(std::exchange(other.hidden_, {})),
      target_(std::move(other.target_)) {}

Staged& Staged::operator=(Staged&& other) noexcept {
    if (this != &other) {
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
    const std::string name = target_.filename().string();
    if (::renameat(dir_, hidden_.c_str(), dir_, name.c_str()) != 0) {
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
    Staged staged(dir, std::move(hidden), target);
    Status<> written = write(fd);
    if (written.ok() && how.sync_data && ::fsync(fd) != 0)
        written = Error::from_errno(errno);
    if (::close(fd) != 0 && written.ok())
        written = Error::from_errno(errno);
    if (!written.ok())
        return std::move(written).error();
    return staged;
}

Result<Staged> stage(const std::filesystem::path& target, const Writer& write, bool sync_data) {
    const std::filesystem::path dir = target.parent_path();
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
    if (mb >= 1024)
        std::snprintf(buf, sizeof buf, "the file is %.1f GB, more than the %lld MB a document may be", mb / 1024,
                      static_cast<long long>(DOCUMENT_AT_MOST >> 20));
    else
        std::snprintf(buf, sizeof buf, "the file is %.1f MB, more than the %lld MB a document may be", mb,
                      static_cast<long long>(DOCUMENT_AT_MOST >> 20));
    return buf;
}


} // namespace glimmer::file
