#pragma once
// The instruction set of a compiled block program: its registers, its steps and its reads
// of fields, and what each kind of step reads. The compiler (block_program_compile.cpp)
// writes these; the block run, the one-site run, the flat step (flat_step.h) and the run
// plan (run_plan.h) read them, each computing a step through the scalar operations of
// eval/ops/scalar.h.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/budget.h"
#include "elab/builtins.h"
#include "syntax/binop.h"
#include "value/value.h"

namespace glimmer::eval::block {

// A register's fiber: an Int, a Real, or a truth (stored as 1 or 0 among the Reals).
enum class Ty : std::uint8_t { Int, Real, Bool };

struct Reg {
    Ty ty;
    std::uint32_t at; // the block's place in the Ints (Int) or the Reals (Real, Bool)
};

// The register fiber of a number's fiber: an Int, a truth, or a Real for every other.
inline Ty ty_of(Elem::Kind k) { return k == Elem::Kind::Int ? Ty::Int : k == Elem::Kind::Bool ? Ty::Bool : Ty::Real; }
inline Ty ty_of(const Elem& e) { return e.is(Elem::Kind::Int) ? Ty::Int : e.is(Elem::Kind::Bool) ? Ty::Bool : Ty::Real; }
// The register fiber of a value; none for one that is no number or truth.
inline std::optional<Ty> ty_of(const Value& v) {
    if (v.if_int())
        return Ty::Int;
    if (v.if_real())
        return Ty::Real;
    if (v.if_bool())
        return Ty::Bool;
    return std::nullopt;
}

struct Step {
    enum class Kind : std::uint8_t {
        Item,      // a field's values at the block's sites
        IntArith,  // wrapping + - *
        ToReal,    // an Int as a Real
        RealArith, // + - * / ^ in floats
        Compare,   // == != < <= > >= of two Reals
        Truth,     // == != and or of two truths
        Not,
        NegInt,
        NegReal,
        Select,    // `if`: c ? a : b, of one fiber
        Real,      // a real function of the table
        AbsInt,    // `abs` of an Int, which stays an Int
        Atan2,
        Gather,    // a field read at Int coordinates
        Lookup,    // a Map's entry read by the fold's element, a text
    };
    Kind kind;
    BinOp op = BinOp::Add;
    builtins::RealFn fn = builtins::RealFn::Sin;
    std::uint32_t out = 0, a = 0, b = 0, c = 0;
    std::uint32_t index = 0; // Item: the collection; Gather: the read; Lookup: the look-up
};

// The steps of the operators over numbers and truths, by the fibers of their operands'
// registers, as the block compiler and a fold step's numeric sub-expressions both lower them:
// `B` makes the registers (`ty`, `number`, `step`, `to_real`). None where the interpreter
// would refuse the fibers or where the data decides the answer's fiber.
template <class B> std::optional<std::uint32_t> negated(B& b, std::uint32_t a) {
    if (!b.number(a))
        return std::nullopt; // a truth has no negation: the interpreter refuses it
    return b.step(Step{b.ty(a) == Ty::Int ? Step::Kind::NegInt : Step::Kind::NegReal, {}, {}, 0, a}, b.ty(a));
}
template <class B> std::optional<std::uint32_t> inverted(B& b, std::uint32_t a) {
    if (b.ty(a) != Ty::Bool)
        return std::nullopt;
    return b.step(Step{Step::Kind::Not, {}, {}, 0, a}, Ty::Bool);
}
// A real function of one number, as `real_of_number` answers it: `abs` keeps an Int an Int,
// every other function reads it as a Real.
template <class B> std::optional<std::uint32_t> real_function(B& b, builtins::RealFn fn, std::uint32_t a) {
    if (!b.number(a))
        return std::nullopt;
    if (fn == builtins::RealFn::Abs && b.ty(a) == Ty::Int)
        return b.step(Step{Step::Kind::AbsInt, {}, {}, 0, a}, Ty::Int);
    return b.step(Step{Step::Kind::Real, {}, fn, 0, b.to_real(a)}, Ty::Real);
}
template <class B> std::optional<std::uint32_t> binary(B& b, BinOp op, std::uint32_t l, std::uint32_t r) {
    const bool numbers = b.number(l) && b.number(r);
    const bool truths = b.ty(l) == Ty::Bool && b.ty(r) == Ty::Bool;
    const bool ints = b.ty(l) == Ty::Int && b.ty(r) == Ty::Int;
    switch (op) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
        if (ints)
            return b.step(Step{Step::Kind::IntArith, op, {}, 0, l, r}, Ty::Int);
        [[fallthrough]];
    case BinOp::Div:
        if (!numbers)
            return std::nullopt;
        return b.step(Step{Step::Kind::RealArith, op, {}, 0, b.to_real(l), b.to_real(r)}, Ty::Real);
    case BinOp::Pow:
        // An Int to an Int power is an Int when it fits and a Real when it does not: a
        // fiber the data decides, which one register's fiber cannot promise.
        if (!numbers || ints)
            return std::nullopt;
        return b.step(Step{Step::Kind::RealArith, op, {}, 0, b.to_real(l), b.to_real(r)}, Ty::Real);
    case BinOp::Eq:
    case BinOp::Ne:
        if (truths)
            return b.step(Step{Step::Kind::Truth, op, {}, 0, l, r}, Ty::Bool);
        [[fallthrough]];
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge:
        // Numbers compare as 64-bit floats, an Int too.
        if (!numbers)
            return std::nullopt;
        return b.step(Step{Step::Kind::Compare, op, {}, 0, b.to_real(l), b.to_real(r)}, Ty::Bool);
    case BinOp::And:
    case BinOp::Or:
        if (!truths)
            return std::nullopt;
        return b.step(Step{Step::Kind::Truth, op, {}, 0, l, r}, Ty::Bool);
    case BinOp::At:
        break;
    }
    return std::nullopt;
}

// Texts to values, looked up once per step of a fold by a word: one flat table, at most half
// full, probed from a cheap hash of a short text's length and bytes (a long text's whole hash),
// which a word's look-up costs less than a node-based map's. Its slots count against the
// memory budget for as long as a program holds them, as the values a document holds do.
template <class T> class TextTable {
public:
    // The slots a table of `n` keys asks for at the most, in bytes (its keys' own storage apart).
    static std::uint64_t slot_bytes(std::uint64_t n) {
        std::uint64_t slots = 16;
        while (slots < 2 * n)
            slots *= 2;
        return slots * sizeof(Slot);
    }
    // Adds `key` with `value` unless it is held already (the first stays): whether it was added.
    bool add(std::string_view key, T value) {
        if (find(key))
            return false;
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        place(Slot{hash(key), std::string(key), std::move(value), true});
        ++count_;
        return true;
    }
    const T* find(std::string_view key) const {
        if (slots_.empty())
            return nullptr;
        const std::uint64_t h = hash(key);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            const Slot& s = slots_[at];
            if (!s.used)
                return nullptr;
            if (s.hash == h && s.key == key)
                return &s.value;
        }
    }
    std::size_t size() const { return count_; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::string key;
        T value{};
        bool used = false;
    };
    static std::uint64_t hash(std::string_view s) {
        const std::size_t n = s.size();
        if (n > 16)
            return std::hash<std::string_view>{}(s);
        std::uint64_t a = 0, b = 0;
        if (n >= 8) {
            std::memcpy(&a, s.data(), 8);
            std::memcpy(&b, s.data() + n - 8, 8);
        } else {
            for (std::size_t k = 0; k < n; ++k)
                a |= std::uint64_t(static_cast<unsigned char>(s[k])) << (8 * k);
        }
        std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull) ^ n) * 0xBF58476D1CE4E5B9ull;
        return h ^ (h >> 31);
    }
    void place(Slot s) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = s.hash & mask;
        while (slots_[at].used)
            at = (at + 1) & mask;
        slots_[at] = std::move(s);
    }
    void grow() {
        auto old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (Slot& s : old)
            if (s.used)
                place(std::move(s));
    }
    std::vector<Slot, budget::Counting<Slot>> slots_;
    std::size_t count_ = 0;
};

// The entries of a Map that a fold's step reads by its element (`score[w]`, `acc[w]`), each
// text with its number: an entry of a Map of the whole fold, or the place of a Map
// accumulator's entry among its numbers. Entries of one fiber (the register's); a key it
// lacks, or an element that is not a text, is the interpreter's step, which words it.
struct Lookup {
    struct Entry {
        double x = 0;        // a Real or a truth (1 or 0)
        std::int64_t i = 0;  // an Int, exactly
        std::size_t place = 0;
    };
    TextTable<Entry> entries;
    bool acc = false; // of the accumulator: its numbers at `place`
};

struct Read {
    std::shared_ptr<const ArrayData> field;
    std::vector<std::uint32_t> coords; // Int registers, one per axis
    bool aligned = false;               // at the walked site of a field over the walked box
    bool acc = false;                   // of a fold's accumulator, not `field`
};

// Which of a step's registers a, b and c are its operands. A gather's operands are its
// read's coordinates instead, and a walk's item has none.
struct Operands {
    bool a = false, b = false, c = false;
};

constexpr Operands operands(Step::Kind kind) {
    switch (kind) {
    case Step::Kind::Item:
    case Step::Kind::Gather:
    case Step::Kind::Lookup:
        return {};
    case Step::Kind::ToReal:
    case Step::Kind::Not:
    case Step::Kind::NegInt:
    case Step::Kind::NegReal:
    case Step::Kind::Real:
    case Step::Kind::AbsInt:
        return {true, false, false};
    case Step::Kind::IntArith:
    case Step::Kind::RealArith:
    case Step::Kind::Compare:
    case Step::Kind::Truth:
    case Step::Kind::Atan2:
        return {true, true, false};
    case Step::Kind::Select:
        return {true, true, true};
    }
    return {};
}

// f(r) for every register the step reads: its operands, or the coordinates of a gather that
// is not at the walked site (one there reads the walked site's place, not its coordinates).
template <class F> void for_each_input(const Step& s, std::span<const Read> reads, F f) {
    if (s.kind == Step::Kind::Gather) {
        const Read& r = reads[s.index];
        if (!r.aligned)
            for (std::uint32_t c : r.coords)
                f(c);
        return;
    }
    const Operands o = operands(s.kind);
    if (o.a)
        f(s.a);
    if (o.b)
        f(s.b);
    if (o.c)
        f(s.c);
}

} // namespace glimmer::eval::block
