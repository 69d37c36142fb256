// Indexed meshes: `faces` (triangles, three indexes each) and `edges` (segments, two each)
// over a table of 2- or 3-vectors, and the builder behind world lines and world segments.
//
// The indexes come from documents and reach the painter as positions into the vertex
// table, so every one is checked against the vertex count here, NaN and negatives included;
// a run or a table too large to hold is refused before anything is allocated.
//
// Sections: index tables; meshes; the two builtins.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <span>

#include "eval/builtins/coerce.h"
#include "eval/builtins/elements.h"
#include "eval/ops/kernels.h"
#include "eval/ops/operands.h"
#include "value/convert.h"

namespace glimmer::eval {

namespace {
using K = Elem::Kind;

// The most vertices a mesh's 32-bit indexes reach.
constexpr uint64_t MAX_VERTICES = uint64_t(1) << 32;

// The words a mesh of each arity uses in its messages.
struct Words {
    std::string_view prim;  // "face" or "segment"
    std::string_view group; // "triple" or "pair"
};
Words words(uint64_t arity) {
    return arity == 3 ? Words{"face", "triple"} : Words{"segment", "pair"};
}

const ArrayData* int_array(const Value& v) {
    const ArrayData* a = v.if_array();
    return a && a->rank() == 1 && a->elem.is(K::Int) ? a : nullptr;
}

// Every item an Int; true for an empty List.
bool all_ints(const Value::List& items) {
    for (const Value& item : items)
        if (!item.if_int())
            return false;
    return true;
}

// An index as the message shows it: a whole number as an integer, anything else as a Real.
std::string index_text(double x) {
    if (std::isfinite(x) && x == std::trunc(x) && x >= -0x1p63 && x < 0x1p63)
        return std::to_string(static_cast<int64_t>(x));
    return value::debug_f64(x);
}

Msg err_index_forms(std::string_view name, uint64_t arity, const Value& v) {
    std::string columns, flat;
    for (uint64_t i = 0; i < arity; ++i) {
        columns += (i ? ", i" : "i") + std::to_string(i);
        flat += (i ? ", " : "") + std::to_string(i);
    }
    const std::string a = std::to_string(arity);
    return elem_head(name) + "`indexes` states " + a + " vertex positions per " +
           std::string(words(arity).group) + ", two ways — `" + a + "` Int columns over one box, `[" +
           columns + "]`, or one flat Int run read in order, `[" + flat + "]` — and this is " + v.type_name();
}

// The entries of an indexes argument in table order, read where they stand: `arity` Int
// columns read site by site (a List column converted first), or one flat run.
struct Entries {
    std::vector<std::vector<double>> converted; // the List columns' values
    std::vector<std::span<const double>> cols;  // `arity` columns, or the one flat run
    bool flat = false;
    uint64_t count = 0; // entries in all

    double at(uint64_t p) const { return flat ? cols[0][p] : cols[p % cols.size()][p / cols.size()]; }
};

// The column reading: `arity` Int columns over one box.
Result<Entries, Msg> interleaved(std::string_view name, const Value::List& items, uint64_t arity) {
    Entries e;
    std::vector<ArrayData> boxes; // each column's box, for the refusal
    e.converted.reserve(items.size());
    for (const Value& item : items) {
        if (const ArrayData* a = int_array(item)) {
            e.cols.emplace_back(a->data);
            boxes.push_back(a->like(a->elem, {}));
            continue;
        }
        const auto* list = item.if_list();
        if (!list || !all_ints(*list))
            return err_index_forms(name, arity, Value::list(items));
        std::vector<double>& xs = e.converted.emplace_back();
        xs.reserve(list->size());
        for (const Value& x : *list)
            xs.push_back(static_cast<double>(*x.if_int()));
        e.cols.emplace_back(xs);
        boxes.push_back(ArrayData{{xs.size()}, Elem::integer(), {}, {}});
    }
    for (size_t c = 1; c < boxes.size(); ++c)
        if (!same_box(boxes[0], boxes[c]))
            return err_boxes(name, boxes[0], boxes[c]);
    for (size_t c = 0; c < boxes.size(); ++c)
        if (e.cols[c].size() != boxes[c].count())
            return elem_head(name) + "`indexes` holds a column whose count and entries disagree";
    auto size = result_size(name, e.cols[0].size(), Elem::vec_of(Elem::integer(), arity));
    if (!size)
        return std::move(size).error();
    e.count = *size;
    return e;
}

// The flat reading: an Int array read in place, or a List of Ints converted.
Result<Entries, Msg> flat_run(std::string_view name, const Value& v, uint64_t arity) {
    Entries e;
    e.flat = true;
    uint64_t count = 0;
    if (const ArrayData* a = int_array(v)) {
        e.cols.emplace_back(a->data);
        count = a->count();
    } else {
        std::vector<double>& xs = e.converted.emplace_back();
        xs.reserve(v.if_list()->size());
        for (const Value& item : *v.if_list())
            xs.push_back(static_cast<double>(*item.if_int()));
        e.cols.emplace_back(xs);
        count = xs.size();
    }
    const size_t n = e.cols[0].size();
    if (n % arity != 0) {
        const std::string group(words(arity).group);
        return elem_head(name) + "the flat reading takes " + std::to_string(arity) + " indexes per " + group +
               ", and this run holds " + std::to_string(n) + " — a length the arity divides states whole " +
               group + "s";
    }
    if (auto size = result_size(name, count, Elem::integer()); !size)
        return std::move(size).error();
    if (count != n)
        return elem_head(name) + "`indexes` holds a run whose count and entries disagree";
    e.count = n;
    return e;
}

Msg err_mesh_color(std::string_view name, uint64_t arity, const Value& v) {
    return elem_head(name) + "`color` is a Color channel — one per " + std::string(words(arity).prim) +
           ", or one per vertex under per: \"vertex\", with a hex Str the scalar case; a scalar field reads "
           "through `interp(stops, colors, vals)` — and this one is " +
           value::refused_color_text(v);
}

Result<Column, Msg> mesh_color(std::string_view name, const Value& v, uint64_t arity) {
    if (const ArrayData* a = v.if_array(); a && a->rank() == 1 && a->elem.is(K::Color) && a->count() >= 1)
        return Column(v.array_ptr());
    if (auto colors = value::as_colors(v); colors && !colors->empty())
        return Column(shared_array(ArrayData::colors(*colors)));
    return err_mesh_color(name, arity, v);
}

Result<MeshPer, Msg> mesh_per(std::string_view name, const Value& v, uint64_t arity) {
    const std::string prim(words(arity).prim);
    const auto s = v.if_str();
    if (!s)
        return elem_head(name) + "the color channel's site is \"" + prim +
               "\" or \"vertex\", and this holds " + v.type_name();
    auto per = MeshPer::parse(*s);
    // Both primitive words parse; each mesh takes only its own.
    if (!per || (*per == MeshPer::Prim && *s != prim))
        return elem_head(name) + "the color channel's site is \"" + prim +
               "\" or \"vertex\", and this is \"" + std::string(*s) + "\"";
    return *per;
}

// Whether x is a position into a table of `limit` vertices (false for NaN).
inline bool in_range(double x, double limit) {
    return (x >= 0.0) & (x < limit);
}

// Writes entry x as a 32-bit index, or 0 where it is out of range, and answers whether it was
// in range: the caller folds the answers of a block into one test, so a long table is
// written without a branch per entry, and reads a block that failed again for its first bad
// entry.
inline bool put_index(double x, double limit, uint32_t& to) {
    const bool ok = in_range(x, limit);
    to = static_cast<uint32_t>(ok ? x : 0.0);
    return ok;
}

// Entries written between two looks for a bad one: small enough that a block read again
// stays in cache, large enough that the look costs nothing beside the block.
constexpr size_t INDEX_BLOCK = 1024;

// Sites [from, to) of `arity` columns written interleaved, `arity` fixed so that the
// columns are read through pointers held in registers.
template <size_t ARITY>
bool put_sites(const std::vector<std::span<const double>>& cols, size_t from, size_t to, double limit,
               uint32_t* out) {
    const double* in[ARITY];
    for (size_t c = 0; c < ARITY; ++c)
        in[c] = cols[c].data();
    bool ok = true;
    for (size_t s = from; s < to; ++s)
        for (size_t c = 0; c < ARITY; ++c)
            ok &= put_index(in[c][s], limit, out[s * ARITY + c]);
    return ok;
}

} // namespace

// ---- index tables ----

Result<IdIndexes, Msg> index_table(std::string_view name, const Value& v, uint64_t arity,
                                   uint64_t vertex_count) {
    Result<Entries, Msg> read = Entries();
    const auto* items = v.if_list();
    if (int_array(v) || (items && all_ints(*items)))
        read = flat_run(name, v, arity);
    else if (items && items->size() == arity)
        read = interleaved(name, *items, arity);
    else if (v.is_none())
        return elem_head(name) + "`indexes` is `none` — an index names a vertex and `none` names no vertex, "
                                 "so topology holds no gap; "
                                 "guard the source with `== none` (R:absence-value)";
    else
        return err_index_forms(name, arity, v);
    if (!read)
        return std::move(read).error();
    const Entries& e = *read;
    // Every index lies below the vertex count, which a mesh keeps within 32 bits.
    const double limit = static_cast<double>(vertex_count);
    IndexTable table;
    table.data.resize(static_cast<size_t>(e.count));
    uint32_t* out = table.data.data();
    // Each piece of the table (a run of entries, or of sites for columns) is written by one
    // thread, and stops after the first of its blocks that holds an index out of range, noting
    // the first such index there: the least of those is the first of all.
    std::atomic<size_t> first_bad{SIZE_MAX};
    // A block of entries [from, to) held a bad one: the first of them is noted.
    auto note_bad = [&](size_t from, size_t to) noexcept {
        size_t p = from;
        while (p < to && in_range(e.at(p), limit))
            ++p;
        size_t seen = first_bad.load();
        while (p < seen && !first_bad.compare_exchange_weak(seen, p)) {
        }
    };
    if (e.flat) {
        const double* in = e.cols[0].data();
        kernels::in_pieces(static_cast<size_t>(e.count), [&](size_t at, size_t len, size_t) noexcept {
            for (size_t from = at; from < at + len; from += INDEX_BLOCK) {
                const size_t to = std::min(at + len, from + INDEX_BLOCK);
                bool ok = true;
                for (size_t p = from; p < to; ++p)
                    ok &= put_index(in[p], limit, out[p]);
                if (!ok)
                    return note_bad(from, to);
            }
        });
    } else {
        const size_t sites = static_cast<size_t>(e.count / arity);
        kernels::in_pieces(sites, [&](size_t at, size_t len, size_t) noexcept {
            for (size_t from = at; from < at + len; from += INDEX_BLOCK) {
                const size_t to = std::min(at + len, from + INDEX_BLOCK);
                const bool ok = arity == 3 ? put_sites<3>(e.cols, from, to, limit, out)
                                           : put_sites<2>(e.cols, from, to, limit, out);
                if (!ok)
                    return note_bad(from * arity, to * arity);
            }
        });
    }
    if (const size_t p = first_bad.load(); p != SIZE_MAX)
        return elem_head(name) + "`indexes[" + std::to_string(p / arity) + "]` holds " + index_text(e.at(p)) +
               ", and an index counts the " + std::to_string(vertex_count) + " vertices from zero";
    return IdIndexes(shared_indexes(std::move(table)));
}

// ---- meshes ----

Answer mesh_elem(std::string_view name, std::span<const Value> args, uint64_t arity) {
    if (auto count = eval::arity(name, args.size(), 4, 5); !count)
        return std::move(count).error();
    auto table = vertex_fiber(name, "vertices", args[0]);
    if (!table)
        return std::move(table).error();
    if (!*table)
        return err_vertices(name, "vertices", args[0]);
    const PointTable& verts = **table;
    const uint64_t vertex_count = verts.count();
    // Indexes are held at 32 bits (a table of more vertices would hold 64 GB of components,
    // far past any memory budget).
    if (vertex_count > MAX_VERTICES)
        return elem_head(name) + "a mesh draws from at most " + std::to_string(MAX_VERTICES) +
               " vertices, and this table holds " + std::to_string(vertex_count);

    auto indexes = index_table(name, args[1], arity, vertex_count);
    if (!indexes)
        return std::move(indexes).error();
    const uint64_t prims = (*indexes)->count() / arity;

    auto color = mesh_color(name, args[2], arity);
    if (!color)
        return std::move(color).error();
    auto per = mesh_per(name, args[3], arity);
    if (!per)
        return std::move(per).error();
    const uint64_t colors = (*color)->count();
    const uint64_t wanted = *per == MeshPer::Vertex ? vertex_count : prims;
    if (colors != 1 && colors != wanted)
        return elem_head(name) + "color holds " + std::to_string(colors) + " against " +
               std::to_string(wanted) + " " +
               (*per == MeshPer::Vertex ? std::string("vertex") : std::string(words(arity).prim)) +
               "(s) — a channel states one apiece or one for all";

    std::optional<Column> width;
    if (args.size() == 5 && !args[4].is_absent()) {
        if (verts.width == 2) {
            const std::string n(name);
            return elem_head(name) +
                   "`width` weights a world stroke (R:world-stroke), and these vertices are "
                   "2-vectors — a plane canvas strokes `" +
                   n +
                   "` a hairline, and a weighted plane stroke is `segments` or `line` over the same points";
        }
        auto w = real_channel(name, "width", args[4]);
        if (!w)
            return std::move(w).error();
        if ((*w)->count() != 1 && (*w)->count() != prims)
            return elem_head(name) + "width holds " + std::to_string((*w)->count()) + " against " +
                   std::to_string(prims) + " segment(s) — a channel states one apiece or one for all";
        width = std::move(*w);
    }
    if (arity == 3)
        return element_value(
            ElemVal{ElemVal::Faces{verts.points, std::move(*indexes), std::move(*color), *per}});
    return element_value(ElemVal{
        ElemVal::Edges{verts.points, std::move(*indexes), std::move(*color), *per, std::move(width)}});
}

// ---- the two builtins ----

Answer faces_builtin(std::string_view name, std::span<const Value> args) {
    return mesh_elem(name, args, 3);
}
Answer edges_builtin(std::string_view name, std::span<const Value> args) {
    return mesh_elem(name, args, 2);
}

} // namespace glimmer::eval
