#pragma once
// Short decimal texts of 64-bit floats: the display text of numbers inside values and
// messages, and the notations a document chooses through the `fmt` builtin. Every
// function here is pure and safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace glimmer {

// How `fmt::fmt_num` writes a number.
class Notation {
public:
    enum Tag : uint8_t { Auto, Fixed, Sci, Eng };

    constexpr Notation(Tag t = Auto) : tag_(t) {}
    constexpr Tag tag() const { return tag_; }

    // Exactly "auto", "fixed", "sci" or "eng"; none for any other text (the caller words
    // the refusal).
    static std::optional<Notation> parse(std::string_view text);
    // The word the language writes for the notation.
    std::string_view text() const;

    friend constexpr bool operator==(Notation a, Notation b) { return a.tag_ == b.tag_; }
    friend constexpr bool operator==(Notation a, Tag b) { return a.tag_ == b; }

private:
    Tag tag_;
};

namespace fmt {

// The notation belongs to this module; callers name it `fmt::Notation` as well.
using glimmer::Notation;

// The display text of a number: four decimals with trailing zeros dropped for 0 and
// 0.0001 <= |x| < 1e6, four significant digits in exponent form otherwise.
std::string fmt_f64(double x);

// Where `whole_text` writes: room for the longest text it writes and more.
using WholeRoom = std::array<char, 16>;
// `fmt_f64`'s text of a whole number of magnitude below a million (its digits and ".0")
// written into `room`: its length, at most 9. None, with nothing written, for any other.
std::optional<std::size_t> whole_text(int64_t i, WholeRoom& room);

// A number in a notation; without a digit count each notation has its trimmed default
// form, with one the count is a fixed width. Counts above 17 are refused by callers.
std::string fmt_num(Notation notation, std::optional<uint32_t> digits, double x);

// The automatic notation's default form with `decimals` in place of its four (plain) and
// three (exponent form) decimals, trailing zeros dropped: 0.00015 at 5 is 0.00015.
std::string auto_text(double x, uint32_t decimals);

// One way of writing every number of a field: a notation's trimmed form at a count of
// decimals (none: the notation's default form, as `fmt_num` writes it without a count), or,
// with `exponent`, the exponent form at that count for every number whatever the notation.
struct FieldForm {
    Notation notation;
    std::optional<uint32_t> decimals;
    bool exponent = false;
    friend bool operator==(const FieldForm&, const FieldForm&) = default;
};

// The text of `x` in a field's form; a non-finite number is written as `fmt_f64` writes it.
std::string field_text(const FieldForm& form, double x);

// Which neighbours `field_form` writes to see whether they read apart: only those close
// enough for their texts to meet (`Near`), or all of them (`Every`, the plain path that
// tests hold the other to).
enum class Pairs : uint8_t { Near, Every };

// The form in which every number of `sorted` (ascending, finite, each once) reads back
// nearest its own number among them, for a field written in `notation` without a digit
// count: the notation's default form when it does; else the fewest more decimals at which
// it does; else (decimals run out in plain text) the exponent form with the fewest
// significant digits that do, which at seventeen always do. An axis whose ticks lie closer
// than the default decimals would otherwise label different places alike.
FieldForm field_form(Notation notation, std::span<const double> sorted, Pairs pairs = Pairs::Near);

// How many neighbouring pairs `field_form` has written and compared on this thread, and how
// many it passed over as too far apart to meet; for the tests that see the shortcut taken.
struct FieldCounts {
    uint64_t written = 0;
    uint64_t passed = 0;
};
FieldCounts field_counts();

// Exponent form with `digits` decimals whose exponent is a multiple of `step` (1 for
// scientific, 3 for engineering); no trimming. `step` is at least 1.
std::string exponential(double x, uint32_t digits, int32_t step);

// Trailing zeros of the fractional part removed, one digit kept: 3.0000 -> 3.0.
std::string trim(std::string_view text);
// `trim` applied to the mantissa of an exponent-form text: 2.000e6 -> 2.0e6.
std::string trim_exponential(std::string_view text);

// The two primitive renderings: the exact value rounded to `decimals` places (ties to
// even) without an exponent, and the scientific text with three decimals.
std::string fixed_text(double x, uint32_t decimals);
std::string sci3_text(double x);

} // namespace fmt

namespace value {

// What `complex_text_in` writes each part with: the caller's formatter, referred to for the
// one call.
class PartText {
public:
    template <class F>
    PartText(const F& f)
        : f_(&f), call_([](const void* g, double x) -> std::string { return (*static_cast<const F*>(g))(x); }) {}
    std::string operator()(double x) const { return call_(f_, x); }

private:
    const void* f_;
    std::string (*call_)(const void*, double);
};

// A complex number under any number formatter: 1.0-2.0i, 0.5+3.0i.
std::string complex_text_in(PartText formatter, double re, double im);

} // namespace value
} // namespace glimmer
