#pragma once
// Values of product fibers taken field by field: the builtins and operators that work on a
// product one component at a time gather the per-field answers here.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eval/entries.h"
#include "eval/ops/operands.h"

namespace glimmer::eval {

// The builtin `name` on every part (`abs` where the field is Real or Int), as a Map from the
// field names in field order; the first refusal is wrapped with its component's name.
Answer factorwise_map(std::string_view name, const ProductDef& def, std::span<const Value> parts);
// The builtin `name` called once per field with that field's arguments, the answers
// joined back into a product of `def`.
Answer factorwise(std::string_view name, const std::shared_ptr<const ProductDef>& def,
                  std::span<const std::vector<Value>> field_args);

} // namespace glimmer::eval
