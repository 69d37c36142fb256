// Compiling a comprehension body into a block program: leaves, slot reads, operators, calls
// and reads of fields, each settled to a register of one fiber. The run is in
// block_program.cpp; this side alone reads the graph and the evaluator.
#include "eval/compiled/block_program.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "elab/builtins.h"
#include "elab/graph.h"
#include "eval/compiled/fold_elems.h"
#include "eval/evaluator.h"
#include "eval/interp_entries.h"
#include "value/map.h"

namespace glimmer::eval {

// ---- The compiler ----------------------------------------------------------------------------

class BlockProgram::Compiler {
public:
    Compiler(Evaluator& ev, const Graph& g, std::uint64_t depth, ReadSet& reads, BlockProgram& p,
             const FoldSlots* slots = nullptr)
        : ev_(ev), g_(g), depth_(depth), reads_(reads), p_(p), slots_(slots),
          vary_from_(slots ? slots->depth : depth) {}

    // The register of a node's value; none when the body does not compile (and `cancelled`
    // holds the result when a node evaluated outside the walk was cancelled).
    std::optional<std::uint32_t> node(NodeId n);
    // The answer's registers: a value, or a `vec` of numbers.
    bool answer(NodeId n);

    std::optional<EvalResult> cancelled;

    // The registers, as the operators' rules (block_ops.h) make them.
    std::uint32_t reg(Ty ty);
    std::uint32_t step(Step s, Ty ty);
    std::uint32_t to_real(std::uint32_t r);
    bool number(std::uint32_t r) const { return p_.regs_[r].ty != Ty::Bool; }
    Ty ty(std::uint32_t r) const { return p_.regs_[r].ty; }

private:
    // A body nested deeper than this is left to the interpreter, which bounds its own depth.
    static constexpr std::uint32_t NESTING = 200;

    std::uint32_t constant(Ty ty, double x, std::int64_t i);

    std::optional<std::uint32_t> compute(NodeId n);
    std::optional<std::uint32_t> outside(NodeId n);
    std::optional<std::uint32_t> slot(const Op::SlotRead& s);
    std::optional<std::uint32_t> binary(const Op::Bin& b);
    std::optional<std::uint32_t> select(const Op::If& op);
    std::optional<std::uint32_t> call(const Op::Call& c);
    std::optional<std::uint32_t> gather(const Op::Subscript& s);
    std::optional<std::uint32_t> fold_slot(const Op::SlotRead& s);
    std::optional<std::uint32_t> acc_component(const Op::Subscript& s);
    std::optional<std::uint32_t> acc_field(const Op::Call& c);
    std::optional<bool> product_answer(const Op::Call& c);
    std::optional<std::uint32_t> acc_entry(const Op::Subscript& s);
    bool by_elem(const Op::Subscript& s) const;
    std::optional<std::uint32_t> lookup(const MapVal* outside);
    std::optional<std::uint32_t> build_lookup(const MapVal* outside);
    std::uint32_t acc_reg(std::size_t k, Ty ty);
    bool is_acc(NodeId n) const;

    Evaluator& ev_;
    const Graph& g_;
    std::uint64_t depth_;
    ReadSet& reads_;
    BlockProgram& p_;
    // A fold's step: its slots, read as numbers that change from step to step; and the
    // outermost depth whose frame makes a node change (the fold's, or the walk's own).
    const FoldSlots* slots_;
    std::uint64_t vary_from_;
    bool reads_walk(NodeId n);

    std::unordered_map<NodeId, std::uint32_t> done_;
    std::unordered_map<NodeId, bool> reads_walk_;
    std::unordered_map<std::uint32_t, std::uint32_t> as_real_;
    std::uint32_t nesting_ = 0;
};

std::uint32_t BlockProgram::Compiler::reg(Ty ty) {
    std::vector<double>& store_r = p_.reals_;
    std::vector<std::int64_t>& store_i = p_.ints_;
    const bool is_int = ty == Ty::Int;
    const std::size_t block = p_.block_;
    const auto at = static_cast<std::uint32_t>((is_int ? store_i.size() : store_r.size()) / block);
    if (is_int)
        store_i.resize(store_i.size() + block);
    else
        store_r.resize(store_r.size() + block);
    p_.regs_.push_back(Reg{ty, at});
    return static_cast<std::uint32_t>(p_.regs_.size() - 1);
}

// A number or truth from outside the walk: its block is filled once, and no step writes it.
std::uint32_t BlockProgram::Compiler::constant(Ty ty, double x, std::int64_t i) {
    const std::uint32_t r = reg(ty);
    if (ty == Ty::Int)
        std::fill_n(p_.integer(r), p_.block_, i);
    else
        std::fill_n(p_.real(r), p_.block_, x);
    return r;
}

std::uint32_t BlockProgram::Compiler::step(Step s, Ty ty) {
    s.out = reg(ty);
    p_.steps_.push_back(s);
    return s.out;
}

// Where an Int meets a Real (or is compared, or is an argument of a real function), the
// operators read it as the 64-bit float nearest to it: one conversion per register.
std::uint32_t BlockProgram::Compiler::to_real(std::uint32_t r) {
    if (ty(r) == Ty::Real)
        return r;
    if (auto it = as_real_.find(r); it != as_real_.end())
        return it->second;
    // A coordinate read as a Real is written as Reals where the coordinates are made.
    for (std::size_t a = 0; a < p_.coord_regs_.size(); ++a) {
        if (p_.coord_regs_[a] == r) {
            const std::uint32_t out = reg(Ty::Real);
            p_.coord_reals_[a] = out;
            as_real_.emplace(r, out);
            return out;
        }
    }
    const std::uint32_t out = step(Step{Step::Kind::ToReal, {}, {}, 0, r}, Ty::Real);
    as_real_.emplace(r, out);
    return out;
}

std::optional<std::uint32_t> BlockProgram::Compiler::node(NodeId n) {
    if (auto it = done_.find(n); it != done_.end())
        return it->second;
    if (nesting_ >= NESTING)
        return std::nullopt;
    ++nesting_;
    auto r = compute(n);
    --nesting_;
    if (r)
        done_.emplace(n, *r);
    return r;
}

// Whether a node's value changes from site to site of this walk: whether its cone reads the
// walk's frame, or a deeper one. A node's open depth is the outermost frame it reads, so an
// operator over this walk's site and an enclosing walk's has the enclosing depth.
bool BlockProgram::Compiler::reads_walk(NodeId n) {
    auto varies = [&](const Op::SlotRead& s) { return s.depth >= vary_from_; };
    return cone_reads(g_, n, UINT64_MAX, varies, reads_walk_, nesting_);
}

std::optional<std::uint32_t> BlockProgram::Compiler::compute(NodeId n) {
    // A node that does not read this walk's frame has one value for the whole walk: it is
    // evaluated once, here, in the order the interpreter would first reach it.
    if (!reads_walk(n))
        return outside(n);
    const Op& op = g_.node(n);
    switch (op.tag()) {
    case Op::Tag::SlotRead:
        return slot(*op.as<Op::SlotRead>());
    case Op::Tag::Bin:
        return binary(*op.as<Op::Bin>());
    case Op::Tag::Neg: {
        auto a = node(op.as<Op::Neg>()->operand);
        return a ? block::negated(*this, *a) : std::nullopt;
    }
    case Op::Tag::Not: {
        auto a = node(op.as<Op::Not>()->operand);
        return a ? block::inverted(*this, *a) : std::nullopt;
    }
    case Op::Tag::If:
        return select(*op.as<Op::If>());
    case Op::Tag::Call:
        return call(*op.as<Op::Call>());
    case Op::Tag::Subscript:
        return gather(*op.as<Op::Subscript>());
    default:
        return std::nullopt;
    }
}

std::optional<std::uint32_t> BlockProgram::Compiler::outside(NodeId n) {
    const std::optional<Value> v = outside_value(ev_, g_, n, reads_, cancelled);
    if (!v)
        return std::nullopt;
    if (const auto* i = v->if_int())
        return constant(Ty::Int, 0, *i);
    if (const auto* x = v->if_real())
        return constant(Ty::Real, *x, 0);
    if (const auto* b = v->if_bool())
        return constant(Ty::Bool, *b ? 1.0 : 0.0, 0);
    return std::nullopt;
}

std::optional<std::uint32_t> BlockProgram::Compiler::slot(const Op::SlotRead& s) {
    if (slots_ && s.depth == slots_->depth)
        return fold_slot(s);
    if (s.depth != depth_)
        return std::nullopt;
    std::uint64_t axis = 0;
    if (s.kind.tag == SlotKind::Tag::Coord) {
        // The names of a site pattern read the first collection's item; a field's item is
        // then its element (a site), which no compiled body walks.
        if (p_.items_.front().kind == Item::Kind::Field || s.kind.index >= p_.box_.rank())
            return std::nullopt;
        axis = s.kind.index;
    } else if (s.kind.tag == SlotKind::Tag::Item && s.kind.index < p_.items_.size()) {
        const Item& item = p_.items_[s.kind.index];
        if (item.kind == Item::Kind::Site || (item.kind == Item::Kind::Index && p_.box_.rank() == 0))
            return std::nullopt;
        if (item.kind == Item::Kind::Field) {
            const Elem& e = item.field->elem;
            if (!(e.is(Elem::Kind::Int) || e.is(Elem::Kind::Bool) || e.is(Elem::Kind::Real)))
                return std::nullopt;
            Step st{Step::Kind::Item};
            st.index = static_cast<std::uint32_t>(s.kind.index);
            return step(st, block::ty_of(e));
        }
    } else {
        return std::nullopt;
    }
    if (!p_.coord_regs_[axis])
        p_.coord_regs_[axis] = reg(Ty::Int);
    return *p_.coord_regs_[axis];
}

std::optional<std::uint32_t> BlockProgram::Compiler::binary(const Op::Bin& b) {
    auto l = node(b.lhs);
    if (!l)
        return std::nullopt;
    auto r = node(b.rhs);
    if (!r)
        return std::nullopt;
    return block::binary(*this, b.op, *l, *r);
}

// Both branches are computed at every site and one is kept. Their fibers meet as the
// interpreter's branch meeting lifts them: one fiber, or an Int lifted to a Real.
std::optional<std::uint32_t> BlockProgram::Compiler::select(const Op::If& op) {
    auto c = node(op.cond);
    if (!c || ty(*c) != Ty::Bool)
        return std::nullopt;
    auto a = node(op.then);
    if (!a)
        return std::nullopt;
    auto b = node(op.else_);
    if (!b)
        return std::nullopt;
    if (ty(*a) != ty(*b)) {
        if (!number(*a) || !number(*b))
            return std::nullopt;
        a = to_real(*a);
        b = to_real(*b);
    }
    return step(Step{Step::Kind::Select, {}, {}, 0, *a, *b, *c}, ty(*a));
}

std::optional<std::uint32_t> BlockProgram::Compiler::call(const Op::Call& c) {
    if (c.builtin == builtins::id::Project && slots_ && slots_->acc == FoldSlots::Acc::Product &&
        c.args.size() == 2 && is_acc(c.args[0]))
        return acc_field(c);
    // A declared fiber of the builtin's name is its constructor, not the builtin.
    if (!c.builtin || c.name.starts_with('(') || g_.fiber(c.name))
        return std::nullopt;
    const builtins::Builtin& row = builtins::row(*c.builtin);
    std::vector<std::uint32_t> args;
    for (NodeId a : c.args) {
        auto r = node(a);
        if (!r || !number(*r))
            return std::nullopt;
        args.push_back(*r);
    }
    if (row.real && args.size() == 1)
        return block::real_function(*this, *row.real, args[0]);
    if (row.name == "atan2" && args.size() == 2)
        return step(Step{Step::Kind::Atan2, {}, {}, 0, to_real(args[0]), to_real(args[1])}, Ty::Real);
    return std::nullopt;
}

// ---- A fold's slots ---------------------------------------------------------------------------

// The register of accumulator number k, which the fold fills before each step.
std::uint32_t BlockProgram::Compiler::acc_reg(std::size_t k, Ty ty) {
    if (p_.acc_regs_.empty())
        p_.acc_regs_.assign(slots_->acc == FoldSlots::Acc::Vector || slots_->acc == FoldSlots::Acc::Product ||
                                    slots_->acc == FoldSlots::Acc::Map
                                ? slots_->width
                                : 1,
                            UINT32_MAX);
    if (p_.acc_regs_[k] == UINT32_MAX)
        p_.acc_regs_[k] = reg(ty);
    return p_.acc_regs_[k];
}

bool BlockProgram::Compiler::is_acc(NodeId n) const {
    return slots_ && is_fold_slot(g_, n, SlotKind::Tag::Acc, slots_->depth);
}

// The accumulator read whole (a number), or the driver's element.
std::optional<std::uint32_t> BlockProgram::Compiler::fold_slot(const Op::SlotRead& s) {
    if (s.kind.tag == SlotKind::Tag::Elem) {
        if (!slots_->elem)
            return std::nullopt;
        if (p_.elem_reg_ == UINT32_MAX)
            p_.elem_reg_ = reg(block::ty_of(*slots_->elem));
        return p_.elem_reg_;
    }
    if (s.kind.tag != SlotKind::Tag::Acc)
        return std::nullopt;
    switch (slots_->acc) {
    case FoldSlots::Acc::Int:
        return acc_reg(0, Ty::Int);
    case FoldSlots::Acc::Real:
        return acc_reg(0, Ty::Real);
    case FoldSlots::Acc::Bool:
        return acc_reg(0, Ty::Bool);
    case FoldSlots::Acc::Vector:
    case FoldSlots::Acc::Field:
    case FoldSlots::Acc::Product:
    case FoldSlots::Acc::Map:
        break;
    }
    return std::nullopt;
}

// `acc[k]` of a vector accumulator, k an Int of the whole fold naming one of its
// components: a Real, as the subscript reads it. Any other index is the interpreter's to
// refuse.
std::optional<std::uint32_t> BlockProgram::Compiler::acc_component(const Op::Subscript& s) {
    if (s.sels.size() != 1)
        return std::nullopt;
    const auto* ix = std::get_if<SelOp::Index>(&s.sels.front().v);
    if (!ix || reads_walk(ix->at))
        return std::nullopt;
    const std::optional<Value> at = outside_value(ev_, g_, ix->at, reads_, cancelled);
    const std::int64_t* k = at ? at->if_int() : nullptr;
    if (!k || *k < 0 || static_cast<std::uint64_t>(*k) >= slots_->width)
        return std::nullopt;
    return acc_reg(static_cast<std::size_t>(*k), Ty::Real);
}

// `acc.k` of a product accumulator: the number its field holds, as the projection reads
// it (an Int saturated from its stored number, a truth that is not 0). A field it lacks is
// the interpreter's to refuse.
std::optional<std::uint32_t> BlockProgram::Compiler::acc_field(const Op::Call& c) {
    if (reads_walk(c.args[1]))
        return std::nullopt;
    const std::optional<Value> name = outside_value(ev_, g_, c.args[1], reads_, cancelled);
    const auto field = name ? name->if_str() : std::nullopt;
    if (!field)
        return std::nullopt;
    auto found = slots_->product->field(*field);
    if (!found)
        return std::nullopt;
    const auto& [index, fiber] = *found;
    p_.acc_product_ = true;
    return acc_reg(index, block::ty_of(fiber));
}

// The step's answer as a product accumulator's next numbers: its fiber's constructor, or a
// product literal of the same components, each argument a number its field takes as it is
// (an Int in an Int or Real field, stored as its nearest float; a Real in a Real field; a
// truth in a Bool field). Any other argument the constructor refuses at every step alike,
// which the interpreter words. None when the call makes no product: the answer is then
// compiled as any other value.
std::optional<bool> BlockProgram::Compiler::product_answer(const Op::Call& c) {
    const ProductDef& def = *slots_->product;
    const bool internal = c.builtin == builtins::id::Project || c.name.starts_with('(');
    const auto declared = internal || !g_.declares_fibers() ? nullptr : g_.fiber(c.name);
    auto names = declared ? std::nullopt : value::product_head_names(c.name);
    if (!declared && !names)
        return std::nullopt;
    const bool ctor = declared != nullptr;
    // Another fiber's constructor answers a value of another name: the interpreter's.
    if (ctor && declared != slots_->product)
        return false;
    if (!ctor) {
        // A literal makes a definition of its own, without a name, of the fibers its values
        // have: the accumulator's when they are those of its components.
        if (!def.name.empty() || names->size() != def.fields.size())
            return false;
        for (std::size_t k = 0; k < names->size(); ++k)
            if ((*names)[k] != def.fields[k].first)
                return false;
    }
    if (c.args.size() != def.fields.size())
        return false;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
        auto r = node(c.args[k]);
        if (!r)
            return false;
        const Elem& declared = def.fields[k].second;
        const bool takes = declared.is(Elem::Kind::Bool)  ? ty(*r) == Ty::Bool
                           : declared.is(Elem::Kind::Int) ? ty(*r) == Ty::Int
                           : ctor                         ? number(*r)
                                                          : ty(*r) == Ty::Real;
        if (!takes)
            return false;
        p_.answer_.push_back(ty(*r) == Ty::Int ? to_real(*r) : *r);
    }
    p_.elem_ = Elem::product(slots_->product);
    return true;
}

// `acc["k"]` of a Map accumulator, k a Str of the whole fold naming one of its entries, or
// the element where it is known to be that text: the entry's number (an Int exactly: the fold
// keeps a Map's Ints where their floats are exact). A key it lacks is the interpreter's to
// refuse.
std::optional<std::uint32_t> BlockProgram::Compiler::acc_entry(const Op::Subscript& s) {
    if (s.sels.size() != 1)
        return std::nullopt;
    const auto* ix = std::get_if<SelOp::Index>(&s.sels.front().v);
    if (!ix)
        return std::nullopt;
    std::optional<Value> key;
    if (is_fold_slot(g_, ix->at, SlotKind::Tag::Elem, slots_->depth) && slots_->elem_text)
        key = Value::str(*slots_->elem_text);
    else if (by_elem(s))
        return lookup(nullptr);
    else if (reads_walk(ix->at))
        return std::nullopt;
    else
        key = outside_value(ev_, g_, ix->at, reads_, cancelled);
    const auto k = key ? key->if_str() : std::nullopt;
    auto found = k ? slots_->product->field(*k) : std::nullopt;
    if (!found || slots_->is_text(found->first))
        return std::nullopt;
    p_.acc_product_ = true;
    return acc_reg(found->first, block::ty_of(found->second));
}

// Whether `s` reads its base by the fold's element, a value of a List (not a number of the
// program), in a fold's step of one site.
bool BlockProgram::Compiler::by_elem(const Op::Subscript& s) const {
    if (!slots_ || slots_->elem || p_.block_ != 1 || p_.box_.rank() != 0 || s.sels.size() != 1)
        return false;
    const auto* ix = std::get_if<SelOp::Index>(&s.sels.front().v);
    return ix && is_fold_slot(g_, ix->at, SlotKind::Tag::Elem, slots_->depth);
}

// `score[w]` of a Map of the whole fold held whole, or `acc[w]` of a Map accumulator (null
// `outside`), w the fold's element: the entries of one fiber, the one most of its number
// entries have (the first's among equals), each by its text. None when the Map has no number
// entry, is read through a source (an entry is read when a step first asks for it, and the
// interpreter's steps ask), is larger than LOOKUP_ENTRIES (its table would then be a large
// part of what the Map holds), or when the memory budget has no room for its table (with
// room for its keys' storage).
std::optional<std::uint32_t> BlockProgram::Compiler::lookup(const MapVal* outside) {
    constexpr std::size_t LOOKUP_ENTRIES = std::size_t(1) << 20;
    // A table the memory budget has no room for is not built: the look-ups are then the
    // interpreter's, which holds no table.
    const std::size_t keys = outside ? outside->size() : slots_->product->fields.size();
    if (keys > LOOKUP_ENTRIES ||
        budget::refuse(block::TextTable<block::Lookup::Entry>::slot_bytes(keys) * 3 / 2, "a Map's look-up table"))
        return std::nullopt;
    try {
        return build_lookup(outside);
    } catch (const budget::Exceeded&) {
        return std::nullopt;
    }
}

std::optional<std::uint32_t> BlockProgram::Compiler::build_lookup(const MapVal* outside) {
    auto table = std::make_shared<block::Lookup>();
    std::optional<Ty> ty;
    auto most = [&](auto&& fibers) {
        std::size_t count[3] = {0, 0, 0};
        std::optional<Ty> first;
        for (std::optional<Ty> t : fibers)
            if (t) {
                first = first ? first : t;
                ++count[static_cast<std::size_t>(*t)];
            }
        if (!first)
            return;
        ty = first;
        for (Ty t : {Ty::Int, Ty::Real, Ty::Bool})
            if (count[static_cast<std::size_t>(t)] > count[static_cast<std::size_t>(*ty)])
                ty = t;
    };
    if (outside) {
        if (outside->source)
            return std::nullopt;
        std::vector<std::optional<Ty>> fibers;
        for (std::size_t k = 0; k < outside->size(); ++k)
            fibers.push_back(outside->at(k).ok() ? block::ty_of(outside->at(k).value()) : std::nullopt);
        most(fibers);
        // No entry is a number (every one a text or a failure): the look-ups are the
        // interpreter's.
        if (!ty)
            return std::nullopt;
        // A key's first entry is the one a subscript reads: one of another fiber, a text or a
        // failure is left out, so that its step is the interpreter's.
        std::unordered_set<std::string_view> seen;
        for (std::size_t k = 0; k < outside->size(); ++k) {
            const std::string& key = outside->entries[k].key;
            if (!seen.insert(key).second || fibers[k] != ty)
                continue;
            const Value& x = outside->at(k).value();
            block::Lookup::Entry entry;
            entry.i = x.if_int() ? *x.if_int() : 0;
            entry.x = x.if_int() ? static_cast<double>(*x.if_int()) : x.if_real() ? *x.if_real() : *x.if_bool() ? 1.0 : 0.0;
            table->entries.add(key, entry);
        }
    } else {
        table->acc = true;
        const ProductDef& def = *slots_->product;
        std::vector<std::optional<Ty>> fibers;
        for (std::size_t k = 0; k < def.fields.size(); ++k) {
            const Elem& fiber = def.fields[k].second;
            fibers.push_back(slots_->is_text(k) ? std::nullopt : std::optional(block::ty_of(fiber)));
        }
        most(fibers);
        for (std::size_t k = 0; k < def.fields.size(); ++k)
            if (ty && fibers[k] == ty)
                table->entries.add(def.fields[k].first, block::Lookup::Entry{0, 0, k});
        p_.acc_product_ = true;
    }
    if (!ty || table->entries.size() == 0)
        return std::nullopt;
    Step st{Step::Kind::Lookup};
    st.index = static_cast<std::uint32_t>(p_.lookups_.size());
    p_.lookups_.push_back(std::move(table));
    return step(st, *ty);
}

// `z[i, j]` of a field computed outside the walk, or of a fold's field accumulator: one Int
// coordinate per axis of its box.
std::optional<std::uint32_t> BlockProgram::Compiler::gather(const Op::Subscript& s) {
    const bool of_acc = is_acc(s.base);
    if (of_acc && slots_->acc == FoldSlots::Acc::Vector)
        return acc_component(s);
    if (of_acc && slots_->acc == FoldSlots::Acc::Map)
        return acc_entry(s);
    if (of_acc && slots_->acc != FoldSlots::Acc::Field)
        return std::nullopt;
    if (!of_acc && reads_walk(s.base))
        return std::nullopt;
    std::optional<Value> base;
    if (!of_acc) {
        base = outside_value(ev_, g_, s.base, reads_, cancelled);
        if (!base)
            return std::nullopt;
        if (const MapVal* m = base->if_map(); m && by_elem(s))
            return lookup(m);
    }
    const ArrayData* a = of_acc ? slots_->field : base->if_array();
    if (!a || a->rank() == 0 || a->rank() != s.sels.size())
        return std::nullopt;
    const Elem& e = a->elem;
    if (!(e.is(Elem::Kind::Int) || e.is(Elem::Kind::Bool) || e.is(Elem::Kind::Real)))
        return std::nullopt;
    Read read{of_acc ? nullptr : base->array_ptr(), {}};
    read.acc = of_acc;
    for (const SelOp& sel : s.sels) {
        const auto* ix = std::get_if<SelOp::Index>(&sel.v);
        if (!ix)
            return std::nullopt;
        auto r = node(ix->at);
        if (!r || ty(*r) != Ty::Int)
            return std::nullopt;
        read.coords.push_back(*r);
    }
    // `z[i, j]` at the walk's own coordinates, over a field of the walked box: every read
    // lies inside it, and a block's reads are the block's own run of the field.
    const IndexSpace& box = p_.box_;
    read.aligned = a->rank() == box.rank() && a->shape == box.shape;
    for (std::size_t k = 0; read.aligned && k < box.rank(); ++k)
        read.aligned = p_.coord_regs_[k] == read.coords[k] && (a->start.empty() ? 0 : a->start[k]) == box.start[k];
    Step st{Step::Kind::Gather};
    st.index = static_cast<std::uint32_t>(p_.reads_.size());
    p_.reads_.push_back(std::move(read));
    return step(st, block::ty_of(e));
}

bool BlockProgram::Compiler::answer(NodeId n) {
    const Op& op = g_.node(n);
    const auto* c = op.as<Op::Call>();
    if (c && slots_ && slots_->acc == FoldSlots::Acc::Product && reads_walk(n))
        if (auto made = product_answer(*c))
            return *made;
    // `vec` of numbers answers a Vector of Reals, each component the number as a float; a
    // colour of three numbers is the colour their builtin makes of them.
    if (c && c->builtin &&
        (*c->builtin == builtins::id::Vec || *c->builtin == builtins::id::Rgb ||
         *c->builtin == builtins::id::Oklch) &&
        reads_walk(n) && !g_.fiber(c->name)) {
        const builtins::Builtin& row = builtins::row(*c->builtin);
        if (c->args.size() < row.min_args || c->args.size() > row.max_args)
            return false;
        for (NodeId a : c->args) {
            auto r = node(a);
            if (!r || !number(*r))
                return false;
            p_.answer_.push_back(to_real(*r));
        }
        if (*c->builtin == builtins::id::Vec) {
            p_.elem_ = Elem::vec_of(Elem::real(), c->args.size());
        } else {
            p_.elem_ = Elem::color();
            p_.colour_ = *c->builtin == builtins::id::Rgb ? Colour::Rgb : Colour::Oklch;
        }
        return true;
    }
    auto r = node(n);
    if (!r)
        return false;
    p_.answer_.push_back(*r);
    p_.elem_ = ty(*r) == Ty::Int ? Elem::integer() : ty(*r) == Ty::Bool ? Elem::boolean() : Elem::real();
    return true;
}

std::optional<BlockProgram> BlockProgram::compile_step(Evaluator& ev, const Graph& g, NodeId step,
                                                       const FoldSlots& slots, ReadSet& reads,
                                                       std::optional<EvalResult>& cancelled) {
    BlockProgram p;
    p.block_ = 1;
    p.offsets_.resize(1);
    Compiler c(ev, g, slots.depth, reads, p, &slots);
    if (!c.answer(step)) {
        if (c.cancelled)
            cancelled = std::move(*c.cancelled);
        return std::nullopt;
    }
    p.bound_.assign(p.regs_.size(), nullptr);
    p.index_acc_reads();
    if (p.colour_ == Colour::None) // a colour's answer is made of its numbers by the block run
        p.flat_ = FlatStep::compile(p.steps_, p.regs_, p.acc_regs_, p.answer_, p.acc_product_);
    return p;
}

BlockProgram::Compiled BlockProgram::compile(Evaluator& ev, const Graph& g, NodeId body, std::uint64_t depth,
                                             const IndexSpace& box, std::uint64_t count, std::vector<Item> items,
                                             ReadSet& reads, const FoldSlots* slots) {
    BlockProgram p;
    p.box_ = box;
    p.block_ = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, count));
    p.offsets_.resize(p.block_);
    p.items_ = std::move(items);
    p.coord_regs_.resize(box.rank());
    p.site_.resize(box.rank());
    p.coord_reals_.resize(box.rank());
    if (p.items_.empty())
        return std::monostate{};
    Compiler c(ev, g, depth, reads, p, slots);
    if (!c.answer(body)) {
        if (c.cancelled)
            return std::move(*c.cancelled);
        return std::monostate{};
    }
    p.bound_.assign(p.regs_.size(), nullptr);
    p.index_acc_reads();
    p.drop_unread_coords();
    return p;
}

// A wide accumulator (a Map of 64 counts) is read at a few of its numbers by each step: a step
// sets those alone, not a test per number.
void BlockProgram::index_acc_reads() {
    acc_reads_.clear();
    for (std::size_t k = 0; k < acc_regs_.size(); ++k)
        if (acc_regs_[k] != UINT32_MAX)
            acc_reads_.emplace_back(static_cast<std::uint32_t>(k), acc_regs_[k]);
}

// A coordinate that every step reads as a Real is made as Reals alone: its Ints are never
// written.
void BlockProgram::drop_unread_coords() {
    std::vector<bool> read(regs_.size(), false);
    for (const Step& s : steps_)
        block::for_each_input(s, reads_, [&](std::uint32_t r) {
            if (regs_[r].ty == Ty::Int)
                read[r] = true;
        });
    for (std::uint32_t r : answer_)
        read[r] = true;
    for (std::optional<std::uint32_t>& c : coord_regs_)
        if (c && !read[*c])
            c.reset();
}

} // namespace glimmer::eval
