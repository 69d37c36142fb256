/*
 * Turns doubles into literal text and trims angles before they are written. An angle enters
 * through turn, which rounds it with round_display against a full circle and hands the result to
 * real. The latter does no rounding of its own, so its text reads back as the same double.
 */
#include "language/literal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "language/fmt.h"

namespace glimmer::literal {

namespace {

constexpr double TWO_PI = 6.283185307179586;

// ⌊x⌋ as a 32-bit integer, saturating; x is finite here.
int32_t floor_i32(double x) {
    double f = std::floor(x);
    // Casting a double outside the int32_t range is undefined behaviour, so both ends are caught
    // before the cast.
    if (f >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (f <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(f);
}

} // namespace

std::optional<std::string> real(double x) {
    if (!std::isfinite(x))
        return std::nullopt;
    char buf[64];
    double a = std::fabs(x);
    if (a == 0.0 || (a >= 0.0001 && a < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        std::string out(buf, r.ptr);
        // Fixed form prints whole numbers without a point: 1 comes out as "1" and becomes "1.0".
        if (out.find('.') == std::string::npos)
            out += ".0";
        return out;
    }
    // Shortest digits in exponent form; the exponent is written without "+" or leading zeros.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = s.find('e');
    std::string out(s.substr(0, e + 1));
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        if (exp[0] == '-')
            out += '-';
        exp.remove_prefix(1);
    }
    // Stops at one digit, so e-05 becomes e-5 and a zero exponent would survive.
    while (exp.size() > 1 && exp[0] == '0')
        exp.remove_prefix(1);
    out += exp;
    return out;
}

double round_display(double v, double s) {
    if (!std::isfinite(v) || s == 0.0 || !std::isfinite(s))
        return v;
    int64_t n = 4 - static_cast<int64_t>(floor_i32(std::log10(std::fabs(s))));
    // Small values gain decimals: s = 2π starts n at 4, then v = 0.00123456 raises it to 3 + 3 =
    // 6, giving 0.001235.
    if (v != 0.0)
        n = std::max<int64_t>(n, 3 - static_cast<int64_t>(floor_i32(std::log10(std::fabs(v)))));
    auto d = static_cast<uint32_t>(std::clamp<int64_t>(n, 0, 15));
    std::string text = fmt::fixed_text(v, d);
    double out = v;
    // A failed parse leaves out at the unrounded v.
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

std::string turn(double theta) {
    double r = round_display(theta, TWO_PI);
    // Rotation literals only ever see finite angles; a non-finite one keeps a readable text.
    return real(r).value_or(fmt::fmt_f64(r));
}

} // namespace glimmer::literal
