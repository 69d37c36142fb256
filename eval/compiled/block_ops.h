#pragma once
// The instruction set of a compiled block program: its registers, its steps and its reads
// of fields, and what each kind of step reads. The compiler (block_program_compile.cpp)
// writes these; the block run, the one-site run, the flat step (flat_step.h) and the run
// plan (run_plan.h) read them, each computing a step through the scalar operations of
// eval/ops/scalar.h.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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
    };
    Kind kind;
    BinOp op = BinOp::Add;
    builtins::RealFn fn = builtins::RealFn::Sin;
    std::uint32_t out = 0, a = 0, b = 0, c = 0;
    std::uint32_t index = 0; // Item: the collection; Gather: the read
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
