#pragma once
// `Unset<T>`: a std::vector of plain records (points, colours) whose `resize(n)` leaves the new
// entries as the allocation made them, for storage that a loop fills entry by entry right
// after sizing it. A sized std::vector first writes every new entry with zero, on the one
// thread that sizes it: for a million points' marks that thread faulted in and cleared some
// 40 MB of fresh pages ahead of the loop that writes them again on several threads.
// (`Unset<T> v(n)` and `emplace_back()` likewise.) Everything else is a vector's own:
// `push_back`, `assign`, copies and sizes with a value initialise as usual. Size with
// `resize(n)` only where the next loop writes every entry.
//
// T is a number or an aggregate of plain numbers: such a record is brought into being by the
// allocation itself, so leaving it unwritten until the loop writes it is sound. In the sanitizer builds
// (GLIMMER_MARK_UNWRITTEN) new entries are filled with all-ones bytes instead (NaN in every
// floating field), so an entry a loop missed shows downstream instead of whatever the heap held.

#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace glimmer {

template <class T> struct UnsetAllocator : std::allocator<T> {
    using value_type = T;
    template <class U> struct rebind { using other = UnsetAllocator<U>; };

    UnsetAllocator() noexcept = default;
    template <class U> UnsetAllocator(const UnsetAllocator<U>&) noexcept {}

    template <class U> void construct(U* p) noexcept {
        constexpr bool plain = std::is_scalar_v<U> || std::is_aggregate_v<U>;
        static_assert(plain && std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>,
                      "entries left unset are plain records");
#ifdef GLIMMER_MARK_UNWRITTEN
        std::memset(static_cast<void*>(p), 0xff, sizeof(U));
#else
        (void)p;
#endif
    }
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U> bool operator==(const UnsetAllocator<T>&, const UnsetAllocator<U>&) noexcept {
    return true;
}

template <class T> using Unset = std::vector<T, UnsetAllocator<T>>;

} // namespace glimmer
