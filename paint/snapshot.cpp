/*
 * Picks the next unused snapshot number for a stem, claims it on disk, and later fills or gives
 * back that claim. The directory scan yields just a starting guess; the exclusive create decides
 * who owns a name, so two processes that scan at once still end up with different files. The claim
 * is an empty file, which write_png then replaces, and release removes it if nothing was written.
 */
#include "paint/snapshot.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/utf8.h"

namespace glimmer::snapshot {

namespace fs = std::filesystem;

std::optional<uint32_t> number_of(std::string_view name, std::string_view stem) {
    // The length test comes first so that indexing the dash stays in range. A longer stem is not
    // mistaken for this one: for stem "a", "a-b-0003.png" leaves "b-0003", which fails the digit
    // test.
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
        // n is at most UINT32_MAX before each step, so the product fits in 64 bits, and testing
        // after every digit stops a long name from wrapping round.
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

namespace {

std::string file_name(std::string_view stem, uint32_t number) {
    char digits[16];
    // Four is a minimum width: 7 gives "0007", while 12345 is printed whole.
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
    // tries is 64-bit so the loop can end after every 32-bit number has been tried once, while
    // number itself wraps to 0.
    for (uint64_t tries = 0; tries <= UINT32_MAX; ++tries, ++number) {
        fs::path path = dir / file_name(stem, number);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return Next{path, number, true};
        }
        // Any other error, such as a missing directory, would not be cured by another number, so
        // the search stops here.
        if (errno != EEXIST)
            return Next{path, number, false};
    }
    return Next{dir / file_name(stem, number), number, false};
}

void release(const Next& next) {
    if (!next.reserved)
        return;
    struct stat st {};
    // A written snapshot has bytes, so calling this after a successful write leaves it in place.
    if (::stat(next.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlink(next.path.c_str());
}

Status<> write_png(const fs::path& path, uint32_t width, uint32_t height, std::span<const uint8_t> pixels,
                   const png::Options& options) {
    return file::write_atomic(path,
                              [&](int fd) { return png::write_rgba(fd, width, height, pixels, options); })
        .context(path.string());
}

} // namespace glimmer::snapshot
