// The builtin call frame: a call's row, its argument count, then the row's case.
//
// Sections: the case table (every family's list, indexed by row once); the worded counts;
// the entries.
#include <array>
#include <memory>

#include "elab/builtins.h"
#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "eval/builtins/geometry.h"

namespace glimmer::eval {

namespace {

using builtins::BuiltinId;
using builtins::Family;

// ---- The case table ------------------------------------------------------------------------

struct FamilyList {
    Family family;
    std::span<const BuiltinCase> (*cases)();
};

// The frame's own case; see families.h.
const BuiltinCase FRAME_CASES[] = {{builtins::id::Project, &project}};
std::span<const BuiltinCase> frame_cases() {
    return FRAME_CASES;
}

constexpr FamilyList LISTS[] = {
    {Family::Arrays, &frame_cases},      {Family::Arrays, &arrays_cases},
    {Family::Fibers, &fibers_cases},     {Family::Spaces, &spaces_cases},
    {Family::Linalg, &linalg_cases},     {Family::Reductions, &reductions_cases},
    {Family::Geometry, &geometry_cases}, {Family::Intervals, &intervals_cases},
    {Family::Math, &math_cases},         {Family::Axes, &axes_cases},
    {Family::Text, &text_cases},         {Family::Maps, &maps_cases},
    {Family::Colour, &colour_cases},     {Family::Elements, &elements_cases},
};

// Every row's case by its id, and what was wrong with the lists. Built once, by whichever thread calls a builtin first; read-only after.
struct CaseTable {
    std::array<BuiltinCase::Run, builtins::id::COUNT> run{};
    std::vector<std::string> faults;
};

CaseTable build_table() {
    CaseTable t;
    for (const FamilyList& list : LISTS) {
        for (const BuiltinCase& c : list.cases()) {
            const builtins::Builtin& row = builtins::row(c.id);
            std::string named = "`" + std::string(row.name) + "`";
            if (row.family != list.family)
                t.faults.push_back(named + " is listed by a family other than its row's");
            if (t.run[c.id] || !c.run)
                t.faults.push_back(named + " is listed twice, or without a function");
            else
                t.run[c.id] = c.run;
        }
    }
    for (const builtins::Builtin& row : builtins::table())
        if (!t.run[row.id])
            t.faults.push_back("`" + std::string(row.name) + "` has no case in any family");
    return t;
}

const CaseTable& case_table() {
    static const CaseTable TABLE = build_table();
    return TABLE;
}

// ---- The worded counts ---------------------------------------------------------------------

// `metric` reads a symmetric matrix, or the upper triangle of a k×k form for k = 2..8.
bool metric_count(std::size_t n) {
    for (std::size_t k = 1; k <= 8; ++k)
        if (n == (k == 1 ? 1 : k * (k + 1) / 2))
            return true;
    return false;
}

// The row's count, in its own words for `.`, `metric` and `rot`; none when it is accepted.
std::optional<Msg> count_refusal(BuiltinId id, const builtins::Builtin& row, std::span<const Value> args) {
    if (id == builtins::id::Project) {
        if (args.size() != 2 || !args[1].if_str())
            return Msg("`.` reads a component by its name");
        return std::nullopt;
    }
    if (id == builtins::id::Metric) {
        if (!metric_count(args.size()))
            return "`metric`: two signatures — a symmetric `Mat`, which `diag([-1, 1, 1, 1])` states, or the "
                   "upper "
                   "triangle row-major, 3 components for 2 dimensions, 6 for 3, 10 for 4 — and this call "
                   "states " +
                   std::to_string(args.size());
        return std::nullopt;
    }
    if (id == builtins::id::Rot && args.size() == 2)
        return "`" + std::string(row.name) + "`: " + std::string(ROTATION_IS_ONE_VECTOR);
    if (auto ok = arity(row.name, args.size(), row.min_args, row.max_args); !ok)
        return std::move(ok).error();
    return std::nullopt;
}

} // namespace

// ---- The entries ---------------------------------------------------------------------------

Answer call_builtin(BuiltinId id, std::span<const Value> args) {
    const builtins::Builtin& row = builtins::row(id);
    if (auto refused = count_refusal(id, row, args))
        return std::move(*refused);
    BuiltinCase::Run run = case_table().run[id];
    if (!run) // a fault of the lists, which `case_faults` reports and the tests check
        return "`" + std::string(row.name) + "`: this builtin has no case to run";
    return run(row.name, args);
}

Answer call_builtin(std::string_view name, std::span<const Value> args) {
    auto id = builtins::find(name);
    if (!id)
        return "unknown function `" + std::string(name) + "`";
    return call_builtin(*id, args);
}

std::vector<std::string> case_faults() {
    return case_table().faults;
}

} // namespace glimmer::eval
