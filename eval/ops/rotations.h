#pragma once
// Rotation groups: SO2 and SO3 fields compose with `*` (and a rotation acting on one of its
// own group under `@` composes too); every other arithmetic operator is refused.
//
//   group_binop (ops.h)   the operator family: claims any pair with a rotation on a side
//   compose_group         the site-by-site composition of two fields of one group

#include "eval/entries.h"

namespace glimmer::eval {

// left ∘ right site by site over the boxes `zip_plan` aligns under "*", with the left
// operand's fiber: the right rotation acts first. The group is the left one's; the callers
// make sure both sides are of it. An SO3 product is renormalised, and one that cannot be
// (zero or non-finite norm) becomes the identity.
Answer compose_group(const ArrayData& left, const ArrayData& right);

} // namespace glimmer::eval
