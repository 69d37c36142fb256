#pragma once
// An owned file descriptor, and the system's words for an error number: the two things every
// caller of the operating system's file calls needs, written once.

#include <string>

namespace glimmer {

// The operating system's text for an error number ("No such file or directory").
std::string os_text(int code);

// A file descriptor closed when its owner goes; -1 holds none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Hands the descriptor over: the caller closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; the answer is the error number of the close, 0 when it went well or none
    // was held.
    int close();

private:
    int fd_ = -1;
};

} // namespace glimmer
