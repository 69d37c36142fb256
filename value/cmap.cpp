#include "value/cmap.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace glimmer::cmap {
namespace {

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The code of x by the transfer function itself: a power per call.
uint8_t encode_byte_by_power(double x) {
    double v = std::round(srgb_encode(x) * 255.0);
    if (std::isnan(v) || v < 0.0)
        return 0;
    if (v > 255.0)
        return 255;
    return static_cast<uint8_t>(v);
}

// The codes of linear values by look-up. Every colour painted passes through `to_rgb8`, and a
// scatter of a million points coloured one by one took three powers each. The code grows with
// x, so it is the number of thresholds at or below x, where threshold k is the least double
// whose code (by the power) is k + 1; each is found by bisection over the doubles themselves,
// which makes the look-up answer what the power answers, bit for bit. Codes change at most
// once within 1/16384 of linear light (the curve's steepest part, at 0, climbs 0.2 codes per
// step), so a bucket's first code and a comparison or two find it.
struct EncodeTable {
    static constexpr int BUCKETS = 16384;
    std::array<double, 256> up{}; // up[255] = 2: nothing in 0..1 reaches a 256th code
    std::array<uint8_t, BUCKETS + 1> first{};

    EncodeTable() {
        for (int k = 0; k < 255; ++k) {
            // The positive doubles are ordered as their bit patterns.
            uint64_t lo = 0, hi = std::bit_cast<uint64_t>(1.0); // code(lo) <= k < code(hi)
            while (hi - lo > 1) {
                uint64_t mid = lo + (hi - lo) / 2;
                if (encode_byte_by_power(std::bit_cast<double>(mid)) > k)
                    hi = mid;
                else
                    lo = mid;
            }
            up[k] = std::bit_cast<double>(hi);
        }
        up[255] = 2.0;
        uint8_t code = 0;
        for (int i = 0; i <= BUCKETS; ++i) {
            double x = static_cast<double>(i) / BUCKETS;
            while (code < 255 && x >= up[code])
                ++code;
            first[i] = code;
        }
    }
};

uint8_t encode_byte(double x) {
    if (!(x > 0.0))
        return 0; // zero, negative and not-a-number
    if (x >= 1.0)
        return 255;
    static const EncodeTable table;
    uint32_t code = table.first[static_cast<uint32_t>(x * EncodeTable::BUCKETS)];
    while (x >= table.up[code])
        ++code;
    return static_cast<uint8_t>(code);
}

Rgb from_bytes(int r, int g, int b) {
    return {srgb_decode(r / 255.0), srgb_decode(g / 255.0), srgb_decode(b / 255.0)};
}

// The theme texts are fixed; one that does not parse is a fault of this module.
Rgb literal(std::string_view text) {
    auto c = parse_hex(text);
    if (!c) {
        std::fputs("a literal of this module\n", stderr);
        std::abort();
    }
    return *c;
}

} // namespace

double srgb_decode(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double srgb_encode(double x) {
    if (x < 0.0)
        x = 0.0;
    else if (x > 1.0)
        x = 1.0;
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

std::optional<Rgb> parse_hex(std::string_view text) {
    if (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    int digits[6];
    if (text.size() != 3 && text.size() != 6)
        return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        digits[i] = hex_digit(text[i]);
        if (digits[i] < 0)
            return std::nullopt;
    }
    if (text.size() == 3)
        return from_bytes(17 * digits[0], 17 * digits[1], 17 * digits[2]);
    return from_bytes(16 * digits[0] + digits[1], 16 * digits[2] + digits[3], 16 * digits[4] + digits[5]);
}

std::array<uint8_t, 3> to_rgb8(const Rgb& c) {
    return {encode_byte(c[0]), encode_byte(c[1]), encode_byte(c[2])};
}

std::string to_hex(const Rgb& c) {
    auto b = to_rgb8(c);
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", b[0], b[1], b[2]);
    return text;
}

double cube_root(double x) {
    const double a = std::fabs(x);
    // Zero, subnormals, infinities and NaN, and magnitudes whose cube the steps below could
    // not form, keep the library's answer.
    if (!(a >= 1e-200 && a <= 1e200))
        return std::cbrt(x);
    // A first guess within a few percent from the exponent's bits divided by three, two of
    // Halley's steps (each cubes the relative error) and one of Newton's to round it off.
    double y = std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) / 3 + 0x2A9F7893782DA1CEull);
    for (int k = 0; k < 2; ++k) {
        const double y3 = y * y * y;
        y = y * (y3 + 2.0 * a) / (2.0 * y3 + a);
    }
    const double y2 = y * y;
    y = y - (y2 * y - a) / (3.0 * y2);
    return std::copysign(y, x);
}

std::array<double, 3> to_oklab(const Rgb& c) {
    double l = 0.4122214708 * c[0] + 0.5363325363 * c[1] + 0.0514459929 * c[2];
    double m = 0.2119034982 * c[0] + 0.6806995451 * c[1] + 0.1073969566 * c[2];
    double s = 0.0883024619 * c[0] + 0.2817188376 * c[1] + 0.6299787005 * c[2];
    // The cube root keeps the sign, so out-of-gamut inputs with negative LMS stay invertible.
    l = cube_root(l);
    m = cube_root(m);
    s = cube_root(s);
    return {
        0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
        1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
        0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s,
    };
}

Rgb from_oklch(double l, double c, double h) {
    constexpr double DEG = 0.017453292519943295;
    return from_oklab({l, c * std::cos(h * DEG), c * std::sin(h * DEG)});
}

Rgb mix(const Rgb& a, const Rgb& b, double t) {
    return mix_oklab(to_oklab(a), to_oklab(b), t);
}

Rgb bg() {
    static const Rgb c = literal("#1a1b22");
    return c;
}
Rgb fg() {
    static const Rgb c = literal("#eaeaf2");
    return c;
}
Rgb err() {
    static const Rgb c = literal("#e06c75");
    return c;
}
Rgb rule() {
    static const Rgb c = literal("#3a3d4a");
    return c;
}
Rgb accent() {
    static const Rgb c = literal("#56b6c2");
    return c;
}

const std::vector<Rgb>& viridis() {
    static const std::vector<Rgb> stops = {
        from_bytes(68, 1, 84),    from_bytes(71, 45, 123),  from_bytes(59, 82, 139),
        from_bytes(44, 114, 142), from_bytes(33, 145, 140), from_bytes(40, 174, 128),
        from_bytes(94, 201, 98),  from_bytes(173, 220, 48), from_bytes(253, 231, 37),
    };
    return stops;
}

} // namespace glimmer::cmap
