#include "base/fd.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace glimmer {

std::string os_text(int code) {
    // The category's words are strerror's, without its shared buffer.
    return std::system_category().message(code);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() { (void)close(); }

int Fd::close() {
    if (fd_ < 0)
        return 0;
    int fd = release();
    return ::close(fd) == 0 ? 0 : errno;
}

} // namespace glimmer
