/*
 * Compares and prints evaluation outcomes, builds the failures they carry, and keeps the names of
 * the ports a computation read. The failure makers return an EvalError, which converts to an
 * EvalResult wherever a result is wanted. ReadSet keeps its names sorted and free of duplicates,
 * which its searches and unions rely on, and a change installs a new vector, so other sets holding
 * the old one are unaffected.
 */
#include "eval/outcome.h"

#include <algorithm>
#include <bit>
#include <variant>

#include "base/budget.h"

namespace glimmer::eval {

std::string EvalError::display() const {
    if (!raise)
        return message;
    return message + " — raise " + std::string(raise->knob) + ", stated at " + std::string(raise->stated_at);
}

// The accessors call this before they touch the union, since reading the member that is not alive
// would be undefined.
void EvalResult::wrong_kind() {
    throw std::bad_variant_access();
}

bool operator==(const EvalResult& a, const EvalResult& b) {
    if (a.kind() != b.kind())
        return false;
    // The kinds are equal here, so neither accessor can throw. Errors compare by content, origin
    // and raise hint included, not by pointer.
    switch (a.kind()) {
    case EvalResult::Kind::Value:
        return a.value() == b.value();
    case EvalResult::Kind::Error:
        return a.error() == b.error();
    case EvalResult::Kind::Cancelled:
        return true;
    }
    return false;
}

std::string debug_text(const EvalResult& r) {
    switch (r.kind()) {
    case EvalResult::Kind::Value:
        return "Value(" + debug_text(r.value()) + ")";
    case EvalResult::Kind::Error:
        return "Error(" + r.error().display() + ")";
    case EvalResult::Kind::Cancelled:
        return "Cancelled";
    }
    return "";
}

// Stands in for a null names_, so a default set needs no allocation and its iterators are still
// valid.
const std::vector<std::string> ReadSet::NONE;

ReadSet::ReadSet(std::initializer_list<std::string> names) {
    for (const std::string& n : names)
        insert(n);
}

void ReadSet::insert(std::string_view name) {
    const std::vector<std::string>& now = names();
    auto it = std::lower_bound(now.begin(), now.end(), name);
    if (it != now.end() && *it == name)
        return;
    // With names a and c, inserting b finds c, then copies a, adds b and copies c. The old vector
    // must live until the final assignment, because `it` points into it.
    auto next = std::make_shared<std::vector<std::string>>();
    next->reserve(now.size() + 1);
    next->insert(next->end(), now.begin(), it);
    next->emplace_back(name);
    next->insert(next->end(), it, now.end());
    names_ = std::move(next);
}

void ReadSet::merge(const ReadSet& other) {
    if (other.empty() || other.names_ == names_)
        return;
    if (empty()) {
        names_ = other.names_;
        return;
    }
    // Neither set is empty, so both pointers are non-null. If one set contains the other, the
    // larger vector is kept or adopted as it is, which saves an allocation and keeps `shares`
    // true.
    const std::vector<std::string>& a = *names_;
    const std::vector<std::string>& b = *other.names_;
    if (std::includes(a.begin(), a.end(), b.begin(), b.end()))
        return;
    if (std::includes(b.begin(), b.end(), a.begin(), a.end())) {
        names_ = other.names_;
        return;
    }
    auto out = std::make_shared<std::vector<std::string>>();
    out->reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(*out));
    names_ = std::move(out);
}

bool ReadSet::contains(std::string_view name) const {
    return std::binary_search(begin(), end(), name);
}

EvalError fail(std::string message, ErrorKind kind) {
    EvalError e;
    e.message = std::move(message);
    e.kind = kind;
    return e;
}

EvalError out_of_memory(const std::bad_alloc& e) {
    return fail(glimmer::budget::exhausted(e), ErrorKind::Memory);
}

EvalResult answered(Result<Value, Msg> answer) {
    if (answer.ok())
        return std::move(answer).value();
    // The kind stays `Failed`, so a refusal does not count as a limit.
    return fail(std::move(answer).error());
}

EvalError step_ceiling_failure(std::uint64_t ceiling) {
    EvalError e;
    e.message = "step ceiling: this cone cost more than " + std::to_string(ceiling) + " node visits";
    e.raise = RaiseHint{"STEP_CEILING", STEP_CEILING_AT};
    e.kind = ErrorKind::StepCeiling;
    return e;
}

EvalError fold_cap_failure(std::string_view header, std::int64_t cap) {
    EvalError e = fail("`" + std::string(header) + "`: `max_iter` reached — " + std::to_string(cap) +
                           " iteration(s) without the driver exhausting or the guard falsifying",
                       ErrorKind::IterationCap);
    e.raise = RaiseHint{MAX_ITER_KNOB, MAX_ITER_AT};
    return e;
}

EvalError fold_history_failure(std::uint64_t limit, std::uint64_t steps) {
    // The shift turns bytes into whole MiB, rounding down: 268435456 prints as 256.
    EvalError e = fail("`fold`: the history would hold more than " + std::to_string(limit >> 20) +
                           " MiB after " + std::to_string(steps) +
                           " step(s) — state a smaller `max_iter`, or use `reduce` for the last value only",
                       ErrorKind::IterationCap);
    // No raise hint: a larger `max_iter` only lets the history grow further, and a message
    // that advised both ways would leave the author to choose between them.
    return e;
}

bool same_scalar(const Value& a, const Value& b) {
    if (const auto* x = a.if_int()) {
        const auto* y = b.if_int();
        return y && *x == *y;
    }
    if (const auto* x = a.if_real()) {
        const auto* y = b.if_real();
        // Comparing bits makes a NaN the same as itself, while 0.0 and -0.0 differ.
        return y && std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
    }
    if (const auto* x = a.if_bool()) {
        const auto* y = b.if_bool();
        return y && *x == *y;
    }
    return false;
}

} // namespace glimmer::eval
