#pragma once
// The subscript family: an evaluated base and its evaluated selectors to the selected value,
// the member-rows call, and the reading of a site as coordinates. Like the operator entries,
// each borrows evaluated operands and answers a value or one complete refusal text.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "eval/entries.h"
#include "value/space.h"
#include "value/store.h"
#include "value/value.h"

namespace glimmer::eval {

// One evaluated selector.
struct SelVal {
    // `f[3]`, or one coordinate of a site spread over the axes.
    struct Int {
        std::int64_t at = 0;
        friend bool operator==(const Int&, const Int&) = default;
    };
    // `a..b`, `a..=b`, `a..`, `..b`, `..`, or a Range value: an absent end is the axis's own.
    struct Range {
        std::optional<std::int64_t> lo;
        std::optional<std::int64_t> hi;
        bool inclusive = false;
        friend bool operator==(const Range&, const Range&) = default;
    };
    // `rel(k)`, `rel(a..b)`.
    struct Rel {
        glimmer::Rel rel;
        friend bool operator==(const Rel&, const Rel&) = default;
    };
    std::variant<Int, Range, Rel> v;
    friend bool operator==(const SelVal&, const SelVal&) = default;
};

// One selector resolved against one axis of a box.
struct AxisSel {
    std::uint64_t offset = 0; // the first kept site, counted from the axis's start
    std::uint64_t count = 0;  // kept sites: 1 for a point, any number (0 too) for a range
    std::int64_t at = 0;      // the global coordinate of the first kept site
    bool keep = false;        // a range keeps its axis in the result; a point drops it
    friend bool operator==(const AxisSel&, const AxisSel&) = default;
};

// `sel` against the axis start <= x < start + extent; `box` is the text refusals quote.
// Coordinates come from documents: nothing here wraps at the ends of the 64-bit range.
Result<AxisSel, Msg> resolve_sel(const SelVal& sel, std::int64_t start, std::uint64_t extent, std::string_view box);

// The selected value: an item or sub-list of a List, a site or sub-box of a field, a
// component of one fiber value. The base is never changed.
Answer subscript_value(const Value& base, std::span<const SelVal> sels);
// The place, counted from the axis's start, of the one item an Int or a `rel(k)` selector
// picks of a List or of a one-axis field of a number fiber, found without resolving a box: a
// loop reads `s[rel(-1)]` at every step. None for any other base or selector, and for a
// point off the axis (whose refusal `subscript_resolved` words). Inline: made in its caller,
// the answer stays in registers rather than being written to memory and read back at once.
inline std::optional<std::uint64_t> point_at(const Value& base, const SelVal& sel) {
    std::uint64_t extent = 0;
    std::int64_t start = 0;
    if (const Value::List* items = base.if_list()) {
        extent = items->size();
    } else if (const ArrayData* a = base.if_array(); a && a->rank() == 1 && a->elem.is_scalar()) {
        extent = a->shape[0];
        start = a->start.empty() ? 0 : a->start[0];
    } else {
        return std::nullopt;
    }
    // The site's place and its global coordinate, as `resolve_sel` finds them.
    __int128 k = 0;
    if (const auto* i = std::get_if<SelVal::Int>(&sel.v)) {
        k = __int128(i->at) - start;
    } else {
        const auto* r = std::get_if<SelVal::Rel>(&sel.v);
        const std::optional<Rel::Site> site = r ? r->rel.if_site() : std::nullopt;
        if (!site)
            return std::nullopt;
        k = site->index < 0 ? __int128(site->index) + __int128(extent) : __int128(site->index);
        if (__int128(start) + k > __int128(INT64_MAX))
            return std::nullopt;
    }
    if (k < 0 || k >= __int128(extent))
        return std::nullopt;
    return static_cast<std::uint64_t>(k);
}

// The item that `point_at` finds, copied out of the List or read off the field's site.
std::optional<Value> point_item(const Value& base, const SelVal& sel);
// `subscript_value` with every selector resolved against its axis, a point's as well.
Answer subscript_resolved(const Value& base, std::span<const SelVal> sels);
// The member-rows call over (map, key, lo, hi).
Answer member_rows(std::span<const Value> args);
// The coordinates of one site (an array of the Site fiber) for a base of `rank` axes;
// refusals begin with `prefix` and name `what`.
Result<std::vector<std::int64_t>, Msg> site_coords(std::string_view prefix, std::string_view what,
                                                   const ArrayData& site, std::size_t rank);

} // namespace glimmer::eval
