#pragma once
// A small image diff for rendering tests: anti-aliasing may move a few levels here and
// there between renderer versions, so frames are compared by their largest and summed
// difference per channel rather than byte for byte.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace glimmer::imgtest {

struct ImageDiff {
    std::array<int, 4> largest{};     // per channel: the largest absolute difference
    std::array<uint64_t, 4> summed{}; // per channel: the sum of absolute differences
    bool same_size = true;

    // Whether every channel's largest difference is at most `max_level` and its summed
    // difference at most `max_sum`.
    bool within(int max_level, uint64_t max_sum) const {
        if (!same_size)
            return false;
        for (int c = 0; c < 4; ++c) {
            if (largest[c] > max_level || summed[c] > max_sum)
                return false;
        }
        return true;
    }
};

inline ImageDiff diff_rgba(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    ImageDiff d;
    if (a.size() != b.size()) {
        d.same_size = false;
        return d;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        int c = static_cast<int>(i % 4);
        int delta = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
        d.largest[c] = std::max(d.largest[c], delta);
        d.summed[c] += static_cast<uint64_t>(delta);
    }
    return d;
}

} // namespace glimmer::imgtest
