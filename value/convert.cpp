/*
 * Reads loosely typed values as the concrete things a caller needs: intervals, frames, colors,
 * number series, shapes and index spaces. Each reader tests which form the value has and converts
 * it, or answers none, or a message where the user must be told what was wrong. One bad entry
 * refuses the whole value, so no caller sees a partial result. The readers share small helpers but
 * no state, and can be called in any order.
 */
#include "value/convert.h"

#include <limits>

#include "base/checked.h"
#include "value/typename.h"

namespace glimmer::value {
namespace {

// The smaller number comes first, so (3, 1) becomes (1, 3). A NaN fails the comparison, and the
// pair is then merely swapped.
std::pair<double, double> ordered(double a, double b) {
    if (a <= b)
        return {a, b};
    return {b, a};
}

// The two numbers of a two-number List or of a rank-1 Real array of two components.
std::optional<std::pair<double, double>> two_numbers(const Value& v) {
    if (const auto* items = v.if_list()) {
        if (items->size() != 2)
            return std::nullopt;
        auto a = as_f64((*items)[0]);
        auto b = as_f64((*items)[1]);
        if (!a || !b)
            return std::nullopt;
        return std::pair{*a, *b};
    }
    if (const ArrayData* a = v.if_array()) {
        // Only Real elements count here; an Int array of two components is not taken as a pair.
        if (a->rank() == 1 && a->elem.is(Elem::Kind::Real) && a->data.size() == 2)
            return std::pair{a->data[0], a->data[1]};
    }
    return std::nullopt;
}

bool is_color_array(const ArrayData& a) {
    // Rank 0 is a single color and rank 1 a row of them; a grid of colors is refused.
    return a.rank() <= 1 && a.elem.is(Elem::Kind::Color);
}

// The pointer is borrowed from the value and must not be used after it is gone.
const ArrayData* site_array(const Value& v) {
    const ArrayData* a = v.if_array();
    if (a && a->rank() == 0 && a->elem.is(Elem::Kind::Site))
        return a;
    return nullptr;
}

} // namespace

std::optional<std::pair<double, double>> as_interval(const Value& v) {
    // Only the ends of a frame survive here, put in order; its scale is dropped. as_frame instead
    // answers a frame unchanged, scale and direction included.
    if (const auto* f = v.if_frame())
        return ordered(f->lo, f->hi);
    if (auto p = two_numbers(v))
        return ordered(p->first, p->second);
    return std::nullopt;
}

std::optional<Value::Frame> as_frame(const Value& v) {
    if (const auto* f = v.if_frame())
        return *f;
    if (auto p = two_numbers(v)) {
        auto [lo, hi] = ordered(p->first, p->second);
        // Two bare numbers say nothing about a scale, so they get the linear one.
        return Value::Frame{lo, hi, Scale::Linear};
    }
    return std::nullopt;
}

std::string refused_color_text(const Value& v) {
    // Only a text is quoted back; any other value is named by its type.
    const auto s = v.if_str();
    if (!s)
        return v.type_name();
    // A long text is shown by its start: the reader needs to recognise it, not read it all.
    constexpr std::size_t SHOWN = 24;
    std::string shown(*s);
    if (shown.size() > SHOWN) {
        std::size_t cut = SHOWN;
        // The limit counts bytes, and a cut inside a UTF-8 character would leave broken text.
        // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a first byte:
        // with a three-byte character at bytes 23 to 25, it moves from 24 to 23.
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
            --cut;
        shown = shown.substr(0, cut) + "…";
    }
    return "the text \"" + shown +
           "\", which is no color — colors are written \"#rrggbb\" (or \"#rgb\"), with no alpha, and names "
           "such as \"red\" are not colors";
}

std::optional<std::vector<cmap::Rgb>> as_colors(const Value& v) {
    // Lists nest as deep as a document builds them, so the walk keeps its own stack
    // rather than recursing.
    struct Frame {
        const Value::List* items;
        size_t next;
    };
    std::vector<cmap::Rgb> out;
    std::vector<Frame> stack;
    // Handles one item: a color text or color array is appended at once, while a list is only
    // pushed, to be walked by the loop below. False means the item is no color, and that ends the
    // whole conversion; an empty list counts as such at any depth.
    auto take = [&](const Value& item) -> bool {
        if (const auto s = item.if_str()) {
            auto c = cmap::parse_hex(*s);
            if (!c)
                return false;
            out.push_back(*c);
            return true;
        }
        if (const ArrayData* a = item.if_array(); a && is_color_array(*a)) {
            for (const auto& c : a->as_colors())
                out.push_back(c);
            return true;
        }
        if (const auto* items = item.if_list(); items && !items->empty()) {
            stack.push_back({items, 0});
            return true;
        }
        return false;
    };
    if (!take(v))
        return std::nullopt;
    // The innermost open list is always continued first, so colors come out in written order: [A,
    // [B, C], D] gives A, B, C, D.
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.items->size()) {
            stack.pop_back();
            continue;
        }
        // The position advances before take is called, because take may push onto the stack and
        // move its storage, which leaves top dangling. The item itself lives in the list, not on
        // the stack, and stays valid.
        const Value& item = (*top.items)[top.next++];
        if (!take(item))
            return std::nullopt;
    }
    return out;
}

std::optional<Components> as_series(const Value& v) {
    if (const ArrayData* a = v.if_array()) {
        // An array is copied whole, even with no elements, whereas an empty list is refused below.
        if (a->rank() == 1 && (a->elem.is(Elem::Kind::Real) || a->elem.is(Elem::Kind::Int)))
            return a->data.copy();
        return std::nullopt;
    }
    const auto* items = v.if_list();
    if (!items || items->empty())
        return std::nullopt;
    Components out;
    out.reserve(items->size());
    // A none entry becomes NaN, so the later numbers keep their positions: [1, none, 3] gives 1,
    // NaN, 3.
    for (const Value& item : *items) {
        if (auto x = as_f64(item))
            out.push_back(*x);
        else if (item.is_none())
            out.push_back(std::numeric_limits<double>::quiet_NaN());
        else
            return std::nullopt;
    }
    return out;
}

std::optional<std::vector<int64_t>> site_axes(const Value& v) {
    const ArrayData* a = site_array(v);
    if (!a)
        return std::nullopt;
    std::vector<int64_t> out;
    out.reserve(a->data.size());
    // The array holds its coordinates as doubles, hence the conversion to integers. Negative ones
    // are kept here; as_shape refuses them.
    for (double x : a->data)
        out.push_back(checked::saturating_i64(x));
    return out;
}

std::optional<std::vector<uint64_t>> as_shape(const Value& v) {
    if (site_array(v)) {
        // The same site_array test has just passed, so axes holds a value and can be dereferenced
        // unchecked.
        auto axes = site_axes(v);
        std::vector<uint64_t> out;
        out.reserve(axes->size());
        for (int64_t x : *axes) {
            if (x < 0)
                return std::nullopt;
            out.push_back(static_cast<uint64_t>(x));
        }
        return out;
    }
    // A bare value is treated as a list of one, so 5 and [5] both give the shape {5}. The list
    // must be a named local, since items may point to it until the end.
    const Value::List one{v};
    const auto* items = v.if_list() ? v.if_list() : &one;
    if (items->empty() || items->size() > MAX_AXES)
        return std::nullopt;
    std::vector<uint64_t> out;
    out.reserve(items->size());
    for (const Value& item : *items) {
        // Only an Int is accepted, not a Real with a whole value; an extent of zero is allowed.
        const int64_t* i = item.if_int();
        if (!i || *i < 0)
            return std::nullopt;
        out.push_back(static_cast<uint64_t>(*i));
    }
    return out;
}

Result<IndexSpace, Msg> as_space(const Value& v) {
    if (const IndexSpace* s = v.if_space())
        return *s;
    const Value::List one{v};
    const auto* items = v.if_list() ? v.if_list() : &one;
    if (items->empty() || items->size() > MAX_AXES)
        return Msg("an index space states one axis per entry, at most " + std::to_string(MAX_AXES) +
                   ", and this states " + std::to_string(items->size()));
    IndexSpace out;
    for (size_t i = 0; i < items->size(); ++i) {
        const Value& item = (*items)[i];
        // A plain extent starts at 0, so 10 gives the same axis as 0..10. Both branches push one
        // start and one extent, which keeps the two vectors the same length.
        if (const int64_t* n = item.if_int(); n && *n >= 0) {
            out.start.push_back(0);
            out.shape.push_back(static_cast<uint64_t>(*n));
        } else if (const auto* r = item.if_range()) {
            // Formed in 128 bits, where the span of two 64-bit ends cannot overflow. Only
            // INT64_MIN..=INT64_MAX spans 2^64 sites, one more than an extent holds; it
            // saturates.
            __int128 extent = static_cast<__int128>(r->end) + (r->inclusive ? 1 : 0) - r->start;
            constexpr __int128 MAX_EXTENT = std::numeric_limits<uint64_t>::max();
            // The start is kept even when the axis is empty: 2..=5 gives start 2 and 5 + 1 - 2 = 4
            // sites, while 7..3 gives start 7 and -4, stored as 0.
            out.start.push_back(r->start);
            out.shape.push_back(
                extent <= 0 ? 0 : static_cast<uint64_t>(extent > MAX_EXTENT ? MAX_EXTENT : extent));
        } else {
            // The axis number in the message counts from 0.
            return Msg(
                "an index space's axis is a range (`0..10`) or a non-negative Int extent (`10`, the axis "
                "`0..10`), and axis " +
                std::to_string(i) + " is " + type_name(item));
        }
    }
    return out;
}

} // namespace glimmer::value
