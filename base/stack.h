#pragma once
// How much of the current thread's stack is left. Recursive walks over input that bound
// their depth by a count also check this, because the bytes one level takes differ between
// builds (a sanitizer build's frames are several times larger) and between threads.

#include <cstddef>

namespace glimmer::stack {

// Bytes between the caller's frame and the end of this thread's stack; the largest size
// when the system does not say where the stack ends.
std::size_t room();

} // namespace glimmer::stack
