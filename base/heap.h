#pragma once

#include <cstddef>
#include <iterator>

namespace glimmer::heap {

// The program's policy for memory it frees: keep it for reuse rather than hand it back.
//
// A reload frees a document's syntax tree, workspace and scratch tables and at once asks
// for blocks of the same sizes again. By default the C library returns large freed blocks
// to the system straight away and trims the top of its heap, so every reload faults the
// same pages in afresh, which costs more than the work done in them (several times more on
// a virtual machine). Blocks larger than any document needs (loaded data, rendered frames)
// still go to and from the system directly.
//
// Call once at the start of every program (glimmerview, qrl-dump) and every benchmark,
// before any thread starts, so that benchmarks measure the policy the programs run under.
void retain_freed_memory();

// Blocks from this size are mapped and unmapped on their own under that policy.
inline constexpr size_t MAPPED_ON_ITS_OWN = size_t(32) << 20;

// Hands the free memory the heap keeps back to the system: for a buffer that grew by doubling
// through the heap's sizes and has now left them, whose old blocks the policy would otherwise
// keep resident beside it, uncounted by any budget of values.
void hand_back_freed();

// Asks that a large buffer about to be filled be backed by huge pages where the system
// offers them on request. Filling 80 MB of fresh memory then takes some forty page faults
// instead of twenty thousand, which on a virtual machine is most of the cost of loading a
// large file. Only whole huge pages inside the buffer are affected; harmless elsewhere.
void prefer_huge_pages(const void* p, size_t bytes);

// Reserves room for `n` elements in a vector and asks for huge pages for that room: for the
// tables that a large document fills with an entry for every declaration or node, whose
// pages would otherwise be faulted in one at a time.
template <typename V> void reserve_huge(V& v, size_t n) {
    v.reserve(n);
    prefer_huge_pages(v.data(), v.capacity() * sizeof(typename V::value_type));
}

// Moves the items of a vector that grows into a new room for `n`, asked for huge pages before
// they move in: a vector grown to millions of items by doubling otherwise faults in each new
// room a small page at a time.
template <typename V> void regrow_huge(V& v, size_t n) {
    V grown;
    reserve_huge(grown, n);
    grown.insert(grown.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(grown);
}

} // namespace glimmer::heap
