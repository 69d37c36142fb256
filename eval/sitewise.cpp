// Compiling a comprehension body of coordinates and numbers, and running it per site.
#include "eval/sitewise.h"

#include <unordered_map>

namespace glimmer::eval {
namespace {

// `run` treats any operator other than Add, Sub and Mul as a division, so one admitted here needs
// its own case in both switches there.
bool arithmetic(BinOp op) { return op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul || op == BinOp::Div; }

} // namespace

// Gives each node of the body one register. Nodes closed over the walk are evaluated now and
// become constants; coordinates and arithmetic become steps, emitted after the steps of their
// operands so that `run` can go straight through. Anything else abandons the whole program.
SiteProgram::Compiled SiteProgram::compile(Evaluator& ev, const Graph& g, NodeId body, std::uint64_t depth,
                                           bool index_item, ReadSet& reads) {
    SiteProgram p;
    std::unordered_map<NodeId, std::uint32_t> reg_of;
    // Post-order over an explicit stack, operands left to right, so that nodes outside the
    // walk are evaluated in the order the interpreter would first reach them.
    struct Visit {
        NodeId node;
        bool expanded;
    };
    std::vector<Visit> stack{{body, false}};
    while (!stack.empty()) {
        const Visit v = stack.back();
        stack.pop_back();
        // A shared node keeps its first register: in x * x over one node, x is compiled once.
        if (reg_of.contains(v.node))
            continue;
        const auto open = g.open_depth(v.node);
        const Op& op = g.node(v.node);
        // Holds only if this visit appends a register. An operator's first visit discards it, and
        // the second takes a new index after its operands have theirs.
        const auto reg = static_cast<std::uint32_t>(p.regs_.size());
        if (!open) {
            EvalResult r = ev.child(g, v.node, reads);
            if (r.is_cancelled())
                return r;
            // An error is not reported from here; the body is simply left to the node-by-node
            // walk.
            if (!r.is_value())
                return std::monostate{};
            Reg out;
            if (const auto* i = r.value().if_int()) {
                out.is_int = true;
                out.i = *i;
            } else if (const auto* x = r.value().if_real()) {
                out.x = *x;
            } else {
                return std::monostate{};
            }
            // No step writes this register, so the constant lasts across every `run`.
            p.regs_.push_back(out);
            reg_of.emplace(v.node, reg);
            continue;
        }
        if (*open != depth)
            return std::monostate{};
        if (const auto* s = op.as<Op::SlotRead>()) {
            if (s->depth != depth)
                return std::monostate{};
            // Coordinate 2 reads axis 2; item 0 of a range reads axis 0.
            std::uint64_t axis;
            if (s->kind.tag == SlotKind::Tag::Coord)
                axis = s->kind.index;
            else if (s->kind.tag == SlotKind::Tag::Item && s->kind.index == 0 && index_item)
                axis = 0;
            else
                return std::monostate{};
            p.regs_.push_back(Reg{true, 0, 0});
            p.steps_.push_back(Step{Step::Kind::Coord, BinOp::Add, reg, 0, 0, axis});
            reg_of.emplace(v.node, reg);
            continue;
        }
        const auto* bin = op.as<Op::Bin>();
        if (!bin || !arithmetic(bin->op))
            return std::monostate{};
        if (!v.expanded) {
            // The stack pops in reverse, so a - b handles a, then b, then the subtraction.
            stack.push_back({v.node, true});
            stack.push_back({bin->rhs, false});
            stack.push_back({bin->lhs, false});
            continue;
        }
        const std::uint32_t l = reg_of.at(bin->lhs), r = reg_of.at(bin->rhs);
        // The type is fixed here and `run` never changes it. Int with Int stays Int except under
        // division: 7 / 2 is the Real 3.5.
        const bool is_int = p.regs_[l].is_int && p.regs_[r].is_int && bin->op != BinOp::Div;
        p.regs_.push_back(Reg{is_int, 0, 0});
        p.steps_.push_back(Step{Step::Kind::Bin, bin->op, reg, l, r, 0});
        reg_of.emplace(v.node, reg);
    }
    p.root_ = reg_of.at(body);
    return p;
}

// Overwrites the program's own registers, so one program cannot serve two runs at once. Each step
// writes its result before a later step reads it, so nothing carries over from the previous site.
double SiteProgram::run(std::span<const std::int64_t> site) {
    for (const Step& s : steps_) {
        Reg& out = regs_[s.out];
        if (s.kind == Step::Kind::Coord) {
            // An axis beyond the site's rank reads as 0.
            out.i = s.axis < site.size() ? site[s.axis] : 0;
            continue;
        }
        const Reg& a = regs_[s.lhs];
        const Reg& b = regs_[s.rhs];
        if (a.is_int && b.is_int) {
            // Int with Int: wrapping + - *, and / in floats, as the operators answer.
            const auto ua = static_cast<std::uint64_t>(a.i), ub = static_cast<std::uint64_t>(b.i);
            // Unsigned arithmetic wraps where signed overflow would be undefined: the largest Int
            // plus 1 becomes the smallest.
            switch (s.op) {
            case BinOp::Add:
                out.i = static_cast<std::int64_t>(ua + ub);
                continue;
            case BinOp::Sub:
                out.i = static_cast<std::int64_t>(ua - ub);
                continue;
            case BinOp::Mul:
                out.i = static_cast<std::int64_t>(ua * ub);
                continue;
            default:
                // Both sides are converted before dividing, so a zero divisor gives an infinity or
                // NaN instead of an integer division by zero.
                out.x = static_cast<double>(a.i) / static_cast<double>(b.i);
                continue;
            }
        }
        // In a mixed pair the Int is widened first: 2 + 0.5 gives 2.5.
        const double x = a.is_int ? static_cast<double>(a.i) : a.x;
        const double y = b.is_int ? static_cast<double>(b.i) : b.x;
        switch (s.op) {
        case BinOp::Add:
            out.x = x + y;
            break;
        case BinOp::Sub:
            out.x = x - y;
            break;
        case BinOp::Mul:
            out.x = x * y;
            break;
        default:
            out.x = x / y;
            break;
        }
    }
    const Reg& r = regs_[root_];
    // An Int answer beyond 2^53 may be rounded by this conversion.
    return r.is_int ? static_cast<double>(r.i) : r.x;
}

} // namespace glimmer::eval
