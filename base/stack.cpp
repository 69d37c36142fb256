#include "base/stack.h"

#include <cstdint>
#include <limits>
#include <pthread.h>

namespace glimmer::stack {

namespace {

// The lowest address of this thread's stack (stacks grow down on every target we build
// for), or 0 when it is unknown.
std::uintptr_t find_low_end() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    void* addr = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<std::uintptr_t>(addr) : 0;
}

} // namespace

std::size_t room() {
    thread_local const std::uintptr_t low = find_low_end();
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (low == 0)
        return std::numeric_limits<std::size_t>::max();
    return here > low ? here - low : 0;
}

} // namespace glimmer::stack
