#pragma once
// The frames that running folds and comprehensions install in the evaluator, by header
// depth, and that slot reads consult. A loop replaces the frame at its depth while it runs
// and puts back what it found when it ends, whatever the outcome.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "value/value.h"

namespace glimmer::eval {

// One item of a walk frame, one per lockstep collection in binder order.
struct SiteElem {
    // The walk's current site, read as a site value (a walk over an index space).
    struct Site {
        friend bool operator==(const Site&, const Site&) = default;
    };
    // The walk's current site on a one-axis range, read as an Int.
    struct Index {
        friend bool operator==(const Index&, const Index&) = default;
    };
    // The current element of a field or list collection.
    std::variant<Value, Site, Index> v;
};

struct Frame {
    struct Fold {
        Value acc;
        // The driver's current element; none in a fold without a driver.
        std::optional<Value> elem;
    };
    struct Walk {
        std::vector<std::int64_t> site;
        std::vector<SiteElem> items;
        // Earlier sites of this walk with the same frame key (0 unless the body holds state).
        std::uint64_t occurrence = 0;
    };
    std::variant<Fold, Walk> v;

    const Fold* if_fold() const { return std::get_if<Fold>(&v); }
    const Walk* if_walk() const { return std::get_if<Walk>(&v); }
};

// The key that tells the instances of a body-local state apart at one walk site: one token
// per item (by its value, or the site's coordinates for a site item), each ended by ";".
std::string frame_key(std::span<const std::int64_t> site, std::span<const SiteElem> items);

} // namespace glimmer::eval
