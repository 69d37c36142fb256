#pragma once
// Array operands: how two arrays line up site by site, how they meet on a common leaf, and
// the shared builders of results over the common box.
//
//   ZipPlan, zip_plan, err_boxes   alignment: one box, or one side of rank 0 read everywhere
//   result_size                    the components a result would hold, refused past the cap
//   field_zip, scale_sections      combining two aligned arrays component by component
//   Promotion, promotion_of        the common leaf of two fibers (promoted, realify, complexify)
//   zip_components, err_zipper     one fiber value per site from Real components
//   product_parts, product_join    a product array taken apart into, and built from, its fields
//   product_named, err_product_pair, err_component   the words of a product's refusals
//   is_number, is_numeric          an Int or Real value; an Int or Real fiber

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eval/entries.h"

namespace glimmer::eval {

inline bool is_number(const Value& v) { return v.if_int() || v.if_real(); }
inline bool is_numeric(const Elem& e) { return e.is(Elem::Kind::Real) || e.is(Elem::Kind::Int); }

// The most components one result array may hold: 16 GiB of storage. A document can state
// boxes and fibers far beyond any memory; such a result is refused, never allocated.
inline constexpr uint64_t MAX_RESULT_COMPONENTS = uint64_t(1) << 31;

// The alignment of two arrays: the common box and which side, if any, is one site read at
// every site. At most one lift flag is set.
struct ZipPlan {
    std::vector<uint64_t> shape;
    std::vector<int64_t> start; // empty when every axis starts at 0
    uint64_t count = 1;
    bool lift_left = false;
    bool lift_right = false;

    // The result array over the plan's box with this fiber and these components.
    ArrayData field(Elem elem, Components data) &&;
};

// Equal extents and equal starts on every axis (an empty start reads as zeros).
bool same_box(const ArrayData& a, const ArrayData& b);
// The same box, or one side of rank 0; otherwise the box refusal naming `text`.
Result<ZipPlan, Msg> zip_plan(std::string_view text, const ArrayData& left, const ArrayData& right);
// The same for a result of `fiber` at every site of the box, refused as `result_size` refuses
// one too large: it then holds plan.count * fiber.dim() components.
Result<ZipPlan, Msg> zip_plan(std::string_view text, const ArrayData& left, const ArrayData& right,
                              const Elem& fiber);
Msg err_boxes(std::string_view text, const ArrayData& left, const ArrayData& right);

// count * the fiber's components, or a refusal naming `text` when that exceeds
// MAX_RESULT_COMPONENTS (or 64 bits).
Result<uint64_t, Msg> result_size(std::string_view text, uint64_t count, const Elem& elem);

// left ∘ right component by component over the aligned box, with the left fiber; both
// fibers have the same dimension. ∘ is + - * / for those operators and pow for any other.
Result<ArrayData, Msg> field_zip(BinOp op, const ArrayData& left, const ArrayData& right);
// Every component of each site of `fibered` combined with the first component of the
// aligned site of `scalars` (the component always first), under the fibered fiber.
Answer scale_sections(BinOp op, const ArrayData& fibered, const ArrayData& scalars, bool scalars_left);
// The same two with the result's fiber stated: an operand promoted from Int to Real keeps
// its components, so the caller passes the promoted fiber instead of a promoted copy.
Result<ArrayData, Msg> field_zip_as(BinOp op, const ArrayData& left, const ArrayData& right, Elem fiber);
Answer scale_sections_as(BinOp op, const ArrayData& fibered, const ArrayData& scalars, bool scalars_left,
                         Elem fiber);

// Where two fibers meet: each side's fiber after promotion, and whether its components
// must be rewritten as complex pairs. A realified side keeps its components unchanged, so
// readers that only need the fibers share the operand instead of copying it.
struct Promotion {
    Elem left;
    Elem right;
    bool complexify_left = false;
    bool complexify_right = false;
};
Promotion promotion_of(const Elem& left, const Elem& right);

ArrayData realify(const ArrayData& a);
ArrayData complexify(const ArrayData& a);

// A value per site of `fiber` from the arguments as components: numbers, numeric Lists and
// Real (or Int) arrays over one box.
Answer zip_components(std::string_view name, std::span<const Value> args, const Elem& fiber);
Msg err_zipper(std::string_view name, const Value& v);
// The value of `fiber` over the parts' one box (a part of rank 0 read at every site), each
// site's components the parts' own there, one part after another; two parts over different
// boxes are refused in the words of `boxes`.
Answer join_parts(std::string_view name, std::span<const ArrayPtr> parts, Elem fiber,
                  const std::function<Msg(const ArrayData&, const ArrayData&)>& boxes);

// One value per field of the product array, in declaration order, over the array's box; a
// rank-0 Real, Int or Bool part is the plain value.
std::vector<Value> product_parts(const ProductDef& def, const ArrayData& array);
// The product array whose fields are these parts (exactly one per field), rank-0 parts
// repeated over the box of the others.
Answer product_join(std::string_view name, const std::shared_ptr<const ProductDef>& def, std::vector<Value> parts);

// The type text of a product fiber.
std::string product_named(const std::shared_ptr<const ProductDef>& def);
// "`{name}` between {product} and {other} — …": a product met by something that is not one.
Msg err_product_pair(std::string_view name, std::string_view product, const Value& other);
// "`{name}` over {product}: component `{field}`: {message}".
Msg err_component(std::string_view name, std::string_view product, std::string_view field, std::string_view message);

} // namespace glimmer::eval
