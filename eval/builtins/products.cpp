// Product fibers: values built from one argument per field (a declared fiber's call, or a
// product literal), and builtins applied field by field.
#include "eval/builtins/products.h"

#include "eval/ops/operands.h"
#include "value/map.h"

namespace glimmer::eval {

// Checks each argument against its field's declared fiber in turn and appends its components to
// one flat run, so the result lies in field order, which is how `project` finds a field again by
// its offset. For fields Real, a Real vector of 3 and Bool, the arguments 2, (1, 0, 0) and true
// give {2, 1, 0, 0, 1}. The first argument that does not fit ends the call with a refusal.
Answer product_ctor(const std::shared_ptr<const ProductDef>& def, std::span<const Value> args) {
    const std::string& product = def->name;
    if (args.size() != def->fields.size())
        return "`" + product + "` takes " + std::to_string(def->fields.size()) + " component(s), and this call states " +
               std::to_string(args.size());
    Elem fiber = Elem::product(def);
    auto size = result_size(product, 1, fiber);
    if (!size)
        return std::move(size).error();
    Components data;
    data.reserve(static_cast<size_t>(*size));
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& [field, declared] = def->fields[i];
        const Value& arg = args[i];
        const bool real = declared.is(Elem::Kind::Real);
        // An Int widens into a Real field, but a Real is not narrowed into an Int field: it falls
        // through to the refusal below.
        if (const int64_t* n = arg.if_int(); n && (real || declared.is(Elem::Kind::Int))) {
            data.push_back(static_cast<double>(*n));
            continue;
        }
        if (const double* x = arg.if_real(); x && real) {
            data.push_back(*x);
            continue;
        }
        if (const bool* t = arg.if_bool(); t && declared.is(Elem::Kind::Bool)) {
            data.push_back(*t ? 1.0 : 0.0);
            continue;
        }
        const ArrayData* a = arg.if_array();
        // Tested before the fibers are compared, since a field of the right fiber would otherwise
        // append the components of all its sites to this single one.
        if (a && a->rank() > 0)
            return "`" + product + "`: component `" + field + "` is one " + declared.type_text() +
                   ", and this argument is a field, " + arg.type_name() + " — a field of `" + product +
                   "` is stated site by site, `for u in U { " + product + "(…) }`";
        // The second test lets a value with integer components fill a field declared over the
        // reals; the stored doubles are copied unchanged.
        if (a && (a->elem == declared || a->elem.realified() == declared)) {
            data.insert(data.end(), a->data.begin(), a->data.end());
            continue;
        }
        return "`" + product + "`: component `" + field + "` is " + declared.type_text() + ", and this argument is " +
               arg.type_name();
    }
    // The empty shape makes this a rank-0 array: one site of the product.
    return Value::array(ArrayData{{}, std::move(fiber), std::move(data), {}});
}

// Reads each field's fiber off its own argument, then hands over to `product_ctor`, whose fiber
// tests these fields meet by construction. Names a and b with 3 and 2.5 give an Int field and a
// Real field.
Answer product_stated(std::span<const std::string> names, std::span<const Value> args) {
    auto def = std::make_shared<ProductDef>();
    for (size_t i = 0; i < names.size() && i < args.size(); ++i) {
        const Value& v = args[i];
        Elem fiber;
        if (v.if_int())
            fiber = Elem::integer();
        else if (v.if_real())
            fiber = Elem::real();
        else if (v.if_bool())
            fiber = Elem::boolean();
        else if (const ArrayData* a = v.if_array(); a && a->rank() == 0)
            fiber = a->elem;
        else
            return "component `" + names[i] + "` is " + v.type_name() +
                   ", and a component holds one site — a number, or a fiber's own rank-0 value";
        def->fields.emplace_back(names[i], std::move(fiber));
    }
    return product_ctor(std::move(def), args);
}

// `parts[i]` must be the part of field i, as the two are paired by position alone.
Answer factorwise_map(std::string_view name, const ProductDef& def, std::span<const Value> parts) {
    std::vector<std::pair<std::string, Value>> entries;
    entries.reserve(def.fields.size());
    for (size_t i = 0; i < def.fields.size() && i < parts.size(); ++i) {
        const auto& [field, fiber] = def.fields[i];
        const bool scalar = fiber.is(Elem::Kind::Real) || fiber.is(Elem::Kind::Int);
        Answer a = call_builtin(scalar ? std::string_view("abs") : name, std::span<const Value>(&parts[i], 1));
        if (!a)
            return err_component(name, def.name, field, a.error());
        entries.emplace_back(field, std::move(*a));
    }
    return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(entries))));
}

Answer factorwise(std::string_view name, const std::shared_ptr<const ProductDef>& def,
                  std::span<const std::vector<Value>> field_args) {
    std::vector<Value> parts;
    parts.reserve(def->fields.size());
    for (size_t i = 0; i < def->fields.size() && i < field_args.size(); ++i) {
        Answer a = call_builtin(name, field_args[i]);
        if (!a)
            return err_component(name, def->name, def->fields[i].first, a.error());
        parts.push_back(std::move(*a));
    }
    // The loop stops at the shorter of the two lists, so a shortfall shows here: with three fields
    // and two argument lists, `parts.size()` is 2 and the refusal names `fields[2]`, the first
    // field left without arguments.
    if (parts.size() != def->fields.size())
        return err_component(name, def->name, def->fields[parts.size()].first, "no arguments for this component");
    return product_join(name, def, std::move(parts));
}

} // namespace glimmer::eval
