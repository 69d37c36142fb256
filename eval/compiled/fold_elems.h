#pragma once
// The driver's elements of a fold as the numbers a compiled step reads, and the reads of a
// fold's slots a compiled step recognises.

#include <cstdint>
#include <optional>

#include "base/checked.h"
#include "elab/graph.h"
#include "value/elem.h"
#include "value/value.h"

namespace glimmer::eval {

// Whether node `n` reads slot `tag` (the accumulator, the element) of the fold at `depth`
// itself, not some value made from it.
inline bool is_fold_slot(const Graph& g, NodeId n, SlotKind::Tag tag, std::uint64_t depth) {
    const auto* s = g.node(n).as<Op::SlotRead>();
    return s && s->depth == depth && s->kind.tag == tag;
}

// The driver's element i as the numbers a compiled step reads: a Range's Ints, or the values
// of a rank-1 field of Int, Real or Bool.
struct ElemSource {
    std::optional<Elem::Kind> kind;
    std::int64_t start = 0;
    const double* data = nullptr;
    // A List's items, which a step reads as values (a text's look-up).
    const Value::List* items = nullptr;

    explicit ElemSource(const Value* driver) {
        if (!driver)
            return;
        if (driver->if_list_val()) {
            items = driver->if_list();
        } else if (const auto* r = driver->if_range()) {
            kind = Elem::Kind::Int;
            start = r->start;
        } else if (const ArrayData* a = driver->if_array(); a && a->rank() == 1) {
            const Elem& e = a->elem;
            if (e.is(Elem::Kind::Int) || e.is(Elem::Kind::Real) || e.is(Elem::Kind::Bool)) {
                kind = e.kind();
                data = a->data.data();
            }
        }
    }
    // As the element's value reads: an Int saturated from its stored number, a truth that
    // is not 0 (NaN too).
    void at(std::uint64_t i, double& x, std::int64_t& n) const {
        if (!data) {
            n = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + i);
            x = static_cast<double>(n);
        } else {
            x = data[i];
            n = checked::saturating_i64(x);
        }
    }
};

} // namespace glimmer::eval
