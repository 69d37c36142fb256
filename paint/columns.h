#pragma once
// How the canvases read their elements' columns and map data values to pixels. Private to
// the painter's sources.
//
// Colour columns are read by site, cyclically (an empty column gives black, a colour with a
// channel that is not a number gives none: its item is left out); number columns (widths,
// sizes, angles) cyclically by entry, NaN when empty; position columns directly.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "paint/chrome.h"
#include "value/view_value.h"

namespace glimmer::paint::cols {

// Either class of column, read in place.
using Col = std::shared_ptr<const ArrayData>;

inline std::optional<vector::PaintColor> color(const Col& c, uint64_t i) {
    if (!c)
        return encode_rgb({0.0, 0.0, 0.0});
    return item_color(c->color_at(i));
}

// Whether site i's colour has a channel that is not a number, so that its item is left out:
// `color` without encoding it.
inline bool missing(const Col& c, uint64_t i) {
    if (!c)
        return false;
    const auto rgb = c->color_at(i);
    return std::isnan(rgb[0]) || std::isnan(rgb[1]) || std::isnan(rgb[2]);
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
