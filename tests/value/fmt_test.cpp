#include "value/fmt.h"
#include "tests/fixtures/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <limits>
#include <random>
#include <string>
#include <vector>
#include <cstdio>

namespace glimmer {
namespace {

using glimmer::testing::INF;
using glimmer::testing::NaN;
constexpr double DENORM_MIN = std::numeric_limits<double>::denorm_min();

struct F64Case {
    double x;
    const char* text;
};

TEST(Fmt, DisplayTextOfNumbers) {
    const F64Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        {-7.0, "-7.0"},
        {12345.0, "12345.0"},
        {-999999.0, "-999999.0"},
        {0.1, "0.1"},
        {2.0 / 3.0, "0.6667"},
        {0.0001, "0.0001"},
        {std::nextafter(0.0001, 0.0), "1.0e-4"},
        {0.00014, "0.0001"},
        {0.00005, "5.0e-5"},
        {999999.9999, "999999.9999"},
        {999999.99996, "1000000.0"},
        {1000000.0, "1.0e6"},
        {1234567.0, "1.235e6"},
        {-2.5e300, "-2.5e300"},
        {123.456789, "123.4568"},
        {-0.5, "-0.5"},
        {NaN, "NaN"},
        {INF, "inf"},
        {-INF, "-inf"},
        {DENORM_MIN, "4.941e-324"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt::fmt_f64(c.x), c.text) << c.x;
}

// A whole number in the plain range is written from its digits, without printf's exact
// expansion: the same text as the trimmed fixed text, either sign, at the range's edges and
// across it.
TEST(Fmt, WholeNumbersAreWrittenAsTheirTrimmedFixedText) {
    std::vector<double> xs = {0.0, 1.0, -1.0, 9.0, 10.0, -10.0, 99.0, 100.0, 65536.0, 999999.0, -999999.0};
    for (double x = -999999.0; x <= 999999.0; x += 7919.0)
        xs.push_back(x);
    for (double x : xs)
        EXPECT_EQ(fmt::fmt_f64(x), fmt::trim(fmt::fixed_text(x, 4))) << x;
}

TEST(Fmt, PrimitiveRenderingsRoundTiesToEven) {
    EXPECT_EQ(fmt::fixed_text(0.5, 4), "0.5000");
    EXPECT_EQ(fmt::fixed_text(-0.0, 4), "-0.0000");
    EXPECT_EQ(fmt::fixed_text(123.456789, 4), "123.4568");
    EXPECT_EQ(fmt::fixed_text(2.5, 0), "2");
    EXPECT_EQ(fmt::fixed_text(0.125, 2), "0.12");
    EXPECT_EQ(fmt::fixed_text(1e20, 1), "100000000000000000000.0");
    EXPECT_EQ(fmt::sci3_text(1234567.0), "1.235e6");
    EXPECT_EQ(fmt::sci3_text(0.00005), "5.000e-5");
    EXPECT_EQ(fmt::sci3_text(-INF), "-inf");
    EXPECT_EQ(fmt::fixed_text(NaN, 3), "NaN");
}

// The fixed text is printf's, digit for digit: exact ties of halves and sixteenths, long
// expansions, many decimals, and texts longer than a short buffer (printf writes those).
TEST(Fmt, FixedTextIsPrintfs) {
    std::mt19937_64 random(7);
    auto printf_fixed = [](double x, int decimals) {
        char out[512];
        std::snprintf(out, sizeof out, "%.*f", decimals, x);
        return std::string(out);
    };
    for (int k = 0; k < 20000; ++k) {
        double x = 0;
        switch (k % 3) {
        case 0:
            x = static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) / (1 << (random() % 12));
            break;
        case 1:
            x = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 90));
            break;
        default:
            x = std::bit_cast<double>(random());
            if (!std::isfinite(x) || std::fabs(x) > 1e300)
                x = 1.0 / static_cast<double>(1 + random() % 1000);
        }
        const int decimals = static_cast<int>(random() % 20);
        ASSERT_EQ(fmt::fixed_text(x, static_cast<std::uint32_t>(decimals)), printf_fixed(x, decimals))
            << x << " to " << decimals;
    }
    for (double x : {1e300, -2.5e200, 1e-300, 0.1})
        for (int decimals : {0, 4, 70, 120})
            EXPECT_EQ(fmt::fixed_text(x, static_cast<std::uint32_t>(decimals)), printf_fixed(x, decimals)) << x;
}

TEST(Fmt, TrimKeepsOneDigit) {
    const std::pair<const char*, const char*> cases[] = {
        {"3.0000", "3.0"},   {"0.5000", "0.5"}, {"1234.5670", "1234.567"}, {"12", "12"}, {"5.", "5.0"},
        {"-0.0000", "-0.0"}, {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(fmt::trim(in), out) << in;
    EXPECT_EQ(fmt::trim_exponential("1.230e-3"), "1.23e-3");
    EXPECT_EQ(fmt::trim_exponential("2.000e6"), "2.0e6");
    EXPECT_EQ(fmt::trim_exponential("2.500"), "2.500");
}

struct ExpCase {
    double x;
    uint32_t digits;
    int32_t step;
    const char* text;
};

TEST(Fmt, ExponentialMovesRoundedMantissaToNextExponent) {
    const ExpCase cases[] = {
        {12345, 3, 3, "12.345e3"},
        {0.0123, 3, 3, "12.300e-3"},
        {0.00123, 3, 3, "1.230e-3"},
        {9.9996, 3, 1, "1.000e1"},
        {999.9996, 3, 3, "1.000e3"},
        {-1234, 2, 1, "-1.23e3"},
        {0.0, 3, 1, "0.000e0"},
        {0.0, 0, 1, "0e0"},
        {-0.0, 3, 3, "0.000e0"},
        {1.0, 0, 1, "1e0"},
        {1e-310, 3, 3, "100.000e-312"},
        {1.7976931348623157e308, 3, 1, "1.798e308"},
        {1.7976931348623157e308, 3, 3, "179.769e306"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt::exponential(c.x, c.digits, c.step), c.text) << c.x;
}

// The exponents of subnormal numbers lie below the smallest normal power of ten, where
// the scale factor itself cannot be held; the mantissa must still come out finite.
TEST(Fmt, SubnormalNumbersInExponentForm) {
    EXPECT_EQ(fmt::exponential(DENORM_MIN, 3, 1), "4.941e-324");
    EXPECT_EQ(fmt::exponential(-DENORM_MIN, 1, 1), "-4.9e-324");
    EXPECT_EQ(fmt::exponential(DENORM_MIN, 3, 3), "4.941e-324");
    EXPECT_EQ(fmt::exponential(2.5e-320, 2, 1), "2.50e-320");
    EXPECT_EQ(fmt::exponential(1e-315, 3, 3), "1.000e-315");
    EXPECT_EQ(fmt::exponential(std::numeric_limits<double>::min(), 3, 1), "2.225e-308");
    EXPECT_EQ(fmt::fmt_num(Notation::Sci, std::nullopt, DENORM_MIN), "4.941e-324");
    EXPECT_EQ(fmt::fmt_num(Notation::Eng, std::nullopt, 5e-322), "499.006e-324");
    EXPECT_EQ(fmt::fmt_num(Notation::Auto, 2, DENORM_MIN), "4.94e-324");
    for (double x = DENORM_MIN; x < 1e-290; x *= 7.3) {
        std::string text = fmt::exponential(x, 3, 1);
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_NE(text.substr(0, 2), "0.") << text;
    }
}

// The standard library's shortest-free conversion, which rounds the exact value once: the
// digits and exponent of x written with `digits` decimals after one leading digit.
std::pair<std::string, int> exact_digits(double x, int digits) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, digits);
    std::string text(buf, end);
    size_t e = text.find('e');
    std::string d;
    for (size_t i = 0; i < e; ++i)
        if (text[i] != '.')
            d += text[i];
    return {d, std::stoi(text.substr(e + 1))};
}

TEST(Fmt, SeventeenDigitsAreTheNumbersOwnCorrectlyRounded) {
    EXPECT_EQ(fmt::fmt_num(Notation::Sci, 17, 1e300), "1.00000000000000005e300");
    EXPECT_EQ(fmt::fmt_num(Notation::Auto, 17, 9223372036854775807.0), "9.22337203685477581e18");
    EXPECT_EQ(fmt::fmt_num(Notation::Eng, 17, 1e-300), "1.00000000000000003e-300");
    // Random bit patterns cover every exponent; each text must read back as the exact
    // decimal digits of the number rounded once, in both exponent steps.
    std::mt19937_64 rng(44);
    for (int i = 0; i < 20000; ++i) {
        double x = std::bit_cast<double>(rng());
        if (!std::isfinite(x) || x == 0)
            continue;
        for (int step : {1, 3}) {
            uint32_t digits = static_cast<uint32_t>(rng() % 18);
            std::string text = fmt::exponential(x, digits, step);
            size_t e = text.find('e');
            ASSERT_NE(e, std::string::npos) << text;
            int f = std::stoi(text.substr(e + 1));
            std::string mantissa = text.substr(x < 0 ? 1 : 0, e - (x < 0 ? 1 : 0));
            size_t point = mantissa.find('.');
            size_t whole = point == std::string::npos ? mantissa.size() : point;
            std::string shown = mantissa;
            shown.erase(std::remove(shown.begin(), shown.end(), '.'), shown.end());
            // The first digit is not zero, and the mantissa stays below the step's limit.
            EXPECT_NE(shown[0], '0') << text;
            EXPECT_LE(whole, size_t(step)) << text;
            EXPECT_EQ(f % step, 0) << text;
            // The reference rounds x once to the same place: `digits` decimals of the group
            // that x's own exponent falls in. A rounding up to the next power of ten shows as
            // 1 and zeros, perhaps in the next group: compared without trailing zeros.
            const int e0 = exact_digits(x, 40).second;
            const int f0 = e0 - ((e0 % step) + step) % step;
            auto [reference, exponent] = exact_digits(x, static_cast<int>(digits) + e0 - f0);
            auto stripped = [](std::string d) {
                while (d.size() > 1 && d.back() == '0')
                    d.pop_back();
                return d;
            };
            EXPECT_EQ(stripped(shown), stripped(reference)) << x << " as " << text;
            EXPECT_EQ(f + int(whole) - 1, exponent) << x << " as " << text;
        }
    }
}

struct NumCase {
    Notation notation;
    std::optional<uint32_t> digits;
    double x;
    const char* text;
};

TEST(Fmt, NotationsWithAndWithoutDigitCounts) {
    const auto none = std::nullopt;
    const NumCase cases[] = {
        {Notation::Auto, none, 2.0 / 3.0, "0.6667"}, {Notation::Auto, 2, 2.0 / 3.0, "0.67"},
        {Notation::Auto, 2, 1234567.0, "1.23e6"},    {Notation::Auto, 0, 0.0, "0"},
        {Notation::Fixed, none, 1.5, "1.5"},         {Notation::Fixed, none, 1e7, "10000000.0"},
        {Notation::Fixed, none, 0.00001, "0.0"},     {Notation::Fixed, 2, 1.5, "1.50"},
        {Notation::Sci, none, 1.5, "1.5e0"},         {Notation::Sci, none, 0.0, "0.0e0"},
        {Notation::Sci, none, -0.0, "0.0e0"},        {Notation::Sci, none, 9.99996, "1.0e1"},
        {Notation::Sci, 2, 1.5, "1.50e0"},           {Notation::Eng, none, 12345.6, "12.346e3"},
        {Notation::Eng, none, 12345.0, "12.345e3"},  {Notation::Eng, none, 12000.0, "12.0e3"},
        {Notation::Eng, none, 0.0123, "12.3e-3"},    {Notation::Eng, 1, 0.5, "500.0e-3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt::fmt_num(c.notation, c.digits, c.x), c.text) << c.notation.text() << " " << c.x;
}

TEST(Fmt, NonFiniteUnderEveryNotation) {
    for (Notation n : {Notation::Auto, Notation::Fixed, Notation::Sci, Notation::Eng}) {
        for (std::optional<uint32_t> d :
             {std::optional<uint32_t>(), std::optional<uint32_t>(0), std::optional<uint32_t>(17)}) {
            EXPECT_EQ(fmt::fmt_num(n, d, NaN), "NaN");
            EXPECT_EQ(fmt::fmt_num(n, d, INF), "inf");
            EXPECT_EQ(fmt::fmt_num(n, d, -INF), "-inf");
        }
    }
    EXPECT_EQ(fmt::exponential(NaN, 3, 1), "NaN");
    EXPECT_EQ(fmt::exponential(-INF, 3, 3), "-inf");
}

TEST(Fmt, NotationParseIsExact) {
    EXPECT_EQ(Notation::parse("auto"), Notation::Auto);
    EXPECT_EQ(Notation::parse("fixed"), Notation::Fixed);
    EXPECT_EQ(Notation::parse("sci"), Notation::Sci);
    EXPECT_EQ(Notation::parse("eng"), Notation::Eng);
    EXPECT_EQ(fmt::Notation::parse("sci"), fmt::Notation::Sci);
    for (const char* bad : {"Auto", " sci", "eng ", "", "scientific"})
        EXPECT_FALSE(Notation::parse(bad)) << bad;
}

TEST(Fmt, ComplexTextUnderAFormatter) {
    auto f64 = [](double x) { return fmt::fmt_f64(x); };
    EXPECT_EQ(value::complex_text_in(f64, 1, -2), "1.0-2.0i");
    EXPECT_EQ(value::complex_text_in(f64, 0.5, 3), "0.5+3.0i");
    EXPECT_EQ(value::complex_text_in(f64, 1, NaN), "1.0+NaNi");
    EXPECT_EQ(value::complex_text_in(f64, 1, -0.0), "1.0+0.0i");
    auto sci2 = [](double x) { return fmt::fmt_num(Notation::Sci, 2, x); };
    EXPECT_EQ(value::complex_text_in(sci2, 1234, -0.5), "1.23e3-5.00e-1i");
}

// ---- Fields: every label reads back nearest its own number

// A field's texts as `fmt` writes them without a digit count: one form for every number,
// chosen over the different finite numbers in order.
std::vector<std::string> field_texts(Notation n, const std::vector<double>& xs,
                                     fmt::Pairs pairs = fmt::Pairs::Near) {
    std::vector<double> sorted;
    for (double x : xs)
        if (std::isfinite(x))
            sorted.push_back(x);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const fmt::FieldForm form = fmt::field_form(n, sorted, pairs);
    std::vector<std::string> out;
    for (double x : xs)
        out.push_back(fmt::field_text(form, x));
    return out;
}

double read_back(const std::string& text) {
    double r = NaN;
    std::from_chars(text.data(), text.data() + text.size(), r);
    return r;
}

// The labels of `xs` that read back nearer another number of the field than their own (or
// as near), each as "label (its number)".
std::vector<std::string> misread(const std::vector<double>& xs, const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (!std::isfinite(xs[i]))
            continue;
        const long double r = read_back(texts[i]);
        const long double own = std::fabs(r - static_cast<long double>(xs[i]));
        for (double other : xs)
            if (std::isfinite(other) && other != xs[i] && std::fabs(r - static_cast<long double>(other)) <= own) {
                char number[40];
                std::snprintf(number, sizeof number, "%.17g", xs[i]);
                out.push_back(texts[i] + " (" + number + ")");
                break;
            }
    }
    return out;
}

TEST(FmtField, NeighboursReadBackAsTheirOwnNumbers) {
    const auto sci = Notation::Sci;
    const double above_milli = std::nextafter(0.001, 1.0);
    struct Row {
        Notation notation;
        std::vector<double> field;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        // Plain text runs out of decimals: seventeen still write both 0.001.
        {Notation::Auto, {0.001, above_milli}, {"1.0e-3", "1.0000000000000002e-3"}},
        {Notation::Fixed, {0.001, above_milli}, {"1.0e-3", "1.0000000000000002e-3"}},
        // Across the plain range's ends, texts that differ may still name the same number.
        {Notation::Auto, {0.0001, 0.0000999999999}, {"0.0001", "9.99999999e-5"}},
        {Notation::Auto, {1e6, 999999.99999}, {"1.0e6", "999999.99999"}},
        {Notation::Auto, {-1e6, -999999.9999999995}, {"-1.0e6", "-999999.9999999995"}},
        // Far apart for the exponent form's places, and near for plain text's: 0.00012 reads
        // 0.0001 at four decimals, nearer the other number.
        {Notation::Auto, {0.0000999, 0.00012}, {"9.99e-5", "0.00012"}},
        // A stated notation without a count parts its numbers the same way.
        {sci, {1.00001, 1.00002, 1.00003}, {"1.00001e0", "1.00002e0", "1.00003e0"}},
        {Notation::Fixed, {1e-4, 1.5e-4}, {"0.0001", "0.00015"}},
        {Notation::Eng, {12345.0, 12345.1}, {"12.345e3", "12.3451e3"}},
        // Fields that read apart keep the default form.
        {sci, {1.0, 2.0, 1e6}, {"1.0e0", "2.0e0", "1.0e6"}},
        {Notation::Fixed, {0.5, 1e7}, {"0.5", "10000000.0"}},
    };
    for (const Row& row : rows) {
        const std::vector<std::string> texts = field_texts(row.notation, row.field);
        EXPECT_EQ(texts, row.texts) << row.notation.text() << " " << row.texts[0] << " …";
        EXPECT_TRUE(misread(row.field, texts).empty()) << row.texts[0];
    }
}

// Fields drawn near the places where texts fail to tell numbers apart: neighbouring doubles,
// tiny relative steps, and both ends of the plain range, on either sign.
std::vector<double> random_field(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> count(2, 9), pick(0, 5), ulps(1, 3), power(-9, 9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double bases[] = {1e-4, 1e6, 0.001, 1.0, 0.0, 12345.0};
    double base = 0;
    switch (pick(rng)) {
    case 0:
    case 1:
        base = bases[std::uniform_int_distribution<int>(0, 5)(rng)];
        break;
    default:
        base = (1 + 9 * unit(rng)) * std::pow(10.0, power(rng));
    }
    if (unit(rng) < 0.3)
        base = -base;
    std::vector<double> xs{base};
    for (int i = 1, n = count(rng); i < n; ++i) {
        const double from = xs[std::uniform_int_distribution<std::size_t>(0, xs.size() - 1)(rng)];
        double x = from;
        switch (pick(rng)) {
        case 0: // a few doubles away, up or down
        case 1:
            for (int k = ulps(rng); k > 0; --k)
                x = std::nextafter(x, unit(rng) < 0.5 ? -INF : INF);
            break;
        case 2: // a small relative step
        case 3:
            x = from * (1 + (unit(rng) - 0.5) * std::pow(10.0, -std::uniform_int_distribution<int>(2, 15)(rng)));
            break;
        case 4: // a small absolute step, or a number across an end of the plain range
            if (unit(rng) < 0.5) {
                x = from + (unit(rng) - 0.5) * std::pow(10.0, power(rng));
            } else {
                const double end = (unit(rng) < 0.5 ? 1e-4 : 1e6) * (from < 0 ? -1 : 1);
                x = end * (1 + (unit(rng) - 0.5) * std::pow(10.0, -std::uniform_int_distribution<int>(0, 9)(rng)));
            }
            break;
        default: // somewhere else entirely
            x = (unit(rng) - 0.5) * std::pow(10.0, power(rng));
        }
        xs.push_back(x);
    }
    std::shuffle(xs.begin(), xs.end(), rng);
    return xs;
}

TEST(FmtField, EveryLabelOfARandomFieldReadsBackNearestItsOwnNumber) {
    std::mt19937_64 rng(20261216);
    for (int round = 0; round < 1000; ++round) {
        const std::vector<double> xs = random_field(rng);
        for (Notation n : {Notation::Auto, Notation::Fixed, Notation::Sci, Notation::Eng}) {
            const std::vector<std::string> texts = field_texts(n, xs);
            const std::vector<std::string> wrong = misread(xs, texts);
            ASSERT_TRUE(wrong.empty()) << n.text() << ": " << wrong.front() << " in round " << round;
        }
    }
}

// Pairs far apart for their texts to meet are passed over; the form chosen is the one that
// writing every pair chooses.
TEST(FmtField, PassingOverFarPairsChoosesAsWritingEveryPair) {
    std::mt19937_64 rng(81);
    for (int round = 0; round < 1000; ++round) {
        std::vector<double> xs = random_field(rng);
        std::sort(xs.begin(), xs.end());
        xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
        for (Notation n : {Notation::Auto, Notation::Fixed, Notation::Sci, Notation::Eng})
            ASSERT_EQ(fmt::field_form(n, xs), fmt::field_form(n, xs, fmt::Pairs::Every))
                << n.text() << " in round " << round;
    }
}

TEST(FmtField, FarPairsAreNotWritten) {
    const std::vector<double> ticks{0, 0.2, 0.4, 0.6, 0.8, 1.0};
    fmt::FieldCounts before = fmt::field_counts();
    EXPECT_EQ(fmt::field_form(Notation::Auto, ticks), (fmt::FieldForm{Notation::Auto, std::nullopt, false}));
    EXPECT_EQ(fmt::field_counts().passed - before.passed, 5u);
    EXPECT_EQ(fmt::field_counts().written - before.written, 0u);
    // Written every pair, the same field is compared pair by pair.
    before = fmt::field_counts();
    fmt::field_form(Notation::Auto, ticks, fmt::Pairs::Every);
    EXPECT_EQ(fmt::field_counts().written - before.written, 5u);
    // Ticks 0.00005 apart meet at four decimals, and are written.
    const std::vector<double> fine{1e-4, 1.5e-4, 2e-4};
    before = fmt::field_counts();
    EXPECT_EQ(fmt::field_form(Notation::Auto, fine), (fmt::FieldForm{Notation::Auto, 5, false}));
    EXPECT_GT(fmt::field_counts().written - before.written, 0u);
}

} // namespace
} // namespace glimmer
