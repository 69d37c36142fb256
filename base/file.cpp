#include "base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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
