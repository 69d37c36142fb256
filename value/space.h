#pragma once
// Index spaces (the boxes of integer sites that fields live on) and relative indices.
//
// Starts, extents and offsets come from documents and data files, so every operation that
// adds or multiplies them is checked: it answers none where the true result leaves the
// 64-bit range (or a precondition its caller owns is broken), and the caller words the
// refusal. Nothing here wraps around.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace glimmer {

// A relative index, counted from the end of an axis when negative.
//
// Held as its ends and a tag in 24 bytes, plain bytes, so that a value holding one stays as
// small as a number's: a Site is read back from `lo` alone (its `hi` stays 0, so equality
// compares the fields whole).
class Rel {
public:
    struct Site {
        int64_t index = 0;
        friend bool operator==(const Site&, const Site&) = default;
    };
    struct Span {
        int64_t lo = 0;
        int64_t hi = 0;
        bool inclusive = false;
        friend bool operator==(const Span&, const Span&) = default;
    };

    Rel() = default;
    Rel(Site s) : lo_(s.index) {}
    Rel(Span s) : lo_(s.lo), hi_(s.hi), form_(s.inclusive ? Form::SpanThrough : Form::SpanUntil) {}
    static Rel site(int64_t index) { return Rel(Site{index}); }
    static Rel span(int64_t lo, int64_t hi, bool inclusive) { return Rel(Span{lo, hi, inclusive}); }

    // Copies: a Rel holds neither a Site nor a Span to point at.
    std::optional<Site> if_site() const {
        if (form_ != Form::Site)
            return std::nullopt;
        return Site{lo_};
    }
    std::optional<Span> if_span() const {
        if (form_ == Form::Site)
            return std::nullopt;
        return Span{lo_, hi_, form_ == Form::SpanThrough};
    }

    // rel(-1), rel(1..-1), rel(0..=2)
    std::string text() const;

    friend bool operator==(const Rel&, const Rel&) = default;

private:
    enum class Form : uint8_t { Site, SpanUntil, SpanThrough };
    int64_t lo_ = 0;
    int64_t hi_ = 0;
    Form form_ = Form::Site;
};

static_assert(sizeof(Rel) <= 24 && std::is_trivially_copyable_v<Rel>, "a Rel is held in a value as plain bytes");

// Per axis the (lo, hi) offsets that a stencil reaches, from the first axis.
using Footprint = std::vector<std::pair<int64_t, int64_t>>;

enum class GrowDir : uint8_t { Outward, Inward };

// Axis i covers start[i] up to, not including, start[i] + shape[i]. A rank-0 space has one site.
struct IndexSpace {
    std::vector<int64_t> start;
    std::vector<uint64_t> shape;

    static IndexSpace with_shape(std::vector<uint64_t> shape);

    size_t rank() const { return shape.size(); }
    // The product of the extents (1 for rank 0, 0 when an extent is 0); none beyond 64 bits.
    std::optional<uint64_t> count() const;
    // Exclusive upper bound per axis; none when one leaves the 64-bit range.
    std::optional<std::vector<int64_t>> upper() const;
    bool contains(const std::vector<int64_t>& point) const;

    // One offset per leading axis (fewer leave later axes unchanged).
    std::optional<IndexSpace> shift(const std::vector<int64_t>& offsets) const;
    std::optional<IndexSpace> exterior(const Footprint& footprint) const;
    std::optional<IndexSpace> interior(const Footprint& footprint) const;
    std::optional<IndexSpace> grown(const Footprint& footprint, GrowDir dir) const;
    // One range per leading axis, each end resolved against the axis's extent.
    std::optional<IndexSpace> rel(const std::vector<Rel::Span>& ranges) const;
    // Part k of n near-equal parts along `axis`; none unless n >= 1, k < n and axis < rank.
    std::optional<IndexSpace> partition(uint64_t n, uint64_t k, size_t axis) const;
    // Partition on every axis: axis i cut into grid[i] parts and part coords[i] taken.
    std::optional<IndexSpace> tile(const std::vector<uint64_t>& grid,
                                   const std::vector<uint64_t>& coords) const;

    // 0..10 for one axis, [0..4, 0..5] otherwise, [] for rank 0.
    std::string text() const;

    friend bool operator==(const IndexSpace&, const IndexSpace&) = default;
};

std::string debug_text(const IndexSpace& s);
std::string debug_text(const Rel& r);

namespace value {

// A relative index resolved against an extent: a negative i is n + i (0 when that is not
// positive), any other is min(i, n).
uint64_t resolve_rel(int64_t i, uint64_t n);

} // namespace value
} // namespace glimmer
