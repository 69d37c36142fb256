// Sections: classifying the collection; taking a site's answer.
#include "eval/comprehension_sites.h"

#include <algorithm>
#include <string>

#include "base/budget.h"
#include "base/checked.h"
#include "eval/value_limits.h"
#include "value/convert.h"
#include "value/view_value.h"

namespace glimmer::eval::comprehension {

// ---- Classifying the collection ----------------------------------------------------------

Result<Elems, Msg> elements_of(const Value& v) {
    using R = Result<Elems, Msg>;
    // An integer and a range both become a box through `as_space`, but keep the kind Range, so
    // `initial_item` starts the walk with an index where a Box starts with a site, and the rank-0
    // refusal in `admits` does not apply to them.
    if (v.if_int() || v.if_range()) {
        auto s = value::as_space(v);
        // The error goes up without a "`for`:" prefix because `compute_for` puts one before
        // whatever this function fails with; the refusals in `take` are returned as they are and
        // carry their own.
        if (!s.ok())
            return R::fail(std::move(s).error());
        // The field pointer is null for every kind but Field, so a reader must check the kind
        // before following it, as the walk does.
        return Elems{Elems::Kind::Range, std::move(s).value(), nullptr};
    }
    if (const IndexSpace* s = v.if_space())
        return Elems{Elems::Kind::Box, *s, nullptr};
    if (const Value::List* items = v.if_list()) {
        // This scan runs before `as_space` so that a list of fields gets the lockstep advice
        // instead of a conversion error. Arrays whose elements are sites pass it and are left for
        // `as_space` to judge.
        for (const Value& item : *items)
            if (const ArrayData* a = item.if_array(); a && !a->elem.is(Elem::Kind::Site))
                return R::fail(
                    "a list of fields is several collections, and one binder takes one collection's "
                    "element — the lockstep walk states one binder per collection: `for [a, b] in [A, B]`");
        auto s = value::as_space(v);
        if (!s.ok())
            return R::fail(std::move(s).error());
        return Elems{Elems::Kind::Box, std::move(s).value(), nullptr};
    }
    if (const ArrayData* a = v.if_array()) {
        // This must be asked before the Field answer below, which would otherwise take a site or a
        // shape as a field and walk its values.
        if (value::site_axes(v))
            return R::fail(
                "a site names one position and a shape names extents, and a walk takes a box — `for I in "
                "space(a)` walks the field's own box, and `for t in a` walks its values");
        return Elems{Elems::Kind::Field, a->space(), v.array_ptr()};
    }
    return R::fail(
        "the thing after `in` is a collection — a box of sites (a range, a space, a box literal) or a "
        "field walked value by value — and this is " +
        v.type_name());
}

// `what` continues the sentence after the box's text, so a caller passes a phrase that begins with
// a verb, such as "holds more sites than a field holds in memory".
EvalError too_large(const IndexSpace& box, std::string_view what) {
    EvalError e = fail("`for`: the box " + box.text() + " " + std::string(what) +
                           " — walk a smaller box, or restrict the collection with a range subscript",
                       ErrorKind::TooLarge);
    return e;
}

// ---- Taking a site's answer --------------------------------------------------------------

namespace {

// `take` keeps controls out of the List of views: one answered at a site falls through to a
// refusal, whether or not the List has begun.
bool is_control(const ViewVal& v) {
    return std::holds_alternative<ViewVal::Control>(v.v);
}

// What views a List answered at a site holds, itself or in a List it holds (a row of a grid
// built by nested loops holds its inner loop's List of views): hosts (text, blocks, canvases),
// or plot elements only, or none.
enum class Held { None, Elements, Hosts };

// The search goes two levels deep, the items and the items of a List among them, and does not look
// further down.
Held views_held(const Value::List& items) {
    Held held = Held::None;
    auto see = [&](const Value& v) {
        // Hosts is sticky: an element followed by a host gives Hosts, and an element after that
        // leaves it so, which makes the advice for hosts win in a mixed List.
        if (const ViewVal* view = v.if_view())
            held = std::holds_alternative<ViewVal::Elem>(view->v) && held != Held::Hosts ? Held::Elements
                                                                                           : Held::Hosts;
    };
    for (const Value& item : items) {
        see(item);
        if (const Value::List* inner = item.if_list())
            for (const Value& v : *inner)
                see(v);
    }
    return held;
}

// The refusal of a List answered at a site, with the advice its contents call for.
std::string list_refusal(const Value::List& items, const std::string& site, const std::string& type) {
    const std::string head = "`for`: a comprehension's body gives one number or one element per site, and site [" +
                             site + "] gave a " + type;
    switch (views_held(items)) {
    case Held::Hosts:
        return head + " holding views — a List of views is not a view: make each site's row one view, a "
               "block holding the row, `for r in 0..n { block { [text(…), for c in 0..m { … }] } }`";
    case Held::Elements:
        return head + " holding elements — a List of elements is not an element: a comprehension gives one "
               "element per site, so give each kind its own beside the others in the canvas, "
               "`for k in 0..n { line(…) }, for k in 0..n { points(…) }`";
    case Held::None:
        break;
    }
    return head + " — numbers that go together at a site are one value, `vec(x, y)`; a grid of numbers is "
           "one comprehension over both axes, `for (i, j) in [m, n] { … }`; and elements come one per site";
}

} // namespace

// Fixes the walk's element type, once the size is accepted. `take` calls it at the first number,
// and `compute_for` calls it before running compiled blocks, so sites the interpreter takes up
// later are held to the program's element.
std::optional<EvalError> start_field(Collected& c, const Elem& elem, std::size_t n, const IndexSpace& box) {
    // An element of no components still counts as one number per site. With 1000 sites of 3
    // components the total is 3000 numbers, and 24000 bytes are asked of the budget below.
    auto total = checked::mul<std::uint64_t>(c.count, std::max<std::uint64_t>(n, 1));
    if (!total || *total > FIELD_BYTES / 8)
        return too_large(box, "answers more numbers than a field holds in memory");
    if (auto refused =
            glimmer::budget::refuse(*total * sizeof(double), "`for`: the field over " + box.text()))
        return fail(std::move(*refused));
    c.elem = elem;
    return std::nullopt;
}

// Answers are appended with no site index, so calls must come in walk order, one per site. An
// empty return means the walk goes on; an error ends it. The collection holds numbers or views,
// never both.
std::optional<EvalError> take(Collected& c, Value v, const IndexSpace& box, const Evaluator& ev,
                              std::uint64_t depth) {
    // A lambda, so that the site's text is built only when a refusal needs it and not at every
    // site.
    const auto site_of = [&] { return walk_site_text(ev, depth); };
    const ViewVal* view = v.if_view();
    if ((view && !is_control(*view)) || c.listing) {
        if (c.elem)
            return fail("`for`: the body's fiber is invariant over the box — the box began " +
                        c.elem->type_text() + " and site [" + site_of() + "] answered a view");
        // Runs at the first view only: the budget is asked for one item per site before any memory
        // is taken. `compute_for` lets go of `views_ahead` when it hands the List over.
        if (!c.listing) {
            if (auto refused = list_refused(c.count, c.count, "`for`: the List of views over " + box.text()))
                return fail(std::move(*refused));
            // Granted whole: growing by doubling would touch twice the memory, and move each view.
            c.views_ahead = glimmer::budget::Ahead(glimmer::budget::allocated(c.count * sizeof(Value)));
            c.views.reserve(c.count);
        }
        c.listing = true;
        if (view && !is_control(*view)) {
            c.views.push_back(std::move(v));
            return std::nullopt;
        }
        // Once the List has begun, a site that answers none adds nothing, so the List can be
        // shorter than the site count.
        if (v.is_none())
            return std::nullopt;
        return fail("`for`: the walk produces elements, and site [" + site_of() + "] answered " +
                    v.type_name());
    }
    // An answer is either one `scalar` or `n` components at `comps`. That pointer reaches into the
    // array held by `v`, so `v` must stay unmoved until the numbers are copied at the end.
    Elem elem;
    const double* comps = nullptr;
    std::size_t n = 1;
    double scalar = 0;
    if (const auto* i = v.if_int()) {
        elem = Elem::integer();
        scalar = static_cast<double>(*i);
    } else if (const auto* x = v.if_real()) {
        elem = Elem::real();
        scalar = *x;
    } else if (const auto* b = v.if_bool()) {
        elem = Elem::boolean();
        scalar = *b ? 1.0 : 0.0;
    } else if (const ArrayData* a = v.if_array()) {
        // Only a rank-0 array is one site's value; its whole data is the fiber, so a value of 3
        // components gives `n` = 3.
        if (a->rank() > 0)
            return fail(
                "`for`: a site answers one value — a scalar, or a fiber's own rank-0 value — and site [" +
                site_of() + "] answered " + a->elem.type_text() + " over the box " + a->box_str() +
                "; a field states its sites, and never a field of them");
        elem = a->elem;
        comps = a->data.data();
        n = a->data.size();
    } else if (v.if_str()) {
        return fail("`for`: a comprehension's body gives one number or one element per site, and site [" +
                    site_of() +
                    "] gave a text — texts are written out as a List, `[\"a\", \"b\"]`, or made from numbers "
                    "all at once, `fmt(xs)`");
    } else if (const Value::List* items = v.if_list()) {
        return fail(list_refusal(*items, site_of(), v.type_name()));
    } else {
        return fail("`for`: a site answers one value — a scalar, or a fiber's own rank-0 value — and site [" +
                    site_of() + "] answered " + v.type_name());
    }
    // The first answer decides the element for the whole box, and later ones must equal it; no
    // conversion is tried.
    if (!c.elem) {
        if (auto refused = start_field(c, elem, n, box))
            return refused;
    } else if (!(*c.elem == elem)) {
        return fail("`for`: the body's fiber is invariant over the box — the box began " +
                    c.elem->type_text() + " and site [" + site_of() + "] answered " + elem.type_text());
    }
    // Sites lie one after another: with `n` = 2, site 3 fills numbers 6 and 7. `compute_for`
    // relies on this layout when it cuts the buffer back to `k * d` and has the interpreter refill
    // the block.
    if (comps)
        c.numbers.insert(c.numbers.end(), comps, comps + n);
    else
        c.numbers.push_back(scalar);
    return std::nullopt;
}

} // namespace glimmer::eval::comprehension
