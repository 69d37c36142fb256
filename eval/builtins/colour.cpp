// The Colour family: colours from sRGB components, OKLCh and hex text, the viridis ramp, and
// the blends `mix`, `interp` and `step` over values of every fiber. A blend follows its
// fiber (see `fiber_blend`); a product is blended field by field.
#include "eval/builtins/colour.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "eval/builtins/channels.h"
#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "eval/builtins/products.h"
#include "eval/ops/kernels.h"
#include "eval/ops/operands.h"
#include "value/camera.h"
#include "value/cmap.h"
#include "value/convert.h"

namespace glimmer::eval {

namespace {

// A blend can leave these fibers: halfway between the Ints 1 and 2 lies 1.5. Both `run_mix` and
// `read_table` ask this before blending, while `step` skips it because it only selects.
bool blocks_blend(const Elem& fiber) {
    return fiber.is(Elem::Kind::Int) || fiber.is(Elem::Kind::Bool) || fiber.is(Elem::Kind::Site);
}

// The product array of a value, if it is one.
const ArrayData* product_array(const Value& v) {
    const ArrayData* a = v.if_array();
    return a && a->elem.is(Elem::Kind::Product) ? a : nullptr;
}

// ---- constructors ----

using ColourOf = cmap::Rgb (*)(double, double, double);

// Reads three arguments without checking that they are there, so `args` must hold at least three.
// Samples are paired by index, and a single sample serves every position.
Answer color_ctor(std::string_view name, std::span<const Value> args, const char* const (&labels)[3], ColourOf f) {
    Components lists[3];
    for (int k = 0; k < 3; ++k) {
        auto list = color_component(name, labels[k], args[k]);
        if (!list)
            return std::move(list).error();
        lists[k] = std::move(*list);
    }
    const uint64_t counts[3] = {lists[0].size(), lists[1].size(), lists[2].size()};
    auto n = zip_len(counts);
    if (!n)
        return std::move(n).error();
    std::vector<cmap::Rgb> colours;
    colours.reserve(static_cast<size_t>(*n));
    // Every count is 1 or n after `zip_len`, so the remainder is either 0 or i itself. With r =
    // [0.2, 0.4] and single g and b, the counts are 2, 1, 1 and two colours result, both using the
    // same g and b.
    for (uint64_t i = 0; i < *n; ++i)
        colours.push_back(f(lists[0][i % counts[0]], lists[1][i % counts[1]], lists[2][i % counts[2]]));
    return color_field(args, colours);
}

// The three inputs are sRGB-encoded, while a `cmap::Rgb` holds linear components, so each is
// decoded on its own.
cmap::Rgb from_srgb(double r, double g, double b) {
    return {cmap::srgb_decode(r), cmap::srgb_decode(g), cmap::srgb_decode(b)};
}

Answer run_rgb(std::string_view name, std::span<const Value> args) {
    static constexpr const char* LABELS[3] = {"r", "g", "b"};
    return color_ctor(name, args, LABELS, from_srgb);
}

// `cmap::from_oklch` already has the signature of `ColourOf` and goes in directly; the labels only
// serve the refusals.
Answer run_oklch(std::string_view name, std::span<const Value> args) {
    static constexpr const char* LABELS[3] = {"l", "c", "h"};
    return color_ctor(name, args, LABELS, cmap::from_oklch);
}

Answer run_hex(std::string_view name, std::span<const Value> args) {
    const auto text = args[0].if_str();
    if (!text)
        return tick(name) + "expected the Str a color is written as, got " + args[0].type_name();
    auto colour = cmap::parse_hex(*text);
    if (!colour)
        return tick(name) + "\"" + std::string(*text) + "\" is no color — \"#rrggbb\" or \"#rgb\", the '#' optional";
    return Value::color(*colour);
}

// The parameters are unnamed because nothing is read from them; they are there to fit the
// signature the case table needs.
Answer run_viridis(std::string_view, std::span<const Value>) {
    return Value::array(ArrayData::colors(cmap::viridis()));
}

// ---- mix ----

// `v0` and `v1` as colour columns and `t` as fractions, blended in Oklab pair by pair.
Answer colour_blend(std::string_view name, std::span<const Value> args) {
    auto c0 = color_channel(name, "v0", args[0]);
    if (!c0)
        return std::move(c0).error();
    auto c1 = color_channel(name, "v1", args[1]);
    if (!c1)
        return std::move(c1).error();
    auto t = color_component(name, "t", args[2]);
    if (!t)
        return std::move(t).error();
    const ArrayData& a = **c0;
    const ArrayData& b = **c1;
    const uint64_t counts[3] = {a.count(), b.count(), t->size()};
    auto n = zip_len(counts);
    if (!n)
        return std::move(n).error();
    // The size is checked before the reserve, so a refused size allocates nothing.
    if (auto size = result_size(name, *n, Elem::color()); !size)
        return std::move(size).error();
    std::vector<cmap::Rgb> colours;
    colours.reserve(static_cast<size_t>(*n));
    for (uint64_t i = 0; i < *n; ++i)
        colours.push_back(cmap::mix(a.color_at(i % counts[0]), b.color_at(i % counts[1]), (*t)[i % counts[2]]));
    return color_field(args, colours);
}

// Two arrays of one fiber blended site by site, the shorter ones read cyclically.
Answer blend_mix(std::string_view name, const Value& v0, const Value& v1, const Value& tv) {
    // The fibers must be equal, and that is what lets `run_mix` test only the first endpoint for a
    // fiber that cannot be blended: a second endpoint of such a fiber fails here against an
    // allowed first one.
    const ArrayData* a = v0.if_array();
    const ArrayData* b = v1.if_array();
    if (!a || !b)
        return tick(name) + "both endpoints share one fiber, got " + v0.type_name() + " and " + v1.type_name();
    if (!(a->elem == b->elem))
        return tick(name) + "both endpoints share one fiber, got " + a->elem.type_text() + " and " +
               b->elem.type_text();
    auto t = color_component(name, "t", tv);
    if (!t)
        return std::move(t).error();
    const uint64_t counts[3] = {a->count(), b->count(), t->size()};
    auto n = zip_len(counts);
    if (!n)
        return std::move(n).error();
    // This size counts numbers, not sites: it is what `data` must hold for n sites of the fiber.
    auto size = result_size(name, *n, a->elem);
    if (!size)
        return std::move(size).error();

    // The result lies over the box of the first operand that holds n sites.
    std::vector<uint64_t> shape{*n};
    // Stays empty together with the shape {n} when no array operand holds n sites, as when n comes
    // from a List of fractions.
    std::vector<int64_t> start;
    const ArrayData* ta = tv.if_array();
    // The order decides ties: a 2x3 `a` with six fractions keeps the box of `a`. When every count
    // is 1, `a` also wins, so a rank-0 endpoint gives a rank-0 result.
    for (const ArrayData* box : {a, b, ta}) {
        if (box && box->count() == *n) {
            shape = box->shape;
            start = box->start;
            break;
        }
    }
    Components data;
    data.reserve(static_cast<size_t>(*size));
    for (uint64_t i = 0; i < *n; ++i)
        fiber_blend(a->elem, *a, i % counts[0], *b, i % counts[1], (*t)[i % counts[2]], data);
    return Value::array(ArrayData{std::move(shape), a->elem, std::move(data), std::move(start)});
}

// Comparing the pointers first spares the full comparison when both share one definition; separate
// but equal definitions still match.
bool same_declaration(const Elem& a, const Elem& b) { return a.def_ptr() == b.def_ptr() || a.def() == b.def(); }

// The form of `v0` alone picks the route, and the order of the tests matters. A value that is no
// array is tried as Int, colours, one number and then a series; an array is tried as product,
// colour, a fiber that cannot blend, and then the general case.
Answer run_mix(std::string_view name, std::span<const Value> args) {
    const Value& v0 = args[0];
    const Value& v1 = args[1];
    const Value& t = args[2];
    if (v0.if_int())
        return blend_refusal(name, Elem::integer());
    const ArrayData* a = v0.if_array();
    if (!a) {
        // An empty result is passed over, so an empty List is not taken for colours and goes on to
        // the number routes.
        if (auto colours = value::as_colors(v0); colours && !colours->empty())
            return colour_blend(name, args);
        const double* x0 = v0.if_real();
        auto x1 = value::as_f64(v1);
        auto u = value::as_f64(t);
        // The fraction is not clamped: from 2 to 6, t = 0.25 gives 3 and t = 1.5 gives 8.
        if (x0 && x1 && u)
            return Value::real(*x0 + (*x1 - *x0) * *u);
        auto s0 = real_channel(name, "v0", v0);
        if (!s0)
            return std::move(s0).error();
        auto s1 = real_channel(name, "v1", v1);
        if (!s1)
            return std::move(s1).error();
        // Both series are wrapped as Real arrays, so the fiber check in `blend_mix` holds and its
        // zipping rules apply to Lists too.
        return blend_mix(name, Value::array(std::move(*s0)), Value::array(std::move(*s1)), t);
    }
    if (a->elem.is(Elem::Kind::Product)) {
        const std::shared_ptr<const ProductDef>& def = a->elem.def_ptr();
        const ArrayData* b = product_array(v1);
        if (!b)
            return err_product_pair(name, product_named(def), v1);
        if (!same_declaration(a->elem, b->elem))
            return "`" + std::string(name) + "` between " + product_named(def) + " and " +
                   product_named(b->elem.def_ptr()) + " — distinct declarations are distinct fibers (R:product-fiber)";
        std::vector<Value> p0 = product_parts(*def, *a);
        std::vector<Value> p1 = product_parts(*def, *b);
        std::vector<std::vector<Value>> field_args;
        field_args.reserve(p0.size());
        // Entry k pairs field k of both endpoints with the same `t`, so each field is blended by
        // the rule of its own fiber.
        for (size_t k = 0; k < p0.size() && k < p1.size(); ++k)
            field_args.push_back({p0[k], p1[k], t});
        return factorwise(name, def, field_args);
    }
    // Colour arrays leave before `blend_mix`, because `color_channel` also reads a second endpoint
    // that is no array.
    if (a->elem.is(Elem::Kind::Color))
        return colour_blend(name, args);
    if (blocks_blend(a->elem))
        return blend_refusal(name, a->elem);
    return blend_mix(name, v0, v1, t);
}

// ---- interp and step ----

// The values of a table of stops as one rank-1 array.
Result<ArrayPtr, Msg> blend_values(std::string_view name, const Value& v) {
    // A rank-1 array is shared whatever its fiber and even when empty; `read_table` checks both
    // later. The conversions below accept only tables with at least one entry.
    if (const ArrayData* a = v.if_array(); a && a->rank() == 1)
        return v.array_ptr();
    if (auto colours = value::as_colors(v); colours && !colours->empty())
        return shared_array(ArrayData::colors(*colours));
    if (auto samples = value::as_series(v); samples && !samples->empty())
        return shared_array(ArrayData::series(std::move(*samples)));
    return tick(name) + "the values are a rank-1 array of one fiber — colors, reals, vectors, rotations — and this is " +
           v.type_name();
}

// One tally per thread. `read_table` raises it once per table on the calling thread, outside the
// pieces that may run on others.
thread_local TableReads tables_read;

// Reads the table at each query x: the value of the last stop not above x (the first when
// none is, or x is NaN), blended toward the next one by `interp`.
Answer read_table(std::string_view name, std::span<const Value> args, bool blend) {
    const Value& at = args[2];
    // A table of products is split before the stops are looked at: each field becomes a table of
    // its own, with the same stops and the same queries.
    if (const ArrayData* p = args[1].if_array(); p && p->rank() == 1 && p->elem.is(Elem::Kind::Product)) {
        const std::shared_ptr<const ProductDef>& def = p->elem.def_ptr();
        std::vector<Value> parts = product_parts(*def, *p);
        std::vector<std::vector<Value>> field_args;
        field_args.reserve(parts.size());
        for (Value& part : parts)
            field_args.push_back({args[0], std::move(part), at});
        return factorwise(name, def, field_args);
    }
    auto stops = want_series(name, args[0]);
    if (!stops)
        return std::move(stops).error();
    auto values = blend_values(name, args[1]);
    if (!values)
        return std::move(values).error();
    const ArrayData& vals = **values;
    if (stops->size() != vals.count())
        return tick(name) + "the stops and the values zip — " + std::to_string(stops->size()) + " stop(s) against " +
               std::to_string(vals.count()) + " value(s)";
    // Must come before `last` is computed, as the size minus one would wrap around for an empty
    // table.
    if (stops->empty())
        return tick(name) + "at least one stop, holding the value every query answers";
    // An infinite stop would make the spacing infinite, and the fraction between two stops could
    // become NaN.
    if (!std::all_of(stops->begin(), stops->end(), [](double s) { return std::isfinite(s); }))
        return tick(name) + "every stop is finite — they are where the values sit, in the data's own units";
    // Only a falling pair is refused. Equal neighbours are allowed and make a jump: with stops 0,
    // 1, 1, 2 the query 1 answers the second value at 1.
    if (std::adjacent_find(stops->begin(), stops->end(), [](double x, double y) { return x > y; }) != stops->end())
        return tick(name) + "the stops are ordered — sort them, and the values with them";
    if (blend && blocks_blend(vals.elem))
        return blend_refusal(name, vals.elem);

    // The queries, and the box the answers lie over.
    Components owned;
    // Borrows either from `owned` or from the query array, so `owned` must be filled before the
    // span is taken and left alone afterwards.
    std::span<const double> queries;
    std::vector<uint64_t> shape;
    std::vector<int64_t> start;
    // A single number leaves `shape` empty, which makes the answer rank 0 like the query.
    if (auto x = value::as_f64(at)) {
        owned.push_back(*x);
        queries = owned;
    } else if (const ArrayData* q = at.if_array();
               q && (q->elem.is(Elem::Kind::Real) || q->elem.is(Elem::Kind::Int))) {
        // Int arrays store their numbers as doubles too, so both kinds are read in place, and the
        // answers keep the queries' shape and start.
        queries = q->data;
        shape = q->shape;
        start = q->start;
    } else {
        auto samples = want_series(name, at);
        if (!samples)
            return std::move(samples).error();
        owned = std::move(*samples);
        queries = owned;
        shape = {owned.size()};
    }
    auto size = result_size(name, queries.size(), vals.elem);
    if (!size)
        return std::move(size).error();

    const SiteRead read = vals.read();
    const size_t last = stops->size() - 1;
    // The finder keeps a view of the stops and no copy, so `stops` must outlive it.
    const StopFinder finder(*stops);
    ++(finder.by_arithmetic() ? tables_read.by_arithmetic : tables_read.searched);
    const size_t width = static_cast<size_t>(read.dim);
    // A table of colours blends in Oklab: its stops are converted once here, not at every
    // query (`cmap::mix` of two stops is `mix_oklab` of their conversions).
    std::vector<std::array<double, 3>> labs;
    // `labs` stays empty for other fibers and for `step`, and the loop below uses that as its
    // test. The last stop is converted too, because it is the far end of the final interval.
    if (blend && vals.elem.is(Elem::Kind::Color))
        for (size_t k = 0; k <= last; ++k) {
            std::span<const double> c = read.at(k);
            labs.push_back(cmap::to_oklab({c[0], c[1], c[2]}));
        }
    // Every query writes its own site: a long run of queries is answered on a few threads.
    Components data(static_cast<size_t>(*size));
    double* out = data.data();
    // The lambda's `at` hides the query argument and is the first query of the piece. Query q
    // writes only the `width` numbers from q * width on, so pieces do not overlap. The body is
    // noexcept: an exception inside would end the program.
    kernels::in_pieces(queries.size(), [&](size_t at, size_t len, size_t) noexcept {
        for (size_t q = at; q < at + len; ++q) {
            const double x = queries[q];
            double* to = out + q * width;
            const size_t k = finder.below(x);
            // The last stop has no next one to blend toward, so its value holds for every query
            // from there on; this also keeps k + 1 within the table.
            if (!blend || k == last) {
                std::span<const double> site = read.at(k);
                std::copy(site.begin(), site.end(), to);
                continue;
            }
            const double s0 = (*stops)[k];
            const double s1 = (*stops)[k + 1];
            // With stops 0, 10, 20 and x = 12.5, k is 1 and u is 0.25. The clamp holds the first
            // value for queries below the first stop. Equal stops can meet here when x lies below
            // both, as with stops 1, 1, 3 and x = 0, and would divide by zero.
            const double u = s1 == s0 ? 0.0 : std::clamp((x - s0) / (s1 - s0), 0.0, 1.0);
            if (!labs.empty()) {
                cmap::Rgb c = cmap::mix_oklab(labs[k], labs[k + 1], u);
                std::copy(c.begin(), c.end(), to);
            } else {
                blend_sites(vals.elem, read.at(k), read.at(k + 1), u, to);
            }
        }
    });
    return Value::array(ArrayData{std::move(shape), vals.elem, std::move(data), std::move(start)});
}

Answer run_interp(std::string_view name, std::span<const Value> args) { return read_table(name, args, true); }
Answer run_step(std::string_view name, std::span<const Value> args) { return read_table(name, args, false); }

// The functions listed here index `args` without checking its size, so the argument count must be
// settled before one is called.
constexpr BuiltinCase COLOUR_CASES[] = {{builtins::id::Rgb, run_rgb},        {builtins::id::Oklch, run_oklch},
                                        {builtins::id::Hex, run_hex},        {builtins::id::Mix, run_mix},
                                        {builtins::id::Interp, run_interp},  {builtins::id::Step, run_step},
                                        {builtins::id::Viridis, run_viridis}};

} // namespace

// Needs ascending stops. `upper_bound` finds the first stop above x, and the one before it is the
// answer: for stops 0, 1, 1, 2 and x = 1 that is index 3 - 1 = 2.
size_t stop_searched(std::span<const double> stops, double x) noexcept {
    // NaN compares false with every stop, so the search would run to the end and answer the last
    // stop instead of the first.
    if (std::isnan(x))
        return 0;
    auto above = std::upper_bound(stops.begin(), stops.end(), x);
    return above == stops.begin() ? 0 : static_cast<size_t>(above - stops.begin()) - 1;
}

// Each early return leaves `step_` and `inverse_` at their initial values, so they are set only
// for a table whose every stop has passed.
StopFinder::StopFinder(std::span<const double> stops) : stops_(stops) {
    if (stops.size() < 2)
        return;
    const size_t last = stops.size() - 1;
    const double first = stops[0];
    // The mean spacing. Stops 0, 1.1, 2 give a step of 1 and the middle one is off by 0.1, which
    // passes; 0, 1.4, 2 is off by 0.4 and fails.
    const double step = (stops[last] - first) / static_cast<double>(last);
    const double inverse = 1.0 / step;
    // The negated test also catches NaN. All stops equal give a step of 0, a huge range can
    // overflow to infinity, and a tiny step can have an infinite inverse.
    if (!(step > 0.0) || !std::isfinite(step) || !std::isfinite(inverse))
        return;
    // Within a quarter step of even, a guess is at most one stop off, so the correction in
    // `below` stays a step or two; stops further off are searched.
    for (size_t k = 0; k <= last; ++k)
        if (!(std::abs(stops[k] - (first + static_cast<double>(k) * step)) <= 0.25 * step))
            return;
    step_ = step;
    inverse_ = inverse;
}

TableReads table_reads() { return tables_read; }

// Also reads the fraction `t` of the blends. Lengths are not compared here; the callers do that
// with `zip_len` once all lists are read.
Result<Components, Msg> color_component(std::string_view name, std::string_view label, const Value& v) {
    if (const int64_t* i = v.if_int())
        return Components{static_cast<double>(*i)};
    if (const double* x = v.if_real())
        return Components{*x};
    if (auto samples = value::as_series(v))
        return std::move(*samples);
    return tick(name) + std::string(label) + " is a number or a Series1D, and this one is " + v.type_name();
}

Msg blend_refusal(std::string_view name, const Elem& fiber) {
    return tick(name) + "the values are " + fiber.type_text() +
           ", which no blend stays inside — `step` selects without blending";
}

void fiber_blend(const Elem& fiber, const ArrayData& a, uint64_t i, const ArrayData& b, uint64_t j, double t,
                 Components& out) {
    const SiteRead ra = a.read();
    const SiteRead rb = b.read();
    std::span<const double> x0 = ra.at(i);
    std::span<const double> x1 = rb.at(j);
    const size_t at = out.size();
    out.resize(at + x0.size());
    // The pointer is taken after the resize, which may move the storage.
    blend_sites(fiber, x0, x1, t, out.data() + at);
}

// `out` must have room for as many numbers as `x0` holds, and `x1` must be of the same fiber. `t`
// is used as given, so clamping is up to the caller.
void blend_sites(const Elem& fiber, std::span<const double> x0, std::span<const double> x1, double t,
                 double* out) noexcept {
    switch (fiber.kind()) {
    case Elem::Kind::Color: {
        cmap::Rgb c = cmap::mix({x0[0], x0[1], x0[2]}, {x1[0], x1[1], x1[2]}, t);
        std::copy(c.begin(), c.end(), out);
        return;
    }
    case Elem::Kind::SO2: {
        // Turn along the signed angle between the two, so the blend goes the shorter way.
        const double c0 = x0[0], s0 = x0[1], c1 = x1[0], s1 = x1[1];
        const double theta0 = std::atan2(s0, c0);
        // The arguments are the sine and cosine of the angle from the first to the second, so
        // delta lies within half a turn either way. From 170 to -170 degrees it is 20, and t = 0.5
        // gives 180 degrees, not 0.
        const double delta = std::atan2(c0 * s1 - s0 * c1, c0 * c1 + s0 * s1);
        const double theta = theta0 + t * delta;
        // Rebuilding the pair from the angle keeps it at unit length, which a straight blend of
        // the components would not.
        out[0] = std::cos(theta);
        out[1] = std::sin(theta);
        return;
    }
    case Elem::Kind::SO3: {
        // The stored order is w, x, y, z, on reading and on writing alike.
        Quat q = Quat::slerp({x0[0], x0[1], x0[2], x0[3]}, {x1[0], x1[1], x1[2], x1[3]}, t);
        out[0] = q.w;
        out[1] = q.x;
        out[2] = q.y;
        out[3] = q.z;
        return;
    }
    default:
        // Each component moves in a straight line: (0, 4) toward (2, 0) at t = 0.5 gives (1, 2).
        // Fibers that cannot blend would also land here, so callers must refuse them first.
        for (size_t k = 0; k < x0.size(); ++k)
            out[k] = x0[k] + (x1[k] - x0[k]) * t;
        return;
    }
}

std::span<const BuiltinCase> colour_cases() { return COLOUR_CASES; }

} // namespace glimmer::eval
