// The shared readers of the element builders: point tables, series, channels, across pairs,
// the small choices, and the shaping of computed colour lists.
//
// Sections: point tables; series; channels; across; choices; colour lists.
#include "eval/builtins/channels.h"

#include <cmath>

#include "base/checked.h"
#include "base/heap.h"
#include "eval/ops/operands.h"
#include "value/convert.h"

namespace glimmer::eval {

namespace {
using K = Elem::Kind;

ArrayPtr share(ArrayData a) {
    return shared_array(std::move(a));
}

// A `PointTable` built in this file has passed this test, so its width is 2 or 3 and never the
// zero that `fiber_column` could not divide by.
bool is_point_fiber(const Elem& e) {
    return e.is(K::Vec) && e.element().is(K::Real) && (e.width() == 2 || e.width() == 3);
}

// An entry a List of point tables may hold: an array of rank 0 or 1 of some vector fiber.
const ArrayData* table_entry(const Value& v) {
    // The vector's own element and width go unchecked here, so that `joined_tables` can refuse a
    // mixed or unsupported fiber with a message that names it.
    const ArrayData* a = v.if_array();
    return a && a->rank() <= 1 && a->elem.is(K::Vec) ? a : nullptr;
}

// The entries of a List of point tables joined in order; none when no entry is a table.
Result<std::optional<PointTable>, Msg> joined_tables(std::string_view name, std::string_view param,
                                                     const Value::List& items) {
    // The scan looks past entries that are not tables. A List with none comes back as no table,
    // without an error, which leaves the caller free to read it another way. Once one entry is a
    // table the List must be all tables: `[table, 3]` and `[3, table]` are both refused in the
    // loop below.
    const ArrayData* first = nullptr;
    for (const Value& item : items)
        if ((first = table_entry(item)))
            break;
    if (!first)
        return std::optional<PointTable>();
    const Elem& fiber = first->elem;
    uint64_t total = 0;
    for (const Value& item : items) {
        const ArrayData* a = table_entry(item);
        if (!a)
            return elem_head(name) + "`" + std::string(param) +
                   "` is a List of point tables — every entry states points and the List reads as their "
                   "concatenation — and one entry is " +
                   item.type_name();
        if (!(a->elem == fiber))
            return elem_head(name) + "`" + std::string(param) + "` holds " + fiber.type_text() +
                   " in one entry and " + a->elem.type_text() +
                   " in another — one table of points lives in one space, and the fiber's width states which";
        // Counts are added with an overflow check, since a wrapped total would pass the size check
        // below with too small a number. On overflow the largest count is handed to `result_size`
        // for its refusal, and this line relies on it refusing.
        auto sum = checked::add<uint64_t>(total, a->count());
        if (!sum)
            return result_size(name, UINT64_MAX, fiber).error();
        total = *sum;
    }
    // Tested after the loop so that the refusal can state the joined count: entries of 3 and 4
    // four-vectors are described as one array of 7. That array carries no data, which is enough
    // because `err_vertices` reads only its type name.
    if (!is_point_fiber(fiber))
        return err_vertices(name, param, Value::array(ArrayData{{total}, fiber, {}, {}}));
    // The size counts components, not points: 7 points of width 2 give 14. It is settled before
    // storage is reserved, so a refused size allocates nothing.
    auto size = result_size(name, total, fiber);
    if (!size)
        return std::move(size).error();
    Components data = column_storage(*size);
    // The counting loop has returned on any entry that is not an array, so the dereference here
    // needs no test.
    for (const Value& item : items) {
        const ArrayData& a = *item.if_array();
        data.insert(data.end(), a.data.begin(), a.data.end());
    }
    // `size` comes from the shapes and `data` from the stored components, so this is where a
    // disagreement between the two sums shows.
    if (data.size() != *size)
        return elem_head(name) + "`" + std::string(param) +
               "` holds tables whose points and components disagree";
    return std::optional<PointTable>(
        PointTable{share(ArrayData{{total}, fiber, std::move(data), {}}), fiber.width()});
}

Msg err_real_channel(std::string_view name, std::string_view param, const Value& v) {
    return elem_head(name) + "`" + std::string(param) +
           "` is a number or a Series1D — one value for all, or one apiece — and this one is " +
           v.type_name();
}

// Null is accepted and answers false, so callers can pass `if_array()` straight in.
bool is_series_array(const ArrayData* a) {
    return a && a->rank() == 1 && a->elem.is(K::Real);
}

} // namespace

// Returns an empty vector with room for `n` numbers: fill it by appending, not by index. Staying
// within `n` keeps the block in place, and with it the page preference set on it; growing past `n`
// would move the data to another block. For points, `n` is count times width.
Components column_storage(uint64_t n) {
    Components out;
    out.reserve(n);
    heap::prefer_huge_pages(out.data(), n * sizeof(double));
    return out;
}

// ---- point tables ----

Result<std::optional<PointTable>, Msg> vertex_fiber(std::string_view name, std::string_view param,
                                                    const Value& v) {
    // There are three outcomes: a table, none when the value is not points at all, and an error
    // when it is points that cannot be used. Callers need to tell the last two apart, since none
    // carries no message.
    if (const ArrayData* a = v.if_array()) {
        if (a->rank() > 1 || !is_point_fiber(a->elem))
            return std::optional<PointTable>();
        // Arrays keep count × components equal to their data; a table that broke it would
        // send the painter past its end, so it is refused here rather than trusted.
        auto size = result_size(name, a->count(), a->elem);
        if (!size)
            return std::move(size).error();
        if (*size != a->data.size())
            return elem_head(name) + "`" + std::string(param) +
                   "` holds points whose count and components disagree";
        return std::optional<PointTable>(PointTable{sited(v.array_ptr()), a->elem.width()});
    }
    if (const auto* items = v.if_list()) {
        // An empty List has no entry to state a width, so it becomes a table of zero points in two
        // dimensions.
        if (items->empty())
            return std::optional<PointTable>(
                PointTable{share(ArrayData{{0}, Elem::vec_of(Elem::real(), 2), {}, {}}), 2});
        return joined_tables(name, param, *items);
    }
    return std::optional<PointTable>();
}

// Gives a lone point a position axis: a rank-0 `vec(1, 2)` becomes shape {1} over the same two
// numbers. That case copies the components into a new array, while an array of rank 1 or more is
// returned as the same shared pointer.
ArrayPtr sited(const ArrayPtr& a) {
    if (a->rank() >= 1)
        return a;
    return share(ArrayData{{1}, a->elem, a->data, {}});
}

Msg err_vertices(std::string_view name, std::string_view param, const Value& v) {
    return elem_head(name) + "`" + std::string(param) +
           "` is a rank-1 array of 2- or 3-vectors — build one with `vec(x, y)` or `vec(x, y, z)`, whose "
           "fiber "
           "width states the space — and this one is " +
           v.type_name();
}

// Components lie point by point, so component `k` of point `i` is at `i * width + k`. With width 3
// and `k` = 1, the data 1 2 3 4 5 6 gives 2 and 5. `width` must not be zero and `k` must be below
// it; neither is checked here.
Column fiber_column(const ArrayData& points, uint64_t width, uint64_t k) {
    const uint64_t n = points.data.size() / width;
    Components out = column_storage(n);
    // An empty table may have no storage at all: no pointer is formed past it.
    for (uint64_t i = 0; i < n; ++i)
        out.push_back(points.data[i * width + k]);
    return share(ArrayData::series(std::move(out)));
}

// ---- series ----

Result<Column, Msg> want_series_shared(std::string_view name, const Value& v) {
    // A Real array of rank 1 is shared as it stands, including any start it has, whereas
    // `real_channel` shares only an array without one.
    if (is_series_array(v.if_array()))
        return Column(v.array_ptr());
    if (const auto* items = v.if_list(); items && items->empty())
        return Column(share(ArrayData::series({})));
    if (auto xs = value::as_series(v))
        return Column(share(ArrayData::series(std::move(*xs))));
    return err_series(name, v);
}

Result<Components, Msg> want_series(std::string_view name, const Value& v) {
    if (auto xs = value::as_series(v))
        return std::move(*xs);
    return err_series(name, v);
}

Msg err_series(std::string_view name, const Value& v) {
    // Complex samples get their own message because the general one would not tell the user that
    // choosing a projection solves it.
    if (const ArrayData* a = v.if_array(); a && a->elem.leaf().is(K::Complex))
        return elem_head(name) + "an element draws Real samples, and this array's fiber is " +
               a->elem.type_text() + " — use `re`, `im`, `abs` or `arg` to say which projection is on screen";
    return elem_head(name) + "expected something conforming to Series1D, got " + v.type_name();
}

// ---- channels ----

Result<Column, Msg> real_channel(std::string_view name, std::string_view param, const Value& v) {
    // A single number becomes a series of one, the form `channel_covers` accepts against any
    // number of positions.
    if (v.if_int() || v.if_real())
        return Column(share(ArrayData::series({*value::as_f64(v)})));
    // A series already in the wanted form is shared: `value::as_series` would read the
    // same samples into a copy. A field that starts elsewhere is copied, since the channel
    // is a plain series and keeps no start.
    if (const ArrayData* a = v.if_array(); is_series_array(a) && a->start.empty())
        return Column(v.array_ptr());
    if (auto xs = value::as_series(v))
        return Column(share(ArrayData::series(std::move(*xs))));
    return err_real_channel(name, param, v);
}

Result<Column, Msg> width_channel(std::string_view name, const Value& v, double fallback) {
    if (v.is_absent())
        return Column(share(ArrayData::series({fallback})));
    return real_channel(name, "width", v);
}

Result<Column, Msg> color_channel(std::string_view name, std::string_view param, const Value& v) {
    // An empty Color array is not shared; it falls through to the test below, which also refuses
    // an empty list. A colour channel returned from here therefore holds at least one colour.
    if (const ArrayData* a = v.if_array(); a && a->rank() == 1 && a->elem.is(K::Color) && a->count() >= 1)
        return Column(v.array_ptr());
    if (auto colors = value::as_colors(v); colors && !colors->empty())
        return Column(share(ArrayData::colors(*colors)));
    return elem_head(name) + "`" + std::string(param) +
           "` is a Color — one for all, or one apiece, with a hex Str the scalar case — and this one is " +
           value::refused_color_text(v);
}

Status<Msg> channel_covers(std::string_view name, std::string_view param, const ArrayData& channel,
                           const ArrayData& positions) {
    // Apart from the single value for all, shapes are compared rather than counts: six values of
    // shape {6} do not cover positions of shape {2, 3}.
    if (channel.count() == 1 || channel.shape == positions.shape)
        return Unit{};
    return elem_head(name) + "`" + std::string(param) + "` holds " + std::to_string(channel.count()) +
           " value(s) against " + std::to_string(positions.count()) +
           " position(s) — a channel states one apiece or one for all";
}

// ---- across ----

Result<std::pair<double, double>, Msg> across_fractions(std::string_view name, const Value& v) {
    if (auto pair = value::as_interval(v))
        return *pair;
    return elem_head(name) + "across is the pair of fractions the element spans, got " + v.type_name();
}

// Yields pairs laid out as low, high, low, high. A table already in order is shared without a
// copy, and one with any pair out of order is rebuilt whole. Anything else is read as a single
// interval and becomes a table of one pair.
Result<Column, Msg> across_channel(std::string_view name, const Value& v) {
    const ArrayData* a = v.if_array();
    if (a && a->rank() == 1 && a->elem == Elem::vec_of(Elem::real(), 2)) {
        const Numbers& d = a->data;
        bool sorted = true;
        for (size_t i = 0; i + 1 < d.size() && sorted; i += 2)
            sorted = d[i + 1] >= d[i]; // a NaN makes the pair unsorted
        if (sorted)
            return Column(v.array_ptr());
        Components out = column_storage(d.size());
        // The pair (0.8, 0.2) becomes (0.2, 0.8), and (NaN, 0.3) becomes (0.3, 0.3). A pair of two
        // NaNs stays NaN.
        for (size_t i = 0; i + 1 < d.size(); i += 2) {
            // fmin and fmax give the other number when one is NaN: a NaN loses.
            out.push_back(std::fmin(d[i], d[i + 1]));
            out.push_back(std::fmax(d[i], d[i + 1]));
        }
        return Column(share(a->like(a->elem, std::move(out))));
    }
    auto pair = across_fractions(name, v);
    if (!pair)
        return std::move(pair).error();
    return Column(share(ArrayData{{1}, Elem::vec_of(Elem::real(), 2), {pair->first, pair->second}, {}}));
}

// ---- choices ----

Result<bool, Msg> want_interp(std::string_view name, const Value& v) {
    // The result answers whether the interpolation is stepped: true for "step", false for
    // "linear". The match is exact, including case.
    if (const auto s = v.if_str()) {
        if (*s == "linear")
            return false;
        if (*s == "step")
            return true;
    }
    return Msg(elem_head(name) + "interp is \"linear\" or \"step\", and this holds " + v.type_name());
}

Result<Marker, Msg> want_marker(std::string_view name, const Value& v) {
    static constexpr std::pair<std::string_view, Marker> MARKERS[] = {{"circle", Marker::Circle},
                                                                      {"square", Marker::Square},
                                                                      {"diamond", Marker::Diamond},
                                                                      {"cross", Marker::Cross},
                                                                      {"plus", Marker::Plus}};
    // This text repeats the names in `MARKERS` by hand, so a marker added to the table has to be
    // added here too.
    const char* const CHOICES = "\"circle\" \"square\" \"diamond\" \"cross\" \"plus\"";
    const auto s = v.if_str();
    if (!s)
        return elem_head(name) + "a marker is " + CHOICES + ", and this holds " + v.type_name();
    for (const auto& [text, marker] : MARKERS)
        if (*s == text)
            return marker;
    return elem_head(name) + "a marker is " + CHOICES + ", and this is \"" + std::string(*s) + "\"";
}

namespace {

// Reads the cap of one end. `want_caps` calls it for a lone value and for each entry of a pair, so
// a List nested inside the pair ends at the refusal below.
Result<Cap, Msg> want_cap(std::string_view name, const Value& v) {
    static constexpr std::pair<std::string_view, Cap> CAPS[] = {
        {"flat", Cap::Flat},   {"round", Cap::Round}, {"square", Cap::Square},
        {"arrow", Cap::Arrow}, {"dot", Cap::Dot},     {"bar", Cap::Bar}};
    const auto s = v.if_str();
    if (!s)
        return elem_head(name) + "`caps` is one Str, or the pair [trailing, leading], and this holds " +
               v.type_name();
    for (const auto& [text, cap] : CAPS)
        if (*s == text)
            return cap;
    return elem_head(name) + "\"" + std::string(*s) +
           "\" is no cap — \"flat\" \"round\" \"square\" \"arrow\" \"dot\" \"bar\" finish a mark";
}

} // namespace

// The result is ordered trailing, then leading: `["flat", "arrow"]` puts the arrow on the leading
// end, and a lone "round" fills both. When both entries are bad, the trailing one is reported.
Result<std::pair<Cap, Cap>, Msg> want_caps(std::string_view name, const Value& v) {
    if (const auto* items = v.if_list()) {
        if (items->size() != 2)
            return elem_head(name) +
                   "`caps` is one Str applied to both ends, or the pair [trailing, leading] — this "
                   "List holds " +
                   std::to_string(items->size());
        auto trailing = want_cap(name, (*items)[0]);
        if (!trailing)
            return std::move(trailing).error();
        auto leading = want_cap(name, (*items)[1]);
        if (!leading)
            return std::move(leading).error();
        return std::pair{*trailing, *leading};
    }
    auto cap = want_cap(name, v);
    if (!cap)
        return std::move(cap).error();
    return std::pair{*cap, *cap};
}

// An empty List gives an empty vector, and one entry that is not a Str refuses the whole List.
Result<std::vector<std::string>, Msg> want_strings(std::string_view name, const Value& v) {
    const auto* items = v.if_list();
    if (!items)
        return elem_head(name) + "expected a List of Str, got " + v.type_name();
    std::vector<std::string> out;
    out.reserve(items->size());
    for (const Value& item : *items) {
        const auto s = item.if_str();
        if (!s)
            return elem_head(name) + "every label is a Str, and one is " + item.type_name();
        out.emplace_back(*s);
    }
    return out;
}

// ---- colour lists ----

Result<uint64_t, Msg> zip_len(std::span<const uint64_t> counts) {
    // The common length is the largest count: 1, 4, 4 gives 4, while 2, 4 is refused because 2 is
    // neither one nor all. No channels at all give 1. Channels that are all empty give 0, but an
    // empty one beside a single value is refused, since the largest is then 1.
    uint64_t n = 1;
    if (!counts.empty()) {
        n = 0;
        for (uint64_t c : counts)
            n = std::max(n, c);
    }
    for (uint64_t c : counts) {
        if (c == 1 || c == n)
            continue;
        std::string listed;
        for (uint64_t k : counts)
            listed += (listed.empty() ? "" : ", ") + std::to_string(k);
        return "the channels hold " + listed + " value(s) — each states one apiece or one for all";
    }
    return n;
}

// The rank of the arguments decides the form, not the number of colours: an array argument of
// length one still gives an array, so the result keeps its axis. A bare Color comes back only when
// no argument is an array of rank 1 or more and there is exactly one colour.
Value color_field(std::span<const Value> args, const std::vector<cmap::Rgb>& colors) {
    bool fielded = false;
    for (const Value& v : args)
        if (const ArrayData* a = v.if_array(); a && a->rank() >= 1)
            fielded = true;
    if (!fielded && colors.size() == 1)
        return Value::color(colors[0]);
    return Value::array(ArrayData::colors(colors));
}

} // namespace glimmer::eval
