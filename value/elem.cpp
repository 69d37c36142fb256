/*
 * Describes what one site of an array holds: its kind, how many numbers it takes, how it compares,
 * and its type and debug texts. An `Elem` carries two integers, `a_` and `b_`, whose meaning
 * depends on the kind, plus a shared element for vectors or a shared definition for products. The
 * factories fill these slots and everything else reads them by kind, so a change to one factory
 * must be matched in the accessors, `checked_dim`, equality and the texts. The second half holds
 * the helpers that print floats and strings in an unambiguous escaped form.
 */
#include "value/elem.h"

// Sections: fiber construction and accessors; dimension; transformations and type texts;
// product definitions and CAMERA; product heads; debug texts.

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <utf8proc.h>

#include "base/checked.h"
#include "base/utf8.h"

namespace glimmer {

// ---- fiber construction and accessors ----

Elem Elem::vec_of(Elem element, uint64_t width) {
    // The element is held by shared pointer to const, so copies of a vector fiber share it and
    // none can change it under another.
    Elem e(Kind::Vec);
    e.a_ = width;
    e.element_ = std::make_shared<const Elem>(std::move(element));
    return e;
}

Elem Elem::site(uint64_t width) {
    Elem e(Kind::Site);
    e.a_ = width;
    return e;
}

Elem Elem::mat(uint64_t rows, uint64_t cols) {
    Elem e(Kind::Mat);
    e.a_ = rows;
    e.b_ = cols;
    return e;
}

Elem Elem::form(uint64_t degree, uint64_t dimension) {
    Elem e(Kind::Form);
    e.a_ = degree;
    e.b_ = dimension;
    return e;
}

// The dimension sits in `a_` here but in `b_` for a Form, whose `a_` is the degree; `dimension()`
// picks the right slot.
Elem Elem::metric(uint64_t dimension) {
    Elem e(Kind::Metric);
    e.a_ = dimension;
    return e;
}

// `def` must not be null. The kind uses `a_` for the summed width and `b_` as a flag that the
// width does not fit 64 bits. For the camera the sum is 3 + 4 + 1 = 8.
Elem Elem::product(std::shared_ptr<const ProductDef> def) {
    assert(def);
    Elem e(Kind::Product);
    // The width is summed once, here, from the fields' own widths: definitions that hold
    // others several times over would otherwise be walked once per path through them.
    uint64_t sum = 0;
    bool countable = true;
    for (const auto& field : def->fields) {
        // None from either step, a field too wide by itself or a sum that overflows, makes the
        // whole product uncountable.
        auto d = field.second.checked_dim();
        auto next = d ? checked::add<uint64_t>(sum, *d) : std::nullopt;
        if (!next) {
            countable = false;
            break;
        }
        sum = *next;
    }
    // The separate flag keeps a product with no fields, whose width really is 0, apart from one
    // that cannot be counted.
    e.a_ = countable ? sum : 0;
    e.b_ = countable ? 0 : 1;
    e.def_ = std::move(def);
    return e;
}

// This accessor and those below assert the kind they belong to, because the same slot means
// something else for another kind. Where assertions are compiled out nothing checks it, so test
// the kind before calling.
const Elem& Elem::element() const {
    assert(kind_ == Kind::Vec && element_);
    return *element_;
}
uint64_t Elem::width() const {
    assert(kind_ == Kind::Vec || kind_ == Kind::Site);
    return a_;
}
uint64_t Elem::rows() const {
    assert(kind_ == Kind::Mat);
    return a_;
}
uint64_t Elem::cols() const {
    assert(kind_ == Kind::Mat);
    return b_;
}
uint64_t Elem::degree() const {
    assert(kind_ == Kind::Form);
    return a_;
}
uint64_t Elem::dimension() const {
    assert(kind_ == Kind::Form || kind_ == Kind::Metric);
    return kind_ == Kind::Form ? b_ : a_;
}
const ProductDef& Elem::def() const {
    assert(kind_ == Kind::Product && def_);
    return *def_;
}
const std::shared_ptr<const ProductDef>& Elem::def_ptr() const {
    assert(kind_ == Kind::Product);
    return def_;
}

// ---- dimension ----

namespace {

// C(n, k) exactly, none when it does not fit 64 bits. The running product stays an integer
// at every step (it is C(n, i + 1) after step i); 128-bit intermediates keep the multiply
// exact, and taking the smaller of k and n - k bounds the loop: C(n, i) >= 2^i for i <= n/2,
// so an overflowing coefficient is found within 64 steps.
std::optional<uint64_t> binomial(uint64_t n, uint64_t k) {
    // A form of higher degree than its dimension has no components. The test must come before the
    // next line, where n - k would otherwise wrap.
    if (k > n)
        return 0;
    k = std::min(k, n - k);
    unsigned __int128 r = 1;
    for (uint64_t i = 0; i < k; ++i) {
        // Multiply first, then divide, or the division would not be exact. C(5, 2) goes 1 * 5 / 1
        // = 5, then 5 * 4 / 2 = 10.
        r = r * (n - i) / (i + 1);
        if (r > std::numeric_limits<uint64_t>::max())
            return std::nullopt;
    }
    return static_cast<uint64_t>(r);
}

} // namespace

// How many numbers one site takes in the flat storage, or none when that does not fit 64 bits.
std::optional<uint64_t> Elem::checked_dim() const {
    switch (kind_) {
    case Kind::Real:
    case Kind::Int:
    case Kind::Bool:
        return 1;
    case Kind::Vec: {
        auto inner = element_->checked_dim();
        if (!inner)
            return std::nullopt;
        // Nested vectors multiply up: 3 elements of Complex take 3 * 2 = 6 numbers.
        return checked::mul<uint64_t>(a_, *inner);
    }
    case Kind::Color:
        return 3;
    case Kind::Complex:
        return 2;
    case Kind::Site:
        return a_;
    case Kind::SO2:
        return 2;
    case Kind::SO3:
        return 4;
    case Kind::Mat:
        return checked::mul<uint64_t>(a_, b_);
    case Kind::Form:
        return binomial(b_, a_);
    case Kind::Metric: {
        // The entries of a symmetric matrix on and above its diagonal: dimension 3 gives 3 * 4 / 2
        // = 6. In 128 bits neither n + 1 nor the product can wrap, even for the largest n.
        unsigned __int128 n = a_;
        unsigned __int128 r = n * (n + 1) / 2;
        if (r > std::numeric_limits<uint64_t>::max())
            return std::nullopt;
        return static_cast<uint64_t>(r);
    }
    case Kind::Product:
        // Summed when the fiber was made (Elem::product).
        if (b_ != 0)
            return std::nullopt;
        return a_;
    }
    return std::nullopt;
}

// Like `checked_dim`, but an uncountable width becomes the largest 64-bit number. Callers that
// index storage with the result must bound it by the storage size, and callers that add or
// multiply it must mind overflow.
uint64_t Elem::dim() const {
    switch (kind_) {
    case Kind::Real:
    case Kind::Int:
    case Kind::Bool:
        return 1;
    case Kind::Color:
        return 3;
    case Kind::Complex:
    case Kind::SO2:
        return 2;
    case Kind::SO3:
        return 4;
    case Kind::Site:
        return a_;
    default:
        return checked_dim().value_or(std::numeric_limits<uint64_t>::max());
    }
}

// ---- transformations and type texts ----

Elem Elem::complexified() const {
    // Reaches through vectors of any nesting to the scalar inside. Fibers other than Real, Int and
    // vectors come back unchanged, including products, whose fields are not visited.
    switch (kind_) {
    case Kind::Real:
    case Kind::Int:
        return Elem::complex();
    case Kind::Vec:
        return vec_of(element_->complexified(), a_);
    default:
        return *this;
    }
}

// Turns Int into Real, also inside vectors. Complex is left as it is, so this does not undo
// `complexified`.
Elem Elem::realified() const {
    switch (kind_) {
    case Kind::Int:
        return Elem::real();
    case Kind::Vec:
        return vec_of(element_->realified(), a_);
    default:
        return *this;
    }
}

// The fiber under all levels of Vec: for a 3-vector of 2-vectors of Real it is Real, and for a
// fiber that is no vector it is the fiber itself. The reference points into this Elem or its
// shared element, so do not keep it longer than the Elem.
const Elem& Elem::leaf() const {
    const Elem* e = this;
    while (e->kind_ == Kind::Vec)
        e = e->element_.get();
    return *e;
}

// Compares just the slots the kind uses. Kinds without parameters are equal as soon as the kinds
// are.
bool operator==(const Elem& a, const Elem& b) {
    if (a.kind_ != b.kind_)
        return false;
    switch (a.kind_) {
    case Elem::Kind::Vec:
        return a.a_ == b.a_ && *a.element_ == *b.element_;
    case Elem::Kind::Site:
    case Elem::Kind::Metric:
        return a.a_ == b.a_;
    case Elem::Kind::Mat:
    case Elem::Kind::Form:
        return a.a_ == b.a_ && a.b_ == b.b_;
    case Elem::Kind::Product:
        // Equal pointers settle it without walking the fields; separate definitions are compared
        // by content. The stored width follows from the fields and needs no test of its own.
        return a.def_ == b.def_ || *a.def_ == *b.def_;
    default:
        return true;
    }
}

std::string Elem::type_text() const {
    switch (kind_) {
    case Kind::Real:
        return "Real";
    case Kind::Int:
        return "Int";
    case Kind::Bool:
        return "Bool";
    case Kind::Vec:
        return "Vector<" + element_->type_text() + ", " + std::to_string(a_) + ">";
    case Kind::Color:
        return "Color";
    case Kind::Complex:
        return "Complex";
    case Kind::Site:
        return "Site<" + std::to_string(a_) + ">";
    case Kind::SO2:
        return "SO2";
    case Kind::SO3:
        return "SO3";
    case Kind::Mat:
        return "Mat<" + std::to_string(a_) + ", " + std::to_string(b_) + ">";
    case Kind::Form:
        // Degree 1 has its own spelling, so a form of degree 1 in 3 dimensions reads
        // "Covector<Real, 3>", while degree 2 reads "Form<2, 3>".
        if (a_ == 1)
            return "Covector<Real, " + std::to_string(b_) + ">";
        return "Form<" + std::to_string(a_) + ", " + std::to_string(b_) + ">";
    case Kind::Metric:
        return "Metric<" + std::to_string(a_) + ">";
    case Kind::Product: {
        // A named product shows its name alone, so two definitions that share a name read alike
        // here even when their fields differ; `debug_text` spells out the fields.
        if (!def_->name.empty())
            return def_->name;
        std::string out = "{";
        for (size_t i = 0; i < def_->fields.size(); ++i) {
            if (i)
                out += ", ";
            out += def_->fields[i].first + ": " + def_->fields[i].second.type_text();
        }
        return out + "}";
    }
    }
    return {};
}

// ---- product definitions and CAMERA ----

std::optional<std::pair<size_t, Elem>> ProductDef::field(std::string_view field_name) const {
    // The first match wins if a name occurs twice. The index returned with the fiber is the one
    // `offset` takes.
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].first == field_name)
            return std::pair{i, fields[i].second};
    return std::nullopt;
}

std::string ProductDef::names() const {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += ", ";
        out += "`" + fields[i].first + "`";
    }
    return out;
}

// Where field `i` starts within a site, as the sum of the widths before it. In the camera,
// distance (field 2) starts at 3 + 4 = 7. Passing the number of fields gives the end of the last
// one.
uint64_t ProductDef::offset(size_t i) const {
    assert(i <= fields.size());
    uint64_t sum = 0;
    // An overflowing sum sticks at the largest 64-bit number, since each further addition either
    // adds 0 or overflows again.
    for (size_t j = 0; j < i && j < fields.size(); ++j)
        sum = checked::add<uint64_t>(sum, fields[j].second.dim())
                  .value_or(std::numeric_limits<uint64_t>::max());
    return sum;
}

// Equality is structural: the same field names and fibers in the same order. The name and the
// constructor are left out, so products that differ in those alone are equal.
bool operator==(const ProductDef& a, const ProductDef& b) {
    if (a.fields.size() != b.fields.size())
        return false;
    for (size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].first != b.fields[i].first || !(a.fields[i].second == b.fields[i].second))
            return false;
    return true;
}

const std::shared_ptr<const ProductDef>& camera_product_def() {
    // Built once, on first use, and safely so when several threads arrive together. Sharing one
    // pointer also lets fiber equality stop at the pointer test.
    static const std::shared_ptr<const ProductDef> def = std::make_shared<const ProductDef>(ProductDef{
        "Camera",
        "camera",
        {{"focus", Elem::vec_of(Elem::real(), 3)}, {"pose", Elem::so3()}, {"distance", Elem::real()}},
    });
    return def;
}

// ---- product heads ----

namespace value {

std::string product_head(const std::vector<std::string>& names) {
    std::string out = "(";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += names[i];
    }
    return out + ")";
}

// Takes apart what `product_head` writes: "(a, b)" gives a and b. Text without both parentheses
// gives none. Names are split at each comma followed by a space, so a name must not contain that
// pair.
std::optional<std::vector<std::string>> product_head_names(std::string_view head) {
    // The length is tested first because `front` and `back` need a non-empty text and the
    // subtraction below needs at least two characters.
    if (head.size() < 2 || head.front() != '(' || head.back() != ')')
        return std::nullopt;
    std::string_view inner = head.substr(1, head.size() - 2);
    std::vector<std::string> names;
    for (;;) {
        size_t cut = inner.find(", ");
        if (cut == std::string_view::npos) {
            names.emplace_back(inner);
            return names;
        }
        names.emplace_back(inner.substr(0, cut));
        inner.remove_prefix(cut + 2);
    }
}

// ---- debug texts ----

void append_debug_f64(std::string& out, double x) {
    // NaN and the infinities have no exponent part in their text, which the parsing below relies
    // on finding.
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    // Scientific to_chars gives the shortest digits that read back to the same float;
    // the notation is then laid out here.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    // The sign is read from the text and not by comparing x with 0, so negative zero keeps it and
    // prints "-0.0".
    bool negative = sci.front() == '-';
    if (negative)
        sci.remove_prefix(1);
    size_t e_pos = sci.find('e');
    // The digits without their point, with the exponent apart: 150 arrives as 1.5e+02 and gives
    // digits "15" and exponent 2.
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.')
            digits += c;
    int exp = 0;
    // `from_chars` does not accept a leading plus sign, so it is removed; a minus sign may stay.
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    if (negative)
        out += '-';
    double mag = std::fabs(x);
    // Plain notation runs from 0.0001 up to but not including 1e16, and covers zero, which has no
    // magnitude to place in that range.
    if (mag == 0.0 || (mag >= 0.0001 && mag < 1e16)) {
        if (exp >= 0) {
            // The digits that belong before the point. For 150 that is 3: "15" is padded to "150"
            // and given ".0", so a whole number still reads as a float. For 12.5 it is 2, which
            // splits "125" into "12" and "5".
            size_t int_len = static_cast<size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            // 0.0015 has digits "15" and exponent -3, so two zeros go between the point and the
            // digits.
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        }
        return;
    }
    // The exponent is printed without plus sign or padding, and a lone digit takes no point: 1e16
    // and 1.5e-7.
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp);
}

std::string debug_f64(double x) {
    std::string out;
    append_debug_f64(out, x);
    return out;
}

namespace {

// True for characters that would be invisible or misleading in a quoted text: controls, format
// characters, unassigned and private code points, separators other than the plain space, and
// combining marks, which would attach to the character before them.
bool needs_unicode_escape(char32_t cp) {
    if (cp == ' ')
        return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
        return true;
    default:
        return false;
    }
}

// `prefix` brings the opening brace and this adds the closing one. The digits are lower-case
// hexadecimal without leading zeros.
void append_hex_escape(std::string& out, const char* prefix, uint32_t v) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
    out += prefix;
    out.append(buf, res.ptr);
    out += '}';
}

} // namespace

void append_debug_str(std::string& out, std::string_view s) {
    out += '"';
    size_t pos = 0;
    while (pos < s.size()) {
        utf8::Decoded d = utf8::decode(s, pos);
        if (!d.valid) {
            // A text that is not UTF-8 keeps each stray byte visible, so that two different
            // texts never print alike.
            append_hex_escape(out, "\\x{", static_cast<unsigned char>(s[pos]));
            pos += d.len;
            continue;
        }
        // The short escapes are tried before the general test, which would also catch tab, return,
        // newline and null as control characters and write them in hexadecimal.
        switch (d.cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (needs_unicode_escape(d.cp))
                append_hex_escape(out, "\\u{", static_cast<uint32_t>(d.cp));
            else
                out.append(s.substr(pos, d.len));
        }
        pos += d.len;
    }
    out += '"';
}

std::string debug_str(std::string_view s) {
    std::string out;
    append_debug_str(out, s);
    return out;
}

} // namespace value

// Unlike `type_text`, this prints the structure as stored: a form of degree 1 stays a Form, and a
// product is written out with its definition even when it has a name.
std::string debug_text(const Elem& e) {
    using K = Elem::Kind;
    switch (e.kind()) {
    case K::Real:
        return "Real";
    case K::Int:
        return "Int";
    case K::Bool:
        return "Bool";
    case K::Vec:
        return "Vec(" + debug_text(e.element()) + ", " + std::to_string(e.width()) + ")";
    case K::Color:
        return "Color";
    case K::Complex:
        return "Complex";
    case K::Site:
        return "Site(" + std::to_string(e.width()) + ")";
    case K::SO2:
        return "SO2";
    case K::SO3:
        return "SO3";
    case K::Mat:
        return "Mat(" + std::to_string(e.rows()) + ", " + std::to_string(e.cols()) + ")";
    case K::Form:
        return "Form(" + std::to_string(e.degree()) + ", " + std::to_string(e.dimension()) + ")";
    case K::Metric:
        return "Metric(" + std::to_string(e.dimension()) + ")";
    case K::Product:
        return "Product(" + debug_text(e.def()) + ")";
    }
    return {};
}

// Includes the name and constructor, so two definitions that compare equal can still print
// differently. A single field x of Real prints as [("x", Real)].
std::string debug_text(const ProductDef& d) {
    std::string out = "ProductDef { name: ";
    value::append_debug_str(out, d.name);
    out += ", ctor: ";
    value::append_debug_str(out, d.ctor);
    out += ", fields: [";
    for (size_t i = 0; i < d.fields.size(); ++i) {
        if (i)
            out += ", ";
        out += '(';
        value::append_debug_str(out, d.fields[i].first);
        out += ", " + debug_text(d.fields[i].second) + ")";
    }
    return out + "] }";
}

} // namespace glimmer
