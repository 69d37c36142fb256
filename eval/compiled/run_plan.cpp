// Planning a fold's walk of one block that changes one run of sites per step, and finding
// those runs: the comparisons that bound a run, searched over the site's numbers. The steps
// in place that take the runs are in block_program.cpp, beside the other runs of the steps.
#include "eval/compiled/block_program.h"

#include <algorithm>
#include <cmath>

#include "eval/ops/kernels.h"

namespace glimmer::eval {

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
        block::for_each_input(s, reads_, [&](std::uint32_t r) { in.push_back(r); });
        return in;
    };

    RunPlan plan;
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
        plan.bounds.push_back(RunPlan::Bound{s.op, u, v, left, small_side == up, first, per_site});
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
    for (const RunPlan::Bound& bound : plan.bounds)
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
std::size_t BlockProgram::run_end(const RunPlan::Bound& bound, double x) const {
    const double* site = reals_.data() + plan_->base[bound.site];
    return kernels::with_binary(bound.op, [&](auto f) {
        return end_from(bound.first, bound.per_site, x, block_, [&](std::size_t e) {
            return ((bound.left ? f(x, site[e]) : f(site[e], x)) != 0.0) == bound.from_first;
        });
    });
}

void BlockProgram::find_runs(const double* xs, std::size_t n) {
    RunPlan& p = *plan_;
    const auto all = static_cast<std::uint32_t>(block_);
    for (std::size_t j = 0; j < n; ++j)
        p.runs[j] = {0, all};
    // A comparison at a time over every element, so that its test is chosen once.
    for (const RunPlan::Bound& bound : p.bounds) {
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

} // namespace glimmer::eval
