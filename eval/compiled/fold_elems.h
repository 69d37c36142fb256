#pragma once
// The driver's elements of a fold as the numbers a compiled step reads, the reads of a
// fold's slots a compiled step recognises, and the values it reads from outside the loop.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/checked.h"
#include "elab/graph.h"
#include "eval/interp_entries.h"
#include "value/elem.h"
#include "value/value.h"

namespace glimmer::eval {

// Whether node `n` reads slot `tag` (the accumulator, the element) of the fold at `depth`
// itself, not some value made from it.
inline bool is_fold_slot(const Graph& g, NodeId n, SlotKind::Tag tag, std::uint64_t depth) {
    const auto* s = g.node(n).as<Op::SlotRead>();
    return s && s->depth == depth && s->kind.tag == tag;
}

// The value of a node outside the loop, read through the evaluator (memoised where the first
// step read it); none when it fails or is cancelled, the cancellation left in `cancelled`.
inline std::optional<Value> outside_value(Evaluator& ev, const Graph& g, NodeId n, ReadSet& reads,
                                          std::optional<EvalResult>& cancelled) {
    EvalResult r = Interp::child(ev, g, n, reads);
    if (r.is_cancelled()) {
        cancelled = std::move(r);
        return std::nullopt;
    }
    if (!r.is_value())
        return std::nullopt;
    return std::move(r).take_value();
}

// Whether the cone of `n` holds a slot read that `hit` answers true for, each node's answer
// kept in `seen`. A node that reads no frame, or only frames deeper than `outermost`, holds
// none; a cone nested too deep to tell is taken to hold one.
template <class Hit>
bool cone_reads(const Graph& g, NodeId n, std::uint64_t outermost, const Hit& hit,
                std::unordered_map<NodeId, bool>& seen, std::uint32_t nesting = 0) {
    const std::optional<std::uint64_t> open = g.open_depth(n);
    if (!open || *open > outermost)
        return false;
    if (auto it = seen.find(n); it != seen.end())
        return it->second;
    bool reads = false;
    if (const auto* s = g.node(n).as<Op::SlotRead>()) {
        reads = hit(*s);
    } else if (nesting >= 200) {
        reads = true;
    } else {
        for (NodeId c : graph::children(g.node(n)))
            if (cone_reads(g, c, outermost, hit, seen, nesting + 1)) {
                reads = true;
                break;
            }
    }
    seen.emplace(n, reads);
    return reads;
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
