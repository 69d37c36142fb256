/*
 * Compares and prints evaluation results, builds failures, and maintains the sorted,
 * duplicate-free names of a ReadSet. Insertion and merging both preserve that order, because the
 * binary searches and the union give wrong answers without it.
 */
#include "eval/result.h"

#include <algorithm>
#include <bit>

namespace glimmer::eval {

std::string EvalError::display() const {
    if (!raise)
        return message;
    return message + " — raise " + std::string(raise->knob) + ", stated at " + std::string(raise->stated_at);
}

bool operator==(const EvalResult& a, const EvalResult& b) {
    if (a.kind() != b.kind())
        return false;
    // Both sides have the same kind from here on, so one switch picks the right accessor for each
    // of them.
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

ReadSet::ReadSet(std::initializer_list<std::string> names) {
    for (const std::string& n : names)
        insert(n);
}

void ReadSet::insert(std::string_view name) {
    // Finds the first name not less than the new one, which is either the duplicate or the place
    // that keeps the order: b goes before c in a, c.
    auto it = std::lower_bound(names_.begin(), names_.end(), name);
    if (it == names_.end() || *it != name)
        names_.insert(it, std::string(name));
}

void ReadSet::merge(const ReadSet& other) {
    if (other.names_.empty())
        return;
    if (names_.empty()) {
        names_ = other.names_;
        return;
    }
    // The union is built apart because set_union may not write over its inputs. A name in both
    // sets comes out once, so a, b merged with b, c gives a, b, c, and the reserved sum is an
    // upper bound.
    std::vector<std::string> out;
    out.reserve(names_.size() + other.names_.size());
    std::set_union(names_.begin(), names_.end(), other.names_.begin(), other.names_.end(),
                   std::back_inserter(out));
    names_ = std::move(out);
}

bool ReadSet::contains(std::string_view name) const {
    return std::binary_search(names_.begin(), names_.end(), name);
}

EvalError fail(std::string message) {
    EvalError e;
    e.message = std::move(message);
    return e;
}

EvalError step_ceiling_failure(std::uint64_t ceiling) {
    EvalError e;
    e.message = "step ceiling: this cone cost more than " + std::to_string(ceiling) + " node visits";
    e.raise = RaiseHint{"STEP_CEILING", STEP_CEILING_AT};
    // Set by hand, since `fail` fills in the message alone.
    e.limit = true;
    return e;
}

bool same_scalar(const Value& a, const Value& b) {
    if (const auto* x = a.if_int()) {
        const auto* y = b.if_int();
        return y && *x == *y;
    }
    if (const auto* x = a.if_real()) {
        const auto* y = b.if_real();
        // Bits are compared rather than numbers: a NaN matches an identical NaN, and the two
        // signed zeros count as different.
        return y && std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
    }
    if (const auto* x = a.if_bool()) {
        const auto* y = b.if_bool();
        return y && *x == *y;
    }
    // Values other than these scalars count as different, even when their contents are equal.
    return false;
}

} // namespace glimmer::eval
