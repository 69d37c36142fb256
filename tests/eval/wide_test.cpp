// The wide loops: every form this CPU runs gives the same bits as every other and as the
// function of one number, the real functions stay within one ulp of the C library's, and
// the ordering scans agree with a scan of one sample after another.
#include "eval/ops/wide.h"
#include "tests/fixtures/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace glimmer::eval::kernels {
namespace {

using glimmer::testing::INF;
using glimmer::testing::NaN;
constexpr double MIN_SUB = std::numeric_limits<double>::denorm_min();
constexpr double MIN_NORMAL = std::numeric_limits<double>::min();
constexpr double REAL_MAX = std::numeric_limits<double>::max();

// The largest double whose exponential is finite.
constexpr double LN_MAX = 709.782712893383973096;

struct Fn {
    RealFn f;
    const char* name;
    double (*libm)(double);
};
const Fn FUNCTIONS[] = {
    {RealFn::Sin, "sin", [](double x) { return std::sin(x); }},
    {RealFn::Cos, "cos", [](double x) { return std::cos(x); }},
    {RealFn::Tan, "tan", [](double x) { return std::tan(x); }},
    {RealFn::Asin, "asin", [](double x) { return std::asin(x); }},
    {RealFn::Acos, "acos", [](double x) { return std::acos(x); }},
    {RealFn::Atan, "atan", [](double x) { return std::atan(x); }},
    {RealFn::Exp, "exp", [](double x) { return std::exp(x); }},
    {RealFn::Log, "log", [](double x) { return std::log(x); }},
    // The C library's log10 is itself off by up to 2 ulps; its long double form is the
    // reference instead.
    {RealFn::Log10, "log10",
     [](double x) { return static_cast<double>(std::log10(static_cast<long double>(x))); }},
    {RealFn::Sqrt, "sqrt", [](double x) { return std::sqrt(x); }},
    {RealFn::Abs, "abs", [](double x) { return std::fabs(x); }},
};

const Isa FORMS[] = {Isa::Sse2, Isa::Avx, Isa::Avx512};

uint64_t bits(double x) {
    return std::bit_cast<uint64_t>(x);
}

// Distance in ulps along the doubles in order (−0 and +0 one apart); NaN against NaN is 0.
uint64_t ulps(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) ? 0 : UINT64_MAX;
    auto key = [](double x) {
        const int64_t i = std::bit_cast<int64_t>(x);
        return i < 0 ? INT64_MIN - i - 1 : i;
    };
    const int64_t d = key(a) - key(b);
    return d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
}

// Inputs where a vector library is most likely to part from the C library or from itself.
std::vector<double> awkward() {
    std::vector<double> xs = {0.0,
                              -0.0,
                              MIN_SUB,
                              -MIN_SUB,
                              1e-310,
                              -1e-310,
                              MIN_NORMAL,
                              -MIN_NORMAL,
                              1e-300,
                              1e-8,
                              0.5,
                              -0.5,
                              1.0,
                              -1.0,
                              0.99999999,
                              1.0000001,
                              2.0,
                              10.0,
                              3.141592653589793,
                              1.5707963267948966,
                              1e22,
                              -1e22,
                              1e300,
                              -1e300,
                              REAL_MAX,
                              -REAL_MAX,
                              709.78,
                              709.7827111495574,
                              LN_MAX,
                              std::nextafter(LN_MAX, INF),
                              -708.4,
                              -745.13,
                              -746.0,
                              -1000.0,
                              NaN,
                              -NaN,
                              INF,
                              -INF};
    return xs;
}

// The awkward inputs and many more: random bit patterns (every exponent), and uniform draws
// over the ranges where the functions are busiest.
std::vector<double> many() {
    std::vector<double> xs = awkward();
    std::mt19937_64 rng(20261213);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), mid(-12.0, 12.0), wide(-800.0, 800.0);
    std::uniform_real_distribution<double> top(709.78, LN_MAX);
    for (int k = 0; k < 40000; ++k) {
        xs.push_back(std::bit_cast<double>(rng()));
        xs.push_back(unit(rng));
        xs.push_back(mid(rng));
        xs.push_back(wide(rng));
    }
    for (int k = 0; k < 2000; ++k)
        xs.push_back(top(rng));
    return xs;
}

TEST(Wide, EveryFormGivesTheSameBitsAsOneNumber) {
    const std::vector<double> xs = many();
    for (const Fn& fn : FUNCTIONS) {
        std::vector<double> one(xs.size());
        for (size_t i = 0; i < xs.size(); ++i)
            one[i] = real_at(fn.f, xs[i]);
        for (Isa isa : FORMS) {
            if (!runs(isa))
                continue;
            // Whole runs, and short runs that end inside a vector.
            std::vector<double> out(xs.size());
            real_run(isa, fn.f, xs.data(), out.data(), xs.size());
            for (size_t at = 0, len = 1; at < 200; at += len, len = len % 13 + 1)
                real_run(isa, fn.f, xs.data() + at, out.data() + at, len);
            size_t differ = 0;
            for (size_t i = 0; i < xs.size(); ++i)
                if (bits(out[i]) != bits(one[i]) && differ++ < 3)
                    ADD_FAILURE() << fn.name << " form " << int(isa) << " at " << xs[i] << ": " << out[i]
                                  << " against " << one[i];
            EXPECT_EQ(differ, 0u) << fn.name;
        }
    }
}

TEST(Wide, WithinOneUlpOfTheCLibrary) {
    const std::vector<double> xs = many();
    for (const Fn& fn : FUNCTIONS) {
        std::vector<double> out(xs.size());
        real_run(fn.f, xs.data(), out.data(), xs.size());
        size_t far = 0;
        for (size_t i = 0; i < xs.size(); ++i)
            if (ulps(out[i], fn.libm(xs[i])) > 1 && far++ < 3)
                ADD_FAILURE() << fn.name << "(" << xs[i] << ") = " << out[i] << ", the C library "
                              << fn.libm(xs[i]);
        EXPECT_EQ(far, 0u) << fn.name;
    }
}

TEST(Wide, DomainEdgesAreValues) {
    struct Row {
        RealFn f;
        double x;
        double want; // compared bit for bit, except that any NaN matches a NaN
    };
    const Row rows[] = {
        {RealFn::Log, 0.0, -INF},     {RealFn::Log, -0.0, -INF},  {RealFn::Log, -1.0, NaN},
        {RealFn::Log, INF, INF},      {RealFn::Log, 1.0, 0.0},    {RealFn::Log10, 0.0, -INF},
        {RealFn::Log10, -2.0, NaN},   {RealFn::Log10, 1.0, 0.0},  {RealFn::Exp, -INF, 0.0},
        {RealFn::Exp, INF, INF},      {RealFn::Exp, 0.0, 1.0},    {RealFn::Exp, -1000.0, 0.0},
        {RealFn::Exp, 710.0, INF},    {RealFn::Sin, -0.0, -0.0},  {RealFn::Sin, INF, NaN},
        {RealFn::Cos, -INF, NaN},     {RealFn::Cos, 0.0, 1.0},    {RealFn::Tan, -0.0, -0.0},
        {RealFn::Asin, -0.0, -0.0},   {RealFn::Asin, 1.5, NaN},   {RealFn::Acos, 1.0, 0.0},
        {RealFn::Acos, -1.0001, NaN}, {RealFn::Atan, -0.0, -0.0}, {RealFn::Sqrt, -1.0, NaN},
        {RealFn::Sqrt, -0.0, -0.0},   {RealFn::Abs, -0.0, 0.0},   {RealFn::Abs, -INF, INF},
    };
    for (const Row& r : rows) {
        const double got = real_at(r.f, r.x);
        if (std::isnan(r.want))
            EXPECT_TRUE(std::isnan(got)) << int(r.f) << " " << r.x;
        else
            EXPECT_EQ(bits(got), bits(r.want)) << int(r.f) << " " << r.x << " gives " << got;
    }
    for (const Fn& fn : FUNCTIONS)
        EXPECT_TRUE(std::isnan(real_at(fn.f, NaN))) << fn.name;
    // The exponential stays finite up to the last double whose power is.
    EXPECT_TRUE(std::isfinite(real_at(RealFn::Exp, LN_MAX)));
    EXPECT_EQ(real_at(RealFn::Exp, std::nextafter(LN_MAX, INF)), INF);
    EXPECT_LE(ulps(real_at(RealFn::Atan, INF), std::atan(INF)), 1u);
}

// The least sample after another, from +infinity, NaN skipped; zeros compared as values.
double least_ref(const std::vector<double>& v) {
    double m = INF;
    for (double x : v)
        m = x < m ? x : m;
    return m;
}
double greatest_ref(const std::vector<double>& v) {
    double m = -INF;
    for (double x : v)
        m = x > m ? x : m;
    return m;
}

TEST(Wide, ScansAgreeWithOneSampleAfterAnother) {
    std::mt19937_64 rng(7);
    const double special[] = {NaN, INF, -INF, 0.0, 1e300, -1e300, MIN_SUB};
    for (size_t n = 0; n < 300; n += n < 70 ? 1 : 37) {
        for (int mix = 0; mix < 3; ++mix) {
            std::vector<double> v(n);
            for (double& x : v) {
                const uint64_t r = rng();
                x = mix > 0 && r % 5 == 0 ? special[r % 7]
                                          : std::ldexp(double(int64_t(r >> 11) - (1ll << 52)), -40);
                if (mix == 2 && r % 3 == 0)
                    x = NaN;
            }
            double lo = INF, hi = -INF;
            for (double x : v) {
                lo = x < lo && x != -INF ? x : lo;
                hi = x > hi && x != INF ? x : hi;
            }
            for (Isa isa : FORMS) {
                if (!runs(isa))
                    continue;
                const Form& f = form(isa);
                EXPECT_EQ(f.least(v.data(), n), least_ref(v)) << n << " " << int(isa);
                EXPECT_EQ(f.greatest(v.data(), n), greatest_ref(v)) << n << " " << int(isa);
                double l = INF, h = -INF;
                f.widen_span(v.data(), n, l, h);
                EXPECT_EQ(l, lo) << n << " " << int(isa);
                EXPECT_EQ(h, hi) << n << " " << int(isa);
                // A span already open is only widened.
                double l2 = -5e300, h2 = 5e300;
                f.widen_span(v.data(), n, l2, h2);
                EXPECT_EQ(l2, std::fmin(-5e300, lo));
                EXPECT_EQ(h2, std::fmax(5e300, hi));
            }
        }
    }
}

} // namespace
} // namespace glimmer::eval::kernels
