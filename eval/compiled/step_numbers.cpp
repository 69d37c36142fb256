// A numeric sub-expression of a fold's step computed as one cell (see `StepProgram::Numbers`):
// found when the program is made; lowered to the flat operations of a compiled fold step at
// the step that first meets its leaves' fibers, by the fiber rules the block compiler
// follows (block_program_compile.cpp); run at each step whose leaves have those fibers.
//
// Why it answers what node by node answers: its leaves are computed as node by node computes
// them, in the same order and at the same depth, and each is checked as it is read; the
// operations between them are the scalar operations the interpreter ends in (eval/ops/
// scalar.h), chosen only for fibers on which none of them can fail. A leaf that fails or has
// a fiber they do not take, and an operator that could fail or whose fiber the data decides
// (an Int to an Int power), hand the step to node by node at that point: everything read so
// far is held where node by node reads it, and it reads nothing more than node by node would.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "elab/builtins.h"
#include "eval/compiled/step_program.h"
#include "eval/interp_entries.h"

namespace glimmer::eval {

using block::Reg;
using block::Step;
using block::Ty;

namespace {

// How often one sub-expression is lowered before it is left to node by node for good: leaves
// whose fibers change at every step would otherwise cost a lowering at every step.
constexpr std::uint32_t MOST_LOWERINGS = 4;

} // namespace

// The registers and operations of a sub-expression as it is lowered.
struct StepProgram::Lowering {
    std::vector<Step> steps;
    std::vector<Reg> regs;
    std::vector<std::uint32_t> leaf_regs; // per leaf, ~0 until it is read
    std::vector<std::pair<std::uint32_t, std::uint32_t>> as_real;
    std::uint32_t reals = 0, ints = 0;

    std::uint32_t reg(Ty ty) {
        regs.push_back(Reg{ty, ty == Ty::Int ? ints++ : reals++});
        return static_cast<std::uint32_t>(regs.size() - 1);
    }
    std::uint32_t step(Step s, Ty ty) {
        s.out = reg(ty);
        steps.push_back(s);
        return s.out;
    }
    Ty ty(std::uint32_t r) const { return regs[r].ty; }
    bool number(std::uint32_t r) const { return ty(r) != Ty::Bool; }
    // An Int read as the 64-bit float nearest to it, as an operator over an Int and a Real
    // reads it: one conversion per register.
    std::uint32_t to_real(std::uint32_t r) {
        if (ty(r) == Ty::Real)
            return r;
        for (const auto& [from, to] : as_real)
            if (from == r)
                return to;
        const std::uint32_t out = step(Step{Step::Kind::ToReal, {}, {}, 0, r}, Ty::Real);
        as_real.emplace_back(r, out);
        return out;
    }
};

bool StepProgram::numeric(const Cell& c) {
    switch (c.kind) {
    case Kind::Bin:
        return c.bin != BinOp::At;
    case Kind::Neg:
    case Kind::Not:
        return true;
    case Kind::Call:
        return c.count == 1 && c.builtin != NO_BUILTIN && builtins::row(c.builtin).real.has_value();
    default:
        return false; // a `+` a plan may take (`Join`) among them
    }
}

void StepProgram::find_numbers(const std::vector<std::vector<std::uint32_t>>& parents) {
    const std::size_t n = cells_.size();
    // Read by one numeric cell alone, once: inside its reader's sub-expression.
    std::vector<std::uint8_t> inner(n, 0);
    for (std::size_t k = 0; k < n; ++k)
        inner[k] = numeric(cells_[k]) && parents[k].size() == 1 && parents[k][0] < n &&
                   numeric(cells_[parents[k][0]]);
    for (std::uint32_t root = 0; root < n; ++root) {
        if (!numeric(cells_[root]) || inner[root])
            continue;
        Numbers x;
        // Depth first, operands in order: the order node by node reads them. The cells nest
        // no deeper than the program's settling allowed.
        auto walk = [&](auto&& self, std::uint32_t k, std::uint32_t depth) -> void {
            x.inside.push_back(k);
            x.depth = std::max(x.depth, depth);
            const Cell& c = cells_[k];
            for (std::uint32_t j = 0; j < c.count; ++j) {
                const std::uint32_t in = operands_[c.first + j];
                if (inner[in])
                    self(self, in, depth + 1);
                else if (std::none_of(x.leaves.begin(), x.leaves.end(),
                                      [&](const Numbers::Leaf& l) { return l.cell == in; }))
                    x.leaves.push_back(Numbers::Leaf{in, depth + 1, cells_[in].kind == Kind::Once});
            }
        };
        walk(walk, root, 0);
        // One cell gains nothing by standing for itself.
        if (x.inside.size() < 2)
            continue;
        cells_[root].numbers = static_cast<std::uint32_t>(numbers_.size());
        numbers_.push_back(std::move(x));
    }
}

const Value* StepProgram::leaf_at(Evaluator& ev, const Graph& g, const Numbers::Leaf& l, ReadSet& reads) {
    // Computed at the level node by node computes it: the root's operands one level below it.
    // The loop's element (`i` in `sin(i * 0.7)`) is lent where the frame holds it.
    std::uint32_t& level = Interp::level(ev);
    const std::uint32_t here = level;
    level = here + l.depth - 1;
    const Value* v = lent_element(ev, l.cell, true);
    const EvalResult& r = v ? cancelled_ : at(ev, g, l.cell, reads);
    level = here;
    return v ? v : r.is_value() ? &r.value() : nullptr;
}

bool StepProgram::leaves_read(Evaluator& ev, const Graph& g, Numbers& x, ReadSet& reads, bool& differs) {
    differs = false;
    for (std::size_t j = 0; j < x.leaves.size(); ++j) {
        if (x.leaves[j].once && x.loaded)
            continue;
        const Value* v = leaf_at(ev, g, x.leaves[j], reads);
        if (!v)
            return false;
        const Reg& at = x.places[j];
        if (const std::int64_t* i = v->if_int(); i && at.ty == Ty::Int)
            x.ints[at.at] = *i;
        else if (const double* d = v->if_real(); d && at.ty == Ty::Real)
            x.reals[at.at] = *d;
        else if (const bool* b = v->if_bool(); b && at.ty == Ty::Bool)
            x.reals[at.at] = *b ? 1.0 : 0.0;
        else {
            differs = true;
            return false;
        }
    }
    x.loaded = true;
    return true;
}

std::optional<std::uint32_t> StepProgram::lowered(Evaluator& ev, const Graph& g, Numbers& x, Lowering& w,
                                                  std::uint32_t k, ReadSet& reads) {
    const auto leaf = std::find_if(x.leaves.begin(), x.leaves.end(), [&](const Numbers::Leaf& l) { return l.cell == k; });
    if (leaf != x.leaves.end()) {
        std::uint32_t& reg = w.leaf_regs[static_cast<std::size_t>(leaf - x.leaves.begin())];
        if (reg != ~std::uint32_t(0))
            return reg;
        const Value* v = leaf_at(ev, g, *leaf, reads);
        const std::optional<Ty> ty = v ? block::ty_of(*v) : std::nullopt;
        if (!ty)
            return std::nullopt;
        reg = w.reg(*ty);
        return reg;
    }
    const Cell& c = cells_[k];
    const std::uint32_t* in = operands_.data() + c.first;
    const std::optional<std::uint32_t> a = lowered(ev, g, x, w, in[0], reads);
    if (!a)
        return std::nullopt;
    switch (c.kind) {
    case Kind::Neg:
        return block::negated(w, *a);
    case Kind::Not:
        return block::inverted(w, *a);
    case Kind::Call:
        return block::real_function(w, *builtins::row(c.builtin).real, *a);
    case Kind::Bin:
        if (const std::optional<std::uint32_t> b = lowered(ev, g, x, w, in[1], reads))
            return block::binary(w, c.bin, *a, *b);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<Value> StepProgram::numbers_of(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads) {
    Numbers& x = numbers_[c.numbers];
    // A hook on each node's computing sees every node computed, as node by node computes it.
    if (ev.settings().before_compute || x.lowerings > MOST_LOWERINGS)
        return std::nullopt;
    // The root is computing one level below where it was asked: a cell inside this deep
    // would meet the depth limit, where node by node meets it.
    if (Interp::level(ev) + x.depth >= OPEN_DEPTH_LIMIT)
        return std::nullopt;
    // A cell inside computed already this step (read early, before a call takes its place):
    // node by node reads it where it is held.
    for (std::size_t j = 1; j < x.inside.size(); ++j)
        if (held_[x.inside[j]])
            return std::nullopt;
    bool differs = !x.flat;
    if (x.flat && !leaves_read(ev, g, x, reads, differs) && !differs)
        return std::nullopt;
    if (differs) {
        // Lowered anew, reading the leaves as node by node reaches them (those read already
        // are held): a leaf that fails or an operator these fibers do not take stops it
        // where node by node would go on by itself.
        x.flat.reset();
        if (++x.lowerings > MOST_LOWERINGS)
            return std::nullopt;
        Lowering w;
        w.leaf_regs.assign(x.leaves.size(), ~std::uint32_t(0));
        const std::optional<std::uint32_t> answer = lowered(ev, g, x, w, x.inside[0], reads);
        if (!answer)
            return std::nullopt;
        x.flat = FlatStep::compile(w.steps, w.regs, std::span<const std::uint32_t>(), std::span(&*answer, 1), false);
        if (!x.flat)
            return std::nullopt;
        // The walk reached every leaf: it read each cell inside.
        x.places.clear();
        for (std::uint32_t r : w.leaf_regs)
            x.places.push_back(w.regs[r]);
        x.answer = w.regs[*answer];
        x.reals.assign(w.reals, 0.0);
        x.ints.assign(w.ints, 0);
        x.loaded = false;
        // Every leaf is read now (held, or the element lent): read again into the registers.
        if (!leaves_read(ev, g, x, reads, differs))
            return std::nullopt;
    }
    double answer = 0;
    std::int64_t answer_int = 0;
    x.flat->run(x.reals.data(), x.ints.data(), &answer, answer_int, true, true);
    // Counted as node by node counts its cells: the root is counted already.
    EvalStats& stats = Interp::outputs(ev).stats;
    stats.computed += x.inside.size() - 1;
    ++stats.numbers_as_one;
    // A leaf whose one reader this is lets its value go.
    for (const Numbers::Leaf& l : x.leaves)
        if (held_[l.cell] && taken_by_reader(l.cell))
            release(l.cell);
    if (x.answer.ty == Ty::Int)
        return Value::integer(answer_int);
    return x.answer.ty == Ty::Real ? Value::real(answer) : Value::boolean(answer != 0.0);
}

} // namespace glimmer::eval
