#include "base/file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <cstdint>

#include "base/heap.h"

namespace glimmer::file {

namespace {

std::string os_reason(int code) {
    return std::system_category().message(code);
}

} // namespace

Result<std::string> read_regular(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO without a writer cannot hang before fstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Error(os_reason(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Error(os_reason(errno));
    if (S_ISDIR(st.st_mode))
        return Error(os_reason(EISDIR));
    if (!S_ISREG(st.st_mode))
        return Error("not a regular file");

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
            return Error(os_reason(errno));
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

Staged::Staged(Staged&& other) noexcept
    : hidden_(std::exchange(other.hidden_, {})), target_(std::move(other.target_)) {}

Staged& Staged::operator=(Staged&& other) noexcept {
    if (this != &other) {
        if (!hidden_.empty())
            ::unlink(hidden_.c_str());
        hidden_ = std::exchange(other.hidden_, {});
        target_ = std::move(other.target_);
    }
    return *this;
}

Staged::~Staged() {
    if (!hidden_.empty())
        ::unlink(hidden_.c_str());
}

Status<> Staged::commit(bool sync_dir) {
    if (::rename(hidden_.c_str(), target_.c_str()) != 0) {
        Error e = Error::from_errno(errno);
        ::unlink(hidden_.c_str());
        hidden_.clear();
        return e;
    }
    hidden_.clear();
    if (sync_dir) {
        std::filesystem::path dir = target_.parent_path();
        int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            // The rename has taken effect whatever the flush answers.
            (void)::fsync(dfd);
            ::close(dfd);
        }
    }
    return Unit{};
}

Result<Staged> stage(const std::filesystem::path& target, const Writer& write, bool sync_data) {
    // The process id and a counter make the name ours: two writers of one target, in this
    // process or another, never share a hidden file.
    static std::atomic<uint64_t> counter{0};
    const std::filesystem::path dir = target.parent_path();
    const std::string base = target.filename().string();
    std::filesystem::path hidden;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        hidden =
            dir / ("." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
        fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return Error::from_errno(errno);
    }
    if (fd < 0)
        return Error::from_errno(EEXIST);
    Staged staged(hidden, target);
    Status<> written = write(fd);
    if (written.ok() && sync_data && ::fsync(fd) != 0)
        written = Error::from_errno(errno);
    if (::close(fd) != 0 && written.ok())
        written = Error::from_errno(errno);
    if (!written.ok())
        return std::move(written).error();
    return staged;
}

Status<> write_atomic(const std::filesystem::path& target, const Writer& write, Sync sync) {
    Result<Staged> staged = stage(target, write, sync.data);
    if (!staged.ok())
        return std::move(staged).error();
    return staged->commit(sync.dir);
}

} // namespace glimmer::file
