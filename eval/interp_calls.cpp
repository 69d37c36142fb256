// The node interpreter's calls and subscripts: the kinds that gather their operands and
// hand them to the builtin library or to the subscript rules. The dispatch that reaches
// them is eval/interp.cpp.
#include <array>

#include "base/utf8.h"

#include "eval/builtins/math.h"
#include "eval/interp_entries.h"
#include "eval/interp_kinds.h"
#include "eval/subscript.h"
#include "value/map.h"

namespace glimmer::eval {

namespace {
EvalResult member_box(std::span<const Value> args);
} // namespace

// ---- Calls -------------------------------------------------------------------------------

EvalResult naming_port_text(EvalResult r, const Graph& g, std::span<const NodeId> operands,
                            std::span<const Value> values) {
    if (!r.is_error() || r.error().kind != ErrorKind::Failed)
        return r;
    for (std::size_t i = 0; i < operands.size() && i < values.size(); ++i) {
        const auto* port = g.node(operands[i]).as<Op::Port>();
        const auto text = port ? values[i].if_str() : std::nullopt;
        if (!text)
            continue;
        // A long text is shown by its start (whole characters): the port's line holds the rest.
        constexpr std::size_t SHOWN = 40;
        std::string shown(*text);
        if (shown.size() > SHOWN) {
            std::size_t cut = 0;
            while (cut < shown.size()) {
                const std::size_t next = cut + utf8::decode(shown, cut).len;
                if (next > SHOWN)
                    break;
                cut = next;
            }
            shown = shown.substr(0, cut) + "…";
        }
        EvalError e = r.error();
        e.message += " (the port `" + port->name + "` holds the text \"" + shown + "\")";
        return EvalResult(std::move(e));
    }
    return r;
}

EvalResult compute_call(Evaluator& ev, const Graph& g, const Op::Call& op, ReadSet& reads) {
    // Most calls take a few arguments: they are held here, without an allocation per call.
    std::array<Value, 4> few;
    std::vector<Value> many;
    std::span<const Value> args;
    if (op.args.size() <= few.size()) {
        for (std::size_t i = 0; i < op.args.size(); ++i) {
            EvalResult r = Interp::child(ev, g, op.args[i], reads);
            if (!r.is_value())
                return r;
            few[i] = std::move(r).take_value();
        }
        args = std::span<const Value>(few.data(), op.args.size());
    } else {
        auto gathered = Interp::gather(ev, g, op.args, reads);
        if (!gathered.ok())
            return std::move(gathered).error();
        many = std::move(gathered).value();
        args = many;
    }
    return call_with(ev, g, op, args);
}

EvalResult call_with(Evaluator& ev, const Graph& g, const Op::Call& op, std::span<const Value> args) {
    if (op.builtin == builtins::id::Load)
        return answered(load_builtin(ev.settings().files.get(), args));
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
        if (*op.builtin == builtins::id::Fmt)
            if (auto text = fmt_number(args)) {
                ++Interp::outputs(ev).stats.numbers_formatted;
                return std::move(*text);
            }
        EvalResult r = answered(call_builtin(*op.builtin, args));
        // Only the families whose arguments are numbers: where a builtin also takes texts
        // (a marker, an anchor, a colour, a scale) its refusal already shows the text.
        using F = builtins::Family;
        switch (builtins::row(*op.builtin).family) {
        case F::Fibers:
        case F::Spaces:
        case F::Linalg:
        case F::Reductions:
        case F::Geometry:
        case F::Intervals:
        case F::Math:
            return naming_port_text(std::move(r), g, op.args, args);
        default:
            return r;
        }
    }
    if (op.name == "(rows)")
        return answered(member_rows(args));
    if (op.name == "(box)")
        return member_box(args);
    if (auto names = value::product_head_names(op.name))
        return answered(product_stated(*names, args));
    return answered(call_builtin(op.name, args));
}

namespace {

// ---- Subscripts --------------------------------------------------------------------------

EvalResult map_entry(const Value& base, std::span<const SelOp> sels, std::span<const Value> vals) {
    if (sels.size() == 1 && std::holds_alternative<SelOp::Index>(sels.front().v)) {
        const Value& key = vals[1];
        if (const auto s = key.if_str()) {
            // Read where it is held, once, where `entry` would copy the read to answer it.
            if (const MapRead* read = base.if_map()->get(*s))
                return read->ok() ? EvalResult(read->value()) : fail(read->error());
            return answered(base.entry(*s));
        }
        return fail("a Map is indexed by the name of an entry, and this is " + key.type_name());
    }
    return fail("a Map has one axis: its entries, by name");
}

// The evaluated selectors of one subscript: a few are held without an allocation, as a loop
// reads `s[rel(-1)]` or `f[i, j]` at every step.
class SelVals {
public:
    void push_back(const SelVal& v) {
        if (many_.empty() && n_ < few_.size()) {
            few_[n_++] = v;
            return;
        }
        if (many_.empty())
            many_.assign(few_.begin(), few_.begin() + static_cast<std::ptrdiff_t>(n_));
        many_.push_back(v);
        ++n_;
    }
    std::span<const SelVal> all() const {
        return many_.empty() ? std::span<const SelVal>(few_.data(), n_) : std::span<const SelVal>(many_);
    }
    const SelVal& operator[](std::size_t i) const { return all()[i]; }

private:
    std::array<SelVal, 4> few_{SelVal{SelVal::Int{}}, SelVal{SelVal::Int{}}, SelVal{SelVal::Int{}},
                               SelVal{SelVal::Int{}}};
    std::vector<SelVal> many_;
    std::size_t n_ = 0;
};

// One selector's values as SelVal, appended to `out`; `next` walks the gathered values.
std::optional<EvalResult> selector(const Value& base, const SelOp& sel, std::size_t count,
                                   std::span<const Value> vals, std::size_t& next, SelVals& out) {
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

// The subscript of `base` by `sels`, whose values follow the base in `vals` in selector order.
EvalResult subscript_gathered(const Value& base, std::span<const SelOp> sels, std::span<const Value> vals) {
    if (base.if_map())
        return map_entry(base, sels, vals);
    SelVals out;
    std::size_t next = 1;
    for (const SelOp& s : sels)
        if (auto refused = selector(base, s, sels.size(), vals, next, out))
            return std::move(*refused);
    return answered(subscript_value(base, out.all()));
}

// The levels of a member box's subscripts, read back from the forms its lowering wrote: per
// level, selectors joined by ',', levels by ';'; a selector is `x` (a range written as one
// expression, one value) or `r` followed by `l` (its start stated, one value), `h` (its end
// stated, one value) and `i` (inclusive). The node ids are placeholders: only the forms are read.
std::optional<std::vector<std::vector<SelOp>>> box_levels(std::string_view forms) {
    std::vector<std::vector<SelOp>> levels(1);
    for (std::size_t i = 0; i < forms.size(); ++i) {
        char c = forms[i];
        if (c == ';') {
            levels.emplace_back();
        } else if (c == 'x') {
            levels.back().push_back(SelOp{SelOp::Index{NodeId{}}});
        } else if (c == 'r') {
            SelOp::Range r;
            for (; i + 1 < forms.size() && (forms[i + 1] == 'l' || forms[i + 1] == 'h' || forms[i + 1] == 'i'); ++i) {
                if (forms[i + 1] == 'l')
                    r.lo = NodeId{};
                else if (forms[i + 1] == 'h')
                    r.hi = NodeId{};
                else
                    r.inclusive = true;
            }
            levels.back().push_back(SelOp{r});
        } else {
            return std::nullopt;
        }
    }
    return levels;
}

// How many values the selectors of a level take.
std::size_t level_values(const std::vector<SelOp>& level) {
    std::size_t n = 0;
    for (const SelOp& s : level) {
        if (const auto* r = std::get_if<SelOp::Range>(&s.v))
            n += std::size_t(r->lo.has_value()) + std::size_t(r->hi.has_value());
        else
            ++n;
    }
    return n;
}

// Only the box: the member an unread field of a map that reads boxes, every selector a range
// inside the box of the level before. None when any of that does not hold.
std::optional<EvalResult> read_only_box(const MapVal& map, const std::string& key,
                                        const std::vector<std::vector<SelOp>>& levels, std::span<const Value> values) {
    auto at = map.position(key);
    if (!at)
        return std::nullopt;
    const IndexSpace* space = map.entries[*at].listed_field();
    if (!space || space->rank() == 0)
        return std::nullopt;
    const std::size_t rank = space->rank();
    std::vector<std::int64_t> start(rank, 0);
    std::vector<std::uint64_t> extent(space->shape.begin(), space->shape.end());
    std::size_t next = 0;
    for (const auto& level : levels) {
        if (level.size() != rank)
            return std::nullopt;
        std::vector<Value> vals{Value{}};
        const std::size_t n = level_values(level);
        vals.insert(vals.end(), values.begin() + next, values.begin() + next + n);
        next += n;
        SelVals sels;
        std::size_t k = 1;
        for (const SelOp& s : level)
            if (selector(Value{}, s, level.size(), vals, k, sels))
                return std::nullopt;
        for (std::size_t i = 0; i < rank; ++i) {
            if (std::holds_alternative<SelVal::Int>(sels[i].v))
                return std::nullopt;
            auto axis = resolve_sel(sels[i], start[i], extent[i], "");
            if (!axis.ok() || !axis->keep)
                return std::nullopt;
            start[i] = axis->at;
            extent[i] = axis->count;
        }
    }
    std::vector<std::uint64_t> first(start.begin(), start.end()); // the field's box starts at 0
    auto read = map.box(key, first, extent);
    if (!read)
        return std::nullopt;
    if (!read->ok())
        return fail(std::move(*read).error());
    Value v = std::move(*read).value();
    // Located as a subscript locates its result: no start when every axis starts at 0.
    if (const ArrayData* a = v.if_array(); a && !a->start.empty() &&
                                           std::all_of(a->start.begin(), a->start.end(), [](std::int64_t x) {
                                               return x == 0;
                                           })) {
        ArrayData copy = *a;
        copy.start.clear();
        v = Value::array(std::move(copy));
    }
    return EvalResult(std::move(v));
}

// `m[key][…]…[…]` with every selector a range: (map, key, forms, values…). The box alone is read
// when it can be; otherwise the member and its subscripts are read as the subscripts read them,
// with the same answer and the same refusals.
EvalResult member_box(std::span<const Value> args) {
    if (args.size() < 3 || !args[1].if_str() || !args[2].if_str())
        return fail("a box of a member takes a Map, a name and its selectors");
    auto levels = box_levels(*args[2].if_str());
    std::size_t needed = 0;
    if (levels)
        for (const auto& level : *levels)
            needed += level_values(level);
    if (!levels || args.size() != 3 + needed)
        return fail("a box of a member takes a Map, a name and its selectors");
    std::span<const Value> values = args.subspan(3);
    if (const MapVal* map = args[0].if_map())
        if (auto read = read_only_box(*map, std::string(*args[1].if_str()), *levels, values))
            return std::move(*read);

    const std::vector<SelOp> entry{SelOp{SelOp::Index{NodeId{}}}};
    const Value key_vals[2] = {args[0], args[1]};
    EvalResult cur = subscript_gathered(args[0], entry, key_vals);
    std::size_t next = 0;
    for (const auto& level : *levels) {
        if (!cur.is_value())
            return cur;
        std::vector<Value> vals{cur.value()};
        const std::size_t n = level_values(level);
        vals.insert(vals.end(), values.begin() + next, values.begin() + next + n);
        next += n;
        cur = subscript_gathered(vals.front(), level, vals);
    }
    return cur;
}

} // namespace

EvalResult subscript_with(const Value& base, std::span<const SelOp> sels, std::span<const Value> vals) {
    return subscript_gathered(base, sels, vals);
}

EvalResult compute_subscript(Evaluator& ev, const Graph& g, const Op::Subscript& op, ReadSet& reads) {
    std::vector<NodeId> nodes;
    auto each = [&](auto&& f) {
        f(op.base);
        for (const SelOp& s : op.sels) {
            if (const auto* ix = std::get_if<SelOp::Index>(&s.v)) {
                f(ix->at);
            } else {
                const auto& r = std::get<SelOp::Range>(s.v);
                if (r.lo)
                    f(*r.lo);
                if (r.hi)
                    f(*r.hi);
            }
        }
    };
    // A subscript of a few operands (`s[rel(-1)]`, `m["n"]`, `a[i, j]`), read at every step of
    // a loop, gathers them without an allocation.
    std::size_t count = 0;
    each([&](NodeId) { ++count; });
    constexpr std::size_t FEW = 4;
    if (count <= FEW) {
        std::array<Value, FEW> vals;
        std::size_t k = 0;
        std::optional<EvalResult> ended;
        each([&](NodeId n) {
            if (ended)
                return;
            EvalResult r = Interp::child(ev, g, n, reads);
            if (!r.is_value())
                ended = std::move(r);
            else
                vals[k++] = std::move(r).take_value();
        });
        if (ended)
            return std::move(*ended);
        return subscript_gathered(vals[0], op.sels, std::span<const Value>(vals.data(), count));
    }
    nodes.reserve(count);
    each([&](NodeId n) { nodes.push_back(n); });
    auto gathered = Interp::gather(ev, g, nodes, reads);
    if (!gathered.ok())
        return std::move(gathered).error();
    const std::vector<Value>& vals = *gathered;
    return subscript_gathered(vals.front(), op.sels, vals);
}

} // namespace glimmer::eval
