#pragma once
// Values of product fibers taken field by field: the builtins and operators that work on a
// product one component at a time gather the per-field answers here.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eval/entries.h"

namespace glimmer::eval {

// The builtin `name` on every part (`abs` where the field is Real or Int), as a Map from the
// field names in field order; the first refusal is wrapped with its component's name.
Answer factorwise_map(std::string_view name, const ProductDef& def, std::span<const Value> parts);
// The builtin `name` called once per field with that field's arguments, the answers
// joined back into a product of `def`.
Answer factorwise(std::string_view name, const std::shared_ptr<const ProductDef>& def,
                  std::span<const std::vector<Value>> field_args);

// The type text of a product fiber.
std::string product_named(const std::shared_ptr<const ProductDef>& def);
// "`{name}` between {product} and {other} — …": a product met by something that is not one.
Msg err_product_pair(std::string_view name, std::string_view product, const Value& other);
// "`{name}` over {product}: component `{field}`: {message}".
Msg err_component(std::string_view name, std::string_view product, std::string_view field, std::string_view message);

} // namespace glimmer::eval
