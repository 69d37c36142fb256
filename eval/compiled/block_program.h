#pragma once
// A comprehension body of elementwise operations, compiled once into a straight program over
// blocks of sites and run a block at a time without the interpreter.
//
// What compiles: the walk's coordinates and the values of Int, Real and Bool fields walked
// value by value (alone or in lockstep); numbers computed outside the walk; the arithmetic
// operators, comparisons, `and`, `or`, `not` and negation over numbers and truths; `if` as a
// select; the real functions of the builtin table and `atan2`; reads `z[i, j]` of a field
// computed outside the walk; and a `vec(...)`, `rgb(...)` or `oklch(...)` of numbers as the
// answer (and for a fold's step, its accumulator's components: `acc[0]` of a vector, `acc.k`
// of a product of numbers, whose constructor of numbers is then the answer; and a Map's
// number read by the fold's element, a text: `score[w]` of a Map of the whole fold, `acc[w]`
// of a Map accumulator, one look-up per step). Anything else (a
// call of another builtin, a view, a loop, a body with state) leaves the body to the
// interpreter.
//
// It answers what the interpreter answers, site for site and bit for bit; the argument (fibers
// settled at compile time, the same scalar operations, a refused read handing its block back
// to the interpreter) is in this folder's README.md.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "elab/builtins.h"
#include "eval/compiled/block_ops.h"
#include "eval/compiled/flat_step.h"
#include "eval/compiled/run_plan.h"
#include "eval/outcome.h"
#include "syntax/binop.h"
#include "value/node_id.h"
#include "value/space.h"
#include "value/value.h"

namespace glimmer {
class Graph;
}

namespace glimmer::eval {

class Evaluator;

class BlockProgram {
public:
    // Sites per block: a block of every register stays in the first-level cache while the
    // steps of the program read it.
    static constexpr std::size_t BLOCK = 256;

    // What item j of the walk frame holds: the site's first coordinate as an Int (a range),
    // the site as a site value (a box; not compiled), or the value of a field at the site.
    struct Item {
        enum class Kind : std::uint8_t { Index, Site, Field };
        Kind kind = Kind::Index;
        std::shared_ptr<const ArrayData> field;
    };

    BlockProgram() = default;
    // A program is moved once when compiled and copied once per thread of a split walk.
    BlockProgram(const BlockProgram&);
    BlockProgram(BlockProgram&&) noexcept;
    BlockProgram& operator=(const BlockProgram&);
    BlockProgram& operator=(BlockProgram&&) noexcept;
    ~BlockProgram();

    // What compiling answers: a program; nothing when the body is not of this form (the walk
    // evaluates it node by node); or the result of a node evaluated outside the walk that
    // was cancelled, which the walk answers unchanged.
    using Compiled = std::variant<std::monostate, BlockProgram, EvalResult>;

    // The accumulator and driver element of a fold whose step a program computes: the step
    // reads them as numbers of the whole walk that the fold sets before each step (`set_acc`,
    // `set_elem`), never as constants.
    struct FoldSlots {
        std::uint64_t depth = 0; // the fold header's depth
        // The accumulator: a number (read whole), a vector of Reals (read by component,
        // `acc[0]`), a field of numbers (read by subscripts, `acc[b]`, and never whole), or
        // a product of numbers (read by component, `acc.k`, and rebuilt by its constructor
        // or a product literal of the same components), or a Map of numbers (read by key,
        // `acc["k"]`, its entries laid out as a product's fields are, one per key in entry
        // order; the fold rebuilds it, eval/compiled/fold_program.cpp).
        enum class Acc : std::uint8_t { Int, Real, Bool, Vector, Field, Product, Map } acc = Acc::Real;
        std::size_t width = 1; // Vector: its components; Product, Map: its fields
        // Field: its layout (elem, shape, start); the numbers change from step to step.
        const ArrayData* field = nullptr;
        // Product: its definition, every field an Int, Real or Bool of one component; Map:
        // the same, a field per key.
        std::shared_ptr<const ProductDef> product;
        // The driver's element as a number of this fiber (Int, Real or Bool); none when the
        // step may not read it (a List or a wider element: left to the interpreter).
        std::optional<Elem::Kind> elem;
        // The element's text where the program runs, when a test of the element against a
        // text leads there (`if w == "the" then …`): a Map accumulator's entry `acc[w]` is
        // then `acc["the"]`.
        std::optional<std::string> elem_text;
        // Map: which entries are texts. The fold keeps them beside the numbers (their places
        // among the numbers unused); a program never reads one, so a step that does is the
        // interpreter's.
        std::vector<bool> text_entries;
        bool is_text(std::size_t k) const { return k < text_entries.size() && text_entries[k]; }
    };

    // A fold's step compiled as a program over one site: the answer is the next accumulator.
    // None when the step is not of this form; a node evaluated outside the step that was
    // cancelled is left in `cancelled`.
    static std::optional<BlockProgram> compile_step(Evaluator& ev, const Graph& g, NodeId step, const FoldSlots& slots,
                                                    ReadSet& reads, std::optional<EvalResult>& cancelled);
    // `box` is the walked box, its start stated on every axis, holding `count` sites (at
    // least one); `items` one per collection. With `slots`, the comprehension is a fold's
    // step: its body also reads the fold's slots.
    static Compiled compile(Evaluator& ev, const Graph& g, NodeId body, std::uint64_t depth, const IndexSpace& box,
                            std::uint64_t count, std::vector<Item> items, ReadSet& reads,
                            const FoldSlots* slots = nullptr);

    // Before a step: the accumulator's numbers (a number, a vector's or a product's
    // components), read from `acc` in the layout FoldSlots states (a product's Int field as
    // its stored number reads, saturated); and the field a Field accumulator reads.
    void set_acc(const double* acc, std::int64_t acc_int);
    void set_acc_field(const ArrayData* field) { acc_field_ = field; }
    // Before a step: the driver's element, `x` as a Real or Bool, `i` as an Int.
    void set_elem(double x, std::int64_t i);
    // Before a step that reads a Map by its element (`reads_elem_value`): the element as a
    // value, a List's item (null for a driver of numbers).
    void set_elem_value(const Value* v) { elem_value_ = v; }
    bool reads_elem_value() const { return !lookups_.empty(); }
    // For a walk of one block run once per step of a fold: the steps that read nothing of
    // the fold (the walk's coordinates and what follows from them alone) run at the first
    // step only, their registers kept for the rest.
    void hoist_invariants();
    // Whether the step reads the element at all.
    bool reads_elem() const { return elem_reg_ != UINT32_MAX || reads_elem_value(); }

    // Plans a fold's walk of one block to change one run of sites per step (run_plan.h), after
    // the first step of a hoisted walk, which leaves the site's numbers in their registers;
    // false when the walk is not of that form (it then runs block by block).
    bool plan_runs();
    // A planned step on the accumulator's numbers, in place (set_acc_field names the same
    // numbers): t at the sites where c holds, every other site left as it is, as the select
    // would keep it. False when a number of the step or a site of the run has to be
    // evaluated by the interpreter; `acc` is then unchanged.
    bool step_in_place(double* acc);
    // Whether the runs of the steps ahead can be found at once (RunPlan::ahead).
    bool runs_ahead() const { return plan_ && plan_->ahead; }
    // Whether a step of runs found ahead reads nothing of its element either: its run is
    // all it needs (set_elem may be left out).
    bool runs_alone() const { return plan_ && plan_->ahead && !plan_->elem_per_site; }
    // The runs of the next n steps (n <= BLOCK), whose elements are xs[0..n): step k of
    // them is then `step_in_place(acc, k)`, which takes the run found here.
    void find_runs(const double* xs, std::size_t n);
    bool step_in_place(double* acc, std::size_t k);
    // Steps k .. k + n - 1 of the runs found ahead, each but the first after the evaluator's
    // cancel flag is read (the caller reads it before the first): how many were taken, and
    // `whole` false when the step after them has to be evaluated by the interpreter (it
    // changed nothing).
    std::size_t steps_in_place(double* acc, std::size_t k, std::size_t n, const Evaluator& ev, bool& whole);
    // A fold's step on its accumulator's numbers (a number, a vector's or a product's
    // components, laid out as set_acc reads them; an Int accumulator also exactly in
    // `acc_int`), in place: the answer replaces them. `held` when the previous step was
    // this call on the same numbers, unchanged since: the registers still hold them. Only
    // for a flat program (flat()), whose operations never refuse, so the step always
    // finishes. Cheaper than set_acc, step and a copy.
    void advance(double* acc, std::int64_t& acc_int, bool held);
    // `advance` for n steps in a row of a fold without a guard, the element of step j being
    // xs[first + j] (its Int saturated from it), or without xs the Int start + first + j; the
    // flag read as steps_in_place reads it. With `rows`, each step's answer is also written to
    // rows[j * w…] (w the accumulator's numbers). How many steps were taken: fewer than n when
    // the flag was raised.
    std::size_t advance_over(double* acc, std::int64_t& acc_int, bool held, const double* xs,
                             std::int64_t start, std::uint64_t first, std::size_t n, const Evaluator& ev,
                             double* rows = nullptr);
    // Whether the program is a fold's step of one site that reads no field (see
    // flat_step.h): `advance` and `advance_over` run it.
    bool flat() const { return flat_.has_value(); }
    // A compiled step's answer as the next accumulator's numbers, `width` of them into
    // `out` (an Int answer also exactly into `out_int`); false when the step has to be
    // evaluated by the interpreter.
    bool step(double* out, std::int64_t& out_int);

    // The fiber of the answer at every site.
    const Elem& elem() const { return elem_; }
    // Whether the answer is one Int register (its numbers then as `step` gives them).
    bool answers_int() const { return answer_.size() == 1 && regs_[answer_[0]].ty == Ty::Int; }

    // The answers at the sites from..from+n (flat, row-major; n <= BLOCK), elem().dim()
    // numbers per site as the field stores them, into `out`; false when some site of the
    // block has to be evaluated by the interpreter (see above), and `out` then holds nothing
    // of use.
    bool run(std::uint64_t from, std::size_t n, double* out);

private:
    using Ty = block::Ty;
    using Reg = block::Reg;
    using Step = block::Step;
    using Read = block::Read;

    class Compiler;
    // The step as flat operations, for a fold's step of one site that reads no field.
    std::optional<FlatStep> flat_;
    void put_acc(Ty ty, std::uint32_t at, const double* acc, std::size_t k, std::int64_t acc_int);
    std::optional<RunPlan> plan_;
    std::size_t run_end(const RunPlan::Bound& bound, double x) const;
    bool change_run(double* acc, std::size_t lo, std::size_t hi);
    template <class Body> decltype(auto) with_add(Body&& body);
    // Step s at one site, its registers' places given by place(r); e is the site's place in
    // the block, where a read at the walked site reads. False when a read lies outside its
    // field (or the step is a walk's item, which only `run` takes).
    template <class Place> bool site_step(const Step& s, std::size_t e, Place place);
    double lane_real(std::uint32_t r, std::size_t e) const;

    double* real(std::uint32_t r) {
        return r == direct_reg_ ? direct_ : reals_.data() + std::size_t(regs_[r].at) * block_;
    }
    // A Real or Bool register's block as the steps read it.
    const double* in(std::uint32_t r) { return bound_[r] ? bound_[r] : real(r); }
    std::int64_t* integer(std::uint32_t r) { return ints_.data() + std::size_t(regs_[r].at) * block_; }
    void fill_coords(std::uint64_t from, std::size_t n);
    void drop_unread_coords();
    void index_acc_reads();
    void take_run(std::uint32_t r, const double* x, std::size_t n);
    void fill(std::uint32_t r, double x, std::int64_t i);
    bool run_one(double* out);

    IndexSpace box_;
    // A register's length: BLOCK, or the walk's count when it is shorter, so that a short
    // walk (an inner walk run at every site of an outer one) costs little to set up.
    std::size_t block_ = BLOCK;
    std::vector<Item> items_;
    std::vector<Reg> regs_;
    std::vector<Step> steps_;
    std::vector<Read> reads_;
    // A block's flat offsets of one read.
    std::vector<std::uint64_t> offsets_;
    std::vector<double> reals_;
    std::vector<std::int64_t> ints_;
    // The Int register of each axis's coordinate, for the axes the body reads.
    std::vector<std::optional<std::uint32_t>> coord_regs_;
    // The Real register of each axis's coordinate, for the axes the body reads as a Real.
    std::vector<std::optional<std::uint32_t>> coord_reals_;
    // The site fill_coords starts a block's run from: kept, so that a block allocates nothing.
    std::vector<std::int64_t> site_;
    // The registers of the answer: one, or the numbers (Reals) a `vec` or a colour is made of.
    std::vector<std::uint32_t> answer_;
    // While a block runs: the answer's register written straight into the field, when it
    // is one Real that a step computes (none otherwise).
    std::uint32_t direct_reg_ = UINT32_MAX;
    double* direct_ = nullptr;
    // Per register, where a Real field walked value by value is read in place during the
    // block (null for every other register): its values are not copied first.
    std::vector<const double*> bound_;
    // A fold's slots: the registers the fold fills before each step (UINT32_MAX where the
    // step does not read them), and the field of a Field accumulator.
    std::vector<std::uint32_t> acc_regs_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> acc_reads_; // (k, its register) where read
    std::uint32_t elem_reg_ = UINT32_MAX;
    const ArrayData* acc_field_ = nullptr;
    // Maps read by the element (Lookup steps), the element as a value, and the accumulator's
    // numbers as set_acc found them (a Map accumulator's entries read by the element).
    std::vector<std::shared_ptr<const block::Lookup>> lookups_;
    const Value* elem_value_ = nullptr;
    const double* acc_now_ = nullptr;
    bool acc_product_ = false; // the accumulator is a product: its Ints are stored numbers
    // Per step, whether it reads the fold's slots (see hoist_invariants); empty when every
    // step runs every time.
    std::vector<bool> varies_;
    std::vector<bool> reg_varies_; // per register, the same
    bool ran_once_ = false;
    // How a colour answer's three numbers become its stored components.
    enum class Colour : std::uint8_t { None, Rgb, Oklch } colour_ = Colour::None;
    Elem elem_ = Elem::real();
};

} // namespace glimmer::eval
