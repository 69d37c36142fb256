#include "base/budget.h"

#include <unistd.h>

namespace glimmer::budget {

namespace detail {

// Signed: storage taken on one thread may be given back on another before the first hands
// its batch over, which may leave the count a batch below zero for a moment.
std::atomic<int64_t> HELD{0};

constinit thread_local uint64_t LIMIT = 0;
constinit thread_local bool INSTALLED = false;

} // namespace detail

using detail::HELD;
using detail::INSTALLED;
using detail::LIMIT;

namespace {

std::string mb(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); }

bool passes(uint64_t bytes, uint64_t limit, uint64_t held) { return held > limit || bytes > limit - held; }

// Small storage taken (above zero) or given back (below) on this thread and not yet in HELD.
// A thread that ends hands its rest over.
struct Batch {
    int64_t bytes = 0;
    ~Batch() { HELD.fetch_add(bytes, std::memory_order_relaxed); }
};
thread_local Batch BATCH;

constexpr int64_t BATCH_BYTES = int64_t(COUNTED_FROM);

} // namespace

uint64_t default_bytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0)
        return uint64_t(1) << 30;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 2;
}

uint64_t held() {
    int64_t n = HELD.load(std::memory_order_relaxed);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

Scope::Scope(uint64_t limit) : previous_(LIMIT), had_(INSTALLED) {
    LIMIT = limit;
    INSTALLED = true;
}

Scope::~Scope() {
    LIMIT = previous_;
    INSTALLED = had_;
}

std::optional<uint64_t> current() { return INSTALLED ? std::optional<uint64_t>(LIMIT) : std::nullopt; }

std::optional<std::string> refuse(uint64_t bytes, std::string_view what) {
    if (!INSTALLED)
        return std::nullopt;
    uint64_t now = held();
    if (!passes(bytes, LIMIT, now))
        return std::nullopt;
    return std::string(what) + " would take " + mb(bytes) + " MB, and the document's values may hold " + mb(LIMIT) +
           " MB in all (" + mb(now) + " MB already held) — work on a part of it, or with fewer values at once";
}

std::string exhausted(const std::bad_alloc& e) {
    if (const auto* over = dynamic_cast<const Exceeded*>(&e)) {
        if (auto words = refuse(over->bytes, "this value"))
            return *words;
        // The storage asked for was given back as the computation unwound: say what it met.
        return "this value asked for " + mb(over->bytes) + " MB more than the document's values could hold (" +
               mb(LIMIT) + " MB in all) — work on a part of it, or with fewer values at once";
    }
    return "this value is larger than the memory there is to hold it";
}

void check(uint64_t bytes) {
    if (INSTALLED && passes(bytes, LIMIT, held()))
        throw Exceeded(bytes);
}

void take(std::size_t bytes) {
    if (bytes < COUNTED_FROM) {
        // Checked only when the batch is handed over, and then as a whole.
        int64_t batch = BATCH.bytes + int64_t(bytes);
        if (batch < BATCH_BYTES) {
            BATCH.bytes = batch;
            return;
        }
        if (INSTALLED && passes(uint64_t(batch), LIMIT, held()))
            throw Exceeded(uint64_t(batch));
        BATCH.bytes = 0;
        HELD.fetch_add(batch, std::memory_order_relaxed);
        return;
    }
    if (INSTALLED && passes(bytes, LIMIT, held()))
        throw Exceeded(bytes);
    HELD.fetch_add(int64_t(bytes), std::memory_order_relaxed);
}

void recount(std::size_t bytes) noexcept {
    if (bytes < COUNTED_FROM) {
        int64_t batch = BATCH.bytes + int64_t(bytes);
        if (batch < BATCH_BYTES) {
            BATCH.bytes = batch;
            return;
        }
        BATCH.bytes = 0;
        HELD.fetch_add(batch, std::memory_order_relaxed);
        return;
    }
    HELD.fetch_add(int64_t(bytes), std::memory_order_relaxed);
}

void give(std::size_t bytes) {
    if (bytes < COUNTED_FROM) {
        int64_t batch = BATCH.bytes - int64_t(bytes);
        if (batch > -BATCH_BYTES) {
            BATCH.bytes = batch;
            return;
        }
        BATCH.bytes = 0;
        HELD.fetch_add(batch, std::memory_order_relaxed);
        return;
    }
    HELD.fetch_sub(int64_t(bytes), std::memory_order_relaxed);
}

} // namespace glimmer::budget
