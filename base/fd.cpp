#include "base/fd.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace glimmer {

std::string os_text(int code) {
    // strerror's words without its shared buffer. Not std::system_category(): its object's
    // dynamic type lives hidden inside the C++ runtime, which the sanitizer's type check
    // cannot see, so every call there is reported as a call on a foreign object.
    char buf[256];
    const char* text = ::strerror_r(code, buf, sizeof buf); // the GNU form: buf or a static text
    return text ? std::string(text) : "error " + std::to_string(code);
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
