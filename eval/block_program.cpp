// Running a compiled block program a block of sites at a time: the steps over registers of
// one block, then the answer written in the field's layout. The compiler is in
// block_program_compile.cpp.
#include "eval/block_program.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/checked.h"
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
        std::int64_t* o = integer(r);
        for (std::size_t e = 0; e < n; ++e)
            o[e] = checked::saturating_i64(x[e]);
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

void BlockProgram::set_acc(const double* acc, std::int64_t acc_int) {
    if (block_ == 1) { // a fold's step: one number per register, written in place
        for (std::size_t k = 0; k < acc_regs_.size(); ++k) {
            const std::uint32_t r = acc_regs_[k];
            if (r == UINT32_MAX)
                continue;
            if (regs_[r].ty == Ty::Int)
                ints_[regs_[r].at] = acc_int;
            else
                reals_[regs_[r].at] = regs_[r].ty == Ty::Bool ? (acc[k] != 0.0 ? 1.0 : 0.0) : acc[k];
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
    if (block_ > 1) {
        fill(elem_reg_, x, i);
        return;
    }
    const Reg& r = regs_[elem_reg_];
    if (r.ty == Ty::Int)
        ints_[r.at] = i;
    else
        reals_[r.at] = r.ty == Ty::Bool ? (x != 0.0 ? 1.0 : 0.0) : x;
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
            if (regs_[s.out].ty == Ty::Int) {
                const std::int64_t* a = integer(s.a);
                const std::int64_t* b = integer(s.b);
                std::int64_t* o = integer(s.out);
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = c[e] != 0.0 ? a[e] : b[e];
            } else {
                const double* a = in(s.a);
                const double* b = in(s.b);
                double* o = real(s.out);
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = c[e] != 0.0 ? a[e] : b[e];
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
            const std::int64_t* a = integer(r);
            for (std::size_t e = 0; e < n; ++e)
                out[e] = static_cast<double>(a[e]);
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

} // namespace glimmer::eval
