#pragma once
// Colours at the edges of the system. Inside, every colour is a linear RGB triple of
// 64-bit floats; this module converts hex text and 8-bit pixels (sRGB-encoded) to and
// from it, builds colours from OKLCh, mixes them perceptually in Oklab, and holds the
// theme colours and the viridis ramp. Pure functions, safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmer::cmap {

// Linear red, green and blue, nominally 0 to 1; values outside pass through everything
// here except the two encoders, which clamp.
using Rgb = std::array<double, 3>;

// The sRGB transfer functions. `srgb_encode` clamps to 0..1 first (a NaN stays NaN).
double srgb_decode(double c);
double srgb_encode(double x);

// "#rrggbb" or "#rgb", the "#" optional, hex digits of either case; none otherwise.
std::optional<Rgb> parse_hex(std::string_view text);
// "#rrggbb", lower-case.
std::string to_hex(const Rgb& c);
// The encoded bytes: rounded halves away from zero, clamped, a NaN channel giving 0.
std::array<uint8_t, 3> to_rgb8(const Rgb& c);

// The real cube root, sign kept, within a few units in the last place of std::cbrt at less
// than half its cost: a mesh coloured per vertex turns every vertex's colour into Oklab,
// which for a 4000-square heat map is 48 million cube roots a frame upload.
double cube_root(double x);

// Oklab (L, a, b) of a linear colour and back, unclamped. The way back is written here, where
// callers inline it: a table of colours read at every site of a field runs it once a site.
std::array<double, 3> to_oklab(const Rgb& c);
inline Rgb from_oklab(const std::array<double, 3>& lab) {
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
// Lightness, chroma and hue in degrees; out-of-gamut results are not clamped.
Rgb from_oklch(double l, double c, double h);
// Interpolation in Oklab; t is not clamped, so values outside 0..1 extrapolate.
Rgb mix(const Rgb& a, const Rgb& b, double t);
// The same between two colours already in Oklab (p and q as `to_oklab` gives them), so that
// a table of colours read at many points converts its stops once.
inline Rgb mix_oklab(const std::array<double, 3>& p, const std::array<double, 3>& q, double t) {
    return from_oklab({p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2])});
}

// The default theme.
Rgb bg();
Rgb fg();
Rgb err();
Rgb rule();
Rgb accent();

// The nine stops of the viridis ramp from 0 to 1, as linear colours.
const std::vector<Rgb>& viridis();

} // namespace glimmer::cmap
