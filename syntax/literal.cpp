#include "syntax/literal.h"

// Sections: numbers; texts and names; arrays; values.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "base/checked.h"
#include "base/utf8.h"
#include "syntax/lexer.h"
#include "value/display.h"
#include "value/fmt.h"
#include "value/map.h"

namespace glimmer::literal {

namespace {

constexpr double TWO_PI = 6.283185307179586;

// ⌊x⌋ as a 32-bit integer, saturating; x is finite here.
int32_t floor_i32(double x) {
    double f = std::floor(x);
    if (f >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (f <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(f);
}

constexpr int64_t INT_MIN64 = std::numeric_limits<int64_t>::min();

// The real formatter of the call texts; only ever given finite numbers.
const value::NumFmt REAL = [](double x) { return real(x).value_or("NaN"); };
const value::NumFmt TURN = [](double x) { return turn(x); };

bool all_finite(std::span<const double> xs) {
    return std::all_of(xs.begin(), xs.end(), [](double x) { return std::isfinite(x); });
}

// The lexer reads the digits after a minus sign as one integer, so the smallest integer has no
// literal: its magnitude is beyond the integers.
std::optional<std::string> int_literal(int64_t i) {
    if (i == INT_MIN64)
        return std::nullopt;
    return std::to_string(i);
}

// Whether the text lexes as exactly one identifier, so it can stand as a map key or a product
// component's name; with `dotted`, as a dotted path (a constructor of a used document).
bool is_name(std::string_view text, bool dotted) {
    Lexed lexed = lexer::lex(text);
    if (!lexed.diags.empty() || lexed.tokens.size() < 2)
        return false;
    std::string joined;
    for (size_t i = 0; i + 1 < lexed.tokens.size(); ++i) {
        const Tok& t = lexed.tokens[i].tok;
        bool want_ident = i % 2 == 0;
        if (want_ident ? t.kind != TokKind::Ident : (!dotted || t.kind != TokKind::Dot))
            return false;
        joined += want_ident ? t.text() : ".";
    }
    return lexed.tokens.size() % 2 == 0 && lexed.tokens.back().tok.kind == TokKind::Eof && joined == text;
}

} // namespace

// ---- numbers ----

std::optional<std::string> real(double x) {
    if (!std::isfinite(x))
        return std::nullopt;
    char buf[64];
    double a = std::fabs(x);
    if (a == 0.0 || (a >= 0.0001 && a < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        std::string out(buf, r.ptr);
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
    while (exp.size() > 1 && exp[0] == '0')
        exp.remove_prefix(1);
    out += exp;
    return out;
}

double round_display(double v, double s) {
    if (!std::isfinite(v) || s == 0.0 || !std::isfinite(s))
        return v;
    int64_t n = 4 - static_cast<int64_t>(floor_i32(std::log10(std::fabs(s))));
    if (v != 0.0)
        n = std::max<int64_t>(n, 3 - static_cast<int64_t>(floor_i32(std::log10(std::fabs(v)))));
    auto d = static_cast<uint32_t>(std::clamp<int64_t>(n, 0, 15));
    std::string text = fmt::fixed_text(v, d);
    double out = v;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

std::string turn(double theta) {
    double r = round_display(theta, TWO_PI);
    // Rotation literals only ever see finite angles; a non-finite one keeps a readable text.
    return real(r).value_or(fmt::fmt_f64(r));
}

// ---- texts ----

std::optional<std::string> str(std::string_view s) {
    if (!utf8::valid(s))
        return std::nullopt;
    bool multiline = s.find('\n') != std::string_view::npos;
    // The lexer drops the block's one leading line feed and, with no common indentation,
    // dedents nothing: the text reads back unchanged.
    if (multiline && s.find("\"\"\"") == std::string_view::npos && s.back() != '"' &&
        lexer::common_indent(s).empty())
        return "\"\"\"\n" + std::string(s) + "\"\"\"";
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            // A one-line text keeps its tabs raw; escaped only beside escaped line feeds.
            out += multiline ? "\\t" : "\t";
            break;
        default:
            out += c;
        }
    }
    out += '"';
    return out;
}

namespace {

std::optional<std::string> literal_at(const Value& v, size_t depth);

// ---- arrays ----

// vec(…) of a Real vector fiber of width 2 through 8; the only vectors the language spells.
bool spellable_vec(const Elem& e) {
    return e.is(Elem::Kind::Vec) && e.element().is(Elem::Kind::Real) && e.width() >= 2 && e.width() <= 8;
}

// A site's coordinates read back as integers, so each must be a whole number that an Int
// holds (and not the smallest one, which has no literal).
bool spellable_site(std::span<const double> c) {
    return !c.empty() && std::all_of(c.begin(), c.end(), [](double x) {
        return x == std::trunc(x) && x > -9223372036854775808.0 && x < 9223372036854775808.0;
    });
}

std::optional<std::string> product_literal(const ArrayData& a, size_t depth) {
    const ProductDef& def = a.elem.def();
    bool unnamed = def.ctor.empty();
    if (unnamed) {
        // The parser reads "(a: x, b: y)" as a product only with two components or more,
        // each a distinct identifier.
        std::set<std::string_view> seen;
        if (def.fields.size() < 2)
            return std::nullopt;
        for (const auto& [name, elem] : def.fields)
            if (!is_name(name, false) || !seen.insert(name).second)
                return std::nullopt;
    } else if (!is_name(def.ctor, true)) {
        return std::nullopt;
    }
    std::string out = def.ctor + "(";
    for (size_t i = 0; i < def.fields.size(); ++i) {
        const Elem& fe = def.fields[i].second;
        uint64_t off = def.offset(i);
        auto first = a.data.begin() + static_cast<std::ptrdiff_t>(off);
        Value field = Value::array(
            ArrayData{{}, fe, Components(first, first + static_cast<std::ptrdiff_t>(fe.dim())), {}});
        auto text = literal_at(field, depth + 1);
        if (!text)
            return std::nullopt;
        if (i > 0)
            out += ", ";
        if (unnamed)
            out += def.fields[i].first + ": ";
        out += *text;
    }
    out += ')';
    return out;
}

std::optional<std::string> rank0_literal(const ArrayData& a, size_t depth) {
    std::span<const double> c(a.data);
    if (c.size() != a.elem.dim() || !all_finite(c))
        return std::nullopt;
    switch (a.elem.kind()) {
    case Elem::Kind::Vec:
        if (spellable_vec(a.elem))
            return value::vec_call(REAL, c);
        return std::nullopt;
    case Elem::Kind::Complex:
        return "complex(" + *real(c[0]) + ", " + *real(c[1]) + ")";
    case Elem::Kind::Site:
        if (spellable_site(c))
            return value::site_call(c);
        return std::nullopt;
    case Elem::Kind::SO2:
        return value::rot2_call(TURN, c[0], c[1]);
    case Elem::Kind::SO3:
        return value::rot3_call(TURN, {c[0], c[1], c[2], c[3]});
    case Elem::Kind::Product:
        return product_literal(a, depth);
    default:
        return std::nullopt;
    }
}

std::optional<std::string> array_literal(const ArrayData& a, size_t depth) {
    if (!a.start.empty())
        return std::nullopt;
    if (a.rank() == 0)
        return rank0_literal(a, depth);
    bool complex = a.elem.is(Elem::Kind::Complex);
    if (a.rank() != 1 || a.shape[0] == 0 || !(complex || spellable_vec(a.elem)) || !all_finite(a.data))
        return std::nullopt;
    uint64_t dim = a.elem.dim();
    auto comps = checked::mul<uint64_t>(a.shape[0], dim);
    if (!comps || a.data.size() != *comps)
        return std::nullopt;
    std::string out = "array([";
    for (uint64_t i = 0; i < a.shape[0]; ++i) {
        std::span<const double> site = std::span<const double>(a.data).subspan(i * dim, dim);
        if (i > 0)
            out += ", ";
        out +=
            complex ? "complex(" + *real(site[0]) + ", " + *real(site[1]) + ")" : value::vec_call(REAL, site);
    }
    out += "])";
    return out;
}

// ---- values ----

std::optional<std::string> literal_at(const Value& v, size_t depth) {
    if (depth > MAX_DEPTH)
        return std::nullopt;
    switch (v.kind()) {
    case Value::Kind::Int:
        return int_literal(*v.if_int());
    case Value::Kind::Real:
        return real(*v.if_real());
    case Value::Kind::Bool:
        return std::string(*v.if_bool() ? "true" : "false");
    case Value::Kind::Str:
        return str(*v.if_str());
    case Value::Kind::Array:
        return array_literal(*v.if_array(), depth);
    case Value::Kind::Range: {
        const Value::Range& r = *v.if_range();
        if (r.start == INT_MIN64 || r.end == INT_MIN64)
            return std::nullopt;
        return value::display(v);
    }
    case Value::Kind::Rel: {
        const Rel& r = *v.if_rel();
        if (const auto s = r.if_site(); s && s->index == INT_MIN64)
            return std::nullopt;
        if (const auto s = r.if_span(); s && (s->lo == INT_MIN64 || s->hi == INT_MIN64))
            return std::nullopt;
        return r.text();
    }
    case Value::Kind::List: {
        std::string out = "[";
        const Value::List& items = *v.if_list();
        for (size_t i = 0; i < items.size(); ++i) {
            auto text = literal_at(items[i], depth + 1);
            if (!text)
                return std::nullopt;
            if (i > 0)
                out += ", ";
            out += *text;
        }
        out += ']';
        return out;
    }
    case Value::Kind::Frame: {
        const Value::Frame& f = *v.if_frame();
        auto lo = real(f.lo), hi = real(f.hi);
        if (!lo || !hi)
            return std::nullopt;
        return "frame([" + *lo + ", " + *hi + "], \"" + std::string(f.scale.text()) + "\")";
    }
    case Value::Kind::Ray: {
        const Value::Ray& r = *v.if_ray();
        if (!all_finite(r.origin) || !all_finite(r.direction))
            return std::nullopt;
        return value::ray_call(r.origin, r.direction, REAL);
    }
    case Value::Kind::Map: {
        // An empty brace reads as an empty body, never as a map; keys must read back as the
        // identifiers they are, once each; an entry that cannot be read cannot be written.
        const auto& entries = v.if_map()->entries;
        if (entries.empty())
            return std::nullopt;
        std::set<std::string_view> seen;
        std::string out = "{";
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string& key = entries[i].key;
            if (!is_name(key, false) || !seen.insert(key).second)
                return std::nullopt;
            const MapRead& read = v.if_map()->at(i);
            if (!read.ok())
                return std::nullopt;
            auto text = literal_at(read.value(), depth + 1);
            if (!text)
                return std::nullopt;
            if (i > 0)
                out += ", ";
            out += key + ": " + *text;
        }
        out += '}';
        return out;
    }
    case Value::Kind::None:
        return std::string("none");
    case Value::Kind::Space:
    case Value::Kind::View:
    case Value::Kind::Absent:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> value_literal(const Value& v) {
    return literal_at(v, 0);
}

} // namespace glimmer::literal
