#pragma once
// The view signature registry: one built-in table of rows describing every form of the
// language that is not a plain builtin function (plot elements, view hosts, controls and
// value constructors), and the operations that match a call against it.
//
// The table is immutable and built once; rows are handed out by reference (a pointer,
// null for none) and live for the whole run, so any thread may read them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace glimmer {

// What a parameter reads as when a call leaves it out. Default expressions stay texts in
// the language; elaboration parses and lowers them where they are needed.
struct ParamDefault {
    struct Optional {
        friend bool operator==(const Optional&, const Optional&) = default;
    };
    struct Required {
        friend bool operator==(const Required&, const Required&) = default;
    };
    struct Real {
        double value;
        friend bool operator==(const Real&, const Real&) = default;
    };
    struct Int {
        std::int64_t value;
        friend bool operator==(const Int&, const Int&) = default;
    };
    struct Str {
        std::string text;
        friend bool operator==(const Str&, const Str&) = default;
    };
    struct Bool {
        bool value;
        friend bool operator==(const Bool&, const Bool&) = default;
    };
    struct ExprText {
        std::string text;
        friend bool operator==(const ExprText&, const ExprText&) = default;
    };

    std::variant<Optional, Required, Real, Int, Str, Bool, ExprText> v;

    bool is_required() const { return std::holds_alternative<Required>(v); }
    bool is_optional() const { return std::holds_alternative<Optional>(v); }
    friend bool operator==(const ParamDefault&, const ParamDefault&) = default;
};

struct Param {
    std::string name;
    // The type as the language reference writes it; messages quote it exactly.
    std::string ty;
    // The string values a stated string literal must be one of; empty for most.
    std::vector<std::string> choices;
    std::string doc;
    ParamDefault default_;
    // Names the port a control writes.
    bool port = false;
    // Takes the braced body written after the call.
    bool payload = false;
};

enum class GestureClass : std::uint8_t { Tap, Drag, Hover, Wheel, Keys };

enum class SigKind : std::uint8_t { Element, Host, Control, Constructor };

struct ViewSig {
    std::string name;
    std::vector<Param> positional;
    std::vector<Param> keyword;
    std::vector<GestureClass> gestures;
    std::string doc;
    SigKind kind;

    bool has_gesture(GestureClass g) const;
};

// How one positional parameter of a row is filled at a call.
struct ParamBinding {
    struct Arg {
        std::size_t index;
        friend bool operator==(const Arg&, const Arg&) = default;
    };
    struct Payload {
        friend bool operator==(const Payload&, const Payload&) = default;
    };
    struct Default {
        friend bool operator==(const Default&, const Default&) = default;
    };
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };

    std::string name;
    std::variant<Arg, Payload, Default, Absent> how;
    friend bool operator==(const ParamBinding&, const ParamBinding&) = default;
};

namespace views {

// Every row, in table order.
std::span<const ViewSig> table();

// The first row named `name`, or null.
const ViewSig* view_sig(std::string_view name);

// The overload of `name` that fits a call with `nargs` positional arguments and, when
// `has_payload`, a payload; when none fits, the last row of that name, so that
// `resolve_cons` words the refusal against it. Null only when no row has the name.
const ViewSig* view_sig_at(std::string_view name, std::size_t nargs, bool has_payload);

// Binds a call's positional arguments and payload to the row's positional parameters,
// one binding per parameter in order, or the worded refusal.
Result<std::vector<ParamBinding>, Msg> resolve_cons(const ViewSig& sig, std::size_t nargs, bool has_payload);

// One (keyword parameter name, index of the first key naming it) per keyword parameter of
// the row, in the row's order, or the refusal of the first key the row does not declare.
Result<std::vector<std::pair<std::string, std::optional<std::size_t>>>, Msg>
resolve_config(const ViewSig& sig, std::span<const std::string> keys);

// The refusal of configuration key `key` on row `sig`, with the note that best points
// the author at what they meant.
Msg unknown_config_key(const ViewSig& sig, std::string_view key);

// "its parens take `a` and `b`", or "its parens take nothing".
std::string describe(const ViewSig& sig);

// The number of positional parameters before the payload parameter (all when none).
std::size_t lead(const ViewSig& sig);

// "`a`, `b` and `c`"; "" for no names.
std::string backticked(std::span<const std::string> names);
// backticked of all names below four; of the first three and ", among others" from four.
std::string listed(std::span<const std::string> names);

} // namespace views
} // namespace glimmer
