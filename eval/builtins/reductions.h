#pragma once
// The reductions of the Reductions family run over a field that is never built: the fused
// pass (eval/compiled/fuse.cpp) computes an elementwise chain a block at a time and hands each block
// here, in storage order, instead of writing the chain's field out and reducing it.
//
// A `BlockReduction` answers, to the last bit, what its builtin answers over the built field:
// sums add one sample after another from −0 across every block (and a sum that is NaN is the
// one quiet NaN, whichever NaNs it met), minima and maxima keep the first of equal zeros, and
// spans keep their ends as one sample after another moves them.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "elab/builtins.h"
#include "eval/entries.h"

namespace glimmer::eval {

class BlockReduction {
public:
    // The block form of the builtin of `id` (`sum`, `mean`, `min`, `max`, `extent`); none for
    // every other builtin.
    static std::optional<BlockReduction> of(builtins::BuiltinId id);

    // The next n components, in storage order.
    void add(const double* run, std::size_t n) noexcept;
    // Whether this is a sum or a mean, which `add_each` takes.
    bool sums() const { return kind_ == Kind::Sum || kind_ == Kind::Mean; }
    // A sum's or a mean's next n components, component i being at(i), each added as it is
    // computed. The additions follow one another, so their latency is the sum's time; computing
    // the components in the same loop gives the processor their work to do in that shadow,
    // which a block computed first and added after only partly does.
    template <class At> void add_each(std::size_t n, At at) noexcept {
        count_ += n;
        double s = acc_;
        for (std::size_t i = 0; i < n; ++i)
            s += at(i);
        acc_ = s;
    }
    // The answer over a Real or Int field (`fiber`) of all the components added.
    Answer finish(const Elem& fiber) const;

    enum class Kind : std::uint8_t { Sum, Mean, Min, Max, Extent };

private:
    BlockReduction(builtins::BuiltinId id, Kind kind);

    builtins::BuiltinId id_;
    Kind kind_;
    std::uint64_t count_ = 0;
    double acc_;       // the sum, the least or the greatest so far
    double lo_, hi_;   // the span so far
};

} // namespace glimmer::eval
