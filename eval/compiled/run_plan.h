#pragma once
// The plan of a fold's walk of one block whose answer is `if c then t else acc[site]`, c an
// `and` of comparisons between a number of the step and a number of the site alone that rises
// or falls along the walk (or truths of the step): c then holds on one run of sites, found by
// searching the site's numbers, and only that run changes (a histogram's bins). The plan is
// made by BlockProgram::plan_runs (run_plan.cpp) from the program's steps after its first
// step, and read by the program's steps in place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "eval/compiled/block_ops.h"

namespace glimmer::eval {

struct RunPlan {
    // A comparison that bounds the run.
    struct Bound {
        BinOp op;              // the comparison
        std::uint32_t x, site; // its registers: the step's number, the site's numbers
        bool left;             // the step's number is its left operand
        bool from_first;       // it holds on a run from the first site (else to the last)
        // Where along the walk a number lies, were the site's numbers evenly spaced: the
        // search starts there, and steps on to the run's end.
        double first, per_site;
    };
    std::vector<Bound> bounds;
    std::vector<std::uint32_t> all_or_none; // truth registers that hold at every site or none
    // The steps to take once per step (their numbers are one for every site, kept in the
    // registers' first place) and at each site of the run.
    std::vector<std::uint32_t> once, per_site;
    std::uint32_t then = 0;            // t's register
    std::vector<std::uint8_t> uniform; // per register: one number for every site
    // Per register, where its block starts in the Reals or Ints, and what of a site's place
    // in the block it keeps: none for one number for every site (its first place).
    std::vector<std::size_t> base, mask;
    std::vector<double> out; // t at the run's sites, before they are written
    // The runs of the steps ahead can be found at once from their elements alone: the
    // condition compares the element itself, a Real, and nothing else of the step.
    bool ahead = false;
    bool elem_per_site = false; // t reads the element
    // t is `acc[site] op c`, c one number for every site (a count, a weight): each site of
    // the run read and written in place, with no step taken per site.
    std::optional<block::Step> add;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs; // find_runs's, per step

    // The place of register r at site e of the block.
    std::size_t place(std::uint32_t r, std::size_t e) const { return base[r] + (e & mask[r]); }
};

} // namespace glimmer::eval
