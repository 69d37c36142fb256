// One fiber value per site built from Real components (the fiber constructors' zipper).
#include "eval/ops/operands.h"

#include <cassert>

#include "value/convert.h"

namespace glimmer::eval {

// The constructor's own name is put into the sample code, so the advice can be copied as it
// stands.
Msg err_zipper(std::string_view name, const Value& v) {
    const std::string n(name);
    return "`" + n + "`: the components are numbers, and this one is " + v.type_name() + " — `" + n +
           "` states one value, and a field of them is stated site by site: `for i in space(x) { " + n +
           "(x[i], y[i]) }` reads the sites, and `array([" + n + "(…), …])` reads a List of them as the field";
}

// Reads every argument as a number or an array, checks that the arrays share one box, then
// interleaves the components site by site. Numbers repeat at every site.
Answer zip_components(std::string_view name, std::span<const Value> args, const Elem& fiber) {
    // The caller passes one argument per component: the size is reckoned from the fiber, but the
    // data is filled by argument.
    assert(fiber.dim() == args.size());
    const std::string n(name);
    // One entry per argument: a number, or the components of a Real array (an Int array's
    // components are already its Real ones).
    struct Component {
        // Read only when `array` is null; entries with an array carry 0.0 as filler.
        double number = 0.0;
        ArrayPtr array;
    };
    std::vector<Component> comps;
    comps.reserve(args.size());
    for (const Value& arg : args) {
        if (const ArrayData* a = arg.if_array()) {
            if (!a->elem.is(Elem::Kind::Real) && !a->elem.is(Elem::Kind::Int))
                return "`" + n + "`: the components are Real, and this one's fiber is " + a->elem.type_text();
            comps.push_back({0.0, arg.array_ptr()});
        } else if (arg.if_list()) {
            auto series = value::as_series(arg);
            if (!series)
                return "`" + n + "`: each component is a number or a Real array, and this is " + arg.type_name();
            // The entry owns the array made from the List, which keeps it alive until the sites
            // are read.
            comps.push_back({0.0, shared_array(ArrayData::series(std::move(*series)))});
        } else if (auto x = value::as_f64(arg)) {
            comps.push_back({*x, nullptr});
        } else {
            return "`" + n + "`: each component is a number or a Real array, and this is " + arg.type_name();
        }
    }
    // Borrowed from `comps`, which is left unchanged from here on.
    const ArrayData* box = nullptr;
    for (const Component& c : comps) {
        if (!c.array)
            continue;
        // The first array sets the box and each later one must match it; arrays are not lifted
        // here, even one with a single site.
        if (!box)
            box = c.array.get();
        else if (!same_box(*box, *c.array))
            return err_boxes(name, *box, *c.array);
    }
    // With numbers alone there is one site, and the result is a rank-0 value.
    const uint64_t count = box ? box->count() : 1;
    // The size is checked before any memory is reserved for it.
    auto size = result_size(name, count, fiber);
    if (!size)
        return std::move(size).error();
    Components data;
    data.reserve(static_cast<size_t>(*size));
    // For x = [1, 2] and y = 5 the data becomes 1, 5, 2, 5. A box without sites leaves it empty.
    for (uint64_t site = 0; !comps.empty() && site < count; ++site)
        for (const Component& c : comps)
            data.push_back(c.array ? c.array->data[site] : c.number);
    return Value::array(ArrayData{box ? box->shape : std::vector<uint64_t>{}, fiber, std::move(data),
                                  box ? box->start : std::vector<int64_t>{}});
}

} // namespace glimmer::eval
