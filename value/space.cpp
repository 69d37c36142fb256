/*
 * Derives boxes of integer sites from other boxes with checked arithmetic, and renders boxes and
 * relative indices as text. A derived box begins as a copy of the receiver whose axes are then
 * replaced one by one, so a failure on a later axis gives none and leaves the receiver as it was.
 * exterior and interior both go through grown, tile is a chain of partition calls, and rel turns
 * its ends into positions with value::resolve_rel. shift, grown, rel and partition refuse a box
 * whose start and shape differ in length, while text still prints one.
 */
#include "value/space.h"

#include <limits>

#include "base/checked.h"

namespace glimmer {

namespace {

// Starts are signed and extents unsigned, so sums of the two are formed in 128 bits, where
// neither can overflow, and then checked back into range.
using Wide = __int128;

std::optional<int64_t> to_i64(Wide v) {
    if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max())
        return std::nullopt;
    return static_cast<int64_t>(v);
}

void append_wide(std::string& out, Wide v) {
    if (v < 0) {
        out += '-';
        // -v cannot overflow: v is at least -2^63 - 2^64 here, far from the 128-bit minimum.
        v = -v;
    }
    // Digits come out lowest first and are then emitted backwards; a 128-bit value has at most 39
    // of them. The do-while makes 0 print as one digit.
    char buf[48];
    size_t n = 0;
    do {
        buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    while (n)
        out += buf[--n];
}

bool well_formed(const IndexSpace& s) {
    return s.start.size() == s.shape.size();
}

} // namespace

std::string Rel::text() const {
    if (auto s = if_site())
        return "rel(" + std::to_string(s->index) + ")";
    // A Rel that is not a Site is a Span, so this optional holds a value.
    const Span s = *if_span();
    return "rel(" + std::to_string(s.lo) + (s.inclusive ? "..=" : "..") + std::to_string(s.hi) + ")";
}

IndexSpace IndexSpace::with_shape(std::vector<uint64_t> shape) {
    IndexSpace s;
    // Sized from shape before the next line moves it away.
    s.start.assign(shape.size(), 0);
    s.shape = std::move(shape);
    return s;
}

std::optional<uint64_t> IndexSpace::count() const {
    // Looked for before multiplying, so that {2^40, 2^40, 0} counts 0 sites instead of failing on
    // the product of its other extents.
    for (uint64_t e : shape)
        if (e == 0)
            return 0;
    return checked::product<uint64_t>(shape);
}

std::optional<std::vector<int64_t>> IndexSpace::upper() const {
    if (!well_formed(*this))
        return std::nullopt;
    std::vector<int64_t> out(rank());
    for (size_t i = 0; i < rank(); ++i) {
        // The exclusive bound itself must fit: a start of INT64_MAX with extent 1 gives none,
        // although its one site is a valid index.
        auto u = to_i64(Wide(start[i]) + Wide(shape[i]));
        if (!u)
            return std::nullopt;
        out[i] = *u;
    }
    return out;
}

bool IndexSpace::contains(const std::vector<int64_t>& point) const {
    if (!well_formed(*this) || point.size() != rank())
        return false;
    for (size_t i = 0; i < rank(); ++i) {
        // This test has to come first: with a point below the start, the unsigned subtraction
        // would wrap to a huge offset.
        if (point[i] < start[i])
            return false;
        // Exact: the difference of two int64 values with point >= start fits 64 unsigned bits.
        uint64_t offset = static_cast<uint64_t>(point[i]) - static_cast<uint64_t>(start[i]);
        // Comparing the offset with the extent avoids forming start + shape, which may not fit. An
        // extent of 0 rejects every point.
        if (offset >= shape[i])
            return false;
    }
    return true;
}

std::optional<IndexSpace> IndexSpace::shift(const std::vector<int64_t>& offsets) const {
    if (!well_formed(*this) || offsets.size() > rank())
        return std::nullopt;
    IndexSpace out = *this;
    for (size_t i = 0; i < offsets.size(); ++i) {
        auto s = checked::add<int64_t>(start[i], offsets[i]);
        if (!s)
            return std::nullopt;
        out.start[i] = *s;
    }
    return out;
}

std::optional<IndexSpace> IndexSpace::exterior(const Footprint& footprint) const {
    return grown(footprint, GrowDir::Outward);
}

std::optional<IndexSpace> IndexSpace::interior(const Footprint& footprint) const {
    return grown(footprint, GrowDir::Inward);
}

// Moves each start by the footprint's lo and changes the extent by its width, hi - lo. With (-1,
// 1) on 0..10, Outward gives -1..11 and Inward gives 1..9. A pair with hi below lo has width 0,
// but its lo still moves the start. Axes past the footprint's end stay unchanged.
std::optional<IndexSpace> IndexSpace::grown(const Footprint& footprint, GrowDir dir) const {
    if (!well_formed(*this) || footprint.size() > rank())
        return std::nullopt;
    IndexSpace out = *this;
    for (size_t i = 0; i < footprint.size(); ++i) {
        auto [lo, hi] = footprint[i];
        Wide w = Wide(hi) - Wide(lo);
        uint64_t width = w > 0 ? static_cast<uint64_t>(w) : 0; // below 2^64: hi - lo of int64s
        if (dir == GrowDir::Outward) {
            auto s = checked::add<int64_t>(start[i], lo);
            auto e = checked::add<uint64_t>(shape[i], width);
            if (!s || !e)
                return std::nullopt;
            out.start[i] = *s;
            out.shape[i] = *e;
        } else {
            auto s = checked::sub<int64_t>(start[i], lo);
            if (!s)
                return std::nullopt;
            out.start[i] = *s;
            // A stencil wider than the axis leaves an empty one; the plain subtraction would wrap.
            out.shape[i] = width > shape[i] ? 0 : shape[i] - width;
        }
    }
    return out;
}

// Each end becomes a position from 0 to the extent, and the start then moves by the lower one.
// rel(1..-1) on 5..15 has n = 10, l = 1 and m = 9, which gives 6..14.
std::optional<IndexSpace> IndexSpace::rel(const std::vector<Rel::Span>& ranges) const {
    if (!well_formed(*this) || ranges.size() > rank())
        return std::nullopt;
    IndexSpace out = *this;
    for (size_t i = 0; i < ranges.size(); ++i) {
        uint64_t n = shape[i];
        uint64_t l = value::resolve_rel(ranges[i].lo, n);
        uint64_t m = value::resolve_rel(ranges[i].hi, n);
        // Makes an inclusive end exclusive: ..=2 becomes 3 on an axis of 10. An end already at n
        // stays there, so the result cannot run past the axis.
        if (ranges[i].inclusive && m < n)
            ++m;
        auto s = to_i64(Wide(start[i]) + Wide(l));
        if (!s)
            return std::nullopt;
        out.start[i] = *s;
        // Ends in reverse order give an empty axis placed at l.
        out.shape[i] = m < l ? 0 : m - l;
    }
    return out;
}

// The first r parts take one extra site each, so the parts cover the axis without gaps or overlap.
// Cutting 10 sites into 3 gives q = 3 and r = 1: sizes 4, 3, 3 at offsets 0, 4, 7. With more parts
// than sites, q is 0 and the parts from r on are empty.
std::optional<IndexSpace> IndexSpace::partition(uint64_t n, uint64_t k, size_t axis) const {
    if (!well_formed(*this) || n == 0 || k >= n || axis >= rank())
        return std::nullopt;
    uint64_t e = shape[axis];
    uint64_t q = e / n;
    uint64_t r = e % n;
    // Every offset and size is at most e, but the products are formed wide for clarity.
    Wide offset = k < r ? Wide(k) * Wide(q + 1) : Wide(r) * Wide(q + 1) + Wide(k - r) * Wide(q);
    uint64_t size = k < r ? q + 1 : q;
    auto s = to_i64(Wide(start[axis]) + offset);
    if (!s)
        return std::nullopt;
    IndexSpace out = *this;
    out.start[axis] = *s;
    out.shape[axis] = size;
    return out;
}

std::optional<IndexSpace> IndexSpace::tile(const std::vector<uint64_t>& grid,
                                           const std::vector<uint64_t>& coords) const {
    if (grid.size() != rank() || coords.size() != rank())
        return std::nullopt;
    std::optional<IndexSpace> out = *this;
    // Step i changes axis i alone, so each partition sees the extent its axis had at the outset.
    // The loop ends at the first axis that fails, before an empty optional could be dereferenced.
    for (size_t i = 0; i < rank() && out; ++i)
        out = out->partition(grid[i], coords[i], i);
    return out;
}

std::string IndexSpace::text() const {
    std::string out;
    // Prints one axis as start..end. The end is formed in 128 bits, so a box for which upper()
    // gives none still prints its true end; a missing start reads as 0.
    auto axis = [&](size_t i) {
        int64_t s = i < start.size() ? start[i] : 0;
        append_wide(out, s);
        out += "..";
        append_wide(out, Wide(s) + Wide(shape[i]));
    };
    if (rank() == 1) {
        axis(0);
        return out;
    }
    out += '[';
    for (size_t i = 0; i < rank(); ++i) {
        if (i)
            out += ", ";
        axis(i);
    }
    return out + "]";
}

namespace {

template <typename T> void append_ints(std::string& out, const std::vector<T>& xs) {
    out += '[';
    for (size_t i = 0; i < xs.size(); ++i) {
        if (i)
            out += ", ";
        out += std::to_string(xs[i]);
    }
    out += ']';
}

} // namespace

std::string debug_text(const IndexSpace& s) {
    std::string out = "IndexSpace { start: ";
    append_ints(out, s.start);
    out += ", shape: ";
    append_ints(out, s.shape);
    return out + " }";
}

std::string debug_text(const Rel& r) {
    if (auto s = r.if_site())
        return "Site(" + std::to_string(s->index) + ")";
    const Rel::Span s = *r.if_span();
    return "Span { lo: " + std::to_string(s.lo) + ", hi: " + std::to_string(s.hi) +
           ", inclusive: " + (s.inclusive ? "true" : "false") + " }";
}

namespace value {

// The result lies in 0..n, which rel relies on. With n = 10, -1 gives 9, -12 gives 0 and 12 gives
// 10.
uint64_t resolve_rel(int64_t i, uint64_t n) {
    if (i >= 0)
        return std::min(static_cast<uint64_t>(i), n);
    // |i| without negating INT64_MIN.
    uint64_t mag = static_cast<uint64_t>(-(i + 1)) + 1;
    return n > mag ? n - mag : 0;
}

} // namespace value
} // namespace glimmer
