// Comprehensions: `for` walks every site of a box, evaluates its body once per site with the
// walk frame in place, and collects the answers into a field over the walked box, or into a
// List when the body answers views.
//
// Sections: binders against collections; the walk. What the walk asks of values alone (the
// collections and the answers it collects) is in eval/comprehension_sites.cpp.
#include <algorithm>
#include <atomic>
#include <span>
#include <unordered_map>

#include "base/checked.h"
#include "elab/graph.h"
#include "eval/compiled/block_program.h"
#include "eval/comprehension_sites.h"
#include "eval/entries.h"
#include "eval/evaluator.h"
#include "eval/interp_entries.h"
#include "eval/loop_frame.h"
#include "eval/ops/kernels.h"
#include "eval/release.h"

namespace glimmer::eval {
namespace {

// ---- Binders against collections ---------------------------------------------------------

std::optional<std::string> admits(BinderShape binder, const comprehension::Elems& c) {
    if (c.kind == comprehension::Elems::Kind::Field) {
        const ArrayData& a = *c.field;
        if (a.rank() == 0)
            return "`for`: this field holds one value over the point box — read it directly, and a subscript reads a "
                   "component (R:subscript-type)";
        if (binder.tag == BinderShape::Tag::Whole)
            return std::nullopt;
        if (!a.elem.is(Elem::Kind::Site))
            return "`for`: a site pattern destructures a site, and this field's element is " + a.elem.type_text() +
                   " — a bare name takes the element whole";
        if (a.elem.dim() != binder.count)
            return "`for`: the pattern's names and the element's axes pair one to one — " +
                   std::to_string(binder.count) + " name(s) over a field of Site<" + std::to_string(a.elem.dim()) +
                   "> elements";
        return std::nullopt;
    }
    if (binder.tag == BinderShape::Tag::Coords) {
        if (binder.count != c.box.rank())
            return "`for`: the binders and the box's axes pair one to one — " + std::to_string(binder.count) +
                   " binder(s) over a rank-" + std::to_string(c.box.rank()) +
                   " box; state one binder per axis, or bind the element whole with one name";
        return std::nullopt;
    }
    if (c.kind == comprehension::Elems::Kind::Box && c.box.rank() == 0)
        return "`for`: a site names a coordinate per axis, and a rank-0 box has none";
    return std::nullopt;
}

SiteElem initial_item(const comprehension::Elems& c) {
    switch (c.kind) {
    case comprehension::Elems::Kind::Box:
        return SiteElem{SiteElem::Site{}};
    case comprehension::Elems::Kind::Range:
        return SiteElem{SiteElem::Index{}};
    case comprehension::Elems::Kind::Field:
        break;
    }
    return SiteElem{Value::none()};
}

// The element at flat site k of a field collection.
Value element_at(const ArrayData& a, std::uint64_t k) {
    const std::uint64_t d = a.elem.dim();
    const double* at = a.data.data() + k * d;
    if (a.elem.is(Elem::Kind::Real))
        return Value::real(*at);
    if (a.elem.is(Elem::Kind::Int))
        return Value::integer(checked::saturating_i64(*at));
    ArrayData one;
    one.elem = a.elem;
    one.data = Components(at, at + d);
    return Value::array(std::move(one));
}

// The site at flat index k of a box, row-major, into `site` (its start on every axis).
void site_at(const IndexSpace& box, std::span<const std::int64_t> start, std::uint64_t k,
             std::vector<std::int64_t>& site) {
    for (std::size_t a = box.rank(); a-- > 0;) {
        site[a] = start[a] + static_cast<std::int64_t>(k % box.shape[a]);
        k /= box.shape[a];
    }
}

// A long walk's compiled program run in pieces of whole blocks on a few threads, as the fused
// pass computes a long field (kernels::in_pieces), each thread with registers of its own: a
// site's answer depends on that site alone, so the bits are those of one pass. Answers the
// sites done, from the first: all of them, or up to the first block that some site of
// refuses, which the walk then takes up block by block; none when the flag was raised.
std::optional<std::uint64_t> run_split(const Evaluator& ev, const BlockProgram& program, std::uint64_t count,
                                       std::size_t d, Components& numbers) {
    const std::size_t threads = kernels::split_threads(count);
    if (threads == 1)
        return 0;
    numbers.resize(count * d);
    std::vector<BlockProgram> seats(threads, program);
    std::atomic<std::uint64_t> refused{count};
    std::atomic<bool> stopped{false};
    kernels::in_pieces(count, [&](std::size_t at, std::size_t len, std::size_t seat) noexcept {
        for (std::size_t k = at; k < at + len; k += BlockProgram::BLOCK) {
            if (k > refused.load(std::memory_order_relaxed))
                return; // a site before it refuses: the walk goes on from there alone
            if (stopped.load(std::memory_order_relaxed) || ev.cancelled_now()) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            const std::size_t n = std::min<std::size_t>(BlockProgram::BLOCK, at + len - k);
            if (!seats[seat].run(k, n, numbers.data() + k * d)) {
                std::uint64_t first = refused.load();
                while (k < first && !refused.compare_exchange_weak(first, k)) {
                }
                return;
            }
        }
    });
    if (stopped.load())
        return std::nullopt;
    numbers.resize(refused.load() * d);
    return refused.load();
}

} // namespace

std::string comprehension::walk_site_text(const Evaluator& ev, std::uint64_t depth) {
    return Interp::site_str(ev, depth);
}

// ---- The walk ----------------------------------------------------------------------------

EvalResult Interp::compute_for(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads, bool flat) {
    const Op::For& op = *g.node(node).as<Op::For>();
    EvalResult coll = Interp::child(ev, g, op.coll, reads);
    if (!coll.is_value())
        return coll;
    const Value& cv = coll.value();
    if (op.binders.empty())
        return fail("`for`: a comprehension binds a name");

    // One binder walks the collection itself; a lockstep binder list, one collection per entry.
    const Value::List* items = op.binders.size() == 1 ? nullptr : cv.if_list();
    if (op.binders.size() > 1 && !items)
        return fail(
            "`for`: a lockstep binder list walks several collections, and the bracket after `in` states "
            "them one per entry — `for [a, b] in [A, B]` — and this is " +
            cv.type_name());
    if (items && items->size() != op.binders.size())
        return fail("`for`: the binders and the collections pair one to one — " +
                    std::to_string(op.binders.size()) + " binder(s) over " + std::to_string(items->size()) +
                    " collection(s)");
    std::vector<comprehension::Elems> colls;
    for (std::size_t j = 0; j < op.binders.size(); ++j) {
        auto e = comprehension::elements_of(items ? (*items)[j] : cv);
        if (!e.ok())
            return fail("`for`: " + std::move(e).error());
        if (auto refused = admits(op.binders[j], *e))
            return fail(std::move(*refused));
        if (j > 0 && !(e->box == colls.front().box))
            return fail(
                "`for`: a lockstep walk covers one box, and these collections differ — " +
                colls.front().box.text() + " against " + e->box.text() +
                " — a range subscript restricts to a sub-box, and any other alignment is stated site by "
                "site: `for i in space(a) { … }` reads each field at global coordinates (R:located-field)");
        colls.push_back(std::move(e).value());
    }

    const IndexSpace& box = colls.front().box;
    const std::optional<std::uint64_t> count = box.count();
    const std::optional<std::vector<std::int64_t>> upper = box.upper();
    // Refused before anything is allocated: a box whose sites cannot even be counted, or
    // whose field could not be held at one number per site.
    if (!count || !upper || *count > comprehension::FIELD_BYTES / 8)
        return comprehension::too_large(box, "holds more sites than a field holds in memory");
    std::vector<std::int64_t> start = box.start;
    start.resize(box.rank(), 0);

    LoopFrame guard(ev, op.depth);
    {
        Frame::Walk w;
        w.site = start;
        for (const comprehension::Elems& c : colls)
            w.items.push_back(initial_item(c));
        work(ev).frames.insert_or_assign(op.depth, Frame{std::move(w)});
    }
    const bool keyed = cone_has_state(ev, g, op.body);
    std::unordered_map<std::string, std::uint64_t> keys;

    comprehension::Collected out;
    out.count = *count;
    out.numbers.reserve(std::min(*count, comprehension::RESERVE_NUMBERS));

    // Sites from..to node by node, the frame advanced in place like an odometer, the last
    // axis fastest; the answer that ends the walk, if any.
    auto interpret = [&](std::uint64_t from, std::uint64_t to) -> std::optional<EvalResult> {
        if (from < to)
            site_at(box, start, from, std::get<Frame::Walk>(work(ev).frames.at(op.depth).v).site);
        for (std::uint64_t k = from; k < to; ++k) {
            if (ev.cancelled_now())
                return EvalResult::cancelled();
            if (work(ev).budget) {
                if (*work(ev).budget == 0)
                    return step_ceiling_failure(limits(ev).ceiling);
                --*work(ev).budget;
            }
            // Looked up per site: a body may re-enter this depth, and puts back what it found.
            Frame::Walk& w = std::get<Frame::Walk>(work(ev).frames.at(op.depth).v);
            for (std::size_t j = 0; j < colls.size(); ++j)
                if (colls[j].kind == comprehension::Elems::Kind::Field)
                    w.items[j].v = element_at(*colls[j].field, k);
            if (keyed) {
                std::uint64_t& seen = keys[frame_key(w.site, w.items)];
                w.occurrence = seen++;
            }
            work(ev).open_results.clear();
            EvalResult r = Interp::child(ev, g, op.body, reads);
            if (!r.is_value())
                return r;
            if (auto refused = comprehension::take(out, std::move(r).take_value(), box, ev, op.depth))
                return EvalResult(std::move(*refused));
            Frame::Walk& now = std::get<Frame::Walk>(work(ev).frames.at(op.depth).v);
            for (std::size_t a = now.site.size(); a-- > 0;) {
                if (++now.site[a] < (*upper)[a])
                    break;
                now.site[a] = start[a];
            }
        }
        return std::nullopt;
    };

    // A body of elementwise operations runs as a compiled program a block of sites at a
    // time: the same answers without the interpreter's cost per node. A capped evaluation
    // counts nodes, and a body with state keys its sites, so both walk node by node.
    std::optional<BlockProgram> program;
    if (may_run_compiled(ev) && !keyed && *count > 0) {
        std::vector<BlockProgram::Item> items;
        for (const comprehension::Elems& c : colls)
            items.push_back(c.kind == comprehension::Elems::Kind::Field
                                ? BlockProgram::Item{BlockProgram::Item::Kind::Field, c.field}
                            : c.kind == comprehension::Elems::Kind::Range
                                ? BlockProgram::Item{BlockProgram::Item::Kind::Index, nullptr}
                                : BlockProgram::Item{BlockProgram::Item::Kind::Site, nullptr});
        auto compiled = BlockProgram::compile(ev, g, op.body, op.depth, IndexSpace{start, box.shape}, *count,
                                              std::move(items), reads);
        if (auto* cancelled = std::get_if<EvalResult>(&compiled))
            return std::move(*cancelled);
        if (auto* p = std::get_if<BlockProgram>(&compiled))
            program = std::move(*p);
    }

    if (!program) {
        if (auto ended = interpret(0, *count))
            return std::move(*ended);
    } else {
        const std::size_t d = program->elem().dim();
        if (auto refused = comprehension::start_field(out, program->elem(), d, box))
            return std::move(*refused);
        // The fiber is known and every site will be filled: the buffer is taken whole at
        // once, never copied while it grows, nor held twice over.
        out.numbers.reserve(*count * d);
        const std::optional<std::uint64_t> split = run_split(ev, *program, *count, d, out.numbers);
        if (!split)
            return EvalResult::cancelled();
        for (std::uint64_t k = *split; k < *count; k += BlockProgram::BLOCK) {
            if (ev.cancelled_now())
                return EvalResult::cancelled();
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BlockProgram::BLOCK, *count - k));
            out.numbers.resize((k + n) * d);
            if (program->run(k, n, out.numbers.data() + k * d))
                continue;
            // A site of this block refuses: the interpreter evaluates the block again, and
            // finds the first site that fails with its own message (or none, where the
            // refusal lay in a branch no site takes).
            out.numbers.resize(k * d);
            if (auto ended = interpret(k, k + n))
                return std::move(*ended);
        }
    }

    if (out.listing) {
        // The List counts its items itself from here on.
        out.views_ahead = {};
        return Value::list(std::move(out.views));
    }
    ArrayData field;
    field.elem = out.elem ? *out.elem : Elem::real();
    field.data = std::move(out.numbers);
    if (flat) {
        field.shape = {*count};
        return Value::array(std::move(field));
    }
    field.shape = box.shape;
    return Value::array(std::move(field).located(start));
}

// `flatten(for … { … })` is how a document lays a grid out as a table of vertices or
// corners. Built in its own shape, the comprehension's field would be held twice over while
// `flatten` copies it, and then dropped unread. Where the walk's evaluator would drop it
// (it releases memos nothing asks again) and `flatten` is its only reader, it is built flat
// instead: the same components, in the same order, held once. Its reads are the call's,
// as they would be through the memo. A failure is left to the node-by-node path, so that it
// names the comprehension as its origin.
std::optional<EvalResult> Interp::flattened_for(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
    const Op::Call* call = g.node(node).as<Op::Call>();
    if (!call || call->builtin != builtins::id::Flatten || call->args.size() != 1)
        return std::nullopt;
    const std::optional<Release>& release = ev.settings().release;
    if (!release || work(ev).budget || (g.declares_fibers() && g.fiber(call->name)))
        return std::nullopt;
    const NodeId arg = call->args[0];
    if (!g.node(arg).is<Op::For>() || g.open_depth(arg) || tables(ev).memo.contains(arg))
        return std::nullopt;
    if (arg < release->kept.size() && release->kept[arg])
        return std::nullopt;
    std::shared_ptr<ReaderCounts>& counts = reader_counts(ev);
    if (!counts)
        counts = std::make_shared<ReaderCounts>();
    counts->cover(g);
    if (counts->of(arg) != 1)
        return std::nullopt;
    ReadSet own;
    EvalResult r = compute_for(ev, g, arg, own, true);
    if (r.is_cancelled())
        return r;
    if (!r.is_value())
        return std::nullopt;
    reads.merge(own);
    ++outputs(ev).stats.built_flat;
    if (r.value().if_array())
        return r;
    // A List (of views): `flatten` answers it as it answers any List.
    return answered(call_builtin(builtins::id::Flatten, std::span<const Value>(&r.value(), 1)));
}

} // namespace glimmer::eval
