#include "paint/snapshot.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.h"

namespace glimmer::snapshot {

namespace fs = std::filesystem;

std::optional<uint32_t> number_of(std::string_view name, std::string_view stem) {
    if (name.size() < stem.size() + 1 || name.substr(0, stem.size()) != stem || name[stem.size()] != '-')
        return std::nullopt;
    std::string_view rest = name.substr(stem.size() + 1);
    if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".png")
        return std::nullopt;
    std::string_view digits = rest.substr(0, rest.size() - 4);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

namespace {

std::string file_name(std::string_view stem, uint32_t number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", number);
    return std::string(stem) + "-" + digits + ".png";
}

} // namespace

Next next_path(const fs::path& dir, std::string_view stem) {
    uint32_t highest = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            std::string name = it->path().filename().string();
            if (!utf8::valid(name))
                continue;
            if (auto n = number_of(name, stem))
                highest = std::max(highest, *n);
        }
    }
    // One above the highest; past the last number the count starts again from 0, and the
    // exclusive creation below still keeps every existing file.
    uint32_t number = highest + 1;
    for (uint64_t tries = 0; tries <= UINT32_MAX; ++tries, ++number) {
        fs::path path = dir / file_name(stem, number);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return Next{path, number, true};
        }
        if (errno != EEXIST)
            return Next{path, number, false};
    }
    return Next{dir / file_name(stem, number), number, false};
}

void release(const Next& next) {
    if (!next.reserved)
        return;
    struct stat st {};
    if (::stat(next.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlink(next.path.c_str());
}

Status<> write_png(const fs::path& path, uint32_t width, uint32_t height, std::span<const uint8_t> pixels,
                   const png::Options& options) {
    // A temporary name of our own beside the target: the rename stays within one file system.
    static std::atomic<uint64_t> counter{0};
    fs::path dir = path.parent_path();
    std::string base = path.filename().string();
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp =
            dir / ("." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return Error::from_errno(errno).context(path.string());
    }
    if (fd < 0)
        return Error::from_errno(EEXIST).context(path.string());

    Status<> written = png::write_rgba(fd, width, height, pixels, options);
    if (::close(fd) != 0 && written.ok())
        written = Error::from_errno(errno);
    if (written.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
        written = Error::from_errno(errno);
    if (!written.ok()) {
        ::unlink(tmp.c_str());
        return std::move(written).context(path.string());
    }
    return Unit{};
}

} // namespace glimmer::snapshot
