/*
 * Turns a value into text for people, either in full or as a one-line summary. Both full-display
 * entry points start `display_value`, which switches on the kind and recurses through list items
 * and product fields, appending to one string and carrying the depth and the starting length so
 * that nested text counts against the same limits. Map entries and views are shown by their
 * summary instead of in full, so the display calls `preview` there. `preview` in turn falls back
 * to the display for kinds that have no shorter form, and the two must not hand the same kind back
 * and forth.
 */
#include "value/display.h"

// Sections: call texts; display of arrays; display of values; previews.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/budget.h"
#include "base/checked.h"
#include "value/cmap.h"
#include "value/fmt.h"
#include "value/map.h"
#include "value/view_value.h"

namespace glimmer::value {

namespace {

// Lists and arrays show this many items before the count.
constexpr size_t SHOWN = 8;
// 180/π. The camera preview uses it to turn the radians of `atan2` and `asin` into degrees.
constexpr double RAD_TO_DEG = 57.29577951308232;

const NumFmt FMT = [](double x) { return fmt::fmt_f64(x); };

// Appends to `out` without brackets, which the caller writes around it. An empty span adds
// nothing, so `vec_call` with no components gives "vec()".
void join(std::string& out, const NumFmt& f, std::span<const double> xs) {
    for (size_t i = 0; i < xs.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += f(xs[i]);
    }
}

std::string int_text(double x) {
    return std::to_string(checked::saturating_i64(x));
}

// The components of a rank-0 array's one site (fewer only where the storage is broken).
std::span<const double> site0(const ArrayData& a) {
    // `dim` answers the largest 64-bit number for a fiber too wide to count, so the smaller of it
    // and the storage size keeps `first` within the data.
    uint64_t dim = a.elem.dim();
    return std::span<const double>(a.data).first(static_cast<size_t>(std::min<uint64_t>(dim, a.data.size())));
}

// Declared early because arrays, product fields and lists recurse back into it. `depth` counts the
// nesting so far, and `from` is the length `out` had when the whole display began, so text the
// caller had already written does not use up DISPLAY_BYTES. Pass `from` on unchanged when
// recursing.
void display_value(std::string& out, const Value& v, size_t depth, size_t from);

// The preview of a deferred map's entry listed as a field or a group, from its listing alone:
// a field of 10^8 numbers would otherwise be read whole for the two it shows, and a group's
// records for its keys. Read or not, such an entry previews the same, so a map's display
// does not depend on what else touched it first. None for any other entry.
std::optional<std::string> listed_preview(const MapEntry& e) {
    if (!e.listed)
        return std::nullopt;
    // Keys joined by single spaces, the same form `preview` gives a map that has been read.
    if (const auto* group = std::get_if<Member::Group>(&e.listed->v)) {
        std::string out;
        for (size_t i = 0; i < group->keys.size(); ++i) {
            if (i > 0)
                out += ' ';
            out += group->keys[i];
        }
        return out;
    }
    const auto* field = std::get_if<Member::Field>(&e.listed->v);
    if (!field)
        return std::nullopt;
    std::string shape;
    for (size_t i = 0; i < field->space.shape.size(); ++i) {
        if (i)
            shape += 'x';
        shape += std::to_string(field->space.shape[i]);
    }
    // A count that comes back without a number is not taken for empty; the text then goes on to
    // state the shape and fiber.
    auto count = field->space.count();
    if (count && *count == 0)
        return shape + " (empty)";
    // A field of plain numbers says how many it holds, as its read preview does.
    const bool numbers = field->elem.is(Elem::Kind::Real) || field->elem.is(Elem::Kind::Int);
    // A one-axis Real field of 5 sites reads "n=5 Real", a 3 by 4 one "3x4 Real", and a one-axis
    // field of colours "5 Color".
    if (numbers && field->space.rank() == 1)
        return "n=" + shape + " " + field->elem.type_text();
    return shape + " " + field->elem.type_text();
}

// A product field of a rank-0 array as a value of its own: its slice of the site, made a rank-0
// array of the field's fiber (so a Real, Int or Bool field becomes a scalar).
Value field_value(const ArrayData& a, size_t i) {
    const ProductDef& def = a.elem.def();
    const Elem& fe = def.fields[i].second;
    // The offset is clamped to the storage first, so the subtraction on the next line cannot wrap
    // below zero. For a camera (focus 3 wide, pose 4, distance 1) field 1 starts at 3 and takes 4
    // numbers; with only 5 numbers stored it would take 2.
    uint64_t off = std::min<uint64_t>(def.offset(i), a.data.size());
    uint64_t len = std::min<uint64_t>(fe.dim(), a.data.size() - off);
    auto first = a.data.begin() + static_cast<std::ptrdiff_t>(off);
    return Value::array(ArrayData{{}, fe, Components(first, first + static_cast<std::ptrdiff_t>(len)), {}});
}

// Writes a single site as the call that would build it where its fiber has such a call. A case
// that breaks out of the switch, like a fiber with no case, ends in the bracketed type text on the
// last line.
void display_rank0(std::string& out, const ArrayData& a, size_t depth, size_t from) {
    std::span<const double> c = site0(a);
    // Components absent from short storage read as 0, so the fixed indexes below never run past
    // the span.
    auto at = [&](size_t i) { return i < c.size() ? c[i] : 0.0; };
    switch (a.elem.kind()) {
    case Elem::Kind::Vec:
        // Only vectors of Real print their components. In a vector of Complex, for instance, each
        // element takes two numbers of the flat storage, so joining them would show twice as many
        // components as it has; it shows its type instead.
        if (a.elem.element().is(Elem::Kind::Real)) {
            out += vec_call(FMT, c);
            return;
        }
        break;
    case Elem::Kind::Color:
        out += "hex(\"" + cmap::to_hex({at(0), at(1), at(2)}) + "\")";
        return;
    case Elem::Kind::Complex:
        out += "complex(" + fmt::fmt_f64(at(0)) + ", " + fmt::fmt_f64(at(1)) + ")";
        return;
    case Elem::Kind::Site:
        out += site_call(c);
        return;
    case Elem::Kind::SO2:
        out += rot2_call(FMT, at(0), at(1));
        return;
    case Elem::Kind::SO3:
        out += rot3_call(FMT, {at(0), at(1), at(2), at(3)});
        return;
    case Elem::Kind::Product: {
        const ProductDef& def = a.elem.def();
        out += def.ctor;
        out += '(';
        for (size_t i = 0; i < def.fields.size(); ++i) {
            if (i > 0)
                out += ", ";
            // With a constructor name the fields go by position, as in camera(a, b, c). Without
            // one they carry their names, as in (x: a, y: b).
            if (def.ctor.empty())
                out += def.fields[i].first + ": ";
            // One level deeper, so products nested in products also count toward DISPLAY_DEPTH.
            display_value(out, field_value(a, i), depth + 1, from);
        }
        out += ')';
        return;
    }
    default:
        break;
    }
    out += "<" + a.elem.type_text() + ">";
}

// "[a, b, … n=20]" over the first SHOWN items of a sequence of n.
template <typename Item> void bracketed(std::string& out, size_t n, Item item) {
    out += '[';
    // `item` appends its own text to `out`. With n = 20, items 0 to 7 are written and then the
    // count; with n = 8 the list is complete and no count follows; n = 0 gives "[]".
    for (size_t i = 0; i < std::min(n, SHOWN); ++i) {
        if (i > 0)
            out += ", ";
        item(i);
    }
    if (n > SHOWN)
        out += ", … n=" + std::to_string(n);
    out += ']';
}

void display_array(std::string& out, const ArrayData& a, size_t depth, size_t from) {
    if (a.rank() == 0) {
        display_rank0(out, a, depth, from);
        return;
    }
    if (a.rank() == 1) {
        // Real, Int and Bool take one number per site, so an index into the data is the index of
        // an item. Another fiber would need its width to find an item, and falls through to the
        // text of its type, rank and box.
        const Numbers& d = a.data;
        switch (a.elem.kind()) {
        case Elem::Kind::Real:
            bracketed(out, d.size(), [&](size_t i) { out += fmt::fmt_f64(d[i]); });
            return;
        case Elem::Kind::Int:
            bracketed(out, d.size(), [&](size_t i) { out += int_text(d[i]); });
            return;
        case Elem::Kind::Bool:
            bracketed(out, d.size(), [&](size_t i) { out += d[i] != 0.0 ? "true" : "false"; });
            return;
        default:
            break;
        }
    }
    out += "<Array<" + a.elem.type_text() + ", " + std::to_string(a.rank()) + "> " + a.box_str() + ">";
}

void display_value(std::string& out, const Value& v, size_t depth, size_t from) {
    // Checked on entry to each value, not while one is written, so a display may pass the limit by
    // the item in progress and by the closing brackets. Nesting level 64 is still shown and level
    // 65 becomes "…". The test must come before the switch, since it is what ends the recursion.
    if (depth > DISPLAY_DEPTH || out.size() - from > DISPLAY_BYTES) {
        out += "…";
        return;
    }
    switch (v.kind()) {
    case Value::Kind::Int:
        out += std::to_string(*v.if_int());
        return;
    case Value::Kind::Real:
        out += fmt::fmt_f64(*v.if_real());
        return;
    case Value::Kind::Bool:
        out += *v.if_bool() ? "true" : "false";
        return;
    case Value::Kind::Str:
        // A text is shown whole; under a memory budget, one that would take the display past
        // it is refused (as a bad_alloc) before it is copied.
        budget::check(out.size() + v.if_str()->size());
        out += '"';
        out += *v.if_str();
        out += '"';
        return;
    case Value::Kind::Array:
        display_array(out, *v.if_array(), depth, from);
        return;
    case Value::Kind::Range: {
        const Value::Range& r = *v.if_range();
        out += std::to_string(r.start) + (r.inclusive ? "..=" : "..") + std::to_string(r.end);
        return;
    }
    case Value::Kind::Space:
        out += v.if_space()->text();
        return;
    case Value::Kind::Rel:
        out += v.if_rel()->text();
        return;
    case Value::Kind::List: {
        const Value::List& items = *v.if_list();
        bracketed(out, items.size(), [&](size_t i) { display_value(out, items[i], depth + 1, from); });
        return;
    }
    case Value::Kind::Frame: {
        const Value::Frame& f = *v.if_frame();
        std::string ends = "[" + fmt::fmt_f64(f.lo) + ", " + fmt::fmt_f64(f.hi) + "]";
        // A frame that is not logarithmic reads as a bare interval; a logarithmic one needs the
        // call form, or its scale would be lost from the text.
        out += f.scale == Scale::Log ? "frame(" + ends + ", \"log\")" : ends;
        return;
    }
    case Value::Kind::Ray:
        out += ray_call(v.if_ray()->origin, v.if_ray()->direction, FMT);
        return;
    case Value::Kind::Map: {
        // Entries whose read fails are left out; the map is never cut.
        out += '{';
        // Tracks whether anything has been written, which the index cannot tell: if entry 0 fails
        // to read, entry 1 is the first shown and must not begin with a comma.
        bool first = true;
        const MapVal& m = *v.if_map();
        for (size_t i = 0; i < m.entries.size(); ++i) {
            budget::check(out.size()); // a map of a million entries shows each of them
            // Asked before `m.at`, so that an entry whose listing is enough is not read.
            std::optional<std::string> shown = listed_preview(m.entries[i]);
            if (!shown) {
                const MapRead& read = m.at(i);
                if (!read.ok())
                    continue;
                // A summary, not a display: a map inside this map shows its keys alone, so nested
                // maps do not add recursion here.
                shown = preview(read.value());
            }
            if (!first)
                out += ", ";
            first = false;
            out += m.entries[i].key + ": " + *shown;
        }
        out += '}';
        return;
    }
    case Value::Kind::View: {
        // The separator dots of the summary become plain spaces: "block · 2 row(s)" displays as
        // "<block 2 row(s)>".
        std::string p = preview(v);
        std::string joined;
        // The body moves `i` itself, by 4 bytes over a separator and by 1 otherwise.
        for (size_t i = 0; i < p.size();) {
            if (p.compare(i, 4, " · ") == 0) { // the middle dot is two bytes in UTF-8
                joined += ' ';
                i += 4;
            } else {
                joined += p[i++];
            }
        }
        out += "<" + joined + ">";
        return;
    }
    case Value::Kind::Absent:
        out += "—";
        return;
    case Value::Kind::None:
        out += "none";
        return;
    }
}

// ---- previews ----

std::string preview_array(const Value& v, const ArrayData& a) {
    if (a.rank() == 0) {
        // Products compare by their fields and not by name or constructor, so the match is on
        // structure. If `as_camera` still gives nothing, the value is displayed like any other
        // single site.
        if (a.elem == CAMERA.elem()) {
            if (auto cam = as_camera(v)) {
                Vec3 view = cam->basis().view;
                // Azimuth comes from the x and y of the view direction and elevation from its z:
                // (0, 1, 0) gives 90 and 0 degrees. `asin` needs z within -1 to 1, and gives NaN
                // outside it.
                return "az " + fmt::fmt_f64(std::atan2(view[1], view[0]) * RAD_TO_DEG) + " el " +
                       fmt::fmt_f64(std::asin(view[2]) * RAD_TO_DEG);
            }
        }
        return display(v);
    }
    const std::string shape = a.shape_str();
    // Must precede the switch, where the colour case reads site 0.
    if (a.data.empty())
        return shape + " (empty)";
    const std::string n = "n=" + std::to_string(a.count());
    const std::string size = a.rank() == 1 ? n : shape;
    switch (a.elem.kind()) {
    case Elem::Kind::Color:
        return n + " " + cmap::to_hex(a.color_at(0)) + "…";
    case Elem::Kind::Complex:
        return n + " Complex";
    case Elem::Kind::SO2:
    case Elem::Kind::SO3:
        return n + " " + a.elem.type_text();
    case Elem::Kind::Bool: {
        size_t on = static_cast<size_t>(
            std::count_if(a.data.begin(), a.data.end(), [](double x) { return x != 0.0; }));
        return size + " Bool (" + std::to_string(on) + " true)";
    }
    case Elem::Kind::Real:
    case Elem::Kind::Int: {
        // Starting from an inverted range lets the first number set both ends: NaN, 3, 1 gives 3
        // to 3 and then 1 to 3. If nothing but NaN is met the range stays inverted, which is what
        // the test after the loop looks for. Infinities take part as ordinary numbers.
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (double x : a.data) {
            if (std::isnan(x))
                continue;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        // Not a number anywhere (a table's column whose every field is missing) has no range.
        if (lo > hi)
            return size + " all NaN";
        // Picks the formatter once, so the bounds of an Int array print without a fraction.
        std::string (*text)(double) = a.elem.is(Elem::Kind::Int) ? int_text : fmt::fmt_f64;
        return size + " [" + text(lo) + ", " + text(hi) + "]";
    }
    default:
        return shape + " " + a.elem.type_text();
    }
}

// The number of sites of a column: the product of its extents, 1 for rank 0.
std::string sites(const Column& c) {
    // A null column counts as 0 sites.
    return std::to_string(c ? c->count() : 0);
}

// Each alternative of the variant is named, and the last branch asserts the one that remains, so
// adding an alternative stops the build here until it has a text.
std::string preview_elem(const ElemVal& e) {
    using E = ElemVal;
    return std::visit(
        [](const auto& el) -> std::string {
            using T = std::decay_t<decltype(el)>;
            if constexpr (std::is_same_v<T, E::Line>) {
                return "line";
            } else if constexpr (std::is_same_v<T, E::Area>) {
                uint64_t n = el.x ? el.x->count() : 0;
                // A stepped area counts the intervals between its x values: 5 values give n=4. The
                // test for zero keeps an empty column from wrapping round to a huge count.
                if (el.step)
                    n = n > 0 ? n - 1 : 0;
                return "area n=" + std::to_string(n);
            } else if constexpr (std::is_same_v<T, E::Faces>) {
                // Indexes come three to a face, so 12 indexes give n=4; the edges below divide by
                // two in the same way. A missing index column gives 0.
                return "faces n=" + std::to_string((el.indexes ? el.indexes->count() : 0) / 3);
            } else if constexpr (std::is_same_v<T, E::Edges>) {
                return "edges n=" + std::to_string((el.indexes ? el.indexes->count() : 0) / 2);
            } else if constexpr (std::is_same_v<T, E::Marks>) {
                return "marks n=" + sites(el.at);
            } else if constexpr (std::is_same_v<T, E::Span>) {
                return "span [" + fmt::fmt_f64(el.lo) + ", " + fmt::fmt_f64(el.hi) + "]";
            } else if constexpr (std::is_same_v<T, E::Labels> || std::is_same_v<T, E::Labels2D>) {
                return "labels n=" + std::to_string(el.strings ? el.strings->size() : 0);
            } else if constexpr (std::is_same_v<T, E::Points>) {
                return "points n=" + sites(el.x);
            } else if constexpr (std::is_same_v<T, E::Cloud>) {
                return "points n=" + sites(el.at);
            } else {
                static_assert(std::is_same_v<T, E::Segments>);
                return "segments n=" + sites(el.x0);
            }
        },
        e.v);
}

std::string canvas(std::string_view kind, size_t elements, size_t controls) {
    return std::string(kind) + " · " + std::to_string(elements) + " element(s), " + std::to_string(controls) +
           " control(s)";
}

std::string preview_view(const ViewVal& view) {
    using V = ViewVal;
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, V::Elem>) {
                return preview_elem(x.elem);
            } else if constexpr (std::is_same_v<T, V::Canvas1D> || std::is_same_v<T, V::Canvas2D> ||
                                 std::is_same_v<T, V::Canvas3D>) {
                return canvas(view.kind_text(), x.elements.size(), x.controls.size());
            } else if constexpr (std::is_same_v<T, V::Block>) {
                return "block · " + std::to_string(x.rows.size()) + " row(s)";
            } else if constexpr (std::is_same_v<T, V::Control>) {
                // The kind followed by each port behind its own mark, as in "kind ›a ›b". With no
                // ports the text ends in a single mark.
                std::string out(x.control.kind_text());
                out += " ›";
                for (size_t i = 0; i < x.control.ports.size(); ++i) {
                    if (i > 0)
                        out += " ›";
                    out += x.control.ports[i].port;
                }
                return out;
            } else {
                static_assert(std::is_same_v<T, V::Text>);
                return "text";
            }
        },
        view.v);
}

} // namespace

// ---- call texts ----

std::string vec_call(const NumFmt& f, std::span<const double> comps) {
    std::string out = "vec(";
    join(out, f, comps);
    out += ')';
    return out;
}

// The angle lies between -π and π, so three quarters of a turn reads as -π/2. Only the ratio and
// signs of the two numbers matter, so the pair need not have length 1 exactly.
std::string rot2_call(const NumFmt& f, double cosine, double sine) {
    return "rot(" + f(std::atan2(sine, cosine)) + ")";
}

std::string rot3_call(const NumFmt& f, const Quat& q) {
    Vec3 v = Quat::log_so3(q);
    std::string out = "rot([";
    join(out, f, v);
    out += "])";
    return out;
}

std::string ray_call(const Vec3& origin, const Vec3& direction, const NumFmt& f) {
    std::string out = "ray([";
    join(out, f, origin);
    out += "], [";
    join(out, f, direction);
    out += "])";
    return out;
}

std::string site_call(std::span<const double> comps) {
    // No coordinates at all take the second form and print "()".
    std::string out = comps.size() == 1 ? "site(" : "(";
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += int_text(comps[i]);
    }
    out += ')';
    return out;
}

// ---- display and preview ----

void display_into(std::string& out, const Value& v) {
    // The present length of `out` is the starting point, so a caller may append many values to one
    // string and each gets the full DISPLAY_BYTES.
    display_value(out, v, 0, out.size());
}

std::string display(const Value& v) {
    std::string out;
    display_value(out, v, 0, 0);
    return out;
}

// Kinds handled by the default have no shorter form, so a long text is previewed whole. View must
// keep its own case: the display of a view calls this function, and sending it to the default
// would recurse without end. Map needs its case too, since displaying one may read its entries.
std::string preview(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Array:
        return preview_array(v, *v.if_array());
    case Value::Kind::List:
        return "n=" + std::to_string(v.if_list_val()->size());
    case Value::Kind::Frame: {
        const Value::Frame& f = *v.if_frame();
        return "[" + fmt::fmt_f64(f.lo) + ", " + fmt::fmt_f64(f.hi) + "] " + std::string(f.scale.text());
    }
    case Value::Kind::Ray: {
        const Vec3& o = v.if_ray()->origin;
        return "o [" + fmt::fmt_f64(o[0]) + ", " + fmt::fmt_f64(o[1]) + ", " + fmt::fmt_f64(o[2]) + "]";
    }
    case Value::Kind::Map: {
        std::string out;
        const auto& entries = v.if_map()->entries;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i > 0)
                out += ' ';
            out += entries[i].key;
        }
        return out;
    }
    case Value::Kind::View:
        return preview_view(*v.if_view());
    default:
        return display(v);
    }
}

} // namespace glimmer::value
