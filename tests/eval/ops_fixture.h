/*
 * Shortens a test of an operator or builtin to its input and its expected answer. Small builders
 * wrap numbers, lists and flat runs of components as Values, the field builders by way of F and
 * array. An Answer is then opened by ok or err, each of which records a failure if it is of the
 * other kind and returns a default, so the test runs on. Values are compared through their
 * debug_text, so two match when they print alike.
 */
#pragma once
// Values for the operator tables: numbers, fields of any fiber over any box, and readers of
// an answer as a value or a refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "eval/entries.h"
#include "eval/ops/ops.h"
#include "tests/fixtures/numbers.h"
#include "value/value.h"

namespace glimmer::eval::opstest {

inline Value I(int64_t n) { return Value::integer(n); }
inline Value R(double x) { return Value::real(x); }
inline Value B(bool t) { return Value::boolean(t); }
inline Value S(std::string s) { return Value::str(std::move(s)); }

// A builtin called by name on these arguments.
inline Answer call(std::string_view name, std::vector<Value> args) { return call_builtin(name, args); }
inline Value list(std::vector<Value> items) { return Value::list(std::move(items)); }
inline Value L(std::vector<Value> items) { return Value::list(std::move(items)); }
inline Elem vec2() { return Elem::vec_of(Elem::real(), 2); }

// cos 45° = sin 45°, and the tolerance of the rotation tests.
inline const double C45 = std::sqrt(0.5);
inline constexpr double TOL = 1e-15;

inline constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
inline constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
using glimmer::testing::INF;
using glimmer::testing::NaN;
using glimmer::testing::PI;

// The caller keeps data in step with shape and fiber, site by site: shape {2} of vec3 takes six
// numbers. An empty start puts the box at the origin.
inline ArrayData array(Elem elem, std::vector<uint64_t> shape, Components data,
                       std::vector<int64_t> start = {}) {
    return ArrayData{std::move(shape), std::move(elem), std::move(data), std::move(start)};
}
// A field kept as an Array value even at rank 0.
inline Value F(Elem elem, std::vector<uint64_t> shape, Components data, std::vector<int64_t> start = {}) {
    // Naming the variant's alternative stores the array pointer directly, with no choice left to a
    // conversion.
    return Value(Value::Variant(std::in_place_type<std::shared_ptr<const ArrayData>>,
                                std::make_shared<const ArrayData>(array(std::move(elem), std::move(shape),
                                                                        std::move(data), std::move(start)))));
}
// A rank-1 field of one-component sites.
inline Value reals(Components xs, int64_t start = 0) {
    // The size is read before xs is moved from, since the order in which call arguments are
    // evaluated is not fixed.
    uint64_t n = xs.size();
    return F(Elem::real(), {n}, std::move(xs), start ? std::vector<int64_t>{start} : std::vector<int64_t>{});
}
inline Value ints(Components xs) {
    uint64_t n = xs.size();
    return F(Elem::integer(), {n}, std::move(xs));
}
inline Value bools(Components xs) {
    uint64_t n = xs.size();
    return F(Elem::boolean(), {n}, std::move(xs));
}
inline Elem vec3() { return Elem::vec_of(Elem::real(), 3); }
inline Elem ivec3() { return Elem::vec_of(Elem::integer(), 3); }

inline Value ok(const Answer& a) {
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
    return a.ok() ? a.value() : Value();
}
inline std::string err(const Answer& a) {
    EXPECT_FALSE(a.ok()) << "answered " << (a.ok() ? debug_text(a.value()) : "");
    return a.ok() ? std::string() : a.error();
}
// The reference points into the array v holds, so something must keep that array alive while it is
// used. The static default gives a lasting target when v is no array.
inline const ArrayData& arr(const Value& v) {
    static const ArrayData none;
    EXPECT_TRUE(v.if_array()) << debug_text(v);
    return v.if_array() ? *v.if_array() : none;
}
inline bool starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
inline ::testing::AssertionResult same(const Value& got, const Value& want) {
    if (debug_text(got) == debug_text(want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << debug_text(got) << "\nwant " << debug_text(want);
}

} // namespace glimmer::eval::opstest
