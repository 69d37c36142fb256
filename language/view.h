#pragma once
// View values: what a view, element or control evaluates to, shared behind a
// shared_ptr<const ViewVal> by every copy of a View value.
//
// This is the minimal form that Value needs to carry, compare and print views; the hosts,
// elements, child slots and controls replace it.

#include <string>

#include "language/value.h"

namespace glimmer {

struct ViewVal {};

// Member-wise, by content (never by identity).
bool operator==(const ViewVal& a, const ViewVal& b);
std::string debug_text(const ViewVal& v);

} // namespace glimmer
