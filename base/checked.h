#pragma once
// Checked integer arithmetic for sizes, counts, indices and shifts that come from
// documents, data files and command lines. Every operation answers none on overflow;
// the caller words the refusal.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace glimmer::checked {

template <typename T> std::optional<T> add(T a, T b) {
    T out;
    if (__builtin_add_overflow(a, b, &out))
        return std::nullopt;
    return out;
}

template <typename T> std::optional<T> sub(T a, T b) {
    T out;
    if (__builtin_sub_overflow(a, b, &out))
        return std::nullopt;
    return out;
}

template <typename T> std::optional<T> mul(T a, T b) {
    T out;
    if (__builtin_mul_overflow(a, b, &out))
        return std::nullopt;
    return out;
}

template <typename T> std::optional<T> neg(T a) { return sub<T>(T(0), a); }

// The sum, or T's largest value when it overflows: for counts that only need to be known
// up to a bound.
template <typename T> T saturating_add(T a, T b) {
    return add<T>(a, b).value_or(std::numeric_limits<T>::max());
}

// Product of extents, none when it overflows T.
template <typename T> std::optional<T> product(std::span<const T> xs) {
    T acc = 1;
    for (T x : xs) {
        auto next = mul<T>(acc, x);
        if (!next)
            return std::nullopt;
        acc = *next;
    }
    return acc;
}

// Narrowing that refuses values outside the target range.
template <typename To, typename From> std::optional<To> narrow(From x) {
    if constexpr (std::is_signed_v<From> == std::is_signed_v<To>) {
        if (x < static_cast<From>(std::numeric_limits<To>::min()) ||
            x > static_cast<From>(std::numeric_limits<To>::max()))
            return std::nullopt;
    } else if constexpr (std::is_signed_v<From>) {
        if (x < 0 || static_cast<std::make_unsigned_t<From>>(x) > std::numeric_limits<To>::max())
            return std::nullopt;
    } else {
        if (x > static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max()))
            return std::nullopt;
    }
    return static_cast<To>(x);
}

// A float to a 64-bit integer by truncation toward zero, saturating at the ends of the
// range; NaN gives 0. Used wherever a real becomes an integer without a refusal.
inline int64_t saturating_i64(double x) {
    if (std::isnan(x))
        return 0;
    if (x >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// A float to a 64-bit integer when it is integral and in range, none otherwise.
inline std::optional<int64_t> exact_i64(double x) {
    if (!std::isfinite(x) || std::trunc(x) != x)
        return std::nullopt;
    if (x >= 9223372036854775808.0 || x < -9223372036854775808.0)
        return std::nullopt;
    return static_cast<int64_t>(x);
}

} // namespace glimmer::checked
