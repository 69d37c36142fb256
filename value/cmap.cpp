#include "value/cmap.h"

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

uint8_t encode_byte(double x) {
    double v = std::round(srgb_encode(x) * 255.0);
    if (std::isnan(v) || v < 0.0)
        return 0;
    if (v > 255.0)
        return 255;
    return static_cast<uint8_t>(v);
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

std::array<double, 3> to_oklab(const Rgb& c) {
    double l = 0.4122214708 * c[0] + 0.5363325363 * c[1] + 0.0514459929 * c[2];
    double m = 0.2119034982 * c[0] + 0.6806995451 * c[1] + 0.1073969566 * c[2];
    double s = 0.0883024619 * c[0] + 0.2817188376 * c[1] + 0.6299787005 * c[2];
    // cbrt keeps the sign, so out-of-gamut inputs with negative LMS stay invertible.
    l = std::cbrt(l);
    m = std::cbrt(m);
    s = std::cbrt(s);
    return {
        0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
        1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
        0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s,
    };
}

Rgb from_oklab(const std::array<double, 3>& lab) {
    double L = lab[0], a = lab[1], b = lab[2];
    double l = L + 0.3963377774 * a + 0.2158037573 * b;
    double m = L - 0.1055613458 * a - 0.0638541728 * b;
    double s = L - 0.0894841775 * a - 1.2914855480 * b;
    l = l * l * l;
    m = m * m * m;
    s = s * s * s;
    return {
        4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
        -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
        -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s,
    };
}

Rgb from_oklch(double l, double c, double h) {
    constexpr double DEG = 0.017453292519943295;
    return from_oklab({l, c * std::cos(h * DEG), c * std::sin(h * DEG)});
}

Rgb mix(const Rgb& a, const Rgb& b, double t) {
    auto p = to_oklab(a);
    auto q = to_oklab(b);
    return from_oklab({p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2])});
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
