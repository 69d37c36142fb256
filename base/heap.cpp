#include "base/heap.h"

// Any C library header defines __GLIBC__; without one the test below never holds.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace glimmer::heap {

namespace {
// Blocks at least this large are mapped and unmapped on their own (the C library's ceiling
// for this setting on 64-bit systems).
constexpr int MAP_ON_ITS_OWN = 32 << 20;
// Free memory at the top of the heap is handed back only past this much.
constexpr int KEEP_AT_TOP = 64 << 20;
} // namespace

void retain_freed_memory() {
#if defined(__GLIBC__)
    // Fixing either setting also stops the library from adjusting both on its own.
    mallopt(M_MMAP_THRESHOLD, MAP_ON_ITS_OWN);
    mallopt(M_TRIM_THRESHOLD, KEEP_AT_TOP);
#endif
}

} // namespace glimmer::heap
