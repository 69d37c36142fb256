// Running a compiled block program a block of sites at a time: the steps over registers of
// one block, then the answer written in the field's layout. The compiler is in
// block_program_compile.cpp.
#include "eval/compiled/block_program.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/checked.h"
#include "eval/evaluator.h"
#include "eval/ops/kernels.h"
#include "eval/ops/scalar.h"
#include "eval/ops/wide.h"
#include "value/cmap.h"

namespace glimmer::eval {

namespace {

template <class A, class O, class F> void map_n(const A* a, O* __restrict o, std::size_t n, F f) {
    for (std::size_t i = 0; i < n; ++i)
        o[i] = f(a[i]);
}
template <class A, class O, class F> void zip(const A* a, const A* b, O* __restrict o, std::size_t n, F f) {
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

// The flat place in f of the site whose coordinate on axis a is coord(a); none when the site
// lies outside f's box. A coordinate below its axis's start wraps to a huge offset, so one
// unsigned test per axis finds every site outside.
template <class Coord> std::optional<std::uint64_t> offset_in(const ArrayData& f, Coord coord) {
    std::uint64_t at = 0;
    for (std::size_t a = 0; a < f.rank(); ++a) {
        const std::uint64_t off = static_cast<std::uint64_t>(coord(a)) -
                                  static_cast<std::uint64_t>(f.start.empty() ? 0 : f.start[a]);
        if (off >= f.shape[a])
            return std::nullopt;
        at = at * f.shape[a] + off;
    }
    return at;
}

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
            o[e] = scalar::truth(x[e]);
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
        std::fill_n(real(r), block_, regs_[r].ty == Ty::Bool ? scalar::truth(x) : x);
}

// The accumulator's number k into a register's place of type `ty`, as a step reads it: a
// product's Int field as its stored number reads (saturated), a truth as 1 or 0.
[[gnu::always_inline]] inline void BlockProgram::put_acc(Ty ty, std::uint32_t at, const double* acc, std::size_t k,
                                                         std::int64_t acc_int) {
    if (ty == Ty::Int)
        ints_[at] = acc_product_ ? scalar::stored_int(acc[k]) : acc_int;
    else
        reals_[at] = ty == Ty::Bool ? scalar::truth(acc[k]) : acc[k];
}

void BlockProgram::set_acc(const double* acc, std::int64_t acc_int) {
    acc_now_ = acc;
    if (block_ == 1) { // a fold's step: one number per register, written in place
        for (const auto& [k, r] : acc_reads_)
            put_acc(regs_[r].ty, regs_[r].at, acc, k, acc_int);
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
        reals_[at] = r.ty == Ty::Bool ? scalar::truth(x) : x;
}

// Step s at one site: the one-site run of a fold's step and a site of a planned run both take
// their steps here, with the scalar operations every run of the program computes.
template <class Place> bool BlockProgram::site_step(const Step& s, std::size_t e, Place place) {
    double* re = reals_.data();
    std::int64_t* in = ints_.data();
    auto real = [&](std::uint32_t r) { return re[place(r)]; };
    auto integer = [&](std::uint32_t r) { return in[place(r)]; };
    auto set_real = [&](double x) { re[place(s.out)] = x; };
    auto set_int = [&](std::int64_t i) { in[place(s.out)] = i; };
    switch (s.kind) {
    case Step::Kind::Item:
        return false; // a field's values at a block of sites: `run`'s
    case Step::Kind::IntArith: {
        const std::int64_t a = integer(s.a), b = integer(s.b);
        set_int(kernels::with_int_arith(s.op, [&](auto f) { return f(a, b); }));
        break;
    }
    case Step::Kind::ToReal:
        set_real(static_cast<double>(integer(s.a)));
        break;
    case Step::Kind::RealArith:
    case Step::Kind::Compare:
    case Step::Kind::Truth: {
        const double a = real(s.a), b = real(s.b);
        set_real(kernels::with_binary(s.op, [&](auto f) { return f(a, b); }));
        break;
    }
    case Step::Kind::Not:
        set_real(scalar::negate_truth(real(s.a)));
        break;
    case Step::Kind::NegInt:
        set_int(scalar::neg_int(integer(s.a)));
        break;
    case Step::Kind::NegReal:
        set_real(-real(s.a));
        break;
    case Step::Kind::Select:
        if (regs_[s.out].ty == Ty::Int)
            set_int(scalar::select(real(s.c), integer(s.a), integer(s.b)));
        else
            set_real(scalar::select(real(s.c), real(s.a), real(s.b)));
        break;
    case Step::Kind::Real:
        set_real(kernels::real_at(s.fn, real(s.a)));
        break;
    case Step::Kind::AbsInt:
        set_int(scalar::abs_int(integer(s.a)));
        break;
    case Step::Kind::Atan2:
        set_real(std::atan2(real(s.a), real(s.b)));
        break;
    case Step::Kind::Gather: {
        const Read& r = reads_[s.index];
        const ArrayData& f = r.acc ? *acc_field_ : *r.field;
        // A read at the walked site of a field over the box reads the site's own place.
        std::uint64_t at = e;
        if (!r.aligned) {
            std::optional<std::uint64_t> found = offset_in(f, [&](std::size_t a) { return integer(r.coords[a]); });
            if (!found)
                return false;
            at = *found;
        }
        const double x = f.data[at];
        if (regs_[s.out].ty == Ty::Int)
            set_int(scalar::stored_int(x));
        else
            set_real(regs_[s.out].ty == Ty::Bool ? scalar::truth(x) : x);
        break;
    }
    case Step::Kind::Lookup: {
        const block::Lookup& lookup = *lookups_[s.index];
        const auto key = elem_value_ ? elem_value_->if_str() : std::nullopt;
        if (!key)
            return false;
        const block::Lookup::Entry* found = lookup.entries.find(*key);
        if (!found)
            return false;
        const block::Lookup::Entry& entry = *found;
        if (lookup.acc) {
            // As put_acc reads a Map's number: an Int as its stored float, a truth as 1 or 0.
            const double x = acc_now_[entry.place];
            if (regs_[s.out].ty == Ty::Int)
                set_int(scalar::stored_int(x));
            else
                set_real(regs_[s.out].ty == Ty::Bool ? scalar::truth(x) : x);
        } else if (regs_[s.out].ty == Ty::Int) {
            set_int(entry.i);
        } else {
            set_real(entry.x);
        }
        break;
    }
    }
    return true;
}

// One site, with no coordinates: a fold's step, its steps on one number each.
bool BlockProgram::run_one(double* out) {
    for (const Step& s : steps_) {
        if (s.kind == Step::Kind::Item)
            return run(0, 1, out); // a walk's item: not a fold's step
        if (!site_step(s, 0, [&](std::uint32_t r) { return regs_[r].at; }))
            return false;
    }
    if (colour_ != Colour::None)
        return run(0, 1, out);
    if (answers_int()) {
        out[0] = static_cast<double>(ints_[regs_[answer_[0]].at]);
        return true;
    }
    for (std::size_t k = 0; k < answer_.size(); ++k)
        out[k] = reals_[regs_[answer_[k]].at];
    return true;
}

void BlockProgram::advance(double* acc, std::int64_t& acc_int, bool held) {
    flat_->run(reals_.data(), ints_.data(), acc, acc_int, held, true);
}

std::size_t BlockProgram::advance_over(double* acc, std::int64_t& acc_int, bool held, const double* xs,
                                       std::int64_t start, std::uint64_t first, std::size_t n,
                                       const Evaluator& ev, double* rows) {
    const FlatStep& flat = *flat_;
    const std::size_t width = flat.width();
    const bool elem = elem_reg_ != UINT32_MAX;
    const Ty elem_ty = elem ? regs_[elem_reg_].ty : Ty::Real;
    const std::uint32_t elem_at = elem ? regs_[elem_reg_].at : 0;
    // A Real element read from a field, the common case, written without asking more.
    double* const real_elem = elem && xs && elem_ty == Ty::Real ? &reals_[elem_at] : nullptr;
    const CancelFlags cancel = ev.cancel_flags();
    for (std::size_t j = 0; j < n; ++j) {
        if (j > 0 && cancel.raised()) {
            flat.keep_answer(reals_.data(), ints_.data(), acc, acc_int);
            return j;
        }
        if (real_elem) {
            *real_elem = xs[first + j];
        } else if (elem) {
            // As set_elem writes the element.
            if (xs) {
                const double x = xs[first + j];
                if (elem_ty == Ty::Int)
                    ints_[elem_at] = scalar::stored_int(x);
                else
                    reals_[elem_at] = elem_ty == Ty::Bool ? scalar::truth(x) : x;
            } else {
                const auto i = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + first + j);
                if (elem_ty == Ty::Int)
                    ints_[elem_at] = i;
                else
                    reals_[elem_at] = elem_ty == Ty::Bool ? (i != 0 ? 1.0 : 0.0) : static_cast<double>(i);
            }
        }
        flat.run(reals_.data(), ints_.data(), acc, acc_int, held || j > 0, rows || j + 1 == n);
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
        bool v = (s.kind == Step::Kind::Gather && reads_[s.index].acc) || s.kind == Step::Kind::Lookup;
        block::for_each_input(s, reads_, [&](std::uint32_t r) { v = v || reg_varies[r]; });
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
        case Step::Kind::IntArith:
            kernels::with_int_arith(s.op, [&](auto f) { zip(integer(s.a), integer(s.b), integer(s.out), n, f); });
            break;
        case Step::Kind::ToReal:
            to_reals(integer(s.a), real(s.out), n);
            break;
        case Step::Kind::RealArith:
        case Step::Kind::Compare:
        case Step::Kind::Truth:
            kernels::with_binary(s.op, [&](auto f) { zip(in(s.a), in(s.b), real(s.out), n, f); });
            break;
        case Step::Kind::Not:
            map_n(in(s.a), real(s.out), n, [](double x) { return scalar::negate_truth(x); });
            break;
        case Step::Kind::NegInt:
            map_n(integer(s.a), integer(s.out), n, [](std::int64_t x) { return scalar::neg_int(x); });
            break;
        case Step::Kind::NegReal:
            map_n(in(s.a), real(s.out), n, [](double x) { return -x; });
            break;
        case Step::Kind::Select: {
            const double* c = in(s.c);
            // Both branches read at every site, so that the loop has no branch of its own.
            if (regs_[s.out].ty == Ty::Int) {
                const std::int64_t* a = integer(s.a);
                const std::int64_t* b = integer(s.b);
                std::int64_t* o = integer(s.out);
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = scalar::select(c[e], a[e], b[e]);
            } else {
                const double* a = in(s.a);
                const double* b = in(s.b);
                double* o = real(s.out);
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = scalar::select(c[e], a[e], b[e]);
            }
            break;
        }
        case Step::Kind::Real:
            kernels::apply_real(s.fn, in(s.a), real(s.out), n);
            break;
        case Step::Kind::AbsInt:
            map_n(integer(s.a), integer(s.out), n, [](std::int64_t x) { return scalar::abs_int(x); });
            break;
        case Step::Kind::Atan2:
            zip(in(s.a), in(s.b), real(s.out), n, [](double y, double x) { return std::atan2(y, x); });
            break;
        case Step::Kind::Lookup:
            // A fold's step of one site alone reads a Map by its element (run_one).
            whole = false;
            break;
        case Step::Kind::Gather: {
            const Read& r = reads_[s.index];
            const ArrayData& f = r.acc ? *acc_field_ : *r.field;
            if (r.aligned) {
                take_run(s.out, f.data.data() + from, n);
                break;
            }
            // The flat offset of each site's read, axis by axis, as offset_in finds one; a
            // block with a site outside the box is the interpreter's to word.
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
                    o[e] = scalar::stored_int(x[at[e]]);
            } else if (regs_[s.out].ty == Ty::Bool) {
                double* o = real(s.out);
                for (std::size_t e = 0; e < n; ++e)
                    o[e] = scalar::truth(x[at[e]]);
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

// ---- Steps in place of a planned walk (run_plan.h) -------------------------------------------

// body(change), change(x) the run's `acc[site] op c` of one stored number (RunPlan::add), its
// operator chosen here once. An Int accumulator's numbers are stored numbers, read as Ints.
template <class Body> decltype(auto) BlockProgram::with_add(Body&& body) {
    const Step& s = *plan_->add;
    const std::size_t c = plan_->base[s.b];
    if (s.kind == Step::Kind::IntArith) {
        const std::int64_t by = ints_[c];
        return kernels::with_int_arith(s.op, [&](auto f) {
            return body([&](double x) { return static_cast<double>(f(scalar::stored_int(x), by)); });
        });
    }
    const double by = reals_[c];
    return kernels::with_arith(s.op, [&](auto f) { return body([&](double x) { return f(x, by); }); });
}

bool BlockProgram::step_in_place(double* acc) {
    RunPlan& p = *plan_;
    const double* reals = reals_.data();
    for (std::uint32_t k : p.once)
        if (!site_step(steps_[k], 0, [&](std::uint32_t r) { return p.place(r, 0); }))
            return false;
    std::size_t lo = 0, hi = block_;
    for (std::uint32_t r : p.all_or_none)
        if (reals[p.base[r]] == 0.0)
            hi = 0;
    // Each comparison holds on a run from the first site (the site's numbers on the side of
    // the step's number that it asks for come first) or to the last.
    for (const RunPlan::Bound& bound : p.bounds) {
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

bool BlockProgram::step_in_place(double* acc, std::size_t k) {
    const auto [lo, hi] = plan_->runs[k];
    return change_run(acc, lo, hi);
}

std::size_t BlockProgram::steps_in_place(double* acc, std::size_t k, std::size_t n, const Evaluator& ev,
                                         bool& whole) {
    RunPlan& p = *plan_;
    const CancelFlags cancel = ev.cancel_flags();
    whole = true;
    if (!p.add) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j > 0 && cancel.raised())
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
    return with_add([&](auto change) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j > 0 && cancel.raised())
                return j;
            const auto [lo, hi] = p.runs[k + j];
            for (std::size_t e = lo; e < hi; ++e)
                acc[e] = change(acc[e]);
        }
        return n;
    });
}

// t at the sites lo..hi, written into the accumulator's numbers once every one is known.
bool BlockProgram::change_run(double* acc, std::size_t lo, std::size_t hi) {
    RunPlan& p = *plan_;
    if (p.add) {
        // Each site reads its own number alone, as the aligned read does, so it is written
        // at once.
        with_add([&](auto change) {
            for (std::size_t e = lo; e < hi; ++e)
                acc[e] = change(acc[e]);
        });
        return true;
    }
    const std::uint32_t t = p.then;
    const bool is_int = regs_[t].ty == Ty::Int;
    for (std::size_t e = lo; e < hi; ++e) {
        for (std::uint32_t k : p.per_site)
            if (!site_step(steps_[k], e, [&](std::uint32_t r) { return p.place(r, e); }))
                return false;
        const std::size_t at = p.place(t, e);
        p.out[e] = is_int ? static_cast<double>(ints_[at]) : reals_[at];
    }
    if (lo < hi)
        std::copy(p.out.begin() + static_cast<std::ptrdiff_t>(lo),
                  p.out.begin() + static_cast<std::ptrdiff_t>(hi), acc + lo);
    return true;
}

} // namespace glimmer::eval
