#include "base/budget.h"

#include <unistd.h>

namespace glimmer::budget {

namespace {

std::atomic<uint64_t> HELD{0};

thread_local uint64_t LIMIT = 0;
thread_local bool INSTALLED = false;

std::string mb(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); }

bool passes(uint64_t bytes, uint64_t limit, uint64_t held) { return held > limit || bytes > limit - held; }

} // namespace

uint64_t default_bytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0)
        return uint64_t(1) << 30;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 2;
}

uint64_t held() { return HELD.load(std::memory_order_relaxed); }

Scope::Scope(uint64_t limit) : previous_(LIMIT), had_(INSTALLED) {
    LIMIT = limit;
    INSTALLED = true;
}

Scope::~Scope() {
    LIMIT = previous_;
    INSTALLED = had_;
}

std::optional<uint64_t> current() { return INSTALLED ? std::optional<uint64_t>(LIMIT) : std::nullopt; }

std::optional<std::string> refuse(uint64_t bytes, const std::string& what) {
    if (!INSTALLED)
        return std::nullopt;
    uint64_t now = held();
    if (!passes(bytes, LIMIT, now))
        return std::nullopt;
    return what + " would take " + mb(bytes) + " MB, and the document's values may hold " + mb(LIMIT) +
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
    if (INSTALLED && passes(bytes, LIMIT, held()))
        throw Exceeded(bytes);
    HELD.fetch_add(bytes, std::memory_order_relaxed);
}

void give(std::size_t bytes) { HELD.fetch_sub(bytes, std::memory_order_relaxed); }

} // namespace glimmer::budget
