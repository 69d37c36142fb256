#pragma once
// A comprehension body that reads only the walk's integer coordinates and numbers computed
// outside the walk, combined by + - * /, compiled once into a straight program over
// registers and run per site without the interpreter. It answers at every site exactly what
// the interpreter answers (the same Int and Real rules as the operators), so a walk may use it
// in place of evaluating the body node by node.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "eval/evaluator.h"
#include "syntax/ast.h"

namespace glimmer::eval {

class SiteProgram {
public:
    // What compiling answers: a program; nothing when the body is not of this form (the
    // walk evaluates it node by node); or the result of a node evaluated outside the walk
    // that was cancelled, which the walk answers unchanged.
    using Compiled = std::variant<std::monostate, SiteProgram, EvalResult>;

    // `index_item` tells whether item 0 reads as the Int of the first coordinate (a range).
    static Compiled compile(Evaluator& ev, const Graph& g, NodeId body, std::uint64_t depth, bool index_item,
                            ReadSet& reads);

    // Whether the program answers Ints (else Reals).
    bool answers_int() const { return regs_.at(root_).is_int; }
    // The answer at one site, as the field stores it.
    double run(std::span<const std::int64_t> site);

private:
    struct Reg {
        bool is_int = false;
        std::int64_t i = 0;
        double x = 0;
    };
    struct Step {
        enum class Kind : std::uint8_t { Coord, Bin } kind;
        BinOp op = BinOp::Add;
        std::uint32_t out = 0, lhs = 0, rhs = 0;
        std::uint64_t axis = 0;
    };
    std::vector<Reg> regs_;
    std::vector<Step> steps_;
    std::uint32_t root_ = 0;
};

} // namespace glimmer::eval
