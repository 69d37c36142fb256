// The plane elements `line`, `area`, `points` and `segments`, and their world forms: a line
// or a segment set over 3-vectors becomes an `edges` mesh, points over 3-vectors a cloud.
//
// Columns already in their drawn form are shared; only the components of point tables, the
// lifted area bounds and the interleaved world segments are new data, each one pass.
//
// Sections: the builders' parts (world forms, line, area, segments); the four builtins; the
// element value.
#include "base/budget.h"
#include "base/checked.h"
#include "eval/builtins/elements.h"
#include "eval/ops/operands.h"

namespace glimmer::eval {

namespace {

// Holds the array by shared pointer, so passing a point table on to `mesh_elem` this way copies no
// components.
Value array_value(ArrayPtr a) {
    return Value(Value::Variant(std::in_place_type<std::shared_ptr<const ArrayData>>, std::move(a)));
}

// Wraps whole numbers, held as doubles, as a rank-one Int array. That is the flat form
// `index_table` reads in place, without converting a List.
Value int_run(Components run) {
    // Taken before `run` is moved into the array, which needs it as its box.
    const uint64_t n = run.size();
    return array_value(shared_array(ArrayData{{n}, Elem::integer(), std::move(run), {}}));
}

// Each channel in turn must cover the positions; the first that does not is the refusal.
Status<Msg> covers(std::string_view name, const ArrayData& positions,
                   std::initializer_list<std::pair<std::string_view, const Column*>> channels) {
    // The pointers borrow the caller's columns, so a caller moves those into its element only
    // after this returns.
    for (const auto& [param, channel] : channels)
        if (auto ok = channel_covers(name, param, **channel, positions); !ok)
            return ok;
    return Unit{};
}

// ---- world forms ----

// A line over a point table: a world line is an edges mesh of its consecutive segments; a
// plane line reads its two components as x and y.
Answer fibered_line(std::string_view name, const PointTable& table, const Value& color_v,
                    const Value& width_v) {
    // The arguments follow `mesh_elem`'s order: vertices, indexes, color, per, width. With
    // "segment" as the color's site, a world line of 4 points takes 1 or 3 colors, one per
    // segment, where the plane form below measures its channels against the points.
    if (table.width == 3) {
        const Value margs[] = {array_value(table.points), int_run(consecutive_pairs(table.count())), color_v,
                               Value::str("segment"), width_v};
        return mesh_elem(name, margs, 2);
    }
    // Width is read before color here and after it in `sampled_line`, so when both are bad the two
    // forms report different ones.
    auto width = width_channel(name, width_v, 1.5);
    if (!width)
        return std::move(width).error();
    auto color = color_channel(name, "color", color_v);
    if (!color)
        return std::move(color).error();
    // Component 1 of each 2-vector. It is split out first because the channels are measured
    // against it; x waits until they have passed, so a refusal builds one column and not two.
    Column y = fiber_column(*table.points, 2, 1);
    if (auto ok = covers(name, *y, {{"color", &*color}, {"width", &*width}}); !ok)
        return std::move(ok).error();
    Column x = fiber_column(*table.points, 2, 0);
    return element_value(
        ElemVal{ElemVal::Line{std::move(x), std::move(y), std::move(*color), std::move(*width), false}});
}

// Points over plane positions, whichever way they were stated.
Answer plane_points(std::string_view name, Column x, Column y, const Value& size_v, const Value& color_v,
                    const Value& marker_v) {
    // Must come before the channel check, which looks at x alone: equal lengths are what make a
    // channel that covers x cover y too. Columns split from one table pass by construction;
    // separately stated ones may not.
    if (x->count() != y->count())
        return elem_head(name) + "x and y must have equal length (" + std::to_string(x->count()) + " vs " +
               std::to_string(y->count()) + ")";
    auto size = real_channel(name, "size", size_v);
    if (!size)
        return std::move(size).error();
    auto color = color_channel(name, "color", color_v);
    if (!color)
        return std::move(color).error();
    if (auto ok = covers(name, *x, {{"size", &*size}, {"color", &*color}}); !ok)
        return std::move(ok).error();
    auto marker = want_marker(name, marker_v);
    if (!marker)
        return std::move(marker).error();
    return element_value(
        ElemVal{ElemVal::Points{std::move(x), std::move(y), std::move(*size), std::move(*color), *marker}});
}

// Points in a world: a cloud, drawn as discs.
Answer space_cloud(std::string_view name, const PointTable& table, const Value& size_v, const Value& color_v,
                   const Value& marker_v) {
    auto size = real_channel(name, "size", size_v);
    if (!size)
        return std::move(size).error();
    auto color = color_channel(name, "color", color_v);
    if (!color)
        return std::move(color).error();
    // Measured against the table itself, whose count is in points, not components.
    if (auto ok = covers(name, *table.points, {{"size", &*size}, {"color", &*color}}); !ok)
        return std::move(ok).error();
    auto marker = want_marker(name, marker_v);
    if (!marker)
        return std::move(marker).error();
    // The message reads `marker_v` as a Str without testing it, so it depends on `want_marker`
    // yielding a marker other than the circle only for a Str.
    if (*marker != Marker::Circle)
        return elem_head(name) +
               "a cloud of space points draws as \"circle\" — the world canvas's glyph roster is "
               "the disc alone, and \"" +
               std::string(*marker_v.if_str()) + "\" is one a `canvas2d` draws";
    // The cloud keeps the table's own pointer; unlike `plane_points`, nothing is split into x and
    // y.
    return element_value(ElemVal{ElemVal::Cloud{table.points, std::move(*size), std::move(*color)}});
}

// ---- line ----

// A line through samples y (at positions x, where stated), its channels covering them.
Answer sampled_line(std::string_view name, std::optional<Column> x, Column y, const Value& color_v,
                    const Value& width_v, bool step) {
    // Expects x and y to agree already: `line_of_xy` checks their lengths before calling, and
    // `line_of_y` passes no x at all.
    auto color = color_channel(name, "color", color_v);
    if (!color)
        return std::move(color).error();
    auto width = width_channel(name, width_v, 1.5);
    if (!width)
        return std::move(width).error();
    // Measured against y because under step x holds one entry more: 4 edges bound 3 samples, and
    // the channels belong to the 3.
    if (auto ok = covers(name, *y, {{"color", &*color}, {"width", &*width}}); !ok)
        return std::move(ok).error();
    return element_value(
        ElemVal{ElemVal::Line{std::move(x), std::move(y), std::move(*color), std::move(*width), step}});
}

// Takes y, color and width. `vertex_fiber` has three outcomes here: an error, a point table, or an
// empty optional, which means the argument is to be tried as a plain series.
Answer line_of_y(std::string_view name, std::span<const Value> args) {
    auto table = vertex_fiber(name, "y", args[0]);
    if (!table)
        return std::move(table).error();
    if (*table)
        return fibered_line(name, **table, args[1], args[2]);
    // Vectors that did not make a point table are refused in terms of vertices, before the series
    // reading can answer with a less fitting message.
    if (const ArrayData* a = args[0].if_array(); a && a->elem.is(Elem::Kind::Vec))
        return err_vertices(name, "y", args[0]);
    auto y = want_series_shared(name, args[0]);
    if (!y)
        return std::move(y).error();
    return sampled_line(name, std::nullopt, std::move(*y), args[1], args[2], false);
}

// Takes x, y, color, width and interp. y is read first, so when both columns are bad the message
// is about y.
Answer line_of_xy(std::string_view name, std::span<const Value> args) {
    auto y = want_series_shared(name, args[1]);
    if (!y)
        return std::move(y).error();
    auto x = want_series_shared(name, args[0]);
    if (!x)
        return std::move(x).error();
    auto step = want_interp(name, args[4]);
    if (!step)
        return std::move(step).error();
    // Both counts are taken before the columns are moved into `sampled_line`.
    const uint64_t nx = (*x)->count(), ny = (*y)->count();
    // Under step 3 samples need 4 edges. No samples still need one edge, since the rule is exactly
    // `ny + 1`.
    if (*step && nx != ny + 1)
        return elem_head(name) + "under step, x states the cell edges — one more than the samples (" +
               std::to_string(nx) + " against " + std::to_string(ny) + ")";
    if (!*step && nx != ny)
        return elem_head(name) + "x and y must have equal length (" + std::to_string(nx) + " vs " +
               std::to_string(ny) + ")";
    return sampled_line(name, std::move(*x), std::move(*y), args[2], args[3], *step);
}

// ---- area ----

// One boundary of an area: a number lifted to every sample, or a series of exactly that many.
Result<Column, Msg> area_bound(std::string_view name, std::string_view param, const Value& v,
                               uint64_t samples) {
    // The second test limits lifting to a plain Int or Real, whatever else `as_f64` may read. With
    // 3 samples the number 2 becomes [2, 2, 2], while a series holding one value is not lifted and
    // is refused below for its length.
    if (auto level = value::as_f64(v); level && (v.if_int() || v.if_real()))
        return Column(shared_array(ArrayData::series(Components(samples, *level))));
    auto s = want_series_shared(name, v);
    if (!s)
        return std::move(s).error();
    if ((*s)->count() != samples)
        return elem_head(name) + "`" + std::string(param) + "` holds " + std::to_string((*s)->count()) +
               " value(s) against " + std::to_string(samples) +
               " — a scalar lifts, other lengths state which is meant";
    return s;
}

// ---- segments ----

// p0[0], p1[0], p0[1], p1[1], …: the endpoints of world segments as one table.
Result<ArrayPtr, Msg> interleave(std::string_view name, const ArrayData& p0, const ArrayData& p1) {
    // Only p0's count and width are consulted, so p1 must match both; `segments_builtin` checks
    // that before calling.
    const uint64_t n = p0.count();
    // A product that overflows is passed on as UINT64_MAX, to be refused as a size too large. The
    // `*doubled` at the end relies on that refusal having happened.
    auto doubled = checked::mul<uint64_t>(n, 2);
    auto size = result_size(name, doubled.value_or(UINT64_MAX), p0.elem);
    if (!size)
        return std::move(size).error();
    const uint64_t w = p0.elem.width();
    Components out = column_storage(*size);
    // Each pass appends one whole vector from each table. With w = 3 and i = 1 it copies
    // components 3 to 5 of p0 and then of p1, which become vertices 2 and 3 of the result.
    for (uint64_t i = 0; i < n; ++i) {
        out.insert(out.end(), p0.data.begin() + i * w, p0.data.begin() + (i + 1) * w);
        out.insert(out.end(), p1.data.begin() + i * w, p1.data.begin() + (i + 1) * w);
    }
    return shared_array(ArrayData{{*doubled}, p0.elem, std::move(out), {}});
}

} // namespace

// ---- the four builtins ----

Components consecutive_pairs(uint64_t n) {
    // Fewer than two points make no segment, and for n = 0 the unsigned `n - 1` below would wrap
    // to a huge size.
    if (n < 2)
        return {};
    Components run = column_storage(2 * (n - 1));
    // Inner points appear twice, as the end of one segment and the start of the next: n = 4 gives
    // 0, 1, 1, 2, 2, 3, which is 2 * (n - 1) entries.
    for (uint64_t i = 0; i + 1 < n; ++i) {
        run.push_back(static_cast<double>(i));
        run.push_back(static_cast<double>(i + 1));
    }
    return run;
}

// The argument count alone picks the form: five means x is stated, and any other count is read as
// y, color, width.
Answer line_builtin(std::string_view name, std::span<const Value> args) {
    return args.size() == 5 ? line_of_xy(name, args) : line_of_y(name, args);
}

Answer area_builtin(std::string_view name, std::span<const Value> args) {
    auto x = want_series_shared(name, args[0]);
    if (!x)
        return std::move(x).error();
    auto step = want_interp(name, args[4]);
    if (!step)
        return std::move(step).error();
    // The length both bounds must have. It starts as x's count and drops by one under step, where
    // x states edges: 4 edges leave 3 cells.
    uint64_t samples = (*x)->count();
    if (*step) {
        // Also keeps the subtraction below from wrapping when x is empty.
        if (samples < 2)
            return elem_head(name) + "under step, x states the cell edges, and one edge bounds no cell";
        samples -= 1;
    }
    auto y0 = area_bound(name, "y0", args[1], samples);
    if (!y0)
        return std::move(y0).error();
    auto y1 = area_bound(name, "y1", args[2], samples);
    if (!y1)
        return std::move(y1).error();
    auto color = color_channel(name, "color", args[3]);
    if (!color)
        return std::move(color).error();
    // Checked against y0, which holds exactly `samples` entries, as y1 does; x would be one too
    // long under step.
    if (auto ok = channel_covers(name, "color", **color, **y0); !ok)
        return std::move(ok).error();
    return element_value(
        ElemVal{ElemVal::Area{std::move(*x), std::move(*y0), std::move(*y1), std::move(*color), *step}});
}

Answer points_builtin(std::string_view name, std::span<const Value> args) {
    // Five arguments are x, y, size, color, marker; otherwise the first is a point table and the
    // rest shift down by one.
    if (args.size() == 5) {
        auto x = want_series_shared(name, args[0]);
        if (!x)
            return std::move(x).error();
        auto y = want_series_shared(name, args[1]);
        if (!y)
            return std::move(y).error();
        return plane_points(name, std::move(*x), std::move(*y), args[2], args[3], args[4]);
    }
    auto table = vertex_fiber(name, "at", args[0]);
    if (!table)
        return std::move(table).error();
    // Unlike `line_of_y`, there is no series to fall back on: a single column does not place a
    // point.
    if (!*table)
        return err_vertices(name, "at", args[0]);
    if ((*table)->width == 3)
        return space_cloud(name, **table, args[1], args[2], args[3]);
    const ArrayData& at = *(*table)->points;
    return plane_points(name, fiber_column(at, 2, 0), fiber_column(at, 2, 1), args[1], args[2], args[3]);
}

// Takes p0, p1, color and width. Both endpoint tables are read before any channel, so a bad
// endpoint is reported ahead of a bad color or width.
Answer segments_builtin(std::string_view name, std::span<const Value> args) {
    std::optional<PointTable> ends[2];
    const std::string_view params[2] = {"p0", "p1"};
    for (int i = 0; i < 2; ++i) {
        auto table = vertex_fiber(name, params[i], args[i]);
        if (!table)
            return std::move(table).error();
        if (!*table)
            return err_vertices(name, params[i], args[i]);
        ends[i] = std::move(**table);
    }
    const PointTable& p0 = *ends[0];
    const PointTable& p1 = *ends[1];
    // Width and count must both agree before going on, since `interleave` walks the two tables
    // with p0's measures and the plane form pairs their columns site by site.
    if (p0.width != p1.width)
        return elem_head(name) + "`p0` holds " + std::to_string(p0.width) + "-vectors and `p1` holds " +
               std::to_string(p1.width) +
               "-vectors — one pair of endpoints lives in one space, and the fiber's width states which";
    if (p0.count() != p1.count())
        return elem_head(name) + "`p0` holds " + std::to_string(p0.count()) + " endpoint(s) and `p1` holds " +
               std::to_string(p1.count()) + " — the two tables zip one for one";
    if (p0.width == 3) {
        auto joined = interleave(name, *p0.points, *p1.points);
        if (!joined)
            return std::move(joined).error();
        // This counts vertices, twice the segments, and is read before `joined` is moved into the
        // arguments.
        const uint64_t n = (*joined)->count();
        Components run = column_storage(n);
        // The endpoints already lie in pairs, so the indexes simply count up: two segments give 0,
        // 1, 2, 3. No vertex is shared, unlike in `consecutive_pairs`.
        for (uint64_t i = 0; i < n; ++i)
            run.push_back(static_cast<double>(i));
        const Value margs[] = {array_value(std::move(*joined)), int_run(std::move(run)), args[2],
                               Value::str("segment"), args[3]};
        return mesh_elem(name, margs, 2);
    }
    // Built ahead of the other three columns because the channels are measured against it; the
    // rest are split out only once nothing can be refused.
    Column x0 = fiber_column(*p0.points, 2, 0);
    auto color = color_channel(name, "color", args[2]);
    if (!color)
        return std::move(color).error();
    auto width = width_channel(name, args[3], 1.0);
    if (!width)
        return std::move(width).error();
    if (auto ok = covers(name, *x0, {{"color", &*color}, {"width", &*width}}); !ok)
        return std::move(ok).error();
    return element_value(ElemVal{
        ElemVal::Segments{std::move(x0), fiber_column(*p0.points, 2, 1), fiber_column(*p1.points, 2, 0),
                          fiber_column(*p1.points, 2, 1), std::move(*color), std::move(*width)}});
}

// ---- the element value ----

Value element_value(ElemVal e) {
    // The view is allocated through the budget's counting allocator, so the element object itself
    // is counted and not only the columns it points to.
    return Value::view(std::allocate_shared<const ViewVal>(glimmer::budget::Counting<ViewVal>(),
                                                           ViewVal{ViewVal::Elem{std::move(e)}}));
}

} // namespace glimmer::eval
