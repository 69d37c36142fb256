#include "value/nav.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace glimmer::nav {

namespace {

// ⌊x⌋ as a 32-bit integer, saturating; NaN gives 0.
int32_t floor_i32(double x) {
    double f = std::floor(x);
    if (std::isnan(f))
        return 0;
    if (f >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (f <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(f);
}

// Floor division of integers, rounding toward negative infinity.
int64_t div_floor(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

double pow10(double x) {
    return std::pow(10.0, x);
}

std::vector<double> log_ticks(uint64_t n, double a, double b) {
    // a and b are finite logarithms of 64-bit floats, so they lie within about ±324.
    int64_t l = static_cast<int64_t>(std::floor(b));
    int64_t o = static_cast<int64_t>(std::ceil(a));
    if (l - o < 1) {
        std::vector<double> out = nice_ticks(n, a, b);
        for (double& t : out)
            t = pow10(t);
        return out;
    }
    int64_t count = static_cast<int64_t>(std::max<uint64_t>(n, 1));
    int64_t r = (l - o) / count + 1;
    int64_t t = r < 2      ? 1
                : r == 2   ? 2
                : r <= 5   ? 5
                : r <= 10  ? 10
                : r <= 20  ? 20
                : r <= 50  ? 50
                : r <= 100 ? 100
                           : r;
    int64_t first = -div_floor(-o, t) * t; // the least multiple of t not below o
    std::vector<double> out;
    for (int64_t k = first; k <= l; k += t) {
        double v = pow10(static_cast<double>(k));
        if (v > 0.0 && std::isfinite(v))
            out.push_back(v);
    }
    return out;
}

struct Next {
    double lo;
    double hi;
};

// The new ends of one axis before the checks; p0 is the anchor (or the pan's start) and p1 the
// pan's end on this axis.
Next moved(const Axis& ax, Gesture::Kind kind, double p0, double p1, double f) {
    auto [lo, hi] = *ax.range;
    if (!ax.log_scale) {
        double s = hi - lo;
        if (kind == Gesture::Kind::Pan) {
            double nlo = lo + (p0 - p1) * s;
            return {nlo, nlo + s};
        }
        double c = lo + p0 * s;
        return {c + f * (lo - c), c + f * (hi - c)};
    }
    // In decades; every end goes through 10^x and back, so an end beyond the floats stops
    // being finite and the axis is not written.
    double u = std::log10(lo);
    double v = std::log10(hi);
    double d = v - u;
    if (kind == Gesture::Kind::Pan) {
        double nlo = std::log10(pow10(u + p0 * d)) - p1 * d;
        return {nlo, std::log10(pow10(nlo + d))};
    }
    double m = std::log10(pow10(u + p0 * d));
    return {std::log10(pow10(m + f * (u - m))), std::log10(pow10(m + f * (v - m)))};
}

std::optional<NavWrite> axis_write(const Axis& ax, Gesture::Kind kind, double p0, double p1, double f) {
    if (!ax.port || !ax.range)
        return std::nullopt;
    Next n = moved(ax, kind, p0, p1, f);
    if (!std::isfinite(n.lo) || !std::isfinite(n.hi))
        return std::nullopt;
    double limit = ax.log_scale ? 300.0 : 1e300;
    double lo = std::clamp(n.lo, -limit, limit);
    double hi = std::clamp(n.hi, -limit, limit);
    if (!(lo < hi))
        return std::nullopt;
    if (ax.log_scale) {
        lo = pow10(lo);
        hi = pow10(hi);
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo > 0.0) || !(lo < hi))
            return std::nullopt;
    }
    return NavWrite{*ax.port, {lo, hi}};
}

} // namespace

std::vector<double> nice_ticks(uint64_t count, double lo, double hi) {
    double n = static_cast<double>(std::max<uint64_t>(count, 1));
    double raw = (hi - lo) / n;
    double m = pow10(std::floor(std::log10(raw)));
    if (m == 0.0 || !std::isfinite(m))
        return {};
    double r = raw / m;
    double nice = r < 1.5 ? 1.0 : r < 3.0 ? 2.0 : r < 7.0 ? 5.0 : 10.0;
    double step = m * nice;
    int32_t decimals = std::clamp<int32_t>(2 - std::max(floor_i32(std::log10(step)), -2147483646), 0, 12);
    double scale = pow10(decimals);
    double first = std::ceil(lo / step);
    double last = std::floor(hi / step + 1e-9);
    if (!std::isfinite(first) || !std::isfinite(last) || first > last)
        return {};
    // The rule bounds the index span by about 1.5 × n. Far from zero the indices exceed the
    // integers a double holds exactly, so the quotients may stray by a few units: walk an
    // offset from the first index, and refuse a span the rule cannot have produced.
    double span = last - first;
    if (span > 4.0 * n + 64.0)
        return {};
    std::vector<double> out;
    out.reserve(static_cast<size_t>(span) + 1);
    for (uint64_t i = 0; i <= static_cast<uint64_t>(span); ++i) {
        double k = first + static_cast<double>(i);
        out.push_back(std::round(k * step * scale) / scale);
    }
    return out;
}

std::vector<double> ticks(uint64_t count, bool log, double lo, double hi) {
    if (count > MAX_TICK_COUNT)
        return {};
    if (!log) {
        if (lo < hi && std::isfinite(lo) && std::isfinite(hi))
            return nice_ticks(count, lo, hi);
        return {};
    }
    double a = std::log10(lo);
    double b = std::log10(hi);
    if (std::isfinite(a) && std::isfinite(b) && a < b)
        return log_ticks(count, a, b);
    return {};
}

std::vector<NavWrite> writes(const Axis& x, const Axis& y, const Gesture& g) {
    std::vector<NavWrite> out;
    std::optional<NavWrite> wx, wy;
    switch (g.kind) {
    case Gesture::Kind::ZoomAt:
        wx = axis_write(x, g.kind, g.a, 0.0, g.c);
        wy = axis_write(y, g.kind, g.b, 0.0, g.c);
        break;
    case Gesture::Kind::Pan:
        wx = axis_write(x, g.kind, g.a, g.c, 0.0);
        wy = axis_write(y, g.kind, g.b, g.d, 0.0);
        break;
    case Gesture::Kind::Zoom:
        wx = axis_write(x, g.kind, 0.5, 0.0, g.a);
        wy = axis_write(y, g.kind, 0.5, 0.0, g.a);
        break;
    }
    if (wx)
        out.push_back(std::move(*wx));
    if (wy)
        out.push_back(std::move(*wy));
    return out;
}

} // namespace glimmer::nav
