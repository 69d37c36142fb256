// The Arrays family (`.` aside, which the frame runs): arrays built from Lists of sites,
// reshaped, flattened, transposed, joined and measured. Every case builds a new value (but
// `flatten` of an array that is flat already, which is that array, and `flatten` and
// `reshape`, which share their argument's numbers, only the shape changing); an argument is
// never changed. Sizes that a document controls are checked before anything is
// allocated.
//
// Sections: series; building; reshaping; joining; measuring; the case list.
#include "base/checked.h"
#include "eval/builtins/channels.h"
#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "eval/ops/operands.h"
#include "eval/ops/strings.h"
#include "eval/value_limits.h"
#include "value/convert.h"

namespace glimmer::eval {

namespace {

// ---- series --------------------------------------------------------------------------------

// An Array's own storage, or a series as a rank-1 Real array.
Result<ArrayPtr, Msg> array_or_series(std::string_view name, const Value& v) {
    if (v.if_array())
        return v.array_ptr();
    // Anything that isn't an array has to read as a series here. If it doesn't, the error from
    // `want_series` goes back untouched, and the callers return it as their own answer.
    auto xs = want_series(name, v);
    if (!xs)
        return std::move(xs).error();
    return ArrayPtr(shared_array(ArrayData::series(std::move(*xs))));
}

// ---- building ------------------------------------------------------------------------------

Answer array_builtin(std::string_view name, std::span<const Value> args) {
    // The List is walked three times: each item is read as a site, one fiber is settled for all of
    // them, and the components are written. Every refusal comes before the output storage is made,
    // so a List that fails halfway leaves nothing half built.
    const Value::List* items = args[0].if_list();
    if (!items)
        return tick(name) + "the sites arrive as a List — `array([vec(0.0, 1.0), …])` — and this is " +
               args[0].type_name();
    if (items->empty())
        return tick(name) +
               "an empty List states no fiber, and a field is a fiber over a box — an empty field is its own "
               "comprehension over the empty box, which states the fiber at its body: `for i in 0..0 { 0.0 }` is "
               "the Real one and `for i in 0..0 { vec(0.0, 0.0) }` a stated fiber's";
    // Each item as (fiber, components); a scalar's one component lives in `one`.
    struct Item {
        Elem elem;
        // A view into the item's own array, not a copy, so it holds only while the argument List
        // is alive. That is enough here because `read` doesn't outlive the call.
        std::span<const double> comps;
        double one = 0.0;
    };
    std::vector<Item> read;
    read.reserve(items->size());
    for (const Value& item : *items) {
        Item it;
        if (const std::int64_t* i = item.if_int()) {
            it.elem = Elem::integer();
            it.one = static_cast<double>(*i);
        } else if (const double* x = item.if_real()) {
            // `elem` is left as constructed, so this branch relies on a default `Elem` being the
            // Real fiber.
            it.one = *x;
        } else if (const bool* b = item.if_bool()) {
            it.elem = Elem::boolean();
            it.one = *b ? 1.0 : 0.0;
        } else if (const ArrayData* a = item.if_array(); a && a->rank() == 0) {
            // A rank-0 array is a single site that already carries its fiber, so its components
            // are borrowed as they stand. An array of higher rank falls through to the refusal
            // below.
            it.elem = a->elem;
            it.comps = a->data;
        } else {
            return tick(name) + "every item is one site — a number, or a fiber's own rank-0 value — and one is " +
                   item.type_name();
        }
        read.push_back(std::move(it));
    }
    // `front` is there to read: an empty List was refused above, and each item either added an
    // entry or ended the call.
    Elem fiber = read.front().elem;
    auto numeric = [](const Elem& e) { return e.is(Elem::Kind::Int) || e.is(Elem::Kind::Real); };
    for (const Item& it : read) {
        if (it.elem == fiber)
            continue;
        // Int and Real are the one pair of unequal fibers that may mix, and the result is Real.
        // For `[1, 2.5, 3]` the fiber starts as Int, turns Real at 2.5 and stays Real at 3. A Bool
        // beside an Int is refused, as are two vectors of different sizes.
        if (numeric(fiber) && numeric(it.elem)) {
            fiber = Elem::real();
            continue;
        }
        return tick(name) + "the items share one fiber, and this List holds " + fiber.type_text() + " beside " +
               it.elem.type_text();
    }
    // Sized with the settled fiber, not the first item's, so this must follow the loop above.
    auto size = result_size(name, read.size(), fiber);
    if (!size)
        return std::move(size).error();
    SiteWrite out = SiteWrite::with_capacity(fiber, read.size());
    for (const Item& it : read) {
        // A number read straight from the List has no span and is written from `one`. A rank-0
        // value is written from its span, even when its fiber is scalar.
        if (it.comps.empty() && it.elem.is_scalar())
            out.push_comp(it.one);
        else
            out.push(it.comps);
    }
    return Value::array(ArrayData{{read.size()}, fiber, std::move(out).finish(), {}});
}

// ---- reshaping -----------------------------------------------------------------------------

Answer reshape_builtin(std::string_view name, std::span<const Value> args) {
    auto a = array_or_series(name, args[0]);
    if (!a)
        return std::move(a).error();
    auto shape = want_shape(name, args[1]);
    if (!shape)
        return std::move(shape).error();
    // A shape whose product leaves 64 bits holds no array's sites: never let it wrap.
    const std::uint64_t count = (*a)->count();
    auto wanted = ArrayData::site_count(*shape);
    if (!wanted || *wanted != count)
        return "`reshape`: cannot reshape " + std::to_string(count) + " elements into " + shape_str(*shape);
    // Only the shape is new. Six sites go into [2, 3], while [4, 2] wants eight and was refused
    // above. The empty last field is the start, so the result counts from the origin even if the
    // argument began elsewhere.
    return Value::array(ArrayData{std::move(*shape), (*a)->elem, shared_data(*a), {}});
}

Answer flatten_builtin(std::string_view name, std::span<const Value> args) {
    // An array whose sites already run from the origin along one axis is its own flattening:
    // it is shared as it is, where a copy would hold its whole storage a second time.
    if (const ArrayData* flat = args[0].if_array(); flat && flat->rank() == 1 && flat->start.empty())
        return args[0];
    // A rank-1 array with a start of its own also comes this way: its numbers are shared, but it
    // needs a new header without the start. A [2, 3] array becomes [6] with its sites in the same
    // storage order.
    auto a = array_or_series(name, args[0]);
    if (!a)
        return std::move(a).error();
    return Value::array(ArrayData{{(*a)->count()}, (*a)->elem, shared_data(*a), {}});
}

// Works inside each site: the numbers of one matrix are reordered, and no site's numbers move into
// another's.
Answer transpose_builtin(std::string_view, std::span<const Value> args) {
    const ArrayData* a = args[0].if_array();
    if (!a)
        return "`transpose`: expected a Mat-fibered array, got " + args[0].type_name();
    if (!a->elem.is(Elem::Kind::Mat))
        return "`transpose` turns around the matrix at each site of a Mat field, and this field holds " +
               a->elem.type_text() + " at each site — a field's two axes are swapped with `swapaxes`";
    const std::uint64_t r = a->elem.rows();
    const std::uint64_t c = a->elem.cols();
    const std::uint64_t d = r * c;
    Components data;
    data.reserve(a->data.size());
    // A matrix with no rows or no columns has no components, so the division is skipped and no
    // site is visited.
    const std::uint64_t sites = d ? a->data.size() / d : 0;
    for (std::uint64_t s = 0; s < sites; ++s) {
        const double* m = a->data.data() + s * d;
        // Matrices are stored row by row. Walking columns on the outside writes the turned matrix
        // row by row: a 2×3 matrix stored as a b c d e f comes out as a d b e c f, which is 3×2.
        for (std::uint64_t j = 0; j < c; ++j)
            for (std::uint64_t i = 0; i < r; ++i)
                data.push_back(m[i * c + j]);
    }
    return Value::array(a->like(Elem::mat(c, r), std::move(data)));
}

// The counterpart of `transpose`: sites change places, and the components within each site keep
// their order.
Answer swapaxes_builtin(std::string_view, std::span<const Value> args) {
    const ArrayData* a = args[0].if_array();
    if (!a)
        return "`swapaxes`: expected an Array, got " + args[0].type_name();
    if (a->rank() != 2)
        return "`swapaxes`: needs rank 2, got rank " + std::to_string(a->rank());
    const std::uint64_t p = a->shape[0];
    const std::uint64_t q = a->shape[1];
    const std::uint64_t d = a->elem.dim();
    Components data;
    data.reserve(a->data.size());
    for (std::uint64_t j = 0; j < q; ++j)
        for (std::uint64_t i = 0; i < p; ++i) {
            // Site (i, j) begins at (i·q + j)·d because the last axis runs fastest. With p = 2, q
            // = 3 and d = 1, the sites are read in the order 0, 3, 1, 4, 2, 5, which is the row
            // order of the 3×2 result.
            const double* at = a->data.data() + (i * q + j) * d;
            data.insert(data.end(), at, at + d);
        }
    std::vector<std::int64_t> start = a->start;
    // The start follows its axes, so a field starting at (5, 0) then starts at (0, 5). An empty
    // start means the origin on both axes and needs no swap.
    if (start.size() == 2)
        std::swap(start[0], start[1]);
    return Value::array(ArrayData{{q, p}, a->elem, std::move(data), std::move(start)});
}

// ---- joining -------------------------------------------------------------------------------

Answer concat_builtin(std::string_view name, std::span<const Value> args) {
    // Three routes, tried in order: two Lists are joined as Lists, two rank-1 arrays of one
    // non-Real fiber keep that fiber, and any other pair must read as two series and answers a
    // Real one.
    const Value& a = args[0];
    const Value& b = args[1];
    if (const ListVal *x = a.if_list_val(), *y = b.if_list_val(); x && y) {
        // Two Lists go in and one comes out, so one is taken off the summed weights.
        if (auto refused = list_refused(x->size() + y->size(), a.weight() + b.weight() - 1,
                                        "`" + std::string(name) + "`: the joined List"))
            return std::move(*refused);
        return Value::joined(a, b);
    }
    const ArrayData* x = a.if_array();
    const ArrayData* y = b.if_array();
    // The joined storage is bounded before either side is copied.
    if (x && y)
        if (auto refused = budget::refuse((x->data.size() + y->data.size()) * sizeof(double),
                                          "`" + std::string(name) + "`: the joined field"))
            return std::move(*refused);
    // Real arrays are left to the series route below, which gives the same fiber. Without this
    // branch, two Int or two Vec arrays would have to pass through `want_series` and could not
    // keep their fiber.
    if (x && y && x->rank() == 1 && y->rank() == 1 && x->elem == y->elem && !x->elem.is(Elem::Kind::Real)) {
        // A sum that leaves 64 bits is passed on as the largest count, so that `result_size`
        // refuses it with its usual message. Reading `*sites` further down relies on that refusal.
        auto sites = checked::add<std::uint64_t>(x->count(), y->count());
        auto size = result_size(name, sites.value_or(UINT64_MAX), x->elem);
        if (!size)
            return std::move(size).error();
        Components data;
        data.reserve(*size);
        data.insert(data.end(), x->data.begin(), x->data.end());
        data.insert(data.end(), y->data.begin(), y->data.end());
        return Value::array(ArrayData{{*sites}, x->elem, std::move(data), {}});
    }
    auto left = want_series(name, a);
    if (!left)
        return std::move(left).error();
    auto right = want_series(name, b);
    if (!right)
        return std::move(right).error();
    // Checked after both sides are read, since their lengths are known only then, but before
    // `left` grows to hold the second.
    auto size = result_size(name, left->size() + right->size(), Elem::real());
    if (!size)
        return std::move(size).error();
    left->insert(left->end(), right->begin(), right->end());
    return Value::series(std::move(*left));
}

// The second argument goes in as one item, whatever it is: appending `[2]` to `[1]` gives `[1,
// [2]]`, where `concat` gives `[1, 2]`.
Answer append_builtin(std::string_view name, std::span<const Value> args) {
    const Value& a = args[0];
    if (const ListVal* items = a.if_list_val()) {
        // The sum stops at the largest value instead of wrapping, so a very heavy item can't pass
        // the check as a light one.
        if (auto refused = list_refused(items->size() + 1, checked::saturating_add(a.weight(), args[1].weight()),
                                        "`append`: the List"))
            return std::move(*refused);
        // A List too short to share its items is copied with the item into one storage, as
        // `Value::joined` would copy it, without a List of the one item made first.
        if (items->size() + 1 < ListVal::JOIN_FROM) {
            Value::List out;
            out.reserve(items->size() + 1);
            items->copy_items_to(out);
            out.push_back(args[1]);
            return Value::list(std::move(out));
        }
        return Value::joined(a, Value::list({args[1]}));
    }
    if (const ArrayData* x = a.if_array()) {
        if (!x->is_series())
            return "`append`: only rank-1 Real arrays for now, got " + a.type_name();
        auto number = want_f64(name, args[1]);
        if (!number)
            return std::move(number).error();
        auto size = result_size(name, x->count() + 1, x->elem);
        if (!size)
            return std::move(size).error();
        Components data;
        data.reserve(*size);
        data.insert(data.end(), x->data.begin(), x->data.end());
        data.push_back(*number);
        // The start is kept, unlike in `concat`: the new site goes after the last one, so the
        // sites already there keep their indices.
        return Value::array(ArrayData{{x->shape[0] + 1}, x->elem, std::move(data), x->start});
    }
    return "`append`: expected List or Array first, got " + a.type_name();
}

// ---- measuring -----------------------------------------------------------------------------

Answer shape_builtin(std::string_view name, std::span<const Value> args) {
    const Value& v = args[0];
    // A scalar has no axes, so its shape is the empty List, though `len` counts it as 1.
    if (v.if_int() || v.if_real() || v.if_bool())
        return Value::list({});
    // Only the field's own axes are reported. An array of four sites with two components each has
    // the one extent 4, and the fiber isn't counted.
    if (const ArrayData* a = v.if_array())
        return site_value(std::span<const std::uint64_t>(a->shape));
    // A List has one axis, its item count. Items that are Lists themselves aren't looked into.
    if (const ListVal* items = v.if_list_val())
        return site_value(static_cast<std::int64_t>(items->size()));
    if (v.if_range() || v.if_space()) {
        auto space = want_space(name, v);
        if (!space)
            return std::move(space).error();
        return site_value(std::span<const std::uint64_t>(space->shape));
    }
    return "`shape`: an Array, a List and an index space each state their axes, and this is " + v.type_name();
}

Answer len_builtin(std::string_view name, std::span<const Value> args) {
    const Value& v = args[0];
    if (v.if_int() || v.if_real() || v.if_bool())
        return Value::integer(1);
    // Each branch below either fills `n` or returns, which is what lets the last line read it
    // unchecked. A new kind of value must do one or the other.
    std::optional<std::uint64_t> n;
    if (const auto chars = v.if_str_length())
        n = *chars;
    else if (const ArrayData* a = v.if_array())
        n = a->count();
    else if (const ListVal* items = v.if_list_val())
        n = items->size();
    else if (v.if_range() || v.if_space()) {
        auto space = want_space(name, v);
        if (!space)
            return std::move(space).error();
        // A box of 2^63 sites or more has no Int for its length.
        auto count = space->count();
        // Both ways of being too large end in the same refusal: no count at all, or a count that
        // fits 64 unsigned bits but not an Int. A box of 2^32 by 2^31 sites holds 2^63 and is the
        // second kind.
        auto as_int = count ? checked::narrow<std::int64_t>(*count) : std::nullopt;
        if (!as_int)
            return "`len`: the box " + space->text() + " holds more sites than an Int counts";
        return Value::integer(*as_int);
    } else
        return "`len`: cannot take length of " + v.type_name();
    return Value::integer(static_cast<std::int64_t>(*n));
}

// Pairs each builtin's id with the function that answers it. They share one signature, so
// `transpose` and `swapaxes` take a name they don't use. The functions index `args` without
// checking its length, so the arity must be settled before the call.
const BuiltinCase ARRAYS_CASES[] = {
    {builtins::id::Array, &array_builtin},       {builtins::id::Concat, &concat_builtin},
    {builtins::id::Append, &append_builtin},     {builtins::id::Reshape, &reshape_builtin},
    {builtins::id::Flatten, &flatten_builtin},   {builtins::id::Transpose, &transpose_builtin},
    {builtins::id::Swapaxes, &swapaxes_builtin}, {builtins::id::Shape, &shape_builtin},
    {builtins::id::Len, &len_builtin},
};

} // namespace

// The span views a table that lasts as long as the program, so callers may keep it.
std::span<const BuiltinCase> arrays_cases() { return ARRAYS_CASES; }

} // namespace glimmer::eval
