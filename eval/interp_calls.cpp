// The node interpreter's calls and subscripts: the kinds that gather their operands and
// hand them to the builtin library or to the subscript rules, compiled apart from the
// dispatch (eval/interp.cpp), which includes neither.
#include <array>

#include "eval/builtins/math.h"
#include "eval/interp_kinds.h"
#include "eval/subscript.h"
#include "value/map.h"

namespace glimmer::eval {

// ---- Calls -------------------------------------------------------------------------------

EvalResult compute_call(Evaluator& ev, const Graph& g, const Op::Call& op, ReadSet& reads) {
    // Most calls take a few arguments: they are held here, without an allocation per call.
    std::array<Value, 4> few;
    std::vector<Value> many;
    std::span<const Value> args;
    if (op.args.size() <= few.size()) {
        for (std::size_t i = 0; i < op.args.size(); ++i) {
            EvalResult r = ev.child(g, op.args[i], reads);
            if (!r.is_value())
                return r;
            few[i] = std::move(r).take_value();
        }
        args = std::span<const Value>(few.data(), op.args.size());
    } else {
        auto gathered = ev.gather(g, op.args, reads);
        if (!gathered.ok())
            return std::move(gathered).error();
        many = std::move(gathered).value();
        args = many;
    }
    if (op.builtin == builtins::id::Load)
        return answered(load_builtin(args));
    // Which fibers are declared belongs to the load, so a builtin's name is looked up here
    // each time (a document without fibers skips it); the internal names, which begin with
    // "(" or are ".", are never fibers.
    const bool internal = op.builtin == builtins::id::Project || op.name.starts_with('(');
    if (!internal && g.declares_fibers())
        if (auto def = g.fiber(op.name))
            return answered(product_ctor(def, args));
    if (op.builtin) {
        // A real function of one number is answered here, by the row resolved at
        // elaboration, without the case table's frame around it.
        if (const auto fn = builtins::row(*op.builtin).real; fn && args.size() == 1)
            if (auto v = real_of_number(*fn, args[0]))
                return std::move(*v);
        return answered(call_builtin(*op.builtin, args));
    }
    if (op.name == "(rows)")
        return answered(member_rows(args));
    if (auto names = value::product_head_names(op.name))
        return answered(product_stated(*names, args));
    return answered(call_builtin(op.name, args));
}

namespace {

// ---- Subscripts --------------------------------------------------------------------------

EvalResult map_entry(const Value& base, const std::vector<SelOp>& sels, const std::vector<Value>& vals) {
    if (sels.size() == 1 && std::holds_alternative<SelOp::Index>(sels.front().v)) {
        const Value& key = vals[1];
        if (const std::string* s = key.if_str())
            return answered(base.entry(*s));
        return fail("a Map is indexed by the name of an entry, and this is " + key.type_name());
    }
    return fail("a Map has one axis: its entries, by name");
}

// One selector's values as SelVal, appended to `out`; `next` walks the gathered values.
std::optional<EvalResult> selector(const Value& base, const SelOp& sel, std::size_t count,
                                   const std::vector<Value>& vals, std::size_t& next, std::vector<SelVal>& out) {
    if (const auto* range = std::get_if<SelOp::Range>(&sel.v)) {
        SelVal::Range r{std::nullopt, std::nullopt, range->inclusive};
        for (auto [stated, end] : {std::pair{range->lo.has_value(), &r.lo}, std::pair{range->hi.has_value(), &r.hi}}) {
            if (!stated)
                continue;
            const Value& v = vals[next++];
            if (!v.if_int())
                return fail("a range subscript's endpoint is an Int, got " + v.type_name());
            *end = *v.if_int();
        }
        out.push_back(SelVal{r});
        return std::nullopt;
    }
    const Value& v = vals[next++];
    if (const auto* i = v.if_int()) {
        out.push_back(SelVal{SelVal::Int{*i}});
        return std::nullopt;
    }
    if (const ArrayData* a = v.if_array(); a && a->elem.is(Elem::Kind::Site)) {
        if (count != 1)
            return fail("a site names every axis of the field's box at once, so it stands alone in the brackets "
                        "— a restriction beside it would state an axis twice");
        std::size_t rank = 0;
        if (const ArrayData* b = base.if_array())
            rank = b->rank();
        else if (base.if_list())
            rank = 1;
        else
            return fail("cannot index " + base.type_name());
        auto coords = site_coords("", "a site subscript names every axis of the field's box at once", *a, rank);
        if (!coords.ok())
            return fail(std::move(coords).error());
        for (std::int64_t c : *coords)
            out.push_back(SelVal{SelVal::Int{c}});
        return std::nullopt;
    }
    if (const auto* r = v.if_range()) {
        out.push_back(SelVal{SelVal::Range{r->start, r->end, r->inclusive}});
        return std::nullopt;
    }
    if (const Rel* rel = v.if_rel()) {
        out.push_back(SelVal{SelVal::Rel{*rel}});
        return std::nullopt;
    }
    return fail("a subscript selector is an Int coordinate, a site naming them all, a range restriction, or a "
                "`rel` mark, got " +
                v.type_name());
}

} // namespace

EvalResult compute_subscript(Evaluator& ev, const Graph& g, const Op::Subscript& op, ReadSet& reads) {
    std::vector<NodeId> nodes{op.base};
    for (const SelOp& s : op.sels) {
        if (const auto* ix = std::get_if<SelOp::Index>(&s.v)) {
            nodes.push_back(ix->at);
        } else {
            const auto& r = std::get<SelOp::Range>(s.v);
            if (r.lo)
                nodes.push_back(*r.lo);
            if (r.hi)
                nodes.push_back(*r.hi);
        }
    }
    auto gathered = ev.gather(g, nodes, reads);
    if (!gathered.ok())
        return std::move(gathered).error();
    const std::vector<Value>& vals = *gathered;
    const Value& base = vals.front();
    if (base.if_map())
        return map_entry(base, op.sels, vals);
    std::vector<SelVal> sels;
    sels.reserve(op.sels.size());
    std::size_t next = 1;
    for (const SelOp& s : op.sels)
        if (auto refused = selector(base, s, op.sels.size(), vals, next, sels))
            return std::move(*refused);
    return answered(subscript_value(base, sels));
}

} // namespace glimmer::eval
