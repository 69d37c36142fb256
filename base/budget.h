#pragma once
// The memory budget of the values a document holds.
//
// An evaluation runs under a budget (by default half the machine's physical memory) that it
// installs on its thread for as long as it runs. What the budget counts:
//   - the storage of every array and every text of 64 KiB or more that is alive in the process
//     (a shared array or text is one storage, counted once), added when it is allocated (for a
//     text, when a value first holds it) and given back when the last value holding it goes:
//     fields, loaded data, fold histories, every item of a List or Map that is such an array
//     or text;
//   - and, at the moment one is built, the bytes of a text or a List about to be made, which
//     its builder states before building it.
// A value that would take the count past the budget is refused before it is built. Storage
// asked for beyond the budget deep inside an operation throws `Exceeded` (a bad_alloc), which
// the evaluator turns into the failure of the one node that asked, as it does a bad_alloc.
// Code that runs outside an evaluation (or on the threads of a pool) has no budget to keep.

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

namespace glimmer::budget {

// Half the machine's physical memory (1 GiB when the system does not say).
uint64_t default_bytes();

// The array storage alive in the process that the budget counts (see above).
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
std::optional<std::string> refuse(uint64_t bytes, const std::string& what);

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

// Array storage counted from this size: small arrays are many and their count would cost
// more than it tells.
inline constexpr std::size_t COUNTED_FROM = std::size_t(64) << 10;

// Called by the array storage's allocator for counted sizes: throws Exceeded when the
// allocation would pass this thread's budget; else counts it.
void take(std::size_t bytes);
// Gives counted storage back.
void give(std::size_t bytes);

} // namespace glimmer::budget
