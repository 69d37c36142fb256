#pragma once
// The storage of an array's components. A field of 10^6 sites is written once by the loop
// that computes it; a std::vector<double> sized first would also write every entry with
// zero before that loop runs, a whole extra pass over memory that made the elementwise
// operators and the `.npy` reader a fifth slower.
//
// `Components` is a std::vector<double> whose allocator leaves entries made by
// `Components c(n)` or `c.resize(n)` uninitialised. Everything else is a vector's own:
// `Components c(n, 0.0)`, `assign`, `insert`, `push_back` and copies initialise as usual.
// Size with `(n)` only where the next loop writes every entry.
//
// Numbers that several arrays read are shared as `Numbers` (base/numbers.h), never through
// this vector.
//
// In the sanitizer builds (GLIMMER_MARK_UNWRITTEN) those entries are not left as they were:
// each holds UNWRITTEN_BITS, a signalling NaN of a pattern no computation makes, so that a loop or
// a library that writes fewer entries than it sized shows up in the tests as that pattern (or
// as NaN downstream) instead of as whatever the heap held before.

#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/heap.h"

namespace glimmer {

#ifdef GLIMMER_MARK_UNWRITTEN
inline constexpr bool MARK_UNWRITTEN = true;
#else
inline constexpr bool MARK_UNWRITTEN = false;
#endif

// The bits of a new entry in the sanitizer builds: exponent all ones, the quiet bit clear,
// and a payload that spells it out.
inline constexpr uint64_t UNWRITTEN_BITS = 0x7ff4'0000'dead'beefull;

// Whether x is an entry no one wrote (always false outside the sanitizer builds, where new
// entries hold whatever they held).
inline bool is_unwritten(double x) noexcept {
    return MARK_UNWRITTEN && std::bit_cast<uint64_t>(x) == UNWRITTEN_BITS;
}

template <class T> struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U> struct rebind { using other = UninitAllocator<U>; };

    UninitAllocator() noexcept = default;
    template <class U> UninitAllocator(const UninitAllocator<U>&) noexcept {}

    // A field of a million sites and more is asked onto huge pages before its first write,
    // as the data readers place what they load. The storage counts against the memory
    // budget of the evaluation that asks for it, which refuses it before it is allocated:
    // small storage too, as a List of a million small fields holds as much as one large one.
    T* allocate(std::size_t n) {
        budget::take(budget::allocated(n * sizeof(T)));
        T* p;
        try {
            p = std::allocator<T>::allocate(n);
        } catch (...) {
            budget::give(budget::allocated(n * sizeof(T)));
            throw;
        }
        if (n * sizeof(T) >= HUGE_FROM)
            heap::prefer_huge_pages(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::allocator<T>::deallocate(p, n);
        budget::give(budget::allocated(n * sizeof(T)));
    }
    static constexpr std::size_t HUGE_FROM = std::size_t(4) << 20;

    // Default-initialisation: nothing is written for a double (the mark, in the sanitizer
    // builds).
    template <class U> void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (MARK_UNWRITTEN && std::is_same_v<U, double>)
            ::new (static_cast<void*>(p)) double(std::bit_cast<double>(UNWRITTEN_BITS));
        else
            ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U> bool operator==(const UninitAllocator<T>&, const UninitAllocator<U>&) noexcept {
    return true;
}

using Components = std::vector<double, UninitAllocator<double>>;

} // namespace glimmer
