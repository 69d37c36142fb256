// Making a fold's step of one site into flat operations: each step's operator chosen once, its
// operands' places looked up once, an answer of Reals written straight into the accumulator's
// register where nothing after it reads that register, and the operand each operation takes
// from the one before it marked.
#include "eval/compiled/flat_step.h"

#include <algorithm>

namespace glimmer::eval {

using block::Reg;
using block::Step;
using block::Ty;

namespace {

// The flat operator of a binary operator over Reals or truths; none for `@`.
template <class OpT> std::optional<OpT> binary_op(BinOp op) {
    switch (op) {
    case BinOp::Add:
        return OpT::Add;
    case BinOp::Sub:
        return OpT::Sub;
    case BinOp::Mul:
        return OpT::Mul;
    case BinOp::Div:
        return OpT::Div;
    case BinOp::Pow:
        return OpT::Pow;
    case BinOp::Eq:
        return OpT::Eq;
    case BinOp::Ne:
        return OpT::Ne;
    case BinOp::Lt:
        return OpT::Lt;
    case BinOp::Le:
        return OpT::Le;
    case BinOp::Gt:
        return OpT::Gt;
    case BinOp::Ge:
        return OpT::Ge;
    case BinOp::And:
        return OpT::And;
    case BinOp::Or:
        return OpT::Or;
    case BinOp::At:
        break;
    }
    return std::nullopt;
}

} // namespace

std::optional<FlatStep> FlatStep::compile(std::span<const Step> steps, std::span<const Reg> regs,
                                          std::span<const std::uint32_t> acc_regs,
                                          std::span<const std::uint32_t> answer, bool acc_product) {
    FlatStep flat;
    flat.acc_product_ = acc_product;
    flat.answers_int_ = answer.size() == 1 && regs[answer[0]].ty == Ty::Int;
    auto at = [&](std::uint32_t r) { return regs[r].at; };
    for (const Step& s : steps) {
        Operation f{Op::Add, s.fn, at(s.out), 0, 0, 0, {}, {}, 0};
        switch (s.kind) {
        case Step::Kind::Item:
        case Step::Kind::Gather:
        case Step::Kind::Lookup:
            return std::nullopt; // a field's values, a Map's entries: the one-site run's
        case Step::Kind::IntArith:
            f.op = s.op == BinOp::Add ? Op::IntAdd : s.op == BinOp::Sub ? Op::IntSub : Op::IntMul;
            break;
        case Step::Kind::ToReal:
            f.op = Op::ToReal;
            break;
        case Step::Kind::RealArith:
        case Step::Kind::Compare:
        case Step::Kind::Truth:
            if (auto op = binary_op<Op>(s.op))
                f.op = *op;
            else
                return std::nullopt;
            break;
        case Step::Kind::Not:
            f.op = Op::Not;
            break;
        case Step::Kind::NegInt:
            f.op = Op::NegInt;
            break;
        case Step::Kind::NegReal:
            f.op = Op::NegReal;
            break;
        case Step::Kind::Select:
            f.op = regs[s.out].ty == Ty::Int ? Op::SelectInt : Op::SelectReal;
            break;
        case Step::Kind::Real:
            f.op = Op::Real;
            break;
        case Step::Kind::AbsInt:
            f.op = Op::AbsInt;
            break;
        case Step::Kind::Atan2:
            f.op = Op::Atan2;
            break;
        }
        const block::Operands o = block::operands(s.kind);
        f.a = at(s.a);
        f.b = at(s.b);
        f.c = o.c ? at(s.c) : 0;
        f.reals = {o.a && regs[s.a].ty != Ty::Int, o.b && regs[s.b].ty != Ty::Int, o.c && regs[s.c].ty != Ty::Int};
        flat.ops_.push_back(f);
    }
    for (std::size_t k = 0; k < acc_regs.size(); ++k)
        if (acc_regs[k] != UINT32_MAX)
            flat.acc_.push_back(AccPlace{at(acc_regs[k]), regs[acc_regs[k]].ty, static_cast<std::uint32_t>(k)});
    for (std::uint32_t r : answer)
        flat.answer_.push_back(at(r));

    // Whether an operation reads the Real at place p.
    auto reads_real = [](const Operation& f, std::uint32_t p) {
        return (f.reals.a && f.a == p) || (f.reals.b && f.b == p) || (f.reals.c && f.c == p);
    };
    std::vector<Operation>& ops = flat.ops_;
    // An answer of Reals that an operation computes, into an accumulator's Real register
    // that no operation after it reads: the operation writes it there, and every later read
    // of it reads it there.
    std::vector<bool> in_place(answer.size(), false);
    for (std::size_t k = 0; k < answer.size() && !flat.answers_int_; ++k) {
        if (k >= acc_regs.size() || acc_regs[k] == UINT32_MAX || regs[acc_regs[k]].ty != Ty::Real ||
            regs[answer[k]].ty != Ty::Real || std::count(answer.begin(), answer.end(), answer[k]) != 1)
            continue;
        const std::uint32_t from = at(answer[k]), to = at(acc_regs[k]);
        std::size_t s = ops.size();
        while (s > 0 && !(answers_real(ops[s - 1].op) && ops[s - 1].out == from))
            --s;
        if (s == 0)
            continue; // not an operation's: the accumulator's own, or a constant, or the element
        // Another answer that is the accumulator's number itself reads it after every operation.
        bool read_after = false;
        for (std::size_t j = 0; j < answer.size(); ++j)
            read_after = read_after || (j != k && regs[answer[j]].ty != Ty::Int && flat.answer_[j] == to);
        for (std::size_t j = s; j < ops.size() && !read_after; ++j)
            read_after = reads_real(ops[j], to);
        if (read_after)
            continue;
        ops[s - 1].out = to;
        for (std::size_t j = s; j < ops.size(); ++j) {
            Operation& f = ops[j];
            if (f.reals.a && f.a == from)
                f.a = to;
            if (f.reals.b && f.b == from)
                f.b = to;
            if (f.reals.c && f.c == from)
                f.c = to;
        }
        flat.answer_[k] = to;
        in_place[k] = true;
    }
    for (const AccPlace& a : flat.acc_)
        if (!(a.ty == Ty::Real && a.k < in_place.size() && in_place[a.k]))
            flat.reload_.push_back(a);
    // The operand an operation takes from the one just before it, which answered a Real.
    for (std::size_t j = 1; j < ops.size(); ++j) {
        const Operation& before = ops[j - 1];
        Operation& f = ops[j];
        if (!answers_real(before.op))
            continue;
        f.from_before = {f.reals.a && f.a == before.out, f.reals.b && f.b == before.out,
                         f.reals.c && f.c == before.out};
    }
    for (Operation& f : ops) {
        // An operation of one or two Reals runs as the case of where they are; a select asks
        // where its operands are as it runs; an operation of Ints takes none from before.
        // (Only operations of Reals read a Real first operand without a third.)
        const bool of_reals = f.reals.a && !f.reals.c;
        f.code = of_reals ? code_of(f.op, f.from_before.a, f.from_before.b) : code_of(f.op, false, false);
    }
    return flat;
}

} // namespace glimmer::eval
