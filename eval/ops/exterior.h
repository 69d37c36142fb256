#pragma once
// The basis of forms: the k-subsets of the axes in the order that Form components follow.

#include <cstdint>
#include <vector>

namespace glimmer::eval {

// The k-subsets of 0 .. n - 1 as increasing index lists, in lexicographic order (for n = 3,
// k = 2: {0, 1}, {0, 2}, {1, 2}); k = 0 gives one empty list and k > n none. The caller keeps
// C(n, k) small enough to list.
std::vector<std::vector<uint64_t>> subsets(uint64_t n, uint64_t k);

} // namespace glimmer::eval
