#include "value/fmt.h"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace glimmer {

std::optional<Notation> Notation::parse(std::string_view text) {
    if (text == "auto")
        return Notation(Auto);
    if (text == "fixed")
        return Notation(Fixed);
    if (text == "sci")
        return Notation(Sci);
    if (text == "eng")
        return Notation(Eng);
    return std::nullopt;
}

std::string_view Notation::text() const {
    switch (tag_) {
    case Fixed:
        return "fixed";
    case Sci:
        return "sci";
    case Eng:
        return "eng";
    case Auto:
        break;
    }
    return "auto";
}

namespace fmt {
namespace {

// The plain range of the display text: numbers outside it are written in exponent form.
constexpr double PLAIN_LO = 0.0001;
constexpr double PLAIN_HI = 1000000.0;

bool in_plain_range(double x) {
    double a = std::fabs(x);
    return x == 0.0 || (a >= PLAIN_LO && a < PLAIN_HI);
}

std::string non_finite_text(double x) {
    if (std::isnan(x))
        return "NaN";
    return x < 0 ? "-inf" : "inf";
}

std::string printf_text(const char* format, int precision, double x) {
    int n = std::snprintf(nullptr, 0, format, precision, x);
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, format, precision, x);
    return out;
}

// Splits "1.235e+06" as printf writes it into "1.235e6".
std::string plain_exponent(const std::string& printed) {
    size_t e = printed.find('e');
    if (e == std::string::npos)
        return printed;
    std::string mantissa = printed.substr(0, e);
    size_t i = e + 1;
    bool negative = false;
    if (i < printed.size() && (printed[i] == '+' || printed[i] == '-')) {
        negative = printed[i] == '-';
        ++i;
    }
    while (i + 1 < printed.size() && printed[i] == '0')
        ++i;
    std::string digits = printed.substr(i);
    if (digits == "0")
        negative = false;
    return mantissa + "e" + (negative ? "-" : "") + digits;
}

// A number as printf writes it in exponent form, taken apart: its sign, its digits without
// the point, and its exponent.
struct Printed {
    bool negative = false;
    std::string digits;
    int64_t exponent = 0;
};

Printed split_printed(const std::string& printed) {
    Printed p;
    size_t i = 0;
    if (i < printed.size() && printed[i] == '-') {
        p.negative = true;
        ++i;
    }
    size_t e = printed.find('e', i);
    for (; i < e && i < printed.size(); ++i)
        if (printed[i] != '.')
            p.digits += printed[i];
    if (e != std::string::npos)
        p.exponent = std::strtoll(printed.c_str() + e + 1, nullptr, 10);
    return p;
}

} // namespace

std::string fixed_text(double x, uint32_t decimals) {
    if (!std::isfinite(x))
        return non_finite_text(x);
    // The same correctly rounded text printf writes, without its multi-precision expansion
    // (a label per step of a fold formats numbers by the hundred thousand); printf for a text
    // longer than the buffer.
    char buffer[128];
    if (decimals < 64) {
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed,
                                           static_cast<int>(decimals));
        if (written.ec == std::errc())
            return std::string(buffer, written.ptr);
    }
    return printf_text("%.*f", static_cast<int>(decimals), x);
}

std::string sci3_text(double x) {
    if (!std::isfinite(x))
        return non_finite_text(x);
    return plain_exponent(printf_text("%.*e", 3, x));
}

std::string trim(std::string_view text) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return std::string(text);
    std::string_view before = text.substr(0, dot);
    std::string_view after = text.substr(dot + 1);
    while (!after.empty() && after.back() == '0')
        after.remove_suffix(1);
    std::string out(before);
    out += '.';
    if (after.empty())
        out += '0';
    else
        out += after;
    return out;
}

std::string trim_exponential(std::string_view text) {
    size_t e = text.find('e');
    if (e == std::string_view::npos)
        return std::string(text);
    return trim(text.substr(0, e)) + "e" + std::string(text.substr(e + 1));
}

std::string fmt_f64(double x) {
    if (in_plain_range(x)) {
        // A whole number (below a million, so exact as an Int) is its digits and ".0", as the
        // trimmed fixed text writes it, without printf's exact expansion.
        if (x == std::trunc(x) && !(x == 0.0 && std::signbit(x))) {
            WholeRoom room;
            const std::size_t n = *whole_text(static_cast<int64_t>(x), room);
            return std::string(room.data(), n);
        }
        return trim(fixed_text(x, 4));
    }
    return trim_exponential(sci3_text(x));
}

std::optional<std::size_t> whole_text(int64_t i, WholeRoom& room) {
    if (i <= -static_cast<int64_t>(PLAIN_HI) || i >= static_cast<int64_t>(PLAIN_HI))
        return std::nullopt;
    // Written once into the room: a label per step of a fold writes numbers by the million.
    char* end = std::to_chars(room.data(), room.data() + room.size(), i).ptr;
    *end++ = '.';
    *end++ = '0';
    return static_cast<std::size_t>(end - room.data());
}

std::string exponential(double x, uint32_t digits, int32_t step) {
    if (!std::isfinite(x))
        return non_finite_text(x);
    if (x == 0.0)
        return fixed_text(0.0, digits) + "e0";
    const int64_t s = step < 1 ? 1 : step;
    auto group = [s](int64_t e) { return e - ((e % s) + s) % s; };
    // The digits come from one correct rounding of the exact value (printf's), never from a
    // quotient x / 10^f, whose own rounding shows at 17 digits (a mantissa of 0.999… or
    // digits that are not the number's). The exponent first: at 40 digits no double's exact
    // expansion rounds up across a power of ten.
    const Printed exact = split_printed(printf_text("%.*e", 40, x));
    int64_t e = exact.exponent;
    int64_t f = group(e);
    // Then the digits the mantissa shows: e - f integer digits after the first, and
    // `digits` decimals. A rounding that reaches the next power of ten leaves 1 and zeros,
    // which stand for that power in its own group.
    Printed p = split_printed(printf_text("%.*e", static_cast<int>(digits + (e - f)), x));
    if (p.exponent != e) {
        e = p.exponent;
        f = group(e);
    }
    const size_t whole = static_cast<size_t>(e - f + 1);
    p.digits.resize(std::max(p.digits.size(), whole + digits), '0');
    std::string out = p.negative ? "-" : "";
    out += p.digits.substr(0, whole);
    if (digits > 0)
        out += "." + p.digits.substr(whole, digits);
    return out + "e" + std::to_string(f);
}

std::string fmt_num(Notation notation, std::optional<uint32_t> digits, double x) {
    if (!std::isfinite(x))
        return fmt_f64(x);
    switch (notation.tag()) {
    case Notation::Auto:
        if (!digits)
            return fmt_f64(x);
        return in_plain_range(x) ? fixed_text(x, *digits) : exponential(x, *digits, 1);
    case Notation::Fixed:
        return digits ? fixed_text(x, *digits) : trim(fixed_text(x, 4));
    case Notation::Sci:
        return digits ? exponential(x, *digits, 1) : trim_exponential(exponential(x, 3, 1));
    case Notation::Eng:
        return digits ? exponential(x, *digits, 3) : trim_exponential(exponential(x, 3, 3));
    }
    return fmt_f64(x);
}

std::string auto_text(double x, uint32_t decimals) {
    if (!std::isfinite(x))
        return fmt_f64(x);
    return in_plain_range(x) ? trim(fixed_text(x, decimals)) : trim_exponential(exponential(x, decimals, 1));
}

namespace {

thread_local FieldCounts field_counted;

// The decimals of a notation's default form: four in plain text, three in exponent form.
constexpr uint32_t DEFAULT_PLAIN = 4;
constexpr uint32_t DEFAULT_EXPONENT = 3;
// The most decimals a field is written with. Seventeen significant digits tell every two
// doubles apart, and the exponent form at seventeen decimals writes at least that many.
constexpr uint32_t MOST_DECIMALS = 17;

// The number a text reads back as.
double read_back(const std::string& text) {
    double r = 0;
    std::from_chars(text.data(), text.data() + text.size(), r);
    return r;
}

// Whether each of a and b (a < b) reads back nearer its own number than the other's.
bool read_apart(double a, double b, const std::string& ta, const std::string& tb) {
    // In long double the distances between nearby doubles are exact: a label halfway is
    // not taken for one side by a rounding of the distance.
    const long double ra = read_back(ta), rb = read_back(tb);
    auto distance = [](long double x, double y) { return std::fabs(x - static_cast<long double>(y)); };
    return distance(ra, a) < distance(ra, b) && distance(rb, b) < distance(rb, a);
}

// The last place the text of x in `form` writes, at most: its rounding is off by no more
// than half of it. Plain text's place is 10^-d; the exponent form's is at most |x| * 10^-d,
// its exponent being at most x's own (a mantissa that rounds up to the next power is off by
// no more than the place it was rounded at).
double last_place(const FieldForm& form, double x) {
    const bool plain = !form.exponent && (form.notation == Notation::Fixed ||
                                          (form.notation == Notation::Auto && in_plain_range(x)));
    const uint32_t d = form.decimals ? *form.decimals : plain ? DEFAULT_PLAIN : DEFAULT_EXPONENT;
    const double place = std::pow(10.0, -static_cast<double>(d));
    return plain ? place : std::fabs(x) * place;
}

// Whether every number of `sorted` reads back nearest its own in `form`. Only neighbours need
// a look: a text nearer any other number is nearer a neighbour still. A pair more than twice
// either's last place apart, where neither text can stray halfway to the other number, is
// not written (`Pairs::Near`).
bool parts_all(const FieldForm& form, std::span<const double> sorted, Pairs pairs) {
    std::size_t written = sorted.size();
    std::string last;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const double a = sorted[i - 1], b = sorted[i];
        if (pairs == Pairs::Near && b - a >= 2 * std::max(last_place(form, a), last_place(form, b))) {
            ++field_counted.passed;
            continue;
        }
        ++field_counted.written;
        if (written != i - 1)
            last = field_text(form, a);
        std::string next = field_text(form, b);
        if (!read_apart(a, b, last, next))
            return false;
        last = std::move(next);
        written = i;
    }
    return true;
}

} // namespace

std::string field_text(const FieldForm& form, double x) {
    if (!std::isfinite(x) || !form.decimals)
        return fmt_num(form.notation, std::nullopt, x);
    const uint32_t d = *form.decimals;
    if (form.exponent)
        return trim_exponential(exponential(x, d, 1));
    switch (form.notation.tag()) {
    case Notation::Auto:
        return auto_text(x, d);
    case Notation::Fixed:
        return trim(fixed_text(x, d));
    case Notation::Sci:
        return trim_exponential(exponential(x, d, 1));
    case Notation::Eng:
        return trim_exponential(exponential(x, d, 3));
    }
    return auto_text(x, d);
}

FieldForm field_form(Notation notation, std::span<const double> sorted, Pairs pairs) {
    FieldForm form{notation, std::nullopt, false};
    if (parts_all(form, sorted, pairs))
        return form;
    // Rounding to more places need not part what fewer parted (0.00049 and 0.00051 read
    // apart at 3 and alike at 4), so each count is tried in turn, from the default's own.
    const uint32_t first = notation == Notation::Auto || notation == Notation::Fixed ? DEFAULT_PLAIN
                                                                                     : DEFAULT_EXPONENT + 1;
    for (uint32_t d = first; d <= MOST_DECIMALS; ++d) {
        form.decimals = d;
        if (parts_all(form, sorted, pairs))
            return form;
    }
    // Plain text ran out of decimals (0.001 beside the next double up reads 0.001 at
    // seventeen): the exponent form counts its decimals from the first significant digit.
    form.exponent = true;
    for (uint32_t d = DEFAULT_EXPONENT; d <= MOST_DECIMALS; ++d) {
        form.decimals = d;
        if (parts_all(form, sorted, pairs))
            return form;
    }
    return form;
}

FieldCounts field_counts() {
    return field_counted;
}

} // namespace fmt

namespace value {

std::string complex_text_in(PartText formatter, double re, double im) {
    std::string out = formatter(re);
    out += im < 0 ? "-" : "+";
    out += formatter(std::fabs(im));
    out += 'i';
    return out;
}

} // namespace value
} // namespace glimmer
