#pragma once
// A fold's step of one site that reads no field, as one flat list of operations on the
// registers' own places (one number each). Each operation names its operator and where its
// operands are at once, which a step of a long fold would otherwise look up through its
// registers at every step; and the number the operation before answered is taken as it left
// it, without being read back. The operations are the scalar operations of eval/ops/scalar.h,
// as every other run of the program computes them, so a flat step gives their bits.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "eval/compiled/block_ops.h"
#include "eval/ops/scalar.h"
#include "eval/ops/wide.h"

namespace glimmer::eval {

class FlatStep {
public:
    // The program's steps over its registers as flat operations, reading the accumulator
    // from the registers `acc_regs` (UINT32_MAX where the step does not read a number of
    // it) and answering the registers `answer`; none when a step reads a field (a walk's
    // item or a gather), which only the one-site run computes. `acc_product`: the
    // accumulator is a product, whose Int fields are its stored numbers.
    static std::optional<FlatStep> compile(std::span<const block::Step> steps, std::span<const block::Reg> regs,
                                           std::span<const std::uint32_t> acc_regs,
                                           std::span<const std::uint32_t> answer, bool acc_product);

    // One step on the registers `reals` and `ints`, the accumulator's numbers read from
    // `acc` (an Int accumulator also exactly from `acc_int`) unless `held` (the registers
    // still hold them from the step before), and the answer written back into them when
    // `keep` (or whenever the next step reads it from there).
    void run(double* reals, std::int64_t* ints, double* acc, std::int64_t& acc_int, bool held, bool keep) const;
    // The answer of the step just run as the accumulator's numbers.
    void keep_answer(const double* reals, const std::int64_t* ints, double* acc, std::int64_t& acc_int) const;
    // The accumulator's numbers a step answers.
    std::size_t width() const { return answers_int_ ? 1 : answer_.size(); }

private:
    enum class Op : std::uint8_t {
        IntAdd,
        IntSub,
        IntMul,
        ToReal,
        Add,
        Sub,
        Mul,
        Div,
        Pow,
        Eq,
        Ne,
        Lt,
        Le,
        Gt,
        Ge,
        And,
        Or,
        Not,
        NegInt,
        NegReal,
        SelectInt,
        SelectReal,
        Real,
        AbsInt,
        Atan2,
    };
    struct Operation {
        Op op;
        builtins::RealFn fn;
        std::uint32_t out, a, b, c; // places
        // Which operands are Reals (read from the Reals), and which of those is the number
        // the operation before answered.
        block::Operands reals, from_before;
        // The operator with its two Real operands' places, as one case to run (code_of): a
        // step runs each operation without asking where its operands are.
        std::uint8_t code = 0;
    };
    // The case an operation runs: its operator, and which of its first two operands it takes
    // from the operation before.
    static constexpr std::uint8_t code_of(Op op, bool a_before, bool b_before) {
        return static_cast<std::uint8_t>(static_cast<unsigned>(op) * 4 + (a_before ? 1 : 0) + (b_before ? 2 : 0));
    }
    static constexpr bool answers_real(Op op) {
        return !(op == Op::IntAdd || op == Op::IntSub || op == Op::IntMul || op == Op::NegInt ||
                 op == Op::SelectInt || op == Op::AbsInt);
    }
    // A number of the accumulator: its register's place and fiber, and its place in the
    // accumulator.
    struct AccPlace {
        std::uint32_t at;
        block::Ty ty;
        std::uint32_t k;
    };
    void put_acc(const AccPlace& a, double* reals, std::int64_t* ints, const double* acc,
                 std::int64_t acc_int) const;

    std::vector<Operation> ops_;
    std::vector<AccPlace> acc_;
    std::vector<std::uint32_t> answer_; // the answer's places
    // The accumulator's numbers read back after each step: those its operations did not write
    // in place (no operation after them reads the number there).
    std::vector<AccPlace> reload_;
    bool answers_int_ = false;
    bool acc_product_ = false;
};

// ---- The step, inlined into a fold's run of steps, which a long fold takes a million times ----

[[gnu::always_inline]] inline void FlatStep::put_acc(const AccPlace& a, double* reals, std::int64_t* ints,
                                                     const double* acc, std::int64_t acc_int) const {
    if (a.ty == block::Ty::Int)
        ints[a.at] = acc_product_ ? scalar::stored_int(acc[a.k]) : acc_int;
    else
        reals[a.at] = a.ty == block::Ty::Bool ? scalar::truth(acc[a.k]) : acc[a.k];
}

[[gnu::always_inline]] inline void FlatStep::keep_answer(const double* reals, const std::int64_t* ints, double* acc,
                                                         std::int64_t& acc_int) const {
    if (answers_int_) {
        acc_int = ints[answer_[0]];
        acc[0] = static_cast<double>(acc_int);
        return;
    }
    const std::size_t n = answer_.size();
    const std::uint32_t* from = answer_.data();
    for (std::size_t k = 0; k < n; ++k)
        acc[k] = reals[from[k]];
}

[[gnu::always_inline]] inline void FlatStep::run(double* re, std::int64_t* in, double* acc, std::int64_t& acc_int,
                                                 bool held, bool keep) const {
    if (!held)
        for (const AccPlace& a : acc_)
            put_acc(a, re, in, acc, acc_int);
    double t = 0; // what the last operation of Reals answered
    // An operation of two Reals, in the four cases of where its operands are.
#define GLIMMER_FLAT_BINARY(OP, FN)                                                                          \
    case code_of(Op::OP, false, false):                                                                      \
        t = FN(re[f.a], re[f.b]);                                                                            \
        break;                                                                                               \
    case code_of(Op::OP, true, false):                                                                       \
        t = FN(t, re[f.b]);                                                                                  \
        break;                                                                                               \
    case code_of(Op::OP, false, true):                                                                       \
        t = FN(re[f.a], t);                                                                                  \
        break;                                                                                               \
    case code_of(Op::OP, true, true):                                                                        \
        t = FN(t, t);                                                                                        \
        break;
    // An operation of one Real, in the two cases.
#define GLIMMER_FLAT_UNARY(OP, FN)                                                                           \
    case code_of(Op::OP, false, false):                                                                      \
        t = FN(re[f.a]);                                                                                     \
        break;                                                                                               \
    case code_of(Op::OP, true, false):                                                                       \
        t = FN(t);                                                                                           \
        break;
    for (const Operation& f : ops_) {
        switch (f.code) {
        case code_of(Op::IntAdd, false, false):
            in[f.out] = scalar::int_binary<BinOp::Add>(in[f.a], in[f.b]);
            continue;
        case code_of(Op::IntSub, false, false):
            in[f.out] = scalar::int_binary<BinOp::Sub>(in[f.a], in[f.b]);
            continue;
        case code_of(Op::IntMul, false, false):
            in[f.out] = scalar::int_binary<BinOp::Mul>(in[f.a], in[f.b]);
            continue;
        case code_of(Op::NegInt, false, false):
            in[f.out] = scalar::neg_int(in[f.a]);
            continue;
        case code_of(Op::SelectInt, false, false):
            in[f.out] = scalar::select(f.from_before.c ? t : re[f.c], in[f.a], in[f.b]);
            continue;
        case code_of(Op::AbsInt, false, false):
            in[f.out] = scalar::abs_int(in[f.a]);
            continue;
        case code_of(Op::ToReal, false, false):
            t = static_cast<double>(in[f.a]);
            break;
        case code_of(Op::SelectReal, false, false):
            t = scalar::select(f.from_before.c ? t : re[f.c], f.from_before.a ? t : re[f.a],
                               f.from_before.b ? t : re[f.b]);
            break;
            GLIMMER_FLAT_BINARY(Add, scalar::real_binary<BinOp::Add>)
            GLIMMER_FLAT_BINARY(Sub, scalar::real_binary<BinOp::Sub>)
            GLIMMER_FLAT_BINARY(Mul, scalar::real_binary<BinOp::Mul>)
            GLIMMER_FLAT_BINARY(Div, scalar::real_binary<BinOp::Div>)
            GLIMMER_FLAT_BINARY(Pow, scalar::real_binary<BinOp::Pow>)
            GLIMMER_FLAT_BINARY(Eq, scalar::real_binary<BinOp::Eq>)
            GLIMMER_FLAT_BINARY(Ne, scalar::real_binary<BinOp::Ne>)
            GLIMMER_FLAT_BINARY(Lt, scalar::real_binary<BinOp::Lt>)
            GLIMMER_FLAT_BINARY(Le, scalar::real_binary<BinOp::Le>)
            GLIMMER_FLAT_BINARY(Gt, scalar::real_binary<BinOp::Gt>)
            GLIMMER_FLAT_BINARY(Ge, scalar::real_binary<BinOp::Ge>)
            GLIMMER_FLAT_BINARY(And, scalar::real_binary<BinOp::And>)
            GLIMMER_FLAT_BINARY(Or, scalar::real_binary<BinOp::Or>)
            GLIMMER_FLAT_BINARY(Atan2, std::atan2)
            GLIMMER_FLAT_UNARY(Not, scalar::negate_truth)
            GLIMMER_FLAT_UNARY(NegReal, -)
        case code_of(Op::Real, false, false):
            t = kernels::real_at(f.fn, re[f.a]);
            break;
        case code_of(Op::Real, true, false):
            t = kernels::real_at(f.fn, t);
            break;
        default:
            __builtin_unreachable(); // compile makes no other case
        }
        re[f.out] = t;
    }
#undef GLIMMER_FLAT_BINARY
#undef GLIMMER_FLAT_UNARY
    // The accumulator's numbers, and the next step's registers: what the operations did not
    // write in place.
    if (reload_.empty() && !answers_int_) {
        if (keep)
            keep_answer(re, in, acc, acc_int);
        return;
    }
    keep_answer(re, in, acc, acc_int);
    for (const AccPlace& a : reload_)
        put_acc(a, re, in, acc, acc_int);
}

} // namespace glimmer::eval
