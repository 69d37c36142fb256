// `.`: the projection `e.name` that elaboration lowers from a field access. The frame has
// already checked that it has two arguments, the second a Str.
#include "eval/builtins/families.h"

namespace glimmer::eval {

Answer project(std::string_view, std::span<const Value> args) {
    const Value& base = args[0];
    const std::string field(*args[1].if_str());
    const ArrayData* a = base.if_array();
    if (!a)
        return "`." + field + "` reads a component of a product fiber, and this value is " + base.type_name();
    if (!a->elem.is(Elem::Kind::Product))
        return "`." + field + "` reads a component of a product fiber, and this value's fiber is " +
               a->elem.type_text() + " — it names no components";
    const ProductDef& def = a->elem.def();
    auto found = def.field(field);
    if (!found)
        return a->elem.type_text() + " has no component `" + field + "` — its components are " + def.names();
    const auto& [index, fiber] = *found;
    // The stored data holds count * d components, so every run below lies inside it.
    const std::uint64_t d = a->elem.dim();
    const std::uint64_t w = fiber.dim();
    const std::uint64_t k = def.offset(index);
    Components data;
    if (d > 0 && w > 0) {
        const std::uint64_t sites = a->data.size() / d;
        data.reserve(sites * w);
        for (std::uint64_t s = 0; s < sites; ++s) {
            const double* at = a->data.data() + s * d + k;
            data.insert(data.end(), at, at + w);
        }
    }
    return Value::array(a->like(fiber, std::move(data)));
}

} // namespace glimmer::eval
