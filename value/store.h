#pragma once
// Array storage: a field over a box of integer sites, each site `Elem::dim` consecutive
// floats in row-major order (last axis fastest). Inside a Value an ArrayData is shared
// behind a shared_ptr<const ArrayData> and never changed; every computation builds a new one.
//
// SiteRead and SiteWrite are the flat readers and builders the elementwise loops use, so
// that no loop builds per-site values.

#include <array>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/components.h"
#include "base/numbers.h"
#include "value/elem.h"
#include "value/space.h"

namespace glimmer {

// A read-only view of an array's components; valid while the array lives.
struct SiteRead {
    std::span<const double> data;
    uint64_t dim = 1;

    // The components of site i. The caller keeps i below the array's count.
    std::span<const double> at(uint64_t i) const {
        assert(dim == 0 || i < data.size() / dim);
        return data.subspan(i * dim, dim);
    }
};

// The growing component sequence of an array under construction. It checks nothing: the
// filler pushes exactly `Elem::dim` components per site, sites in row-major order.
struct SiteWrite {
    Components data;

    static SiteWrite with_capacity(const Elem& elem, uint64_t sites);
    void push(std::span<const double> comps) { data.insert(data.end(), comps.begin(), comps.end()); }
    void push(std::initializer_list<double> comps) { data.insert(data.end(), comps.begin(), comps.end()); }
    void push_comp(double x) { data.push_back(x); }
    Components finish() && { return std::move(data); }
};

// Invariants: data holds count * elem.dim() components (so the count fits 64 bits whenever
// the fiber has components); start is empty or one entry per axis, and never all zeros
// when built by `located`. Readers of files build arrays through `make`, which checks them.
struct ArrayData {
    std::vector<uint64_t> shape;
    Elem elem;
    Numbers data;
    std::vector<int64_t> start; // empty when every axis starts at 0

    // Checks the invariants with checked arithmetic; none when they fail. An all-zero start
    // is stored empty.
    static std::optional<ArrayData> make(std::vector<uint64_t> shape, Elem elem, Components data,
                                         std::vector<int64_t> start = {});
    // The site count of a shape: 1 for rank 0, 0 when an extent is 0, none beyond 64 bits.
    static std::optional<uint64_t> site_count(const std::vector<uint64_t>& shape);

    static ArrayData series(Components values);
    static ArrayData colors(const std::vector<std::array<double, 3>>& colors);

    // This array's shape and start with another fiber and data.
    ArrayData like(Elem elem, Components data) const;
    SiteRead read() const { return SiteRead{data, elem.dim()}; }
    size_t rank() const { return shape.size(); }
    // The number of sites (see the invariants; saturates where they are broken).
    uint64_t count() const;
    IndexSpace space() const;
    // The array with its start replaced: stored empty when no entry is non-zero.
    ArrayData located(std::vector<int64_t> starts) &&;

    bool is_series() const { return shape.size() == 1 && elem.is(Elem::Kind::Real); }

    // Site i of an SO3 array; the identity rotation when i is beyond the data.
    std::array<double, 4> quat_at(uint64_t i) const;
    // The colour at position i taken cyclically over the sites; black without sites.
    std::array<double, 3> color_at(uint64_t i) const;
    // The first two components of a site as (re, im); missing components read as 0.
    static std::pair<double, double> complex_at(std::span<const double> comps);
    // The data cut into consecutive triples, one colour per site.
    std::vector<std::array<double, 3>> as_colors() const;

    // [-1..2, 2..6] when a start is stored, otherwise the shape text.
    std::string box_str() const;
    // 3x4; 5 for one axis; empty for rank 0.
    std::string shape_str() const;
};

// An array shared as values hold it: its header and the header's shape and start, like its
// storage, count against the memory budget for as long as it lives, and are counted before
// the header is made, so that many small arrays cost what they hold.
inline std::shared_ptr<const ArrayData> shared_array(ArrayData a) {
    auto held = [](std::size_t capacity) { return capacity ? budget::allocated(capacity * sizeof(uint64_t)) : 0; };
    const std::size_t beside = held(a.shape.capacity()) + held(a.start.capacity());
    return std::allocate_shared<const ArrayData>(budget::CountingBeside<ArrayData>(beside), std::move(a));
}

// The numbers of `a` without a copy: a view over them that keeps `a` alive while it lives
// (base/numbers.h), for an array whose shape alone differs.
Numbers shared_data(const std::shared_ptr<const ArrayData>& a);

// Structural: shape, fiber, data numerically (NaN never equal, -0.0 equal to 0.0), start.
bool operator==(const ArrayData& a, const ArrayData& b);

std::string debug_text(const ArrayData& a);

namespace value::store {
using glimmer::SiteRead;
using glimmer::SiteWrite;
} // namespace value::store

} // namespace glimmer
