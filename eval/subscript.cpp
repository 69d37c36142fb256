// Subscripts: a List, a field or one fiber value read by its evaluated selectors; the rows of
// a Map member; a site read as coordinates.
//
// Sections: texts; resolving a selector against an axis; Lists and fields; one fiber value;
// sites; member rows.
//
// Coordinates and extents come from documents and data files. Every comparison of a stated
// coordinate with a box is made in 128 bits, so a selector at the edge of the 64-bit range
// is refused or kept by what it means, never by a wrapped sum.
#include "eval/subscript.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

#include "base/checked.h"
#include "value/map.h"

namespace glimmer::eval {

namespace {

using Wide = __int128;

// ---- Texts ---------------------------------------------------------------------------------

std::string wide_text(Wide v) {
    if (v == 0)
        return "0";
    const bool negative = v < 0;
    std::string digits;
    while (v != 0) {
        int d = static_cast<int>(v % 10);
        digits.push_back(static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    if (negative)
        digits.push_back('-');
    return {digits.rbegin(), digits.rend()};
}

// The box refusals quote: every axis as start..end inside brackets, for one axis too.
std::string box_text(const ArrayData& a) {
    std::string out = "[";
    for (std::size_t k = 0; k < a.rank(); ++k) {
        const Wide start = a.start.empty() ? 0 : a.start[k];
        if (k)
            out += ", ";
        out += wide_text(start) + ".." + wide_text(start + Wide(a.shape[k]));
    }
    return out + "]";
}

// ---- Resolving a selector against an axis --------------------------------------------------

Msg outside_site(std::int64_t at, std::string_view box) {
    return "site " + std::to_string(at) + " is outside this field's box " + std::string(box) +
           " — a subscript is a global coordinate, and `rel` counts from an axis's own ends (`rel(-1)` is "
           "the last "
           "site)";
}

Msg outside_rel(std::int64_t i, std::string_view box, std::uint64_t extent) {
    return "`rel(" + std::to_string(i) + ")` reaches outside this field's box " + std::string(box) +
           ", which holds " + std::to_string(extent) + " site(s) on this axis";
}

} // namespace

Result<AxisSel, Msg> resolve_sel(const SelVal& sel, std::int64_t start, std::uint64_t extent,
                                 std::string_view box) {
    const Wide a = start;
    const Wide end_of_box = a + Wide(extent);
    if (const auto* i = std::get_if<SelVal::Int>(&sel.v)) {
        if (Wide(i->at) < a || Wide(i->at) >= end_of_box)
            return outside_site(i->at, box);
        return AxisSel{static_cast<std::uint64_t>(Wide(i->at) - a), 1, i->at, false};
    }
    if (const auto* r = std::get_if<SelVal::Range>(&sel.v)) {
        const Wide lo = r->lo ? Wide(*r->lo) : a;
        Wide end = end_of_box;
        if (r->hi)
            end = r->inclusive ? Wide(*r->hi) + 1 : Wide(*r->hi);
        // A reversed range is empty, not refused.
        end = std::max(end, lo);
        if (lo < a || end > end_of_box)
            return "the restriction " + wide_text(lo) + ".." + wide_text(end) +
                   " reaches outside this field's box " + std::string(box) +
                   " — a range subscript states a sub-box of it";
        return AxisSel{static_cast<std::uint64_t>(lo - a), static_cast<std::uint64_t>(end - lo),
                       static_cast<std::int64_t>(lo), true};
    }
    const Rel& rel = std::get<SelVal::Rel>(sel.v).rel;
    if (const std::optional<Rel::Site> s = rel.if_site()) {
        const Wide k = s->index < 0 ? Wide(s->index) + Wide(extent) : Wide(s->index);
        if (k < 0 || k >= Wide(extent))
            return outside_rel(s->index, box, extent);
        const Wide global = a + k;
        if (global > Wide(INT64_MAX))
            return outside_rel(s->index, box, extent);
        return AxisSel{static_cast<std::uint64_t>(k), 1, static_cast<std::int64_t>(global), false};
    }
    const Rel::Span span = *rel.if_span();
    const std::uint64_t lo = value::resolve_rel(span.lo, extent);
    const std::uint64_t hi = value::resolve_rel(span.hi, extent);
    const Wide end = std::min(span.inclusive ? Wide(hi) + 1 : Wide(hi), Wide(extent));
    const Wide count = std::max(end - Wide(lo), Wide(0));
    const Wide global = a + Wide(lo);
    // An empty span at the very end of a box that reaches the 64-bit limit starts one past it.
    const std::int64_t at = global > Wide(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(global);
    return AxisSel{lo, static_cast<std::uint64_t>(count), at, true};
}

namespace {

// ---- Lists and fields ----------------------------------------------------------------------

Answer list_subscript(const Value::List& items, std::span<const SelVal> sels) {
    if (sels.size() != 1)
        return Msg("a List is one-dimensional — one subscript only");
    // The box is written only for a refusal: a loop reads `s[rel(-1)]` at every step.
    auto axis = resolve_sel(sels.front(), 0, items.size(), "");
    if (!axis)
        return resolve_sel(sels.front(), 0, items.size(), "0.." + std::to_string(items.size())).error();
    if (!axis->keep)
        return items[axis->offset];
    auto first = items.begin() + static_cast<std::ptrdiff_t>(axis->offset);
    return Value::list(Value::List(first, first + static_cast<std::ptrdiff_t>(axis->count)));
}

// Copies the kept sub-box of `a` row-major: one contiguous run per position of the axes
// before the last, moved like an odometer, so no site costs a division or a Value.
Components copy_sub_box(const ArrayData& a, std::span<const AxisSel> axes, std::uint64_t dim) {
    const std::size_t r = axes.size();
    std::uint64_t total = 1;
    for (const AxisSel& s : axes)
        total *= s.count; // at most the base's count, which fits with its data
    Components out;
    if (total == 0 || dim == 0)
        return out;
    out.reserve(total * dim);
    std::vector<std::uint64_t> stride(r, 1);
    for (std::size_t k = r - 1; k > 0; --k)
        stride[k - 1] = stride[k] * a.shape[k];
    std::uint64_t pos = 0;
    for (std::size_t k = 0; k < r; ++k)
        pos += axes[k].offset * stride[k];
    const std::uint64_t run = axes[r - 1].count * dim;
    std::vector<std::uint64_t> ctr(r, 0);
    while (true) {
        const double* from = a.data.data() + pos * dim;
        out.insert(out.end(), from, from + run);
        // The next run: the axes before the last advance like an odometer.
        std::size_t k = r - 1;
        while (true) {
            if (k == 0)
                return out;
            --k;
            pos += stride[k];
            if (++ctr[k] < axes[k].count)
                break;
            pos -= axes[k].count * stride[k];
            ctr[k] = 0;
        }
    }
}

Answer field_subscript(const ArrayData& a, std::span<const SelVal> sels) {
    const std::size_t r = a.rank();
    if (sels.size() != r)
        return "the brackets name every axis: this field's box has rank " + std::to_string(r) +
               " and the subscript states " + std::to_string(sels.size()) +
               " selector(s) — one per axis, with `f[1, ..]` keeping a whole axis and a site naming them all "
               "(R:subscript-type)";
    // A loop reads `s[rel(-1)]` or `f[i, j]` at every step: a few axes are resolved without
    // an allocation.
    constexpr std::size_t FEW = 4;
    std::array<AxisSel, FEW> few;
    std::vector<AxisSel> many(r > FEW ? r : 0);
    const std::span<AxisSel> axes = r > FEW ? std::span<AxisSel>(many) : std::span<AxisSel>(few).first(r);
    bool one_site = true;
    for (std::size_t k = 0; k < r; ++k) {
        const std::int64_t start = a.start.empty() ? 0 : a.start[k];
        // The box is written only for a refusal.
        auto s = resolve_sel(sels[k], start, a.shape[k], "");
        if (!s)
            return resolve_sel(sels[k], start, a.shape[k], box_text(a)).error();
        axes[k] = *s;
        one_site = one_site && !s->keep;
    }
    // A point on every axis: the one site's value, read in place rather than built as a
    // rank-0 sub-box that a scalar fiber would fold away at once.
    if (one_site) {
        std::uint64_t site = 0;
        std::uint64_t stride = 1;
        for (std::size_t k = r; k-- > 0;) {
            site += axes[k].offset * stride;
            stride *= a.shape[k];
        }
        if (a.elem.is_scalar())
            return Value::scalar_site(a.elem, a.data[site]);
        const std::uint64_t dim = a.elem.dim();
        const double* from = a.data.data() + site * dim;
        return Value::array(ArrayData{{}, a.elem, Components(from, from + dim), {}});
    }
    ArrayData out;
    out.elem = a.elem;
    out.data = copy_sub_box(a, axes, a.elem.dim());
    std::vector<std::int64_t> starts;
    for (const AxisSel& s : axes) {
        if (!s.keep)
            continue;
        out.shape.push_back(s.count);
        starts.push_back(s.at);
    }
    return Value::array(std::move(out).located(std::move(starts)));
}

// ---- One fiber value -----------------------------------------------------------------------

Msg ordinal_refusal(const Elem& e) {
    return "a component is named by its Int ordinal, counted from 0 — a range and a `rel` mark read a "
           "field's box, "
           "and " +
           e.type_text() + " is the fiber's one value over the point box (R:subscript-type)";
}

Msg no_component(const Elem& e, std::int64_t i) {
    return "fiber " + e.type_text() + " has no component " + std::to_string(i);
}

// One index of a component: an Int selector below `bound`.
Result<std::uint64_t, Msg> ordinal(const Elem& e, const SelVal& sel, std::uint64_t bound) {
    const auto* i = std::get_if<SelVal::Int>(&sel.v);
    if (!i)
        return ordinal_refusal(e);
    if (i->at < 0 || static_cast<std::uint64_t>(i->at) >= bound)
        return no_component(e, i->at);
    return static_cast<std::uint64_t>(i->at);
}

// Stored linear, read as sRGB.
double srgb_encoded(double c) {
    if (c <= 0.0031308)
        return 12.92 * c;
    return 1.055 * std::pow(c, 0.4166666666666667) - 0.055;
}

// The entry (i, j) of a matrix or metric: its place in the stored components.
Result<std::uint64_t, Msg> fiber_component(const Elem& e, std::span<const SelVal> sels,
                                           std::string_view label, std::uint64_t rows, std::uint64_t cols) {
    if (sels.size() != 2)
        return "an entry of a " + e.type_text() + " is named by its pair of indices, `" + std::string(label) +
               "` — this subscript states " + std::to_string(sels.size()) + " selector(s) (R:subscript-type)";
    auto i = ordinal(e, sels[0], rows);
    if (!i)
        return std::move(i).error();
    auto j = ordinal(e, sels[1], cols);
    if (!j)
        return std::move(j).error();
    if (e.is(Elem::Kind::Mat))
        return *i * cols + *j;
    // The upper triangle row by row: (i, j) and (j, i) are one component.
    const std::uint64_t n = rows;
    const std::uint64_t m = std::min(*i, *j);
    const std::uint64_t d = *i > *j ? *i - *j : *j - *i;
    return m * (2 * n + 1 - m) / 2 + d;
}

Answer fiber_subscript(const ArrayData& a, std::span<const SelVal> sels) {
    const Elem& e = a.elem;
    const std::span<const double> comps = a.data;
    switch (e.kind()) {
    case Elem::Kind::SO2:
    case Elem::Kind::SO3:
        return e.type_text() + " stores its chart internally, and a component would read the chart — `log` "
                               "reads the algebra's "
                               "coordinates (R:subscript-type)";
    case Elem::Kind::Form:
        return e.type_text() + " packs its components in a stated basis order that a flat index would expose "
                               "— `@` pairs a form "
                               "with a vector (R:subscript-type)";
    case Elem::Kind::Product:
        return e.type_text() + " names its components — " + e.def().names() +
               " — and `.name` reads one; a bracket reads a site of a field (R:product-fiber)";
    case Elem::Kind::Real:
    case Elem::Kind::Int:
    case Elem::Kind::Bool:
        return "cannot index " + e.type_text();
    case Elem::Kind::Mat:
    case Elem::Kind::Metric: {
        const bool mat = e.is(Elem::Kind::Mat);
        const std::uint64_t rows = mat ? e.rows() : e.dimension();
        const std::uint64_t cols = mat ? e.cols() : e.dimension();
        auto at = fiber_component(e, sels, mat ? "m[i, j]" : "g[i, j]", rows, cols);
        if (!at)
            return std::move(at).error();
        if (*at >= comps.size())
            return no_component(e, std::get<SelVal::Int>(sels[0].v).at);
        return Value::real(comps[*at]);
    }
    case Elem::Kind::Vec:
    case Elem::Kind::Color:
    case Elem::Kind::Complex:
    case Elem::Kind::Site:
        break;
    }
    if (sels.size() != 1)
        return "fiber " + e.type_text() + " states one component index, and this subscript states " +
               std::to_string(sels.size());
    const std::uint64_t bound = e.is(Elem::Kind::Color) ? 3 : e.is(Elem::Kind::Complex) ? 2 : e.width();
    auto i = ordinal(e, sels[0], bound);
    if (!i)
        return std::move(i).error();
    if (e.is(Elem::Kind::Vec)) {
        const Elem& inner = e.element();
        const std::uint64_t w = inner.dim();
        ArrayData one;
        one.elem = inner;
        if (w > 0 && (*i + 1) * w <= comps.size())
            one.data = Components(comps.begin() + static_cast<std::ptrdiff_t>(*i * w),
                                  comps.begin() + static_cast<std::ptrdiff_t>((*i + 1) * w));
        return Value::array(std::move(one));
    }
    if (*i >= comps.size())
        return no_component(e, static_cast<std::int64_t>(*i));
    const double c = comps[*i];
    if (e.is(Elem::Kind::Color))
        return Value::real(srgb_encoded(c));
    if (e.is(Elem::Kind::Site))
        return Value::integer(checked::saturating_i64(c));
    return Value::real(c);
}

} // namespace

std::optional<Value> point_item(const Value& base, const SelVal& sel) {
    const std::optional<std::uint64_t> at = point_at(base, sel);
    if (!at)
        return std::nullopt;
    if (const Value::List* items = base.if_list())
        return (*items)[*at];
    const ArrayData& a = *base.if_array();
    return Value::scalar_site(a.elem, a.data[*at]);
}

Answer subscript_value(const Value& base, std::span<const SelVal> sels) {
    if (sels.size() == 1)
        if (std::optional<Value> item = point_item(base, sels.front()))
            return std::move(*item);
    return subscript_resolved(base, sels);
}

Answer subscript_resolved(const Value& base, std::span<const SelVal> sels) {
    if (const Value::List* items = base.if_list())
        return list_subscript(*items, sels);
    if (const ArrayData* a = base.if_array())
        return a->rank() == 0 ? fiber_subscript(*a, sels) : field_subscript(*a, sels);
    return "cannot index " + base.type_name();
}

// ---- Sites ---------------------------------------------------------------------------------

Result<std::vector<std::int64_t>, Msg> site_coords(std::string_view prefix, std::string_view what,
                                                   const ArrayData& site, std::size_t rank) {
    assert(site.elem.is(Elem::Kind::Site) && "a site reads through this door");
    if (!site.elem.is(Elem::Kind::Site))
        return Msg("a site reads through this door");
    if (site.rank() != 0)
        return std::string(prefix) + std::string(what) + ", and this is a field of " +
               std::to_string(site.count()) +
               " sites — one position is what this reads, and a subscript picks one out";
    const std::uint64_t width = site.elem.width();
    if (width != rank)
        return std::string(prefix) + "this space has rank " + std::to_string(rank) + ", and this " +
               site.elem.type_text() + " names " + std::to_string(width) + " coordinate(s)";
    std::vector<std::int64_t> out;
    out.reserve(rank);
    for (std::size_t k = 0; k < rank && k < site.data.size(); ++k)
        out.push_back(checked::saturating_i64(site.data[k]));
    return out;
}

// ---- Member rows ---------------------------------------------------------------------------

Answer member_rows(std::span<const Value> args) {
    if (args.size() != 4 || !args[1].if_str())
        return Msg("rows of a member take a Map, a name and two bounds");
    const MapVal* map = args[0].if_map();
    if (!map)
        return "a Str index reads an entry of a Map, and this is " + args[0].type_name();
    const std::string key(*args[1].if_str());
    const std::int64_t* lo = args[2].if_int();
    if (!lo)
        return "a range's start is an Int, and this is " + args[2].type_name();
    const std::int64_t* hi = args[3].if_int();
    if (!hi)
        return "a range's end is an Int, and this is " + args[3].type_name();

    // Only the rows asked for are read, when the member is an unread field of a source.
    if (*lo >= 0 && *hi >= *lo)
        if (auto at = map->position(key)) {
            if (const IndexSpace* space = map->entries[*at].listed_field()) {
                const std::uint64_t leading = space->rank() == 0 ? 0 : space->shape[0];
                if (static_cast<std::uint64_t>(*hi) <= leading)
                    if (auto rows = map->rows(key, static_cast<std::uint64_t>(*lo),
                                              static_cast<std::uint64_t>(*hi - *lo)))
                        return std::move(*rows);
            }
        }

    const MapRead* read = map->get(key);
    if (!read)
        return args[0].entry(key).error();
    if (!read->ok())
        return read->error();
    const Value& v = read->value();
    const ArrayData* a = v.if_array();
    const std::size_t rank = a ? std::max<std::size_t>(a->rank(), 1) : 1;
    std::vector<SelVal> sels(rank, SelVal{SelVal::Range{}});
    sels.front() = SelVal{SelVal::Range{*lo, *hi, false}};
    return subscript_value(v, sels);
}

} // namespace glimmer::eval
