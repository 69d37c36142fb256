/*
 * Checks colour conversion between sRGB codes, linear RGB and Oklab, together with the theme
 * colours, the viridis ramp and mixing. An Rgb holds linear values, so hex text passes through the
 * decoding curve on the way in and the encoding curve on the way out. Only the encoders clamp;
 * Oklab conversions and mixing may leave the range 0 to 1. Where speed-minded routines stand in
 * for library functions, the tests compare them with the plain computation over many inputs.
 */
#include "value/cmap.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>

namespace glimmer {
namespace {

using cmap::Rgb;

void expect_rgb_near(const Rgb& got, const Rgb& want, double tol = 1e-9) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}

TEST(Cmap, TransferFunctionsUseTheStandardConstants) {
    // The two thresholds lie on the straight part of the curve, where decoding divides by 12.92
    // and encoding multiplies by it. Encoding clamps what lies outside 0 to 1 but passes NaN
    // through.
    EXPECT_DOUBLE_EQ(cmap::srgb_decode(0.04045), 0.04045 / 12.92);
    EXPECT_DOUBLE_EQ(cmap::srgb_decode(1.0), 1.0);
    EXPECT_DOUBLE_EQ(cmap::srgb_encode(0.0031308), 12.92 * 0.0031308);
    EXPECT_DOUBLE_EQ(cmap::srgb_encode(2.0), 1.0);
    EXPECT_DOUBLE_EQ(cmap::srgb_encode(-1.0), 0.0);
    EXPECT_TRUE(std::isnan(cmap::srgb_encode(std::nan(""))));
    for (int b = 0; b <= 255; ++b)
        EXPECT_NEAR(cmap::srgb_encode(cmap::srgb_decode(b / 255.0)) * 255.0, b, 1e-9);
}

// No colour means that the text must be refused.
struct HexCase {
    const char* text;
    std::optional<Rgb> colour;
};

TEST(Cmap, ParseHexAcceptsShortAndLongForms) {
    // The linear value of code 128, that is of 128 / 255 decoded; it is well below 0.5 because the
    // curve is not linear.
    const double grey = 0.21586050011389926;
    // A short form doubles each digit, so #888 is 0x88, or 136, per channel. The last row has
    // three bytes after the hash, the right length for a short form, but two of them are one
    // non-ASCII character.
    const HexCase cases[] = {
        {"#fff", Rgb{1, 1, 1}},
        {"fff", Rgb{1, 1, 1}},
        {"#FFFFFF", Rgb{1, 1, 1}},
        {"ffffff", Rgb{1, 1, 1}},
        {"#000", Rgb{0, 0, 0}},
        {"#0f0", Rgb{0, 1, 0}},
        {"#808080", Rgb{grey, grey, grey}},
        {"#888",
         Rgb{cmap::srgb_decode(136 / 255.0), cmap::srgb_decode(136 / 255.0), cmap::srgb_decode(136 / 255.0)}},
        {"#ff", std::nullopt},
        {"#fffff", std::nullopt},
        {"#ggg", std::nullopt},
        {"# fff", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"##fff", std::nullopt},
        {"#fff ", std::nullopt},
        {"#\xc3\xa9\x66", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = cmap::parse_hex(c.text);
        // Stops the test on a mismatch, so that once a colour was parsed the expected one can be
        // dereferenced too.
        ASSERT_EQ(got.has_value(), c.colour.has_value()) << c.text;
        if (got)
            expect_rgb_near(*got, *c.colour);
    }
}

TEST(Cmap, EncodersClampAndRound) {
    // 0.5 encodes to about 0.7354, times 255 is 187.5 and a little more, which rounds to 188 or
    // bc. The other two channels clamp.
    EXPECT_EQ(cmap::to_hex({2, -1, 0.5}), "#ff00bc");
    EXPECT_EQ(cmap::to_hex(*cmap::parse_hex("#1A1B22")), "#1a1b22");
    auto bytes = cmap::to_rgb8({std::nan(""), 1, std::numeric_limits<double>::infinity()});
    // NaN becomes 0 and infinity 255.
    EXPECT_EQ(bytes, (std::array<uint8_t, 3>{0, 255, 255}));
    for (int b = 0; b <= 255; ++b) {
        // Seven characters and the terminating zero fill the buffer exactly. The channels differ,
        // so an exchange of two would show: 255 gives #ff007f.
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", b, 255 - b, b / 2);
        EXPECT_EQ(cmap::to_hex(*cmap::parse_hex(text)), text);
    }
}

// The byte of a linear value as the transfer function gives it: the plain path that the
// encoder's look-up must reproduce.
uint8_t byte_by_power(double x) {
    double v = std::round(cmap::srgb_encode(x) * 255.0);
    // Has to come before the cast: encoding lets NaN through, and converting NaN or an
    // out-of-range double to an integer is undefined.
    if (std::isnan(v) || v < 0.0)
        return 0;
    return v > 255.0 ? 255 : static_cast<uint8_t>(v);
}

TEST(Cmap, EncodedBytesAreTheTransferFunctionsAtEveryStepAndBetween) {
    // An ASSERT inside the lambda leaves only the lambda, so the loops go on after a mismatch. The
    // value is printed in hexadecimal because neighbouring doubles look alike in short decimal
    // form.
    auto check = [](double x) {
        ASSERT_EQ(cmap::to_rgb8({x, x, x})[0], byte_by_power(x)) << std::hexfloat << x;
    };
    // Around every step between two codes, a few thousand doubles either side.
    for (int k = 0; k < 255; ++k) {
        // The linear value where rounding passes from code k to k + 1. A look-up is most likely to
        // be off by one there, so the neighbours are walked one representable double at a time.
        const double step = cmap::srgb_decode((k + 0.5) / 255.0);
        double lo = step, hi = step;
        for (int n = 0; n < 2000; ++n) {
            lo = std::nextafter(lo, 0.0);
            hi = std::nextafter(hi, 2.0);
            check(lo);
            check(hi);
        }
        check(step);
    }
    // Anywhere, and the edges.
    std::mt19937_64 rng(7);
    // Reaches a little past both ends so that clamped values are drawn as well.
    std::uniform_real_distribution<double> unit(-0.01, 1.01);
    for (int n = 0; n < 200000; ++n)
        check(unit(rng));
    for (double x :
         {0.0, -0.0, 1e-300, 4.9e-324, std::nextafter(1.0, 0.0), 1.0, 1.5, -1.0,
          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")})
        check(x);
}

TEST(Cmap, ThemeColoursRoundTrip) {
    // The colours are functions and are called in the loop; the texts are in lower case because
    // that is how to_hex writes them.
    const std::pair<Rgb (*)(), const char*> theme[] = {
        {cmap::bg, "#1a1b22"},   {cmap::fg, "#eaeaf2"},     {cmap::err, "#e06c75"},
        {cmap::rule, "#3a3d4a"}, {cmap::accent, "#56b6c2"},
    };
    for (const auto& [colour, text] : theme)
        EXPECT_EQ(cmap::to_hex(colour()), text);
}

TEST(Cmap, ViridisStops) {
    const std::array<int, 3> bytes[] = {
        {68, 1, 84},    {71, 45, 123}, {59, 82, 139},  {44, 114, 142}, {33, 145, 140},
        {40, 174, 128}, {94, 201, 98}, {173, 220, 48}, {253, 231, 37},
    };
    const auto& ramp = cmap::viridis();
    ASSERT_EQ(ramp.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        // The stops are stored decoded, so each is compared both as a linear value and, below, as
        // the bytes it encodes to.
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_DOUBLE_EQ(ramp[i][ch], cmap::srgb_decode(bytes[i][ch] / 255.0)) << "stop " << i;
        auto back = cmap::to_rgb8(ramp[i]);
        EXPECT_EQ((std::array<int, 3>{back[0], back[1], back[2]}), bytes[i]) << "stop " << i;
    }
}

TEST(Cmap, OklchAndOklab) {
    // Without chroma the hue has no effect, so lightness 1 is white at every angle.
    for (double h : {0.0, 90.0, 217.5, 360.0})
        expect_rgb_near(cmap::from_oklch(1, 0, h), {1, 1, 1}, 1e-6);
    expect_rgb_near(cmap::from_oklch(0, 0, 0), {0, 0, 0}, 1e-12);
    Rgb vivid = cmap::from_oklch(0.7, 0.4, 150);
    bool outside = false;
    for (double v : vivid)
        outside = outside || v < 0 || v > 1;
    // The conversion must not clamp: this chroma is too strong for sRGB, and at least one channel
    // has to fall outside 0 to 1.
    EXPECT_TRUE(outside);
    // A round trip through Oklab, out-of-gamut inputs included.
    for (Rgb c : {Rgb{0.2, 0.5, 0.9}, Rgb{1.5, -0.2, 0.3}, Rgb{0, 0, 0}})
        expect_rgb_near(cmap::from_oklab(cmap::to_oklab(c)), c, 1e-6);
}

// The cube root Oklab is built on, against the library's: the edges it hands over, perfect
// cubes exactly, and any other value within a few units in the last place.
TEST(Cmap, CubeRootAgreesWithTheLibrarys) {
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    for (double x : {0.0, -0.0, inf, -inf, tiny, -tiny, 1e-250, -1e250}) {
        // Compares the bits because 0.0 == -0.0 would hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(cmap::cube_root(x)), std::bit_cast<std::uint64_t>(std::cbrt(x)))
            << x;
    }
    EXPECT_TRUE(std::isnan(cmap::cube_root(std::nan(""))));
    // Cubes up to 1e9 are exact in a double, so the root must be exact too, with its sign.
    for (int i = -1000; i <= 1000; ++i)
        EXPECT_EQ(cmap::cube_root(double(i) * i * i), double(i)) << i;
    EXPECT_EQ(cmap::cube_root(0.125), 0.5);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mantissa(0.5, 1.0);
    int far = 0;
    for (int k = 0; k < 200000; ++k) {
        // Alternates the sign and spreads the exponent from -600 to 599, so that scaling is tested
        // along with the fraction.
        const double x = std::ldexp(k % 2 ? mantissa(rng) : -mantissa(rng), int(rng() % 1200) - 600);
        const double got = cmap::cube_root(x), want = std::cbrt(x);
        // For two doubles of one sign, the difference of their bits read as integers is the number
        // of representable steps between them.
        const auto ulps = std::llabs(std::bit_cast<std::int64_t>(got) - std::bit_cast<std::int64_t>(want));
        // Misses are counted and checked once at the end, which keeps a broad failure to a single
        // message.
        far += ulps > 4;
    }
    EXPECT_EQ(far, 0);
}

TEST(Cmap, MixIsPerceptual) {
    const Rgb red{1, 0, 0}, blue{0, 0, 1};
    expect_rgb_near(cmap::mix(red, blue, 0), red, 1e-6);
    expect_rgb_near(cmap::mix(red, blue, 1), blue, 1e-6);
    const Rgb c{0.3, 0.6, 0.1};
    // Mixing a colour with itself must not move it, even when t lies outside 0 to 1.
    for (double t : {-1.0, 0.0, 0.25, 0.5, 2.0})
        expect_rgb_near(cmap::mix(c, c, t), c, 1e-6);
    Rgb mid = cmap::mix(red, blue, 0.5);
    auto lab = cmap::to_oklab(mid);
    auto lr = cmap::to_oklab(red), lb = cmap::to_oklab(blue);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(lab[i], (lr[i] + lb[i]) / 2, 1e-6);
    // Averaging the linear channels would give exactly 0.5 for red, so this tells the Oklab
    // midpoint from a plain blend.
    EXPECT_GT(std::fabs(mid[0] - 0.5), 0.1);
    // Extrapolation is not clamped.
    Rgb beyond = cmap::mix(Rgb{0.2, 0.2, 0.2}, Rgb{0.8, 0.8, 0.8}, 2.0);
    // For greys, lightness is the cube root of the value: 0.585 and 0.928 extend to about 1.272,
    // whose cube is about 2.06.
    EXPECT_GT(beyond[0], 1.0);
}

} // namespace
} // namespace glimmer
