// Running a compiled block program a block of sites at a time: the steps over registers of
// one block, then the answer written in the field's layout. The compiler is in
// block_program_compile.cpp.
#include "eval/block_program.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/checked.h"
#include "eval/evaluator.h"
#include "eval/ops/kernels.h"
#include "eval/ops/wide.h"
#include "value/cmap.h"

namespace glimmer::eval {

namespace {

template <class F> void zip(const double* a, const double* b, double* __restrict o, std::size_t n, F f) {
    for (std::size_t i = 0; i < n; ++i)
        o[i] = f(a[i], b[i]);
}

// Ints as the 64-bit floats nearest to them. The processor converts a 64-bit integer one at a
// time, and each conversion waits on the one before it (it merges into the register the last
// one wrote), which made this step most of a body like `i * 0.5 + j * 0.25`. An Int of at most
// 2^51 in magnitude is exact as a float, and added to 1.5 * 2^52 its bits are that float's
// bits plus the Int, so subtracting 1.5 * 2^52 again gives it exactly, a few at once; a block
// holding a larger Int is converted one at a time, which rounds it as the operators do.
void to_reals(const std::int64_t* a, double* __restrict o, std::size_t n) noexcept {
    constexpr std::uint64_t LIMIT = std::uint64_t(1) << 51;
    constexpr double MAGIC = 6755399441055744.0; // 1.5 * 2^52
    constexpr std::uint64_t MAGIC_BITS = std::bit_cast<std::uint64_t>(MAGIC);
    std::uint64_t wide = 0;
    for (std::size_t e = 0; e < n; ++e) {
        const auto v = static_cast<std::uint64_t>(a[e]);
        wide |= (v + LIMIT) >> 52; // nonzero past ±2^51
        o[e] = std::bit_cast<double>(MAGIC_BITS + v) - MAGIC;
    }
    if (wide)
        for (std::size_t e = 0; e < n; ++e)
            o[e] = static_cast<double>(a[e]);
}

// Stored numbers as the Ints they read as (`saturating_i64`: truncated, NaN as 0, saturated
// past the 64-bit range). The same trick as to_reals, the other way: a float of at most 2^51
// in magnitude added to 1.5 * 2^52 holds its nearest integer in the low bits, which is the
// number itself when converting it back gives the float's own bits. A block with any other
// number (a fraction, -0, one past 2^51) is converted one at a time, so the loop over the
// common case has no branch and runs a few at once.
void to_ints(const double* x, std::int64_t* __restrict o, std::size_t n) noexcept {
    constexpr std::uint64_t LIMIT = std::uint64_t(1) << 51;
    constexpr double MAGIC = 6755399441055744.0; // 1.5 * 2^52
    constexpr std::uint64_t MAGIC_BITS = std::bit_cast<std::uint64_t>(MAGIC);
    std::uint64_t other = 0;
    for (std::size_t e = 0; e < n; ++e) {
        const std::uint64_t v = std::bit_cast<std::uint64_t>(x[e] + MAGIC) - MAGIC_BITS;
        const double back = std::bit_cast<double>(MAGIC_BITS + v) - MAGIC;
        other |=
            ((v + LIMIT) >> 52) | (std::bit_cast<std::uint64_t>(back) ^ std::bit_cast<std::uint64_t>(x[e]));
        o[e] = static_cast<std::int64_t>(v);
    }
    if (other)
        for (std::size_t e = 0; e < n; ++e)
            o[e] = checked::saturating_i64(x[e]);
}

} // namespace

namespace {

// first, first + 1, ... (n of them), and the same as the 64-bit floats nearest to them.
void count_from(std::int64_t first, std::size_t n, std::int64_t* ints, double* __restrict reals) {
    if (ints)
        for (std::size_t e = 0; e < n; ++e)
            ints[e] = first + static_cast<std::int64_t>(e);
    if (!reals)
        return;
    // Below 2^53 in magnitude every Int is a float, and so is their sum with a block's few
    // steps: the floats are counted from the first, without a conversion each.
    constexpr std::int64_t EXACT = std::int64_t(1) << 53;
    if (first > -EXACT && first < EXACT - static_cast<std::int64_t>(BlockProgram::BLOCK)) {
        const auto base = static_cast<double>(first);
        for (std::size_t e = 0; e < n; ++e)
            reals[e] = base + static_cast<double>(static_cast<std::int32_t>(e));
    } else {
        for (std::size_t e = 0; e < n; ++e)
            reals[e] = static_cast<double>(first + static_cast<std::int64_t>(e));
    }
}

} // namespace

BlockProgram::BlockProgram(const BlockProgram&) = default;
BlockProgram::BlockProgram(BlockProgram&&) noexcept = default;
BlockProgram& BlockProgram::operator=(const BlockProgram&) = default;
BlockProgram& BlockProgram::operator=(BlockProgram&&) noexcept = default;
BlockProgram::~BlockProgram() = default;

void BlockProgram::fill_coords(std::uint64_t from, std::size_t n) {
    const std::size_t rank = box_.rank();
    if (rank == 0)
        return;
    auto ints = [&](std::size_t a, std::size_t e) { return coord_regs_[a] ? integer(*coord_regs_[a]) + e : nullptr; };
    auto reals = [&](std::size_t a, std::size_t e) { return coord_reals_[a] ? real(*coord_reals_[a]) + e : nullptr; };
    if (rank == 1) {
        count_from(box_.start[0] + static_cast<std::int64_t>(from), n, ints(0, 0), reals(0, 0));
        return;
    }
    // The site of `from`, then runs along the last axis, carried into the axes before it
    // like an odometer.
    std::vector<std::int64_t>& site = site_;
    std::uint64_t rest = from;
    for (std::size_t a = rank; a-- > 0;) {
        site[a] = box_.start[a] + static_cast<std::int64_t>(rest % box_.shape[a]);
        rest /= box_.shape[a];
    }
    const std::size_t last = rank - 1;
    for (std::size_t e = 0; e < n;) {
        const auto along = static_cast<std::uint64_t>(site[last] - box_.start[last]);
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n - e, box_.shape[last] - along));
        for (std::size_t a = 0; a < last; ++a) {
            if (std::int64_t* o = ints(a, e))
                std::fill_n(o, len, site[a]);
            if (double* o = reals(a, e))
                std::fill_n(o, len, static_cast<double>(site[a]));
        }
        count_from(site[last], len, ints(last, e), reals(last, e));
        e += len;
        site[last] = box_.start[last];
        for (std::size_t a = last; a-- > 0;) {
            if (static_cast<std::uint64_t>(++site[a] - box_.start[a]) < box_.shape[a])
                break;
            site[a] = box_.start[a];
        }
    }
}

// A register's block from n stored components of a field, the block's own sites.
void BlockProgram::take_run(std::uint32_t r, const double* x, std::size_t n) {
    if (regs_[r].ty == Ty::Int) {
        to_ints(x, integer(r), n);
    } else if (regs_[r].ty == Ty::Bool) {
        double* o = real(r);
        for (std::size_t e = 0; e < n; ++e) // NaN reads as true, as a stored truth does
            o[e] = x[e] != 0.0 ? 1.0 : 0.0;
    } else if (r == direct_reg_) {
        std::copy_n(x, n, direct_);
    } else {
        bound_[r] = x; // read in place
    }
}

// A register holding one number at every site of the block.
void BlockProgram::fill(std::uint32_t r, double x, std::int64_t i) {
    if (regs_[r].ty == Ty::Int)
        std::fill_n(integer(r), block_, i);
    else
        std::fill_n(real(r), block_, regs_[r].ty == Ty::Bool ? (x != 0.0 ? 1.0 : 0.0) : x);
}

// The accumulator's number k into a register's place of type `ty`, as a step reads it: a
// product's Int field as its stored number reads (saturated), a truth as 1 or 0.
[[gnu::always_inline]] inline void BlockProgram::put_acc(Ty ty, std::uint32_t at, const double* acc, std::size_t k,
                                                         std::int64_t acc_int) {
    if (ty == Ty::Int)
        ints_[at] = acc_product_ ? checked::saturating_i64(acc[k]) : acc_int;
    else
        reals_[at] = ty == Ty::Bool ? (acc[k] != 0.0 ? 1.0 : 0.0) : acc[k];
}

void BlockProgram::set_acc(const double* acc, std::int64_t acc_int) {
    if (block_ == 1) { // a fold's step: one number per register, written in place
        for (std::size_t k = 0; k < acc_regs_.size(); ++k) {
            const std::uint32_t r = acc_regs_[k];
            if (r == UINT32_MAX)
                continue;
            put_acc(regs_[r].ty, regs_[r].at, acc, k, acc_int);
        }
        return;
    }
    for (std::size_t k = 0; k < acc_regs_.size(); ++k)
        if (acc_regs_[k] != UINT32_MAX)
            fill(acc_regs_[k], acc[k], acc_int);
}

void BlockProgram::set_elem(double x, std::int64_t i) {
    if (elem_reg_ == UINT32_MAX)
        return;
    if (block_ > 1 && !plan_) {
        fill(elem_reg_, x, i);
        return;
    }
    // One site, or a planned walk, which reads the element at the first place alone.
    const Reg& r = regs_[elem_reg_];
    const std::size_t at = std::size_t(r.at) * block_;
    if (r.ty == Ty::Int)
        ints_[at] = i;
    else
        reals_[at] = r.ty == Ty::Bool ? (x != 0.0 ? 1.0 : 0.0) : x;
}

// One site, with no coordinates: a fold's step. The steps of `run` on one number each, as
// plain scalar operations: the same functions, so the same bits (a real function through
// `real_at`, which gives the bits of the run kernels), without the loops over a block.
bool BlockProgram::run_one(double* out) {
    auto re = [&](std::uint32_t r) -> double& { return reals_[regs_[r].at]; };
    auto in = [&](std::uint32_t r) -> std::int64_t& { return ints_[regs_[r].at]; };
    auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    for (const Step& s : steps_) {
        switch (s.kind) {
        case Step::Kind::Item:
            return run(0, 1, out); // a walk's item: not a fold's step
        case Step::Kind::IntArith:
            in(s.out) = static_cast<std::int64_t>(s.op == BinOp::Add   ? u(in(s.a)) + u(in(s.b))
                                                  : s.op == BinOp::Sub ? u(in(s.a)) - u(in(s.b))
                                                                       : u(in(s.a)) * u(in(s.b)));
            break;
        case Step::Kind::ToReal:
            re(s.out) = static_cast<double>(in(s.a));
            break;
        case Step::Kind::RealArith:
        case Step::Kind::Compare:
        case Step::Kind::Truth: {
            const double a = re(s.a), b = re(s.b);
            re(s.out) = kernels::with_binary(s.op, [&](auto f) { return f(a, b); });
            break;
        }
        case Step::Kind::Not:
            re(s.out) = re(s.a) == 0.0 ? 1.0 : 0.0;
            break;
        case Step::Kind::NegInt:
            in(s.out) = static_cast<std::int64_t>(std::uint64_t(0) - u(in(s.a)));
            break;
        case Step::Kind::NegReal:
            re(s.out) = -re(s.a);
            break;
        case Step::Kind::Select:
            if (regs_[s.out].ty == Ty::Int)
                in(s.out) = re(s.c) != 0.0 ? in(s.a) : in(s.b);
            else
                re(s.out) = re(s.c) != 0.0 ? re(s.a) : re(s.b);
            break;
        case Step::Kind::Real:
            re(s.out) = kernels::real_at(s.fn, re(s.a));
            break;
        case Step::Kind::AbsInt:
            in(s.out) = in(s.a) < 0 ? static_cast<std::int64_t>(std::uint64_t(0) - u(in(s.a))) : in(s.a);
            break;
        case Step::Kind::Atan2:
            re(s.out) = std::atan2(re(s.a), re(s.b));
            break;
        case Step::Kind::Gather: {
            const Read& r = reads_[s.index];
            const ArrayData& f = r.acc ? *acc_field_ : *r.field;
            std::uint64_t at = 0;
            for (std::size_t a = 0; a < f.rank(); ++a) {
                const std::uint64_t off = u(in(r.coords[a])) - u(f.start.empty() ? 0 : f.start[a]);
                if (off >= f.shape[a])
                    return false;
                at = at * f.shape[a] + off;
            }
            const double x = f.data[at];
            if (regs_[s.out].ty == Ty::Int)
                in(s.out) = checked::saturating_i64(x);
            else if (regs_[s.out].ty == Ty::Bool)
                re(s.out) = x != 0.0 ? 1.0 : 0.0;
            else
                re(s.out) = x;
            break;
        }
        }
    }
    if (colour_ != Colour::None)
        return run(0, 1, out);
    if (answer_.size() == 1 && regs_[answer_[0]].ty == Ty::Int) {
        out[0] = static_cast<double>(in(answer_[0]));
        return true;
    }
    for (std::size_t k = 0; k < answer_.size(); ++k)
        out[k] = re(answer_[k]);
    return true;
}

void BlockProgram::flatten() {
    flat_ready_ = false;
    flat_.clear();
    if (block_ != 1 || box_.rank() != 0 || colour_ != Colour::None)
        return;
    auto at = [&](std::uint32_t r) { return regs_[r].at; };
    for (const Step& s : steps_) {
        Flat f{Flat::Op::Add, s.fn, 0, at(s.out), 0, 0, 0};
        switch (s.kind) {
        case Step::Kind::Item:
        case Step::Kind::Gather:
            return; // a field's values: run_one's
        case Step::Kind::IntArith:
            f.op = s.op == BinOp::Add   ? Flat::Op::IntAdd
                   : s.op == BinOp::Sub ? Flat::Op::IntSub
                                        : Flat::Op::IntMul;
            break;
        case Step::Kind::ToReal:
            f.op = Flat::Op::ToReal;
            break;
        case Step::Kind::RealArith:
        case Step::Kind::Compare:
        case Step::Kind::Truth:
            switch (s.op) {
            case BinOp::Add:
                f.op = Flat::Op::Add;
                break;
            case BinOp::Sub:
                f.op = Flat::Op::Sub;
                break;
            case BinOp::Mul:
                f.op = Flat::Op::Mul;
                break;
            case BinOp::Div:
                f.op = Flat::Op::Div;
                break;
            case BinOp::Pow:
                f.op = Flat::Op::Pow;
                break;
            case BinOp::Eq:
                f.op = Flat::Op::Eq;
                break;
            case BinOp::Ne:
                f.op = Flat::Op::Ne;
                break;
            case BinOp::Lt:
                f.op = Flat::Op::Lt;
                break;
            case BinOp::Le:
                f.op = Flat::Op::Le;
                break;
            case BinOp::Gt:
                f.op = Flat::Op::Gt;
                break;
            case BinOp::Ge:
                f.op = Flat::Op::Ge;
                break;
            case BinOp::And:
                f.op = Flat::Op::And;
                break;
            case BinOp::Or:
                f.op = Flat::Op::Or;
                break;
            case BinOp::At:
                return;
            }
            break;
        case Step::Kind::Not:
            f.op = Flat::Op::Not;
            break;
        case Step::Kind::NegInt:
            f.op = Flat::Op::NegInt;
            break;
        case Step::Kind::NegReal:
            f.op = Flat::Op::NegReal;
            break;
        case Step::Kind::Select:
            f.op = regs_[s.out].ty == Ty::Int ? Flat::Op::SelectInt : Flat::Op::SelectReal;
            f.c = at(s.c);
            break;
        case Step::Kind::Real:
            f.op = Flat::Op::Real;
            break;
        case Step::Kind::AbsInt:
            f.op = Flat::Op::AbsInt;
            break;
        case Step::Kind::Atan2:
            f.op = Flat::Op::Atan2;
            break;
        }
        f.a = at(s.a);
        f.b = at(s.b);
        flat_.push_back(f);
    }
    flat_acc_.clear();
    for (std::size_t k = 0; k < acc_regs_.size(); ++k)
        if (acc_regs_[k] != UINT32_MAX)
            flat_acc_.push_back(
                FlatAcc{at(acc_regs_[k]), regs_[acc_regs_[k]].ty, static_cast<std::uint32_t>(k)});
    flat_answer_.clear();
    for (std::uint32_t r : answer_)
        flat_answer_.push_back(at(r));

    // An answer of Reals that an operation computes, into an accumulator's Real register
    // that no operation after it reads: the operation writes it there, and every later read
    // of it reads it there.
    std::vector<bool> in_place(answer_.size(), false);
    auto real_op = [&](const Flat& f) {
        return !(f.op == Flat::Op::IntAdd || f.op == Flat::Op::IntSub || f.op == Flat::Op::IntMul ||
                 f.op == Flat::Op::NegInt || f.op == Flat::Op::SelectInt || f.op == Flat::Op::AbsInt);
    };
    // Which operands an operation reads from reals_.
    auto real_operands = [&](const Flat& f) -> unsigned {
        switch (f.op) {
        case Flat::Op::IntAdd:
        case Flat::Op::IntSub:
        case Flat::Op::IntMul:
        case Flat::Op::ToReal:
        case Flat::Op::NegInt:
        case Flat::Op::AbsInt:
            return 0;
        case Flat::Op::SelectInt:
            return 4;
        case Flat::Op::Not:
        case Flat::Op::NegReal:
        case Flat::Op::Real:
            return 1;
        case Flat::Op::SelectReal:
            return 7;
        default:
            return 3;
        }
    };
    for (std::size_t k = 0; k < answer_.size() && !answers_int(); ++k) {
        if (k >= acc_regs_.size() || acc_regs_[k] == UINT32_MAX || regs_[acc_regs_[k]].ty != Ty::Real ||
            regs_[answer_[k]].ty != Ty::Real || std::count(answer_.begin(), answer_.end(), answer_[k]) != 1)
            continue;
        const std::uint32_t from = at(answer_[k]), to = at(acc_regs_[k]);
        std::size_t s = flat_.size();
        while (s > 0 && !(real_op(flat_[s - 1]) && flat_[s - 1].out == from))
            --s;
        if (s == 0)
            continue; // not an operation's: the accumulator's own, or a constant, or the element
        // Another answer that is the accumulator's number itself reads it after every operation.
        bool read_after = false;
        for (std::size_t j = 0; j < answer_.size(); ++j)
            read_after = read_after || (j != k && regs_[answer_[j]].ty != Ty::Int && flat_answer_[j] == to);
        for (std::size_t j = s; j < flat_.size() && !read_after; ++j) {
            const unsigned ops = real_operands(flat_[j]);
            read_after = ((ops & 1) && flat_[j].a == to) || ((ops & 2) && flat_[j].b == to) ||
                         ((ops & 4) && flat_[j].c == to);
        }
        if (read_after)
            continue;
        flat_[s - 1].out = to;
        for (std::size_t j = s; j < flat_.size(); ++j) {
            const unsigned ops = real_operands(flat_[j]);
            if ((ops & 1) && flat_[j].a == from)
                flat_[j].a = to;
            if ((ops & 2) && flat_[j].b == from)
                flat_[j].b = to;
            if ((ops & 4) && flat_[j].c == from)
                flat_[j].c = to;
        }
        flat_answer_[k] = to;
        in_place[k] = true;
    }
    flat_reload_.clear();
    for (const FlatAcc& a : flat_acc_)
        if (!(a.ty == Ty::Real && a.k < in_place.size() && in_place[a.k]))
            flat_reload_.push_back(a);
    flat_int_ = answers_int();
    // The operand an operation takes from the one just before it.
    for (std::size_t j = 1; j < flat_.size(); ++j) {
        const Flat& before = flat_[j - 1];
        Flat& f = flat_[j];
        if (!real_op(before))
            continue;
        const unsigned ops = real_operands(f);
        f.prev = static_cast<std::uint8_t>(((ops & 1) && f.a == before.out ? 1 : 0) |
                                           ((ops & 2) && f.b == before.out ? 2 : 0) |
                                           ((ops & 4) && f.c == before.out ? 4 : 0));
    }
    for (Flat& f : flat_) {
        // A select asks where its operands are as it runs; an operation of Ints takes none.
        const unsigned ops = real_operands(f);
        f.code = flat_code(f.op, ops == 3 || ops == 1 ? f.prev & ops : 0);
    }
    flat_ready_ = true;
}

// The answer of the step just taken as the accumulator's numbers.
void BlockProgram::keep_answer(double* acc, std::int64_t& acc_int) const {
    const double* re = reals_.data();
    if (flat_int_) {
        acc_int = ints_[flat_answer_[0]];
        acc[0] = static_cast<double>(acc_int);
        return;
    }
    const std::size_t n = flat_answer_.size();
    const std::uint32_t* from = flat_answer_.data();
    for (std::size_t k = 0; k < n; ++k)
        acc[k] = re[from[k]];
}

// The operations of run_one on the same numbers, so the same bits. Inlined into the run of
// steps, which a long fold takes a million times.
[[gnu::always_inline]] inline void BlockProgram::step_flat(double* acc, std::int64_t& acc_int, bool held,
                                                           bool keep) {
    double* re = reals_.data();
    std::int64_t* in = ints_.data();
    if (!held)
        for (const FlatAcc& a : flat_acc_)
            put_acc(a.ty, a.at, acc, a.k, acc_int);
    auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    double t = 0; // what the last operation of Reals answered
    // An operation of two Reals, in the four cases of where its operands are.
#define GLIMMER_FLAT_BINARY(OP, EXPR)                                                                        \
    case flat_code(Flat::Op::OP, 0): {                                                                       \
        const double a = re[f.a], b = re[f.b];                                                               \
        t = EXPR;                                                                                            \
        break;                                                                                               \
    }                                                                                                        \
    case flat_code(Flat::Op::OP, 1): {                                                                       \
        const double a = t, b = re[f.b];                                                                     \
        t = EXPR;                                                                                            \
        break;                                                                                               \
    }                                                                                                        \
    case flat_code(Flat::Op::OP, 2): {                                                                       \
        const double a = re[f.a], b = t;                                                                     \
        t = EXPR;                                                                                            \
        break;                                                                                               \
    }                                                                                                        \
    case flat_code(Flat::Op::OP, 3): {                                                                       \
        const double a = t, b = t;                                                                           \
        t = EXPR;                                                                                            \
        break;                                                                                               \
    }
    // An operation of one Real, in the two cases.
#define GLIMMER_FLAT_UNARY(OP, EXPR)                                                                         \
    case flat_code(Flat::Op::OP, 0): {                                                                       \
        const double a = re[f.a];                                                                            \
        t = EXPR;                                                                                            \
        break;                                                                                               \
    }                                                                                                        \
    case flat_code(Flat::Op::OP, 1): {                                                                       \
        const double a = t;                                                                                  \
        t = EXPR;                                                                                            \
        break;                                                                                               \
    }
    for (const Flat& f : flat_) {
        switch (f.code) {
        case flat_code(Flat::Op::IntAdd, 0):
            in[f.out] = static_cast<std::int64_t>(u(in[f.a]) + u(in[f.b]));
            continue;
        case flat_code(Flat::Op::IntSub, 0):
            in[f.out] = static_cast<std::int64_t>(u(in[f.a]) - u(in[f.b]));
            continue;
        case flat_code(Flat::Op::IntMul, 0):
            in[f.out] = static_cast<std::int64_t>(u(in[f.a]) * u(in[f.b]));
            continue;
        case flat_code(Flat::Op::NegInt, 0):
            in[f.out] = static_cast<std::int64_t>(std::uint64_t(0) - u(in[f.a]));
            continue;
        case flat_code(Flat::Op::SelectInt, 0):
            in[f.out] = (f.prev & 4 ? t : re[f.c]) != 0.0 ? in[f.a] : in[f.b];
            continue;
        case flat_code(Flat::Op::AbsInt, 0):
            in[f.out] = in[f.a] < 0 ? static_cast<std::int64_t>(std::uint64_t(0) - u(in[f.a])) : in[f.a];
            continue;
        case flat_code(Flat::Op::ToReal, 0):
            t = static_cast<double>(in[f.a]);
            break;
        case flat_code(Flat::Op::SelectReal, 0):
            t = (f.prev & 4 ? t : re[f.c]) != 0.0 ? (f.prev & 1 ? t : re[f.a]) : (f.prev & 2 ? t : re[f.b]);
            break;
            GLIMMER_FLAT_BINARY(Add, a + b)
            GLIMMER_FLAT_BINARY(Sub, a - b)
            GLIMMER_FLAT_BINARY(Mul, a * b)
            GLIMMER_FLAT_BINARY(Div, a / b)
            GLIMMER_FLAT_BINARY(Pow, kernels::power(a, b))
            GLIMMER_FLAT_BINARY(Eq, a == b ? 1.0 : 0.0)
            GLIMMER_FLAT_BINARY(Ne, a == b ? 0.0 : 1.0)
            GLIMMER_FLAT_BINARY(Lt, a < b ? 1.0 : 0.0)
            GLIMMER_FLAT_BINARY(Le, a <= b ? 1.0 : 0.0)
            GLIMMER_FLAT_BINARY(Gt, a > b ? 1.0 : 0.0)
            GLIMMER_FLAT_BINARY(Ge, a >= b ? 1.0 : 0.0)
            GLIMMER_FLAT_BINARY(And, (a != 0.0) & (b != 0.0) ? 1.0 : 0.0)
            GLIMMER_FLAT_BINARY(Or, (a != 0.0) | (b != 0.0) ? 1.0 : 0.0)
            GLIMMER_FLAT_BINARY(Atan2, std::atan2(a, b))
            GLIMMER_FLAT_UNARY(Not, a == 0.0 ? 1.0 : 0.0)
            GLIMMER_FLAT_UNARY(NegReal, -a)
            GLIMMER_FLAT_UNARY(Real, kernels::real_at(f.fn, a))
        default:
            __builtin_unreachable(); // flatten makes no other case
        }
        re[f.out] = t;
    }
#undef GLIMMER_FLAT_BINARY
#undef GLIMMER_FLAT_UNARY
    // The accumulator's numbers, and the next step's registers: what the operations did not
    // write in place.
    if (flat_reload_.empty() && !flat_int_) {
        if (keep)
            keep_answer(acc, acc_int);
        return;
    }
    keep_answer(acc, acc_int);
    for (const FlatAcc& a : flat_reload_)
        put_acc(a.ty, a.at, acc, a.k, acc_int);
}

bool BlockProgram::advance(double* acc, std::int64_t& acc_int, bool held) {
    step_flat(acc, acc_int, held, true);
    return true;
}

std::size_t BlockProgram::advance_over(double* acc, std::int64_t& acc_int, bool held, const double* xs,
                                       std::int64_t start, std::uint64_t first, std::size_t n,
                                       const Evaluator& ev, double* rows) {
    const std::size_t width = flat_int_ ? 1 : flat_answer_.size();
    const bool elem = elem_reg_ != UINT32_MAX;
    const Ty elem_ty = elem ? regs_[elem_reg_].ty : Ty::Real;
    const std::uint32_t elem_at = elem ? regs_[elem_reg_].at : 0;
    // A Real element read from a field, the common case, written without asking more.
    double* const real_elem = elem && xs && elem_ty == Ty::Real ? &reals_[elem_at] : nullptr;
    // As Evaluator::cancelled_now reads them.
    const std::atomic<bool>* const cancel = ev.cancel.get();
    const std::atomic<bool>* const cut = ev.cut.get();
    for (std::size_t j = 0; j < n; ++j) {
        if (j > 0 && ((cancel && cancel->load(std::memory_order_relaxed)) ||
                      (cut && cut->load(std::memory_order_relaxed)))) {
            keep_answer(acc, acc_int);
            return j;
        }
        if (real_elem) {
            *real_elem = xs[first + j];
        } else if (elem) {
            // As set_elem writes the element.
            if (xs) {
                const double x = xs[first + j];
                if (elem_ty == Ty::Int)
                    ints_[elem_at] = checked::saturating_i64(x);
                else
                    reals_[elem_at] = elem_ty == Ty::Bool ? (x != 0.0 ? 1.0 : 0.0) : x;
            } else {
                const auto i = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + first + j);
                if (elem_ty == Ty::Int)
                    ints_[elem_at] = i;
                else
                    reals_[elem_at] = elem_ty == Ty::Bool ? (i != 0 ? 1.0 : 0.0) : static_cast<double>(i);
            }
        }
        step_flat(acc, acc_int, held || j > 0, rows || j + 1 == n);
        if (rows)
            std::copy_n(acc, width, rows + j * width);
    }
    return n;
}

bool BlockProgram::step(double* out, std::int64_t& out_int) {
    if (!(box_.rank() == 0 && block_ == 1 ? run_one(out) : run(0, 1, out)))
        return false;
    if (answers_int())
        out_int = integer(answer_[0])[0];
    return true;
}

void BlockProgram::hoist_invariants() {
    std::vector<bool> reg_varies(regs_.size(), false);
    for (std::uint32_t r : acc_regs_)
        if (r != UINT32_MAX)
            reg_varies[r] = true;
    if (elem_reg_ != UINT32_MAX)
        reg_varies[elem_reg_] = true;
    plan_.reset();
    varies_.assign(steps_.size(), false);
    for (std::size_t k = 0; k < steps_.size(); ++k) {
        const Step& s = steps_[k];
        bool v = false;
        switch (s.kind) {
        case Step::Kind::Item:
            break;
        case Step::Kind::IntArith:
        case Step::Kind::RealArith:
        case Step::Kind::Compare:
        case Step::Kind::Truth:
        case Step::Kind::Atan2:
            v = reg_varies[s.a] || reg_varies[s.b];
            break;
        case Step::Kind::ToReal:
        case Step::Kind::Not:
        case Step::Kind::NegInt:
        case Step::Kind::NegReal:
        case Step::Kind::Real:
        case Step::Kind::AbsInt:
            v = reg_varies[s.a];
            break;
        case Step::Kind::Select:
            v = reg_varies[s.a] || reg_varies[s.b] || reg_varies[s.c];
            break;
        case Step::Kind::Gather:
            v = reads_[s.index].acc;
            for (std::uint32_t c : reads_[s.index].coords)
                v = v || reg_varies[c];
            break;
        }
        varies_[k] = v;
        reg_varies[s.out] = v;
    }
    reg_varies_ = std::move(reg_varies);
    ran_once_ = false;
}

bool BlockProgram::run(std::uint64_t from, std::size_t n, double* out) {
    // Hoisted: the coordinates and the steps that read nothing of the fold are as the
    // first step left them (one block, from 0, each time).
    const bool hoisted = !varies_.empty() && ran_once_;
    if (!hoisted)
        fill_coords(from, n);
    ran_once_ = true;
    const bool direct = varies_.empty() && answer_.size() == 1 && regs_[answer_[0]].ty == Ty::Real &&
                        !steps_.empty() && steps_.back().out == answer_[0];
    if (direct) {
        direct_reg_ = answer_[0];
        direct_ = out;
    }
    bool whole = true;
    for (std::size_t k = 0; k < steps_.size(); ++k) {
        const Step& s = steps_[k];
        if (hoisted && !varies_[k])
            continue;
        switch (s.kind) {
        case Step::Kind::Item:
            take_run(s.out, items_[s.index].field->data.data() + from, n);
            break;
        case Step::Kind::IntArith: {
            const std::int64_t* a = integer(s.a);
            const std::int64_t* b = integer(s.b);
            std::int64_t* o = integer(s.out);
            // Wrapping, as Int with Int answers.
            auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
            if (s.op == BinOp::Add)
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = static_cast<std::int64_t>(u(a[e]) + u(b[e]));
            else if (s.op == BinOp::Sub)
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = static_cast<std::int64_t>(u(a[e]) - u(b[e]));
            else
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = static_cast<std::int64_t>(u(a[e]) * u(b[e]));
            break;
        }
        case Step::Kind::ToReal:
            to_reals(integer(s.a), real(s.out), n);
            break;
        case Step::Kind::RealArith:
        case Step::Kind::Compare:
        case Step::Kind::Truth:
            kernels::with_binary(s.op, [&](auto f) { zip(in(s.a), in(s.b), real(s.out), n, f); });
            break;
        case Step::Kind::Not: {
            const double* a = in(s.a);
            double* o = real(s.out);
            for (std::size_t e = 0; e < n; ++e)
                o[e] = a[e] == 0.0 ? 1.0 : 0.0;
            break;
        }
        case Step::Kind::NegInt: {
            const std::int64_t* a = integer(s.a);
            std::int64_t* o = integer(s.out);
            for (std::size_t e = 0; e < n; ++e)
                o[e] = static_cast<std::int64_t>(std::uint64_t(0) - static_cast<std::uint64_t>(a[e]));
            break;
        }
        case Step::Kind::NegReal: {
            const double* a = in(s.a);
            double* o = real(s.out);
            for (std::size_t e = 0; e < n; ++e)
                o[e] = -a[e];
            break;
        }
        case Step::Kind::Select: {
            const double* c = in(s.c);
            // Both branches read at every site, so that the loop has no branch of its own.
            if (regs_[s.out].ty == Ty::Int) {
                const std::int64_t* a = integer(s.a);
                const std::int64_t* b = integer(s.b);
                std::int64_t* o = integer(s.out);
                for (std::size_t e = 0; e < n; ++e) {
                    const std::int64_t x = a[e], y = b[e];
                    o[e] = c[e] != 0.0 ? x : y;
                }
            } else {
                const double* a = in(s.a);
                const double* b = in(s.b);
                double* o = real(s.out);
                for (std::size_t e = 0; e < n; ++e) {
                    const double x = a[e], y = b[e];
                    o[e] = c[e] != 0.0 ? x : y;
                }
            }
            break;
        }
        case Step::Kind::Real:
            kernels::apply_real(s.fn, in(s.a), real(s.out), n);
            break;
        case Step::Kind::AbsInt: {
            const std::int64_t* a = integer(s.a);
            std::int64_t* o = integer(s.out);
            for (std::size_t e = 0; e < n; ++e) // two's complement: the most negative Int stays itself
                o[e] = a[e] < 0 ? static_cast<std::int64_t>(std::uint64_t(0) - static_cast<std::uint64_t>(a[e]))
                                : a[e];
            break;
        }
        case Step::Kind::Atan2:
            zip(in(s.a), in(s.b), real(s.out), n, [](double y, double x) { return std::atan2(y, x); });
            break;
        case Step::Kind::Gather: {
            const Read& r = reads_[s.index];
            const ArrayData& f = r.acc ? *acc_field_ : *r.field;
            if (r.aligned) {
                take_run(s.out, f.data.data() + from, n);
                break;
            }
            // The flat offset of each site's read, axis by axis. A coordinate below its axis's
            // start wraps to a huge offset, so one unsigned test per axis finds every site
            // outside the box; a block with one is the interpreter's to word.
            std::uint64_t* at = offsets_.data();
            std::fill_n(at, n, std::uint64_t(0));
            bool outside = false;
            for (std::size_t a = 0; a < f.rank(); ++a) {
                const std::int64_t* c = integer(r.coords[a]);
                const auto start = static_cast<std::uint64_t>(f.start.empty() ? 0 : f.start[a]);
                const std::uint64_t extent = f.shape[a];
                for (std::size_t e = 0; e < n; ++e) {
                    const std::uint64_t off = static_cast<std::uint64_t>(c[e]) - start;
                    outside |= off >= extent;
                    at[e] = at[e] * extent + off;
                }
            }
            if (outside) {
                whole = false;
                break;
            }
            const double* x = f.data.data();
            if (regs_[s.out].ty == Ty::Int) {
                std::int64_t* o = integer(s.out);
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = checked::saturating_i64(x[at[e]]);
            } else if (regs_[s.out].ty == Ty::Bool) {
                double* o = real(s.out);
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = x[at[e]] != 0.0 ? 1.0 : 0.0;
            } else {
                double* o = real(s.out);
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = x[at[e]];
            }
            break;
        }
        }
    }
    direct_reg_ = UINT32_MAX;
    direct_ = nullptr;
    if (!whole)
        return false;
    if (direct)
        return true;
    if (answer_.size() == 1) {
        const std::uint32_t r = answer_.front();
        if (regs_[r].ty == Ty::Int) {
            to_reals(integer(r), out, n);
        } else {
            std::copy_n(in(r), n, out);
        }
        return true;
    }
    if (colour_ != Colour::None) {
        const double* x = in(answer_[0]);
        const double* y = in(answer_[1]);
        const double* z = in(answer_[2]);
        for (std::size_t e = 0; e < n; ++e) {
            const cmap::Rgb c = colour_ == Colour::Rgb
                                    ? cmap::Rgb{cmap::srgb_decode(x[e]), cmap::srgb_decode(y[e]), cmap::srgb_decode(z[e])}
                                    : cmap::from_oklch(x[e], y[e], z[e]);
            std::copy(c.begin(), c.end(), out + 3 * e);
        }
        return true;
    }
    const std::size_t d = answer_.size();
    for (std::size_t k = 0; k < d; ++k) {
        const double* a = in(answer_[k]);
        for (std::size_t e = 0; e < n; ++e)
            out[e * d + k] = a[e];
    }
    return true;
}

// ---- Runs of sites: a fold's walk that changes a few sites per step ---------------------------

bool BlockProgram::plan_runs() {
    plan_.reset();
    if (varies_.empty() || !ran_once_ || answer_.size() != 1 || colour_ != Colour::None || steps_.empty())
        return false;
    const std::size_t regs = regs_.size();
    // The step that writes each register (none for constants, coordinates and the slots).
    std::vector<std::uint32_t> writer(regs, UINT32_MAX);
    for (std::size_t k = 0; k < steps_.size(); ++k)
        writer[steps_[k].out] = static_cast<std::uint32_t>(k);
    auto inputs = [&](const Step& s) {
        std::vector<std::uint32_t> in;
        switch (s.kind) {
        case Step::Kind::Item:
            break;
        case Step::Kind::IntArith:
        case Step::Kind::RealArith:
        case Step::Kind::Compare:
        case Step::Kind::Truth:
        case Step::Kind::Atan2:
            in = {s.a, s.b};
            break;
        case Step::Kind::ToReal:
        case Step::Kind::Not:
        case Step::Kind::NegInt:
        case Step::Kind::NegReal:
        case Step::Kind::Real:
        case Step::Kind::AbsInt:
            in = {s.a};
            break;
        case Step::Kind::Select:
            in = {s.a, s.b, s.c};
            break;
        case Step::Kind::Gather:
            in = reads_[s.index].coords;
            break;
        }
        return in;
    };

    Plan plan;
    // One number for every site: the fold's slots, constants (written by no step, and no
    // coordinate), and what a step makes of those alone; not a field's value at the site.
    plan.uniform.assign(regs, 0);
    for (std::uint32_t r = 0; r < regs; ++r)
        plan.uniform[r] = writer[r] == UINT32_MAX;
    for (std::size_t a = 0; a < coord_regs_.size(); ++a) {
        if (coord_regs_[a])
            plan.uniform[*coord_regs_[a]] = false;
        if (coord_reals_[a])
            plan.uniform[*coord_reals_[a]] = false;
    }
    for (const Step& s : steps_) {
        bool u = s.kind != Step::Kind::Item && !(s.kind == Step::Kind::Gather && reads_[s.index].aligned);
        for (std::uint32_t r : inputs(s))
            u = u && plan.uniform[r];
        plan.uniform[s.out] = u;
    }

    // The answer: a select whose other branch is the accumulator at the walked site.
    const std::uint32_t answer = answer_[0];
    if (writer[answer] == UINT32_MAX || !varies_[writer[answer]])
        return false;
    const Step& select = steps_[writer[answer]];
    if (select.kind != Step::Kind::Select || writer[select.b] == UINT32_MAX)
        return false;
    const Step& keep = steps_[writer[select.b]];
    if (keep.kind != Step::Kind::Gather || !reads_[keep.index].acc || !reads_[keep.index].aligned)
        return false;
    plan.then = select.a;

    // The condition: comparisons of a number of the step with a number of the site alone,
    // and truths of the step, joined by `and`.
    std::vector<std::uint32_t> roots;
    std::vector<std::uint32_t> pending{select.c};
    while (!pending.empty()) {
        const std::uint32_t r = pending.back();
        pending.pop_back();
        if (plan.uniform[r]) {
            plan.all_or_none.push_back(r);
            roots.push_back(r);
            continue;
        }
        const std::uint32_t k = writer[r];
        if (k == UINT32_MAX || !varies_[k])
            return false;
        const Step& s = steps_[k];
        if (s.kind == Step::Kind::Truth && s.op == BinOp::And) {
            pending.push_back(s.a);
            pending.push_back(s.b);
            continue;
        }
        if (s.kind != Step::Kind::Compare || s.op == BinOp::Eq || s.op == BinOp::Ne)
            return false;
        const bool left = plan.uniform[s.a];
        const std::uint32_t u = left ? s.a : s.b;
        const std::uint32_t v = left ? s.b : s.a;
        if (!plan.uniform[u] || plan.uniform[v] || reg_varies_[v])
            return false;
        // The site's numbers rise or fall along the walk, none of them NaN.
        bool up = true, down = true;
        for (std::size_t e = 0; e < block_; ++e) {
            const double x = lane_real(v, e);
            if (std::isnan(x))
                return false;
            if (e > 0) {
                const double before = lane_real(v, e - 1);
                up = up && before <= x;
                down = down && before >= x;
            }
        }
        if (!up && !down)
            return false;
        // Whether it holds where the site's numbers are small: `site < x` and `x > site`.
        const bool small_side = (s.op == BinOp::Lt || s.op == BinOp::Le) != left;
        const double first = lane_real(v, 0), last = lane_real(v, block_ - 1);
        const double span = last - first;
        const double per_site =
            span != 0.0 && std::isfinite(span) ? static_cast<double>(block_ - 1) / span : 0.0;
        plan.bounds.push_back(Plan::Bound{s.op, u, v, left, small_side == up, first, per_site});
        roots.push_back(u);
    }

    // The steps to take: those the condition's numbers and t are made of, that change from
    // step to step; once for what is one number for every site, else at each site of the run.
    auto cone = [&](std::vector<std::uint32_t> from) {
        std::vector<bool> need(regs, false), step(steps_.size(), false);
        for (std::uint32_t r : from)
            need[r] = true;
        for (std::size_t k = steps_.size(); k-- > 0;) {
            if (!need[steps_[k].out] || !varies_[k])
                continue;
            step[k] = true;
            for (std::uint32_t r : inputs(steps_[k]))
                need[r] = true;
        }
        return step;
    };
    const std::vector<bool> of_c = cone(roots);
    const std::vector<bool> of_t = cone({plan.then});
    for (std::size_t k = 0; k < steps_.size(); ++k) {
        const auto at = static_cast<std::uint32_t>(k);
        if (plan.uniform[steps_[k].out] && (of_c[k] || of_t[k]))
            plan.once.push_back(at);
        else if (of_t[k])
            plan.per_site.push_back(at);
    }
    plan.out.resize(block_);
    // Every register's numbers where a step taken by the plan reads them: a field's values
    // read in place, which do not change, are copied into the register's own block.
    plan.base.resize(regs);
    plan.mask.resize(regs);
    for (std::uint32_t r = 0; r < regs; ++r) {
        plan.base[r] = std::size_t(regs_[r].at) * block_;
        plan.mask[r] = plan.uniform[r] ? 0 : SIZE_MAX;
        if (bound_[r] && !reg_varies_[r])
            std::copy_n(bound_[r], block_, reals_.data() + plan.base[r]);
    }
    if (plan.per_site.size() == 2) {
        const Step& read = steps_[plan.per_site[0]];
        const Step& op = steps_[plan.per_site[1]];
        const bool of_acc = read.kind == Step::Kind::Gather && reads_[read.index].acc &&
                            reads_[read.index].aligned && regs_[read.out].ty != Ty::Bool;
        const bool arith = (op.kind == Step::Kind::IntArith || op.kind == Step::Kind::RealArith) &&
                           op.a == read.out && plan.uniform[op.b] && op.out == plan.then;
        if (of_acc && arith)
            plan.add = op;
    }
    plan.ahead = plan.once.empty() && plan.all_or_none.empty() && elem_reg_ != UINT32_MAX &&
                 regs_[elem_reg_].ty == Ty::Real;
    for (const Plan::Bound& bound : plan.bounds)
        plan.ahead = plan.ahead && bound.x == elem_reg_;
    if (plan.ahead)
        plan.runs.resize(block_ > 0 ? BLOCK : 0);
    for (std::uint32_t k : plan.per_site)
        for (std::uint32_t r : inputs(steps_[k]))
            plan.elem_per_site = plan.elem_per_site || r == elem_reg_;
    plan_ = std::move(plan);
    return true;
}

// A Real or truth register's number at site e of the block as the last run left it (a
// field's own place for one read in place that does not change).
double BlockProgram::lane_real(std::uint32_t r, std::size_t e) const {
    if (bound_[r] && !reg_varies_[r])
        return bound_[r][e];
    return reals_[std::size_t(regs_[r].at) * block_ + e];
}

// Step s at site e alone, as `run` computes it there (the scalar functions of run_one).
bool BlockProgram::run_lane(const Step& s, std::size_t e) {
    const std::size_t* base = plan_->base.data();
    const std::size_t* mask = plan_->mask.data();
    double* reals = reals_.data();
    std::int64_t* ints = ints_.data();
    auto place = [&](std::uint32_t r) { return base[r] + (e & mask[r]); };
    auto re = [&](std::uint32_t r) { return reals[place(r)]; };
    auto in = [&](std::uint32_t r) { return ints[place(r)]; };
    auto set_re = [&](double x) { reals[place(s.out)] = x; };
    auto set_in = [&](std::int64_t i) { ints[place(s.out)] = i; };
    auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    switch (s.kind) {
    case Step::Kind::Item:
        return false; // a field's values do not change from step to step: never taken here
    case Step::Kind::IntArith:
        set_in(static_cast<std::int64_t>(s.op == BinOp::Add   ? u(in(s.a)) + u(in(s.b))
                                         : s.op == BinOp::Sub ? u(in(s.a)) - u(in(s.b))
                                                              : u(in(s.a)) * u(in(s.b))));
        break;
    case Step::Kind::ToReal:
        set_re(static_cast<double>(in(s.a)));
        break;
    case Step::Kind::RealArith:
    case Step::Kind::Compare:
    case Step::Kind::Truth: {
        const double a = re(s.a), b = re(s.b);
        set_re(kernels::with_binary(s.op, [&](auto f) { return f(a, b); }));
        break;
    }
    case Step::Kind::Not:
        set_re(re(s.a) == 0.0 ? 1.0 : 0.0);
        break;
    case Step::Kind::NegInt:
        set_in(static_cast<std::int64_t>(std::uint64_t(0) - u(in(s.a))));
        break;
    case Step::Kind::NegReal:
        set_re(-re(s.a));
        break;
    case Step::Kind::Select:
        if (regs_[s.out].ty == Ty::Int)
            set_in(re(s.c) != 0.0 ? in(s.a) : in(s.b));
        else
            set_re(re(s.c) != 0.0 ? re(s.a) : re(s.b));
        break;
    case Step::Kind::Real:
        set_re(kernels::real_at(s.fn, re(s.a)));
        break;
    case Step::Kind::AbsInt:
        set_in(in(s.a) < 0 ? static_cast<std::int64_t>(std::uint64_t(0) - u(in(s.a))) : in(s.a));
        break;
    case Step::Kind::Atan2:
        set_re(std::atan2(re(s.a), re(s.b)));
        break;
    case Step::Kind::Gather: {
        const Read& r = reads_[s.index];
        const ArrayData& f = r.acc ? *acc_field_ : *r.field;
        // One block from the first site: the walked site's place in a field over the box is e.
        std::uint64_t at = e;
        if (!r.aligned) {
            at = 0;
            for (std::size_t a = 0; a < f.rank(); ++a) {
                const std::uint64_t off = u(in(r.coords[a])) - u(f.start.empty() ? 0 : f.start[a]);
                if (off >= f.shape[a])
                    return false;
                at = at * f.shape[a] + off;
            }
        }
        const double x = f.data[at];
        if (regs_[s.out].ty == Ty::Int)
            set_in(checked::saturating_i64(x));
        else if (regs_[s.out].ty == Ty::Bool)
            set_re(x != 0.0 ? 1.0 : 0.0);
        else
            set_re(x);
        break;
    }
    }
    return true;
}

namespace {

// The end of the run of a comparison `f` on n sites, for the step's number x: the first site
// where `in_run` (whether a site lies before the end) is false, searched from where x would
// lie among evenly spaced numbers (0 for NaN), by testing the sites next to it.
template <class InRun>
std::size_t end_from(double first, double per_site, double x, std::size_t n, InRun in_run) {
    const double guess = (x - first) * per_site;
    std::size_t at = n;
    if (!(guess > 0.0))
        at = 0;
    else if (guess < static_cast<double>(n))
        at = static_cast<std::size_t>(static_cast<std::int64_t>(guess));
    if (at < n && in_run(at)) {
        while (at < n && in_run(at))
            ++at;
    } else {
        while (at > 0 && !in_run(at - 1))
            --at;
    }
    return at;
}

} // namespace

// Where the run a comparison holds on ends, for the step's number x: the sites before it
// (from the first) or from it on, as the comparison tests them.
std::size_t BlockProgram::run_end(const Plan::Bound& bound, double x) const {
    const double* site = reals_.data() + plan_->base[bound.site];
    return kernels::with_binary(bound.op, [&](auto f) {
        return end_from(bound.first, bound.per_site, x, block_, [&](std::size_t e) {
            return ((bound.left ? f(x, site[e]) : f(site[e], x)) != 0.0) == bound.from_first;
        });
    });
}

bool BlockProgram::step_in_place(double* acc) {
    Plan& p = *plan_;
    const double* reals = reals_.data();
    for (std::uint32_t k : p.once)
        if (!run_lane(steps_[k], 0))
            return false;
    std::size_t lo = 0, hi = block_;
    for (std::uint32_t r : p.all_or_none)
        if (reals[p.base[r]] == 0.0)
            hi = 0;
    // Each comparison holds on a run from the first site (the site's numbers on the side of
    // the step's number that it asks for come first) or to the last.
    for (const Plan::Bound& bound : p.bounds) {
        if (lo >= hi)
            break;
        const std::size_t at = run_end(bound, reals[p.base[bound.x]]);
        if (bound.from_first)
            hi = std::min(hi, at);
        else
            lo = std::max(lo, at);
    }
    return change_run(acc, lo, hi);
}

void BlockProgram::find_runs(const double* xs, std::size_t n) {
    Plan& p = *plan_;
    const auto all = static_cast<std::uint32_t>(block_);
    for (std::size_t j = 0; j < n; ++j)
        p.runs[j] = {0, all};
    // A comparison at a time over every element, so that its test is chosen once.
    for (const Plan::Bound& bound : p.bounds) {
        const double* site = reals_.data() + p.base[bound.site];
        kernels::with_binary(bound.op, [&](auto f) {
            for (std::size_t j = 0; j < n; ++j) {
                const double x = xs[j];
                const std::size_t at = end_from(bound.first, bound.per_site, x, block_, [&](std::size_t e) {
                    return ((bound.left ? f(x, site[e]) : f(site[e], x)) != 0.0) == bound.from_first;
                });
                auto& [lo, hi] = p.runs[j];
                if (bound.from_first)
                    hi = std::min(hi, static_cast<std::uint32_t>(at));
                else
                    lo = std::max(lo, static_cast<std::uint32_t>(at));
            }
        });
    }
    for (std::size_t j = 0; j < n; ++j)
        p.runs[j].second = std::max(p.runs[j].first, p.runs[j].second);
}

bool BlockProgram::step_in_place(double* acc, std::size_t k) {
    const auto [lo, hi] = plan_->runs[k];
    return change_run(acc, lo, hi);
}

std::size_t BlockProgram::steps_in_place(double* acc, std::size_t k, std::size_t n, const Evaluator& ev,
                                         bool& whole) {
    Plan& p = *plan_;
    whole = true;
    if (!p.add) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j > 0 && ev.cancelled_now())
                return j;
            const auto [lo, hi] = p.runs[k + j];
            if (!change_run(acc, lo, hi)) {
                whole = false;
                return j;
            }
        }
        return n;
    }
    // A run that adds: the operator chosen once for the whole block of steps.
    const Step& s = *p.add;
    const std::size_t c = p.base[s.b];
    auto each = [&](auto change) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j > 0 && ev.cancelled_now())
                return j;
            const auto [lo, hi] = p.runs[k + j];
            for (std::size_t e = lo; e < hi; ++e)
                acc[e] = change(acc[e]);
        }
        return n;
    };
    if (s.kind == Step::Kind::IntArith) {
        const auto by = static_cast<std::uint64_t>(ints_[c]);
        auto int_of = [](double x) { return static_cast<std::uint64_t>(checked::saturating_i64(x)); };
        auto real_of = [](std::uint64_t v) { return static_cast<double>(static_cast<std::int64_t>(v)); };
        if (s.op == BinOp::Add)
            return each([&](double x) { return real_of(int_of(x) + by); });
        if (s.op == BinOp::Sub)
            return each([&](double x) { return real_of(int_of(x) - by); });
        return each([&](double x) { return real_of(int_of(x) * by); });
    }
    const double by = reals_[c];
    return kernels::with_arith(s.op, [&](auto f) { return each([&](double x) { return f(x, by); }); });
}

// t at the sites lo..hi, written into the accumulator's numbers once every one is known.
bool BlockProgram::change_run(double* acc, std::size_t lo, std::size_t hi) {
    Plan& p = *plan_;
    if (p.add) {
        // Each site reads its own number alone, as the aligned read does, so it is written
        // at once.
        const Step& s = *p.add;
        const std::size_t c = p.base[s.b];
        if (s.kind == Step::Kind::IntArith) {
            const auto by = static_cast<std::uint64_t>(ints_[c]);
            for (std::size_t e = lo; e < hi; ++e) {
                const auto v = static_cast<std::uint64_t>(checked::saturating_i64(acc[e]));
                acc[e] = static_cast<double>(static_cast<std::int64_t>(s.op == BinOp::Add   ? v + by
                                                                       : s.op == BinOp::Sub ? v - by
                                                                                            : v * by));
            }
        } else {
            const double by = reals_[c];
            kernels::with_arith(s.op, [&](auto f) {
                for (std::size_t e = lo; e < hi; ++e)
                    acc[e] = f(acc[e], by);
            });
        }
        return true;
    }
    const std::uint32_t t = p.then;
    const bool is_int = regs_[t].ty == Ty::Int;
    for (std::size_t e = lo; e < hi; ++e) {
        for (std::uint32_t k : p.per_site)
            if (!run_lane(steps_[k], e))
                return false;
        const std::size_t at = p.base[t] + (e & p.mask[t]);
        p.out[e] = is_int ? static_cast<double>(ints_[at]) : reals_[at];
    }
    if (lo < hi)
        std::copy(p.out.begin() + static_cast<std::ptrdiff_t>(lo),
                  p.out.begin() + static_cast<std::ptrdiff_t>(hi), acc + lo);
    return true;
}

} // namespace glimmer::eval
