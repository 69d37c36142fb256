#pragma once
// How the canvases read their elements' columns and map data values to pixels. Private to
// the painter's sources.
//
// Colour columns are read by site, cyclically (an empty column gives black); number columns
// (widths, sizes, angles) cyclically by entry, NaN when empty; position columns directly.

#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "paint/chrome.h"
#include "value/view_value.h"

namespace glimmer::paint::cols {

// Either class of column, read in place.
using Col = std::shared_ptr<const ArrayData>;

inline vector::PaintColor color(const Col& c, uint64_t i) {
    if (!c)
        return encode_rgb({0.0, 0.0, 0.0});
    return encode_rgb(c->color_at(i));
}

inline double number(const Col& c, uint64_t i) {
    if (!c || c->data.empty())
        return NAN;
    return c->data[i % c->data.size()];
}

inline size_t length(const Col& c) {
    return c ? c->data.size() : 0;
}

inline uint64_t sites(const Col& c) {
    return c ? c->count() : 0;
}

// Position i, NaN beyond the column (an inconsistent element reads as unusable there).
inline double at(const Col& c, uint64_t i) {
    return c && i < c->data.size() ? c->data[i] : NAN;
}

// Whether v can stand on an axis: finite, and above 0 on a logarithmic one.
inline bool usable(double v, bool log) {
    return std::isfinite(v) && (!log || v > 0.0);
}

// Vertices per primitive of a mesh element: three for faces (triangles), two for edges.
template <typename Mesh> inline constexpr uint32_t mesh_arity = std::is_same_v<Mesh, ElemVal::Faces> ? 3 : 2;

// The axis transform: log10 on a logarithmic axis.
inline double T(double v, bool log) {
    return log ? std::log10(v) : v;
}

} // namespace glimmer::paint::cols
