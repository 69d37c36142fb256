#pragma once
// Open addressing for every hash table of elaboration: the graph's intern table, each
// document's name table, the builtin table's index and the view registry's index.
//
// A slot is a one-byte tag beside a 32-bit value (an index into the caller's own array of
// keys). Probing reads tags alone until one matches, so a lookup that finds nothing (every
// new node) reads a few bytes of a table a fifth the size of one holding hashes and
// values together; the value array, and the caller's key, are read only on a tag match.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/heap.h"

namespace glimmer::graph {

// A hash of a text for the elaboration's tables: eight bytes a step, as names are short.
inline std::uint64_t hash_text(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ (std::uint64_t(n) * 0xff51afd7ed558ccdull);
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0x94d049bb133111ebull;
        h ^= h >> 31;
    }
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    return h ^ (h >> 31);
}

class TagSlots {
public:
    static constexpr std::uint32_t NONE = ~std::uint32_t(0);

    std::size_t capacity() const { return tags_.size(); }
    // Whether `count` values fit at most three quarters full: byte tags keep even the
    // longer probes of a fuller table inside a cache line or two.
    bool fits(std::size_t count) const { return count * 4 <= tags_.size() * 3; }
    // The smallest power-of-two capacity that fits `count` values.
    static std::size_t capacity_for(std::size_t count) {
        std::size_t cap = 16;
        while (cap * 3 < count * 4)
            cap *= 2;
        return cap;
    }
    // Empties the table and gives it `cap` slots, a power of two.
    void reset(std::size_t cap) {
        tags_ = {};
        values_ = {};
        heap::reserve_huge(tags_, cap);
        heap::reserve_huge(values_, cap);
        tags_.assign(cap, 0);
        values_.assign(cap, NONE);
    }

    // The value whose key `matches`, among those placed with `hash`; else NONE, with `hole`
    // set to the slot where such a value would be placed. The table must not be empty.
    template <typename Matches>
    std::uint32_t find(std::uint32_t hash, Matches&& matches, std::size_t& hole) const {
        const std::size_t mask = tags_.size() - 1;
        const std::uint8_t t = tag(hash);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            std::uint8_t x = tags_[i];
            if (x == 0) {
                hole = i;
                return NONE;
            }
            if (x == t && matches(values_[i]))
                return values_[i];
        }
    }
    void place(std::size_t hole, std::uint32_t hash, std::uint32_t value) {
        tags_[hole] = tag(hash);
        values_[hole] = value;
    }
    // Places a value whose key is known to be absent, as when the table is rebuilt.
    void add(std::uint32_t hash, std::uint32_t value) {
        const std::size_t mask = tags_.size() - 1;
        std::size_t i = hash & mask;
        while (tags_[i] != 0)
            i = (i + 1) & mask;
        place(i, hash, value);
    }

private:
    // Seven bits of the hash other than those that choose the slot, and a set top bit so
    // that no tag reads as empty.
    static std::uint8_t tag(std::uint32_t hash) {
        return static_cast<std::uint8_t>(0x80u | ((hash * 0x9e3779b1u) >> 25));
    }

    std::vector<std::uint8_t> tags_;
    std::vector<std::uint32_t> values_;
};

} // namespace glimmer::graph
