/*
 * Builds, compares and prints the entry list of a Map, keeping its stored order.
 */
#include "language/map.h"

namespace glimmer {

MapVal MapVal::held(std::vector<std::pair<std::string, Value>> pairs) {
    return MapVal{std::move(pairs)};
}

// Order counts: {a: 1, b: 2} and {b: 2, a: 1} are unequal, since entries are paired by index.
bool operator==(const MapVal& a, const MapVal& b) {
    if (a.entries.size() != b.entries.size())
        return false;
    for (size_t i = 0; i < a.entries.size(); ++i)
        if (a.entries[i].first != b.entries[i].first || !(a.entries[i].second == b.entries[i].second))
            return false;
    return true;
}

std::string debug_text(const MapVal& m) {
    std::string out = "MapVal { entries: [";
    for (size_t i = 0; i < m.entries.size(); ++i) {
        if (i)
            out += ", ";
        out += '(';
        value::append_debug_str(out, m.entries[i].first);
        out += ", ";
        append_debug_text(out, m.entries[i].second);
        out += ')';
    }
    // The source part is fixed text; MapVal has no such member.
    return out + "], source: None }";
}

} // namespace glimmer
