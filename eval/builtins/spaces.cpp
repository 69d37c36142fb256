// The Spaces family: index spaces (boxes of integer sites) taken from values, moved, grown,
// shrunk, partitioned, tiled and sliced, and sites stated. The box arithmetic belongs to the
// value model (value/space.h), which answers none where a start or an end would leave the
// 64-bit range; the cases word those refusals.
//
// Sections: reading boxes; corners and moves; stencils; parts and tiles; relative marks;
// sites; the case list.
#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"

namespace glimmer::eval {

namespace {

// Words the refusal for a box operation that answered none. It prints the box that went in,
// because the box that would come out has no coordinates a 64-bit integer can hold.
Msg err_range(std::string_view name, const IndexSpace& box) {
    return tick(name) + "the result of " + box.text() + " would stand past the 64-bit range of coordinates";
}

// ---- reading boxes -------------------------------------------------------------------------

Answer space_builtin(std::string_view name, std::span<const Value> args) {
    const Value& v = args[0];
    // A single number or Bool has no axes, so its space is the box of rank 0, built from an empty
    // shape.
    if (v.if_int() || v.if_real() || v.if_bool())
        return Value::space(IndexSpace::with_shape({}));
    if (const ArrayData* a = v.if_array()) {
        // A rank-0 array of Site is one position and not a field over a box, so it is refused in
        // the words of `want_space`. The error is taken without testing the result first, which
        // relies on `want_space` refusing such a value here.
        if (a->rank() == 0 && a->elem.is(Elem::Kind::Site))
            return std::move(want_space(name, v)).error();
        return Value::space(a->space());
    }
    // A range or a list only describes a box, and a list may hold things that are no axis, so the
    // reading can fail and its message is passed on.
    if (v.if_range() || v.if_list()) {
        auto space = want_space(name, v);
        if (!space)
            return std::move(space).error();
        return Value::space(std::move(*space));
    }
    if (v.if_space())
        return v;
    return "`space`: an array states a box, and a box is written as a range (`0..10`) or a list of axes "
           "(`[0..10, 5..10]`, `[10, 10]`) — got " +
           v.type_name();
}

Answer rebase_builtin(std::string_view name, std::span<const Value> args) {
    const Value& v = args[0];
    // Only the shape is carried over and the start is dropped: a box of start 5 and shape 5 comes
    // back with start 0 and shape 5. Lists are not read as boxes here, though `space` reads them;
    // they fall through to the refusal at the end.
    if (v.if_range() || v.if_space()) {
        auto space = want_space(name, v);
        if (!space)
            return std::move(space).error();
        return Value::space(IndexSpace::with_shape(std::move(space->shape)));
    }
    if (const ArrayData* a = v.if_array()) {
        // The argument is const, so the start is cleared on a copy. An empty start stands for the
        // origin; the shape and the components stay as they were.
        ArrayData moved = *a;
        moved.start.clear();
        return Value::array(std::move(moved));
    }
    return "`rebase` moves a field or a box to the origin, shape kept, got " + v.type_name();
}

// ---- corners and moves ---------------------------------------------------------------------

Answer start_builtin(std::string_view name, std::span<const Value> args) {
    auto box = want_space(name, args[0]);
    if (!box)
        return std::move(box).error();
    // The start is already stored in the box, one coordinate per axis, so no range refusal is
    // needed, unlike for the upper corner, which has to be computed.
    return site_value(std::span<const std::int64_t>(box->start));
}

Answer upper_builtin(std::string_view name, std::span<const Value> args) {
    auto box = want_space(name, args[0]);
    if (!box)
        return std::move(box).error();
    auto upper = box->upper();
    if (!upper)
        return err_range(name, *box);
    return site_value(std::span<const std::int64_t>(*upper));
}

Answer shift_builtin(std::string_view name, std::span<const Value> args) {
    auto box = want_space(name, args[0]);
    if (!box)
        return std::move(box).error();
    // The box is read first because its rank decides how many Ints `delta` must have: a box of two
    // axes takes two.
    auto delta = want_index(name, "`delta` is one Int per axis", args[1], box->rank());
    if (!delta)
        return std::move(delta).error();
    // A box starting at 9223372036854775800 and moved by 10 would start past 9223372036854775807,
    // the largest coordinate, so the move answers none and the refusal names the unmoved box.
    auto moved = box->shift(*delta);
    if (!moved)
        return err_range(name, *box);
    return Value::space(std::move(*moved));
}

// ---- stencils ------------------------------------------------------------------------------

Answer grown(std::string_view name, std::span<const Value> args, GrowDir dir) {
    // The shared body of `interior` and `exterior`, which differ only in the direction they pass.
    // The footprint is checked against the rank of the box, so the box has to be read before it.
    auto box = want_space(name, args[0]);
    if (!box)
        return std::move(box).error();
    auto footprint = want_footprint(name, args[1], box->rank());
    if (!footprint)
        return std::move(footprint).error();
    auto out = box->grown(*footprint, dir);
    if (!out)
        return err_range(name, *box);
    return Value::space(std::move(*out));
}

Answer interior_builtin(std::string_view name, std::span<const Value> args) {
    return grown(name, args, GrowDir::Inward);
}
Answer exterior_builtin(std::string_view name, std::span<const Value> args) {
    return grown(name, args, GrowDir::Outward);
}

// ---- parts and tiles -----------------------------------------------------------------------

Answer partition_builtin(std::string_view name, std::span<const Value> args) {
    auto box = want_space(name, args[0]);
    if (!box)
        return std::move(box).error();
    auto count = want_count(name, "`count` is how many parts", args[1]);
    if (!count)
        return std::move(count).error();
    auto part = want_count(name, "`part` is which one, from 0", args[2]);
    if (!part)
        return std::move(part).error();
    // All four arguments are read by position with no size test, so a call must arrive here with
    // its axis filled in.
    auto axis = want_count(name, "`axis` is which axis is divided", args[3]);
    if (!axis)
        return std::move(axis).error();
    // Zero is a valid count to `want_count`, so it is refused here. Testing it before `part`
    // matters for the wording: with a count of 0 every part would fail the next test and be told
    // of an empty range.
    if (*count == 0)
        return Msg("`partition`: `count` is one part or more");
    // Parts are numbered from 0, so a count of 4 admits parts 0 to 3 and refuses 4.
    if (*part >= *count)
        return "`partition`: `part` runs 0.." + std::to_string(*count) + ", and this one is " + std::to_string(*part);
    // A box of rank 0 has no axis to divide, so every axis is refused for it. Past this test the
    // axis is below the rank, and the narrowing to `size_t` below loses nothing.
    if (*axis >= box->rank())
        return "`partition`: this space has rank " + std::to_string(box->rank()) + ", and `axis` is " +
               std::to_string(*axis);
    auto out = box->partition(*count, *part, static_cast<std::size_t>(*axis));
    if (!out)
        return err_range(name, *box);
    return Value::space(std::move(*out));
}

Answer tile_builtin(std::string_view name, std::span<const Value> args) {
    auto box = want_space(name, args[0]);
    if (!box)
        return std::move(box).error();
    auto grid = want_counts(name, "`grid` is how many tiles the box divides into", args[1], box->rank());
    if (!grid)
        return std::move(grid).error();
    auto coords = want_counts(name, "`coords` is which tile is asked for", args[2], box->rank());
    if (!coords)
        return std::move(coords).error();
    // Both lists were read against the rank of the box, so one index serves them and the axes.
    // With a grid of [4, 2] and coords of [3, 2], axis 0 passes as 3 < 4, and axis 1 is refused as
    // it holds tiles 0 and 1 only.
    for (std::size_t i = 0; i < box->rank(); ++i) {
        if ((*grid)[i] == 0)
            return "`tile`: `grid` is one tile or more per axis, and axis " + std::to_string(i) + " is 0";
        if ((*coords)[i] >= (*grid)[i])
            return "`tile`: axis " + std::to_string(i) + " holds " + std::to_string((*grid)[i]) +
                   " tile(s), and `coords` names " + std::to_string((*coords)[i]);
    }
    auto out = box->tile(*grid, *coords);
    if (!out)
        return err_range(name, *box);
    return Value::space(std::move(*out));
}

// ---- relative marks ------------------------------------------------------------------------

Answer rel_builtin(std::string_view name, std::span<const Value> args) {
    // The number of arguments picks the form: one argument makes a mark that is tied to no box
    // yet, while two resolve marks against the box given first.
    if (args.size() == 1) {
        if (const std::int64_t* k = args[0].if_int())
            return Value::rel(Rel::site(*k));
        if (const Value::Range* r = args[0].if_range())
            return Value::rel(Rel::span(r->start, r->end, r->inclusive));
        return "`rel`: a relative mark is an Int site (`rel(-1)`, the last) or a range span (`rel(1..-1)`, both ends "
               "trimmed), got " +
               args[0].type_name();
    }
    auto box = want_space(name, args[0]);
    if (!box)
        return std::move(box).error();
    auto spans = want_rel(name, args[1], box->rank());
    if (!spans)
        return std::move(spans).error();
    auto out = box->rel(*spans);
    if (!out)
        return err_range(name, *box);
    return Value::space(std::move(*out));
}

// ---- sites ---------------------------------------------------------------------------------

Answer site_builtin(std::string_view name, std::span<const Value> args) {
    std::vector<std::int64_t> coords;
    coords.reserve(args.size());
    // A `string_view` cannot be joined to literals with `+`, so the name is copied into a string
    // for the messages below.
    const std::string n(name);
    for (const Value& v : args) {
        if (const std::int64_t* i = v.if_int()) {
            coords.push_back(*i);
            continue;
        }
        // Arrays get their own refusal ahead of the general one, since passing a whole field of
        // coordinates calls for different advice than passing a Real.
        if (v.if_array())
            return "`" + n + "`: the coordinates are Ints, and this one is " + v.type_name() + " — `" + n +
                   "` states one position, and a field of them is stated site by site: `for i in space(x) { " + n +
                   "(i, 0) }` reads the sites, and `array([" + n + "(…), …])` reads a List of them as the field";
        return "`" + n + "`: a site's coordinates are integers, and this one is " + v.type_name() +
               " — a position names a place in the index space, where a Real names a quantity: `vec` is the "
               "constructor the quantities take";
    }
    return site_value(std::span<const std::int64_t>(coords));
}

// Every function here has the same signature, so the compiler cannot catch an id paired with the
// wrong one.
const BuiltinCase SPACES_CASES[] = {
    {builtins::id::Site, &site_builtin},         {builtins::id::Space, &space_builtin},
    {builtins::id::Start, &start_builtin},       {builtins::id::Upper, &upper_builtin},
    {builtins::id::Shift, &shift_builtin},       {builtins::id::Interior, &interior_builtin},
    {builtins::id::Exterior, &exterior_builtin}, {builtins::id::Partition, &partition_builtin},
    {builtins::id::Tile, &tile_builtin},         {builtins::id::Rel, &rel_builtin},
    {builtins::id::Rebase, &rebase_builtin},
};

} // namespace

// The span views an array of static storage, so it stays valid after the call. The table is local
// to this file and reached from outside through this function.
std::span<const BuiltinCase> spaces_cases() { return SPACES_CASES; }

} // namespace glimmer::eval
