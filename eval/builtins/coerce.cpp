/*
 * Reads one evaluated argument into the form a builtin computes with, or into the message the
 * builtin returns instead. The per-axis readers share a path: a lone value counts as a one-item
 * list, the items are converted in order until the first bad one ends the read, and the number of
 * entries is checked against the rank at the end. A site array leaves that path in the readers of
 * counts and of coordinates, because its entries lie in array storage and not in items.
 * Coordinates go back into a value through one template. No state is kept between calls.
 */
#include "eval/builtins/coerce.h"

#include <memory>

#include "eval/subscript.h"
#include "value/convert.h"

namespace glimmer::eval {

namespace {

// The items of a List, or the value alone as a one-item list; borrowed from `v`.
std::vector<const Value*> items_of(const Value& v) {
    // The pointers lead into `v`, so the result is usable only while `v` lives unchanged. An empty
    // List gives no items, which a caller's rank check then accepts for rank 0 alone.
    std::vector<const Value*> out;
    if (const Value::List* l = v.if_list()) {
        out.reserve(l->size());
        for (const Value& item : *l)
            out.push_back(&item);
    } else {
        out.push_back(&v);
    }
    return out;
}

// The coordinates are stored as doubles, so they are exact up to 2^53 in size. For example, 2 and
// 5 become the data 2.0, 5.0 under a two-coordinate site fiber.
template <typename T> Value site_of(std::span<const T> coords) {
    if (coords.empty())
        return Value::list({});
    ArrayData a;
    a.elem = Elem::site(coords.size());
    Components& data = a.data.write();
    data.reserve(coords.size());
    for (T c : coords)
        data.push_back(static_cast<double>(c));
    return Value::array(std::move(a));
}

} // namespace

// Both ends are accepted: with the range 1..2, counts 1 and 2 pass and 3 is refused.
Status<Msg> arity(std::string_view name, std::size_t count, std::size_t min, std::size_t max) {
    if (min <= count && count <= max)
        return Unit{};
    return Msg(tick(name) + "expected " + std::to_string(min) + ".." + std::to_string(max) +
               " argument(s), got " + std::to_string(count));
}

// An Int beyond 2^53 may round when it becomes a double.
Result<double, Msg> want_f64(std::string_view name, const Value& v) {
    if (const std::int64_t* i = v.if_int())
        return static_cast<double>(*i);
    if (const double* x = v.if_real())
        return *x;
    return Msg(tick(name) + "expected a number, got " + v.type_name());
}

// `what` has to be a clause that reads on into ", and this is" and the type's name.
Result<std::string_view, Msg> want_str(std::string_view name, std::string_view what, const Value& v) {
    if (const auto s = v.if_str())
        return std::string_view(*s);
    return Msg(tick(name) + std::string(what) + ", and this is " + v.type_name());
}

Result<std::uint64_t, Msg> want_count(std::string_view name, std::string_view what, const Value& v) {
    if (const std::int64_t* i = v.if_int(); i && *i >= 0)
        return static_cast<std::uint64_t>(*i);
    // A negative Int is named by its type, like any other wrong value.
    return Msg(tick(name) + std::string(what) + ", so it is a non-negative Int, and this is " +
               v.type_name());
}

// A lone number is not spread over the axes: with rank 2, the List [4, 3] gives {4, 3}, while 4
// alone is one entry and is refused.
Result<std::vector<std::uint64_t>, Msg> want_counts(std::string_view name, std::string_view what,
                                                    const Value& v, std::size_t rank) {
    std::vector<std::uint64_t> out;
    if (auto site = value::site_axes(v)) {
        out.reserve(site->size());
        for (std::int64_t c : *site) {
            // The sign is tested before the cast, since -1 cast to unsigned would become 2^64 - 1,
            // a huge count. The item path gets the same test from `want_count`.
            if (c < 0)
                return Msg(tick(name) + std::string(what) + ", and one of them is below zero");
            out.push_back(static_cast<std::uint64_t>(c));
        }
    } else {
        for (const Value* item : items_of(v)) {
            auto n = want_count(name, what, *item);
            if (!n)
                return std::move(n).error();
            out.push_back(*n);
        }
    }
    if (out.size() != rank)
        return Msg(tick(name) + "this space has rank " + std::to_string(rank) + ", and " + std::string(what) +
                   ", one entry per axis — this states " + std::to_string(out.size()));
    return out;
}

// Unlike `want_counts`, this accepts negative entries, because a coordinate may lie below zero.
Result<std::vector<std::int64_t>, Msg> want_index(std::string_view name, std::string_view what,
                                                  const Value& v, std::size_t rank) {
    // A site array hands its rank check to `site_coords` as well, so the check at the end serves
    // only the item path.
    if (const ArrayData* a = v.if_array(); a && a->elem.is(Elem::Kind::Site))
        return site_coords(tick(name), what, *a, rank);
    std::vector<std::int64_t> out;
    for (const Value* item : items_of(v)) {
        const std::int64_t* i = item->if_int();
        if (!i)
            return Msg(tick(name) + std::string(what) + ", and one of them is " + item->type_name());
        out.push_back(*i);
    }
    if (out.size() != rank)
        return Msg(tick(name) + "this space has rank " + std::to_string(rank) + ", and " + std::string(what) +
                   " — this states " + std::to_string(out.size()));
    return out;
}

// `as_shape` gives no reason when it fails, so the whole rule is stated here. The caller gets
// whatever rank the value has.
Result<std::vector<std::uint64_t>, Msg> want_shape(std::string_view name, const Value& v) {
    if (auto shape = value::as_shape(v))
        return std::move(*shape);
    return Msg(tick(name) + "shape is one non-negative Int per axis, at most " +
               std::to_string(value::MAX_AXES) + ", and this one is " + v.type_name());
}

// Arrays are caught before `as_space` so that the refusal can say what to write instead, with a
// separate text for a single site.
Result<IndexSpace, Msg> want_space(std::string_view name, const Value& v) {
    if (const ArrayData* a = v.if_array()) {
        if (a->rank() == 0 && a->elem.is(Elem::Kind::Site))
            return Msg(
                tick(name) +
                "a site names a position and a shape names extents, and a box states extents *and* where "
                "they stand — `space(a)` reads the field's own box, and `rebase` moves one to the origin");
        return Msg(tick(name) + "an array *has* a box rather than being one — write `" + std::string(name) +
                   "(space(a), …)`");
    }
    auto space = value::as_space(v);
    if (!space)
        return Msg(tick(name) + space.error());
    return std::move(space).value();
}

// The ends are kept as written and not resolved, as no extent is known here: `1..-1` becomes the
// span 1, -1, not inclusive.
Result<std::vector<Rel::Span>, Msg> want_rel(std::string_view name, const Value& v, std::size_t rank) {
    std::vector<Rel::Span> out;
    for (const Value* item : items_of(v)) {
        const Value::Range* r = item->if_range();
        if (!r)
            return Msg(tick(name) +
                       "a relative slice is a range per axis — `1..-1` trims both ends, `-1..=-1` is the "
                       "last site — "
                       "and one of them is " +
                       item->type_name());
        out.push_back(Rel::Span{r->start, r->end, r->inclusive});
    }
    if (out.size() != rank)
        return Msg(tick(name) + "this space has rank " + std::to_string(rank) + ", and the slice states " +
                   std::to_string(out.size()));
    return out;
}

Result<Footprint, Msg> want_footprint(std::string_view name, const Value& v, std::size_t rank) {
    Footprint out;
    for (const Value* item : items_of(v)) {
        const Value::Range* r = item->if_range();
        if (!r)
            return Msg(tick(name) +
                       "a footprint is an inclusive range per axis (`-1..=1`), and one of them is " +
                       item->type_name());
        // A half-open range is refused and not converted, so the stored pair can be read with both
        // ends included: `-1..=1` becomes (-1, 1).
        if (!r->inclusive)
            return Msg(tick(name) +
                       "a footprint names the sites a stencil touches, both ends included — write it "
                       "inclusively, as `-1..=1`");
        out.emplace_back(r->start, r->end);
    }
    if (out.size() != rank)
        return Msg(tick(name) + "this space has rank " + std::to_string(rank) +
                   ", and the footprint states " + std::to_string(out.size()));
    return out;
}

Result<ArrayPtr, Msg> as_operand(std::string_view name, std::string_view what, const Value& v) {
    if (v.if_array())
        return v.array_ptr();
    // An Int is tried before a Real and both end as a double, so 3 becomes a Real array holding
    // 3.0 and its Int type is lost.
    if (auto x = v.if_int() ? std::optional<double>(static_cast<double>(*v.if_int()))
                            : (v.if_real() ? std::optional<double>(*v.if_real()) : std::nullopt)) {
        ArrayData a;
        a.elem = Elem::real();
        a.data = {*x};
        return ArrayPtr(shared_array(std::move(a)));
    }
    return Msg(tick(name) + std::string(what) + " is a number or an array, got " + v.type_name());
}

std::string shape_str(std::span<const std::uint64_t> shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The separator goes before each extent but the first, so a single extent of 4 prints as
        // 4.
        if (i)
            out += 'x';
        out += std::to_string(shape[i]);
    }
    return out;
}

Value site_value(std::span<const std::int64_t> coords) {
    return site_of(coords);
}
Value site_value(std::span<const std::uint64_t> coords) {
    return site_of(coords);
}
// The span points at the parameter itself, which works because `site_of` copies the number before
// this returns.
Value site_value(std::int64_t coord) {
    return site_of(std::span<const std::int64_t>(&coord, 1));
}

} // namespace glimmer::eval
