/*
 * Builds, compares and prints arrays held as a flat run of numbers with a shape, a fiber and an
 * optional start. make checks that these parts agree, while series, colors and like put them
 * together unchecked and rely on their arguments. make and located store an all-zero start as an
 * empty one; space() expands it again, and box_str and equality look at the stored form.
 */
#include "value/store.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"

namespace glimmer {

namespace {

// Also true for an empty list, for which clearing changes nothing.
bool all_zero(const std::vector<int64_t>& xs) {
    return std::all_of(xs.begin(), xs.end(), [](int64_t x) { return x == 0; });
}

} // namespace

SiteWrite SiteWrite::with_capacity(const Elem& elem, uint64_t sites) {
    SiteWrite w;
    // Capacity is a hint: a size beyond what could ever be stored is left to the pushes.
    auto n = checked::mul<uint64_t>(sites, elem.dim());
    if (n && *n <= w.data.max_size())
        w.data.reserve(*n);
    return w;
}

std::optional<uint64_t> ArrayData::site_count(const std::vector<uint64_t>& shape) {
    for (uint64_t e : shape)
        if (e == 0)
            return 0;
    return checked::product<uint64_t>(shape);
}

// The data must hold exactly sites × components: shape {3, 4} with a three-component fiber needs
// 36 numbers, and a shape with a zero extent needs none. Both factors and their product are
// checked for overflow before the comparison, so a wrapped product cannot match by accident.
std::optional<ArrayData> ArrayData::make(std::vector<uint64_t> shape, Elem elem, Components data,
                                         std::vector<int64_t> start) {
    auto count = site_count(shape);
    auto dim = elem.checked_dim();
    if (!count || !dim)
        return std::nullopt;
    auto comps = checked::mul<uint64_t>(*count, *dim);
    if (!comps || *comps != data.size())
        return std::nullopt;
    if (!start.empty()) {
        if (start.size() != shape.size())
            return std::nullopt;
        // Every axis's exclusive upper bound must be an index too.
        IndexSpace box{start, shape};
        if (!box.upper())
            return std::nullopt;
        // Equality compares starts as stored, so without this an array given {0, 0} would differ
        // from the same one given no start.
        if (all_zero(start))
            start.clear();
    }
    return ArrayData{std::move(shape), std::move(elem), std::move(data), std::move(start)};
}

Numbers shared_data(const std::shared_ptr<const ArrayData>& a) {
    return Numbers::view(a, a->data.data(), a->data.size());
}

ArrayData ArrayData::series(Components values) {
    // Taken before values is moved into the array.
    uint64_t n = values.size();
    return ArrayData{{n}, Elem::real(), std::move(values), {}};
}

ArrayData ArrayData::colors(const std::vector<std::array<double, 3>>& colors) {
    Components data;
    data.reserve(colors.size() * 3);
    for (const auto& c : colors)
        data.insert(data.end(), c.begin(), c.end());
    return ArrayData{{static_cast<uint64_t>(colors.size())}, Elem::color(), std::move(data), {}};
}

// Nothing is checked here: new_data must hold new_elem.dim() components for each site of this
// array's shape.
ArrayData ArrayData::like(Elem new_elem, Components new_data) const {
    return ArrayData{shape, std::move(new_elem), std::move(new_data), start};
}

uint64_t ArrayData::count() const {
    return site_count(shape).value_or(std::numeric_limits<uint64_t>::max());
}

IndexSpace ArrayData::space() const {
    IndexSpace s;
    s.shape = shape;
    // A start of another length than the shape is read as all zeros, so the box returned has one
    // start per axis.
    if (start.size() == shape.size())
        s.start = start;
    else
        s.start.assign(shape.size(), 0);
    return s;
}

// Called on an expiring array, so its numbers are moved along, not copied. Unlike make, it does
// not test whether start + extent still fits an index; that is left to the caller.
ArrayData ArrayData::located(std::vector<int64_t> starts) && {
    assert(starts.empty() || starts.size() == shape.size());
    if (all_zero(starts))
        starts.clear();
    start = std::move(starts);
    return std::move(*this);
}

std::array<double, 4> ArrayData::quat_at(uint64_t i) const {
    // Dividing the size, instead of multiplying i by 4, keeps a huge i from overflowing. Trailing
    // numbers short of a full group of four do not count as a site.
    if (i >= data.size() / 4)
        return {1.0, 0.0, 0.0, 0.0};
    const double* q = data.data() + i * 4;
    return {q[0], q[1], q[2], q[3]};
}

std::array<double, 3> ArrayData::color_at(uint64_t i) const {
    uint64_t c = count();
    // Must precede the remainder below, which would otherwise divide by zero. With 4 sites,
    // position 6 reads site 2.
    if (c == 0)
        return {0.0, 0.0, 0.0};
    uint64_t j = i % c;
    // The count comes from the shape, so the data's own length is tested too before reading.
    if (j >= data.size() / 3)
        return {0.0, 0.0, 0.0};
    const double* p = data.data() + j * 3;
    return {p[0], p[1], p[2]};
}

std::pair<double, double> ArrayData::complex_at(std::span<const double> comps) {
    assert(comps.size() >= 2);
    // With assertions compiled out, a short site gets this far, and the size tests keep the reads
    // inside it.
    return {comps.size() > 0 ? comps[0] : 0.0, comps.size() > 1 ? comps[1] : 0.0};
}

std::vector<std::array<double, 3>> ArrayData::as_colors() const {
    std::vector<std::array<double, 3>> out;
    out.reserve(data.size() / 3);
    for (size_t i = 0; i + 3 <= data.size(); i += 3)
        out.push_back({data[i], data[i + 1], data[i + 2]});
    return out;
}

// A 2x3 array starting at (-1, 0) reads as [-1..1, 0..3], since the ends show the extents as well.
std::string ArrayData::box_str() const {
    if (!start.empty())
        return space().text();
    return shape_str();
}

std::string ArrayData::shape_str() const {
    std::string out;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i)
            out += 'x';
        out += std::to_string(shape[i]);
    }
    return out;
}

bool operator==(const ArrayData& a, const ArrayData& b) {
    // The sizes must match before the loop, which indexes both arrays by a's length.
    if (a.shape != b.shape || !(a.elem == b.elem) || a.data.size() != b.data.size())
        return false;
    for (size_t i = 0; i < a.data.size(); ++i)
        if (!(a.data[i] == b.data[i]))
            return false;
    return a.start == b.start;
}

// Prints the start as stored, so an array at the origin shows an empty list there.
std::string debug_text(const ArrayData& a) {
    std::string out = "ArrayData { shape: [";
    for (size_t i = 0; i < a.shape.size(); ++i) {
        if (i)
            out += ", ";
        out += std::to_string(a.shape[i]);
    }
    out += "], elem: " + debug_text(a.elem) + ", data: [";
    for (size_t i = 0; i < a.data.size(); ++i) {
        if (i)
            out += ", ";
        value::append_debug_f64(out, a.data[i]);
    }
    out += "], start: [";
    for (size_t i = 0; i < a.start.size(); ++i) {
        if (i)
            out += ", ";
        out += std::to_string(a.start[i]);
    }
    return out + "] }";
}

} // namespace glimmer
