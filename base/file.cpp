#include "base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

} // namespace glimmer::file
