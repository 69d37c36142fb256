// Product arrays taken apart into one value per field, and built back from such parts; the
// words a product's refusals share.
#include "eval/ops/operands.h"

#include <cassert>

namespace glimmer::eval {

// Storage holds whole sites one after another, each with its fields side by side; every field's
// slice is gathered across the sites into an array of its own.
std::vector<Value> product_parts(const ProductDef& def, const ArrayData& array) {
    std::vector<Value> parts;
    parts.reserve(def.fields.size());
    const uint64_t count = array.count();
    const size_t dim = static_cast<size_t>(array.elem.dim());
    for (size_t i = 0; i < def.fields.size(); ++i) {
        const Elem& fiber = def.fields[i].second;
        const size_t offset = static_cast<size_t>(def.offset(i));
        const size_t width = static_cast<size_t>(fiber.dim());
        Components data;
        data.reserve(static_cast<size_t>(count) * width);
        // A field without components holds nothing at any site, however many sites there are.
        for (uint64_t site = 0; width > 0 && site < count; ++site) {
            // With fields of 1 and 3 components, dim is 4 and the second field has offset 1, so
            // its entries at site 2 are 9, 10 and 11.
            const double* from = array.data.data() + site * dim + offset;
            data.insert(data.end(), from, from + width);
        }
        // The part takes the box of `array` with the field's fiber in place of the product's.
        parts.push_back(Value::array(array.like(fiber, std::move(data))));
    }
    return parts;
}

Answer product_join(std::string_view name, const std::shared_ptr<const ProductDef>& def, std::vector<Value> parts) {
    // One part per field is the caller's promise: the loop below indexes the fields by part
    // number.
    assert(parts.size() == def->fields.size());
    const std::string head = "`" + std::string(name) + "` over " + def->name;
    auto scalar = [](Elem elem, double x) { return shared_array(ArrayData{{}, std::move(elem), {x}, {}}); };
    std::vector<ArrayPtr> arrays;
    arrays.reserve(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& [field, declared] = def->fields[i];
        const Value& part = parts[i];
        ArrayPtr a;
        // Plain numbers and truths are wrapped as rank-0 arrays, a Bool as 1 or 0, so that
        // join_parts can repeat them at every site like any other rank-0 part.
        if (const int64_t* n = part.if_int())
            a = scalar(Elem::integer(), static_cast<double>(*n));
        else if (const double* x = part.if_real())
            a = scalar(Elem::real(), *x);
        else if (const bool* t = part.if_bool())
            a = scalar(Elem::boolean(), *t ? 1.0 : 0.0);
        else if (part.if_array())
            a = part.array_ptr();
        else
            return head + ": component `" + field + "` returned " + part.type_name() + ", which is no fiber";
        // The fibers must be equal; nothing is promoted here, so an Int part for a Real field is
        // refused. The check also guarantees that the parts' widths add up to the product's
        // dimension, which join_parts relies on.
        if (!(a->elem == declared))
            return head + ": component `" + field + "` is " + declared.type_text() + ", and `" + std::string(name) +
                   "` returns " + a->elem.type_text() + " there — a product keeps its declared components "
                   "(R:product-fiber)";
        arrays.push_back(std::move(a));
    }
    // The two boxes are ignored because this refusal names the product and not the boxes.
    return join_parts(name, arrays, Elem::product(def), [&](const ArrayData&, const ArrayData&) {
        return Msg(head + ": the components answered over different boxes");
    });
}

Answer join_parts(std::string_view name, std::span<const ArrayPtr> parts, Elem fiber,
                  const std::function<Msg(const ArrayData&, const ArrayData&)>& boxes) {
    // Points into one of `parts`, which outlives the call. The first part with a rank sets the
    // box, and comparing each later one with it is enough to make them all agree.
    const ArrayData* box = nullptr;
    for (const ArrayPtr& a : parts) {
        if (a->rank() == 0)
            continue;
        if (!box)
            box = a.get();
        else if (!same_box(*box, *a))
            return boxes(*box, *a);
    }
    // When every part has rank 0 the result is a single site of rank 0, with an empty shape and
    // start.
    const uint64_t count = box ? box->count() : 1;
    // Checked before the reserve, so a result past the cap is refused without allocating anything.
    auto size = result_size(name, count, fiber);
    if (!size)
        return std::move(size).error();
    Components data;
    data.reserve(static_cast<size_t>(*size));
    // A fiber without components has nothing to copy, so the test on the size skips what could be
    // a very long walk over the sites.
    for (uint64_t site = 0; *size > 0 && site < count; ++site) {
        for (const ArrayPtr& a : parts) {
            const size_t width = static_cast<size_t>(a->elem.dim());
            // A rank-0 part is read from its beginning at every site: a lone 9 joined with the
            // field [1, 2] gives 9, 1, 9, 2. The widths of the parts must sum to the dimension of
            // `fiber`, which is not checked here.
            const double* from = a->data.data() + (a->rank() == 0 ? 0 : site * width);
            data.insert(data.end(), from, from + width);
        }
    }
    // The shape and start are copied, since the box still belongs to a part that others may share.
    return Value::array(ArrayData{box ? box->shape : std::vector<uint64_t>{}, std::move(fiber), std::move(data),
                                  box ? box->start : std::vector<int64_t>{}});
}

std::string product_named(const std::shared_ptr<const ProductDef>& def) { return Elem::product(def).type_text(); }

Msg err_product_pair(std::string_view name, std::string_view product, const Value& other) {
    return "`" + std::string(name) + "` between " + std::string(product) + " and " + other.type_name() +
           " — a product combines with its own fiber factor by factor, or with a number lifted into every component "
           "(R:product-fiber)";
}

Msg err_component(std::string_view name, std::string_view product, std::string_view field, std::string_view message) {
    return "`" + std::string(name) + "` over " + std::string(product) + ": component `" + std::string(field) +
           "`: " + std::string(message);
}

} // namespace glimmer::eval
