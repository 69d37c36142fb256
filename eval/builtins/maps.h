#pragma once
// The map builtins: `merge`, and `load` (declared with the evaluator's entries, since the
// interpreter sends every `load` call straight to it).

#include "eval/entries.h"

namespace glimmer::eval {

// Joins two Maps: a's keys in a's order, then b's new keys in b's order, each value taken
// from b where b has the key. Every entry is read here, so the result never touches a file;
// an entry that cannot be read refuses the merge, naming the key and why.
Answer merge(const Value& a, const Value& b);

} // namespace glimmer::eval
