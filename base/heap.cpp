#include "base/heap.h"

// Any C library header defines __GLIBC__; without one the test below never holds.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>

#include <cstdint>

namespace glimmer::heap {

namespace {
// Blocks at least this large are mapped and unmapped on their own (the C library's ceiling
// for this setting on 64-bit systems).
constexpr int MAP_ON_ITS_OWN = static_cast<int>(MAPPED_ON_ITS_OWN);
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

void hand_back_freed() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void prefer_huge_pages(const void* p, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE = uintptr_t(2) << 20;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE - 1);
    if (p && end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

} // namespace glimmer::heap
