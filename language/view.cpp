/*
 * Compares and prints view values, which carry no data yet.
 */
#include "language/view.h"

namespace glimmer {

bool operator==(const ViewVal&, const ViewVal&) {
    return true;
}

std::string debug_text(const ViewVal&) {
    return "ViewVal";
}

} // namespace glimmer
