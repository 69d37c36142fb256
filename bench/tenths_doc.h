#pragma once
// The bindings of the large-document benches: n lines `bK = …`, every tenth reading the one
// before it, and the middle one holding `edited`, so that an edit of one line is a change of
// that value.
#include <cstddef>
#include <string>

namespace glimmer::bench {

inline void append_tenths(std::string& t, std::size_t n, int edited) {
    t.reserve(t.size() + n * 24);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        if (i == n / 2)
            t += "b" + k + " = " + std::to_string(edited) + " * 2 + 1\n";
        else if (i % 10 == 9)
            t += "b" + k + " = b" + std::to_string(i - 1) + " + " + k + "\n";
        else
            t += "b" + k + " = " + k + ".5 * 2\n";
    }
}

} // namespace glimmer::bench
