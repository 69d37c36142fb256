#pragma once
// The memory budget of the values a document holds.
//
// An evaluation runs under a budget (by default half the machine's physical memory) that it
// installs on its thread for as long as it runs. What the budget counts:
//   - the storage of every array and of every text longer than a value holds inline that is
//     alive in the process (a shared array or text is one storage, counted once), added when
//     it is allocated (for a text, when a value first holds it) and given back when the last
//     value holding it goes: fields, loaded data, fold histories, every item of a List or Map
//     that is such an array or text, however small;
//   - the items of every List, and the List, view and array headers that hold them, for as
//     long as the value lives;
//   - and, at the moment one is built, the bytes of a text or a List about to be made, which
//     its builder states before building it.
// Storage from COUNTED_FROM up is counted as it is taken; smaller storage is counted in
// batches per thread (see `take`), so the count may lag the truth by a batch per thread.
// A value that would take the count past the budget is refused before it is built. Storage
// asked for beyond the budget deep inside an operation throws `Exceeded` (a bad_alloc), which
// the evaluator turns into the failure of the one node that asked, as it does a bad_alloc.
// Code that runs outside an evaluation (or on the threads of a pool) has no budget to keep.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace glimmer::budget {

// Half the machine's physical memory (1 GiB when the system does not say).
uint64_t default_bytes();

// The storage alive in the process that the budget counts (see above).
uint64_t held();

// Installs `limit` as the budget of the evaluation running on this thread until the scope
// ends; scopes nest, the innermost counting.
class Scope {
public:
    explicit Scope(uint64_t limit);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    uint64_t previous_;
    bool had_;
};

// The budget installed on this thread; none outside an evaluation.
std::optional<uint64_t> current();

// None when `bytes` more fit this thread's budget (or none is installed); else the refusal,
// "{what} would take N MB, and the document's values may hold M MB in all (K MB already
// held) — …".
std::optional<std::string> refuse(uint64_t bytes, std::string_view what);
// What `fits` reads, kept here so that it is answered where it is asked, without a call: a
// fold's step asks it at every `append` and `concat`.
namespace detail {
extern std::atomic<int64_t> HELD;
extern constinit thread_local uint64_t LIMIT;
extern constinit thread_local bool INSTALLED;
} // namespace detail

// Whether `bytes` more fit: `refuse` answers none exactly when this is true. For the checks a
// fold's step makes at every step, which want no words unless they refuse.
inline bool fits(uint64_t bytes) {
    if (!detail::INSTALLED)
        return true;
    const int64_t n = detail::HELD.load(std::memory_order_relaxed);
    const uint64_t held = n > 0 ? static_cast<uint64_t>(n) : 0;
    return held <= detail::LIMIT && bytes <= detail::LIMIT - held;
}

// The storage to grow a text or a series into, from storage of `was` bytes, that holds
// `needed`: double the old while the budget has room for that beside the old, else as much as
// it has room for, once (growing by only what a step adds would copy the whole at every step
// near the budget); none when not even `needed` fits beside the old. The same for every
// grower, so that what fits the budget does not depend on which one grows it.
inline std::optional<uint64_t> growth(uint64_t was, uint64_t needed) {
    const uint64_t doubled = std::max(needed, 2 * was);
    if (fits(doubled))
        return doubled;
    const int64_t n = detail::HELD.load(std::memory_order_relaxed);
    const uint64_t held = n > 0 ? static_cast<uint64_t>(n) : 0;
    const uint64_t room = held <= detail::LIMIT ? detail::LIMIT - held : 0;
    if (room < needed)
        return std::nullopt;
    return room;
}

// Thrown where storage is asked for beyond the budget.
struct Exceeded : std::bad_alloc {
    uint64_t bytes = 0;
    explicit Exceeded(uint64_t b) : bytes(b) {}
    const char* what() const noexcept override { return "memory budget exceeded"; }
};

// Throws Exceeded when `bytes` more would pass this thread's budget (never when none is
// installed): for a builder that cannot return a refusal, such as a display text, which then
// ends as a bad_alloc of its caller.
void check(uint64_t bytes);

// The words for an Exceeded or a bad_alloc that ended a computation.
std::string exhausted(const std::bad_alloc& e);

// Storage from this size is counted against the budget one allocation at a time. Smaller
// storage is many small allocations, whose count would cost a shared counter's traffic each:
// each thread adds them up on its own and hands the sum to the count when it reaches this
// size, either way, so no more than this much per thread goes uncounted at any moment.
inline constexpr std::size_t COUNTED_FROM = std::size_t(64) << 10;

// Called by the storage of values (arrays, texts, Lists, views) as it is taken: throws
// Exceeded when it would pass this thread's budget; else counts it.
void take(std::size_t bytes);
// Gives counted storage back.
void give(std::size_t bytes);
// Counts again storage still held that `give` left uncounted for a moment (so that a check
// made meanwhile saw what another holder would hold): never refuses.
void recount(std::size_t bytes) noexcept;

// What the budget counts for one allocation of `bytes`: a small one with the allocator's own
// header, which is a large part of it; a large one as asked, the header a rounding error.
inline constexpr std::size_t allocated(std::size_t bytes) {
    return bytes < COUNTED_FROM ? bytes + 16 : bytes;
}

// An allocator that counts what it holds against the budget: for the parts of a value that
// are made with `std::allocate_shared` (a List, a view, an array's header), so that a value of
// many small parts costs what it holds.
template <class T> struct Counting {
    using value_type = T;
    Counting() noexcept = default;
    template <class U> Counting(const Counting<U>&) noexcept {}

    T* allocate(std::size_t n) {
        take(allocated(n * sizeof(T)));
        try {
            return std::allocator<T>().allocate(n);
        } catch (...) {
            give(allocated(n * sizeof(T)));
            throw;
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::allocator<T>().deallocate(p, n);
        give(allocated(n * sizeof(T)));
    }
    template <class U> friend bool operator==(const Counting&, const Counting<U>&) noexcept { return true; }
};

// `Counting` for a value that owns storage apart from its own part (an array header's shape
// and start): `beside` is counted with the part before it is made, so that a value of many
// small parts is refused before those parts pass the budget, and given back with it. For
// `std::allocate_shared`, which allocates once. The control block keeps the count, eight
// bytes that `Counting`'s empty allocator does not take.
template <class T> struct CountingBeside {
    using value_type = T;
    explicit CountingBeside(std::size_t beside) noexcept : beside(beside) {}
    template <class U> CountingBeside(const CountingBeside<U>& other) noexcept : beside(other.beside) {}

    T* allocate(std::size_t n) {
        take(allocated(n * sizeof(T)) + beside);
        try {
            return std::allocator<T>().allocate(n);
        } catch (...) {
            give(allocated(n * sizeof(T)) + beside);
            throw;
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::allocator<T>().deallocate(p, n);
        give(allocated(n * sizeof(T)) + beside);
    }
    template <class U> friend bool operator==(const CountingBeside& a, const CountingBeside<U>& b) noexcept {
        return a.beside == b.beside;
    }

    std::size_t beside = 0;
};

// Storage counted ahead of the value that will own it, such as the items of a List being
// collected: the count is given back when this is dropped, once the value that owns the
// storage counts it itself (or the storage was let go unused).
class Ahead {
public:
    Ahead() = default;
    // Throws Exceeded when `bytes` more would pass this thread's budget.
    explicit Ahead(std::size_t bytes) : bytes_(bytes) { take(bytes); }
    Ahead(Ahead&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    Ahead& operator=(Ahead&& other) noexcept {
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~Ahead() { give(bytes_); }

private:
    std::size_t bytes_ = 0;
};

} // namespace glimmer::budget
