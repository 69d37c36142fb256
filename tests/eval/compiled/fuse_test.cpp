// Chains of elementwise operators computed in one pass give, to the last bit, what the
// operators give node by node: the same fibers (Int stays Int where it does, Real where a
// Real or `/` meets it), the same components (NaN, signed zeros, infinities, wrapped Int
// numbers), and the same refusals from the same nodes. A capped evaluation computes node
// by node, so it is the reference.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "elab/builtins.h"
#include "eval/builtins/reductions.h"
#include "eval/compiled/fuse.h"
#include "eval/entries.h"
#include "eval/ops/kernels.h"
#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"
#include "tests/fixtures/numbers.h"

namespace glimmer {
namespace {

using eval::EvalResult;
using testing::G;

using glimmer::testing::NaN;
using glimmer::testing::INF;

Value field(Elem e, Components xs, std::vector<std::int64_t> start = {}) {
    const std::uint64_t n = xs.size();
    return Value::array(ArrayData{{n}, std::move(e), std::move(xs), std::move(start)});
}

// A little over two blocks of sites, so that a pass crosses block boundaries.
constexpr std::size_t SITES = 2500;

// Sites [from, from + n) of a run of fields whose site k is the same whatever the run's length.
Value reals(double phase, std::size_t n = SITES, std::size_t from = 0) {
    const double special[] = {0.0, -0.0, NaN, INF, -INF, 1e308, -1e-310, 2.0, -3.25, 0.5};
    Components xs(n);
    for (std::size_t k = from; k < from + n; ++k)
        xs[k - from] = k % 7 == 0 ? special[(k / 7) % 10] : std::sin(phase + 0.37 * double(k)) * 4.0;
    return field(Elem::real(), std::move(xs));
}

Value ints(std::int64_t offset, std::size_t n = SITES, std::size_t from = 0) {
    Components xs(n);
    for (std::size_t k = from; k < from + n; ++k)
        xs[k - from] = double((std::int64_t(k) * 37 + offset) % 23 - 11);
    return field(Elem::integer(), std::move(xs));
}

void set_ports(eval::Evaluator& ev, std::size_t n = SITES, std::size_t from = 0) {
    eval::EvaluatorProbe::tables(ev).ports["x"] = reals(0.0, n, from);
    eval::EvaluatorProbe::tables(ev).ports["y"] = reals(1.0, n, from);
    eval::EvaluatorProbe::tables(ev).ports["i"] = ints(0, n, from);
    eval::EvaluatorProbe::tables(ev).ports["j"] = ints(5, n, from);
    eval::EvaluatorProbe::tables(ev).ports["shifted"] = field(Elem::real(), Components(n, 1.0), {1});
    eval::EvaluatorProbe::tables(ev).ports["short"] = field(Elem::real(), {1.0, 2.0});
    eval::EvaluatorProbe::tables(ev).ports["s"] = Value::str("text");
    eval::EvaluatorProbe::tables(ev).ports["big"] = Value::integer(std::numeric_limits<std::int64_t>::max());
    eval::EvaluatorProbe::tables(ev).ports["none"] = field(Elem::real(), {});
    eval::EvaluatorProbe::tables(ev).ports["zeros"] = field(Elem::integer(), Components(n, 0.0));
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k]))
            return false;
    return true;
}

struct FuseCase {
    const char* text;
    std::function<NodeId(G&)> build;
    bool fuses; // whether the node is expected to take the one-pass path
};

NodeId bin(G& g, BinOp op, NodeId a, NodeId b) { return g.bin(op, a, b); }
NodeId neg(G& g, NodeId a) { return g.add(Op::Neg{a}); }

std::vector<FuseCase> chains() {
    using B = BinOp;
    return {
        {"x * 2.0 + y * y",
         [](G& g) { return bin(g, B::Add, bin(g, B::Mul, g.port("x"), g.r(2.0)), bin(g, B::Mul, g.port("y"), g.port("y"))); },
         true},
        {"i * 3 + 1 (Int)", [](G& g) { return bin(g, B::Add, bin(g, B::Mul, g.port("i"), g.i(3)), g.i(1)); }, true},
        {"i * 3 - j (Int)", [](G& g) { return bin(g, B::Sub, bin(g, B::Mul, g.port("i"), g.i(3)), g.port("j")); }, true},
        {"i / 2 + 1 (Real)", [](G& g) { return bin(g, B::Add, bin(g, B::Div, g.port("i"), g.i(2)), g.i(1)); }, true},
        {"i ^ 2 + i (Int)", [](G& g) { return bin(g, B::Add, bin(g, B::Pow, g.port("i"), g.i(2)), g.port("i")); }, true},
        {"i ^ 3 - j (Int, rounded)", [](G& g) { return bin(g, B::Sub, bin(g, B::Pow, g.port("i"), g.i(3)), g.port("j")); }, true},
        {"i ^ -1 + i (Real)", [](G& g) { return bin(g, B::Add, bin(g, B::Pow, g.port("i"), g.i(-1)), g.port("i")); }, true},
        {"x ^ 2 - y ^ 0.5", [](G& g) { return bin(g, B::Sub, bin(g, B::Pow, g.port("x"), g.i(2)), bin(g, B::Pow, g.port("y"), g.r(0.5))); }, true},
        {"x ^ 0 + x ^ 1 + x ^ -1",
         [](G& g) {
             return bin(g, B::Add, bin(g, B::Add, bin(g, B::Pow, g.port("x"), g.i(0)), bin(g, B::Pow, g.port("x"), g.r(1.0))),
                        bin(g, B::Pow, g.port("x"), g.i(-1)));
         },
         true},
        {"2 ^ i + 1 (exponents decide the fiber)", [](G& g) { return bin(g, B::Add, bin(g, B::Pow, g.i(2), g.port("i")), g.i(1)); }, false},
        {"2.0 ^ (i + 1)", [](G& g) { return bin(g, B::Pow, g.r(2.0), bin(g, B::Add, g.port("i"), g.i(1))); }, true},
        {"i ^ j * 2", [](G& g) { return bin(g, B::Mul, bin(g, B::Pow, g.port("i"), g.port("j")), g.i(2)); }, false},
        {"-(x - y) * 3", [](G& g) { return bin(g, B::Mul, neg(g, bin(g, B::Sub, g.port("x"), g.port("y"))), g.i(3)); }, true},
        {"-(i * 2) (Int)", [](G& g) { return neg(g, bin(g, B::Mul, g.port("i"), g.i(2))); }, true},
        {"i + x * j", [](G& g) { return bin(g, B::Add, g.port("i"), bin(g, B::Mul, g.port("x"), g.port("j"))); }, true},
        {"sqrt(x * x + y * y)",
         [](G& g) { return g.call("sqrt", {bin(g, B::Add, bin(g, B::Mul, g.port("x"), g.port("x")), bin(g, B::Mul, g.port("y"), g.port("y")))}); },
         true},
        {"abs(i - 5) * 2 (Int)", [](G& g) { return bin(g, B::Mul, g.call("abs", {bin(g, B::Sub, g.port("i"), g.i(5))}), g.i(2)); }, true},
        {"sin(x) * 2.0 + y ^ 2",
         [](G& g) { return bin(g, B::Add, bin(g, B::Mul, g.call("sin", {g.port("x")}), g.r(2.0)), bin(g, B::Pow, g.port("y"), g.i(2))); },
         true},
        {"exp(-x) / log(y) + cos(i)",
         [](G& g) {
             return bin(g, B::Add, bin(g, B::Div, g.call("exp", {neg(g, g.port("x"))}), g.call("log", {g.port("y")})),
                        g.call("cos", {g.port("i")}));
         },
         true},
        {"tan(x) - atan(asin(y) + acos(x)) + log10(abs(y))",
         [](G& g) {
             NodeId inner = bin(g, B::Add, g.call("asin", {g.port("y")}), g.call("acos", {g.port("x")}));
             return bin(g, B::Add, bin(g, B::Sub, g.call("tan", {g.port("x")}), g.call("atan", {inner})),
                        g.call("log10", {g.call("abs", {g.port("y")})}));
         },
         true},
        {"x * 2 > y - 1", [](G& g) { return bin(g, B::Gt, bin(g, B::Mul, g.port("x"), g.i(2)), bin(g, B::Sub, g.port("y"), g.i(1))); }, true},
        {"i + 1 == j * 2", [](G& g) { return bin(g, B::Eq, bin(g, B::Add, g.port("i"), g.i(1)), bin(g, B::Mul, g.port("j"), g.i(2))); }, true},
        {"-x != x - 0", [](G& g) { return bin(g, B::Ne, neg(g, g.port("x")), bin(g, B::Sub, g.port("x"), g.i(0))); }, true},
        {"x - y <= 0.5 and its companions",
         [](G& g) { return bin(g, B::Le, bin(g, B::Sub, g.port("x"), g.port("y")), g.r(0.5)); }, true},
        {"1 - x < i ^ 2", [](G& g) { return bin(g, B::Lt, bin(g, B::Sub, g.i(1), g.port("x")), bin(g, B::Pow, g.port("i"), g.i(2))); }, true},
        {"(2 + 3) * x - 1", [](G& g) { return bin(g, B::Sub, bin(g, B::Mul, bin(g, B::Add, g.i(2), g.i(3)), g.port("x")), g.i(1)); }, true},
        {"big + 1 + i (wrapping Int)", [](G& g) { return bin(g, B::Add, bin(g, B::Add, g.port("big"), g.i(1)), g.port("i")); }, false},
        {"i + big - 1 (Int read as Real)", [](G& g) { return bin(g, B::Sub, bin(g, B::Add, g.port("i"), g.port("big")), g.i(1)); }, true},
        {"-big * 2 (numbers alone)", [](G& g) { return bin(g, B::Mul, neg(g, g.port("big")), g.i(2)); }, false},
        // Refusals: the same message from the same node.
        {"x + shifted * 2 (box)", [](G& g) { return bin(g, B::Add, g.port("x"), bin(g, B::Mul, g.port("shifted"), g.i(2))); }, false},
        {"(x + short) * y (box, inner)", [](G& g) { return bin(g, B::Mul, bin(g, B::Add, g.port("x"), g.port("short")), g.port("y")); }, false},
        {"(x > y) + 1 (truth)", [](G& g) { return bin(g, B::Add, bin(g, B::Gt, g.port("x"), g.port("y")), g.i(1)); }, false},
        {"x * 2 + s (string)", [](G& g) { return bin(g, B::Add, bin(g, B::Mul, g.port("x"), g.i(2)), g.port("s")); }, false},
        {"sin(x > y) * 2", [](G& g) { return bin(g, B::Mul, g.call("sin", {bin(g, B::Gt, g.port("x"), g.port("y"))}), g.i(2)); }, false},
        {"(x + unset) * 2 (failing port)", [](G& g) { return bin(g, B::Mul, bin(g, B::Add, g.port("x"), g.port("unset")), g.i(2)); }, true},
    };
}

TEST(Fuse, ChainsGiveWhatTheOperatorsGiveNodeByNode) {
    for (const FuseCase& c : chains()) {
        G g;
        const NodeId root = c.build(g);
        eval::Evaluator fused, reference;
        set_ports(fused);
        set_ports(reference);
        const EvalResult got = fused.eval(g.g, root);
        const EvalResult want = reference.eval_capped(g.g, root);
        ASSERT_EQ(got.kind(), want.kind()) << c.text << ": " << debug_text(got) << " / " << debug_text(want);
        if (got.is_error()) {
            EXPECT_EQ(got.error(), want.error()) << c.text;
        } else {
            const Value& a = got.value();
            const Value& b = want.value();
            EXPECT_EQ(a.type_name(), b.type_name()) << c.text;
            if (a.if_array() && b.if_array()) {
                EXPECT_TRUE(same_bits(a.if_array()->data, b.if_array()->data)) << c.text;
                EXPECT_EQ(a.if_array()->shape, b.if_array()->shape) << c.text;
            } else {
                EXPECT_TRUE(eval::same_scalar(a, b)) << c.text << ": " << debug_text(got) << " / " << debug_text(want);
            }
        }
        EXPECT_EQ(fused.reads_of(root) ? fused.reads_of(root)->names() : std::vector<std::string>{},
                  reference.reads_of(root)->names())
            << c.text;
        // The one pass computes the node alone; node by node computes every operator.
        EXPECT_EQ(fused.outputs().stats.computed < reference.outputs().stats.computed, c.fuses) << c.text;
    }
}

// A field long enough to be computed in pieces on several threads gives, fused and node by
// node, the bits that the same chain gives over stretches of it too short to be split.
TEST(Fuse, LongFieldsSplitAcrossThreadsGiveTheSameBits) {
    constexpr std::size_t LONG = eval::kernels::SPLIT_FROM + 2 * eval::kernels::PIECE + 333;
    constexpr std::size_t STRETCH = eval::kernels::SPLIT_FROM - 1;
    // The ports of the whole run, and of each stretch, made once for every chain.
    std::vector<std::size_t> starts;
    for (std::size_t from = 0; from < LONG; from += STRETCH)
        starts.push_back(from);
    eval::Evaluator whole;
    set_ports(whole, LONG);
    std::vector<eval::Evaluator> stretches(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k)
        set_ports(stretches[k], std::min(STRETCH, LONG - starts[k]), starts[k]);
    std::size_t split = 0;
    for (const FuseCase& c : chains()) {
        G g;
        const NodeId root = c.build(g);
        eval::Evaluator fused, reference;
        eval::EvaluatorProbe::tables(fused).ports = eval::EvaluatorProbe::tables(whole).ports;
        eval::EvaluatorProbe::tables(reference).ports = eval::EvaluatorProbe::tables(whole).ports;
        const EvalResult got = fused.eval(g.g, root);
        const EvalResult node_by_node = reference.eval_capped(g.g, root);
        if (!got.is_value() || !got.value().if_array())
            continue;
        ++split;
        Components want;
        for (const eval::Evaluator& stretch : stretches) {
            eval::Evaluator part;
            eval::EvaluatorProbe::tables(part).ports = eval::EvaluatorProbe::tables(stretch).ports;
            const EvalResult r = part.eval(g.g, root);
            ASSERT_TRUE(r.is_value() && r.value().if_array()) << c.text << ": " << debug_text(r);
            const Numbers& xs = r.value().if_array()->data;
            want.insert(want.end(), xs.begin(), xs.end());
        }
        EXPECT_TRUE(same_bits(got.value().if_array()->data, want)) << c.text;
        ASSERT_TRUE(node_by_node.is_value() && node_by_node.value().if_array()) << c.text;
        EXPECT_TRUE(same_bits(node_by_node.value().if_array()->data, want)) << c.text;
    }
    EXPECT_GT(split, 20u);
}

// A memoised operator inside a chain is reused, not computed again; and an operator that
// the one pass computed has no memo, and is verified through its own operands.
TEST(Fuse, MemosOfOperatorsInsideAChain) {
    using B = BinOp;
    G g;
    const NodeId xx = bin(g, B::Mul, g.port("x"), g.port("x"));
    const NodeId root = g.call("sqrt", {bin(g, B::Add, xx, g.r(1.0))});
    eval::Evaluator ev;
    set_ports(ev);
    ASSERT_TRUE(ev.eval(g.g, root).is_value());
    EXPECT_FALSE(eval::EvaluatorProbe::tables(ev).memo.contains(xx));
    const auto before = ev.outputs().stats.computed;
    ASSERT_TRUE(ev.commit({{"x", reals(2.0)}}).ok());
    const EvalResult again = ev.eval(g.g, root);
    ASSERT_TRUE(again.is_value());
    EXPECT_EQ(ev.outputs().stats.computed - before, 2u); // the port and the node
    EXPECT_EQ(again.value().if_array()->data[1], std::sqrt(std::sin(2.0 + 0.37) * 4.0 * (std::sin(2.0 + 0.37) * 4.0) + 1.0));

    // With the inner product memoised on its own, the chain reads it from there.
    ASSERT_TRUE(ev.eval(g.g, xx).is_value());
    ASSERT_TRUE(ev.commit({{"x", reals(3.0)}}).ok());
    const auto mid = ev.outputs().stats.computed;
    ASSERT_TRUE(ev.eval(g.g, root).is_value());
    // The port, the product, the root: the sum is planned again.
    EXPECT_EQ(ev.outputs().stats.computed - mid, 3u);
    EXPECT_FALSE(eval::EvaluatorProbe::tables(ev).memo.contains(bin(g, B::Add, xx, g.r(1.0))));

    // An operator memoised before a plan is made is a leaf of the plan: what lies above it
    // still fuses, and a chain whose every operand is memoised makes no plan at all.
    G h;
    const NodeId yy = bin(h, B::Mul, h.port("y"), h.port("y"));
    const NodeId sum = bin(h, B::Add, yy, h.r(1.0));
    const NodeId top = h.call("sqrt", {sum});
    auto settled = [&](NodeId n) { return n == yy; };
    ASSERT_TRUE(eval::fuse_plan(h.g, sum).has_value());
    EXPECT_FALSE(eval::fuse_plan(h.g, sum, settled).has_value());
    eval::Evaluator fresh;
    set_ports(fresh);
    ASSERT_TRUE(fresh.eval(h.g, yy).is_value());
    const auto start = fresh.outputs().stats.computed;
    const EvalResult r = fresh.eval(h.g, top);
    ASSERT_TRUE(r.is_value());
    // The constant and the root: the sum is in its pass.
    EXPECT_EQ(fresh.outputs().stats.computed - start, 2u);
    EXPECT_FALSE(eval::EvaluatorProbe::tables(fresh).memo.contains(sum));
    const Numbers& y = eval::EvaluatorProbe::tables(fresh).ports["y"].if_array()->data;
    Components expected(y.size());
    for (std::size_t k = 0; k < y.size(); ++k)
        expected[k] = std::sqrt(y[k] * y[k] + 1.0);
    EXPECT_TRUE(same_bits(r.value().if_array()->data, expected));
}

// Two results are the same value to the last bit: numbers, truths, fields, and the Lists of
// two Reals that spans are.
bool same_result(const EvalResult& a, const EvalResult& b) {
    if (a.kind() != b.kind())
        return false;
    if (a.is_error())
        return a.error() == b.error();
    const Value& x = a.value();
    const Value& y = b.value();
    if (x.type_name() != y.type_name())
        return false;
    if (x.if_array() && y.if_array())
        return same_bits(x.if_array()->data, y.if_array()->data);
    if (x.if_list() && y.if_list()) {
        const Value::List& l = *x.if_list();
        const Value::List& r = *y.if_list();
        if (l.size() != r.size())
            return false;
        for (std::size_t k = 0; k < l.size(); ++k)
            if (!eval::same_scalar(l[k], r[k]))
                return false;
        return true;
    }
    return eval::same_scalar(x, y);
}

// A reduction over a chain takes the chain's blocks as they are computed and never builds
// its field, and answers what the chain's field reduced node by node answers: the same sums
// added in the same order, the same first zero of a minimum, the same span, an Int for an
// Int field where the builtin gives one, and the same refusals.
TEST(Fuse, ReductionsOverChainsGiveWhatTheFieldReducedGives) {
    using B = BinOp;
    std::vector<FuseCase> operands = chains();
    operands.push_back({"zeros * -1 (Int, negative zeros)", [](G& g) { return bin(g, B::Mul, g.port("zeros"), g.i(-1)); }, true});
    operands.push_back({"-(x * 0.0)", [](G& g) { return neg(g, bin(g, B::Mul, g.port("x"), g.r(0.0))); }, true});
    operands.push_back({"none * 2.0 (no sites)", [](G& g) { return bin(g, B::Mul, g.port("none"), g.r(2.0)); }, true});
    operands.push_back({"sin(x)", [](G& g) { return g.call("sin", {g.port("x")}); }, true});
    // No NaN among i's samples, so the sum tells the order of each subtraction's operands.
    operands.push_back({"1.5 - i * 0.1 (a number on the left)",
                        [](G& g) { return bin(g, B::Sub, g.r(1.5), bin(g, B::Mul, g.port("i"), g.r(0.1))); }, true});
    operands.push_back({"2 + 3 (a number)", [](G& g) { return bin(g, B::Add, g.i(2), g.i(3)); }, false});
    std::size_t fused_fields = 0;
    for (const char* reduction : {"sum", "mean", "min", "max", "extent"}) {
        for (const FuseCase& c : operands) {
            G g;
            const NodeId operand = c.build(g);
            const NodeId root = g.call(reduction, {operand});
            eval::Evaluator fused, reference;
            set_ports(fused);
            set_ports(reference);
            const EvalResult got = fused.eval(g.g, root);
            const EvalResult want = reference.eval_capped(g.g, root);
            const std::string text = std::string(reduction) + "(" + c.text + ")";
            EXPECT_TRUE(same_result(got, want)) << text << ": " << debug_text(got) << " / " << debug_text(want);
            EXPECT_EQ(fused.reads_of(root) ? fused.reads_of(root)->names() : std::vector<std::string>{},
                      reference.reads_of(root)->names())
                << text;
            // The chain's field is built only where the chain does not fuse.
            const EvalResult* chain = reference.current(operand);
            if (chain && chain->is_value() && chain->value().if_array() && c.fuses && got.is_value()) {
                ++fused_fields;
                EXPECT_FALSE(eval::EvaluatorProbe::tables(fused).memo.contains(operand)) << text;
                EXPECT_LT(fused.outputs().stats.computed, reference.outputs().stats.computed) << text;
            }
        }
    }
    EXPECT_GT(fused_fields, 100u);
}

// A `flatten` of a chain writes the chain's field flat in its one pass, never building it in
// its own box: the same fiber, the same components in storage order, one axis from the
// origin, the same refusals, as flattening the field built node by node. Grids with a start
// of their own are among the operands.
TEST(Fuse, FlattenedChainsGiveWhatTheFieldFlattenedGives) {
    using B = BinOp;
    std::vector<FuseCase> operands = chains();
    operands.push_back({"grid * 2.0 + cells (a located grid)",
                        [](G& g) { return bin(g, B::Add, bin(g, B::Mul, g.port("grid"), g.r(2.0)), g.port("cells")); }, true});
    operands.push_back({"-(cells * 3) (Int grid)", [](G& g) { return neg(g, bin(g, B::Mul, g.port("cells"), g.i(3))); }, true});
    operands.push_back({"sin(grid) > cells * 0.1 (truths)",
                        [](G& g) { return bin(g, B::Gt, g.call("sin", {g.port("grid")}), bin(g, B::Mul, g.port("cells"), g.r(0.1))); }, true});
    operands.push_back({"grid + x * 2 (boxes differ)",
                        [](G& g) { return bin(g, B::Add, g.port("grid"), bin(g, B::Mul, g.port("x"), g.i(2))); }, false});
    operands.push_back({"2 + 3 (a number)", [](G& g) { return bin(g, B::Add, g.i(2), g.i(3)); }, false});
    auto grids = [](eval::Evaluator& ev) {
        Components xs(SITES), ks(SITES);
        for (std::size_t k = 0; k < SITES; ++k) {
            xs[k] = std::cos(0.11 * double(k)) * 3.0;
            ks[k] = double(std::int64_t(k % 17) - 8);
        }
        auto grid = [](Elem e, Components data) {
            return Value::array(ArrayData{{50, SITES / 50}, std::move(e), std::move(data), {3, -2}});
        };
        eval::EvaluatorProbe::tables(ev).ports["grid"] = grid(Elem::real(), std::move(xs));
        eval::EvaluatorProbe::tables(ev).ports["cells"] = grid(Elem::integer(), std::move(ks));
    };
    std::size_t flattened = 0;
    for (const FuseCase& c : operands) {
        G g;
        const NodeId operand = c.build(g);
        const NodeId root = g.call("flatten", {operand});
        eval::Evaluator fused, reference;
        for (eval::Evaluator* ev : {&fused, &reference}) {
            set_ports(*ev);
            grids(*ev);
        }
        const EvalResult got = fused.eval(g.g, root);
        const EvalResult want = reference.eval_capped(g.g, root);
        const std::string text = std::string("flatten(") + c.text + ")";
        EXPECT_TRUE(same_result(got, want)) << text << ": " << debug_text(got) << " / " << debug_text(want);
        EXPECT_EQ(debug_text(got), debug_text(want)) << text;
        EXPECT_EQ(fused.reads_of(root) ? fused.reads_of(root)->names() : std::vector<std::string>{},
                  reference.reads_of(root)->names())
            << text;
        const EvalResult* chain = reference.current(operand);
        if (chain && chain->is_value() && chain->value().if_array() && c.fuses && got.is_value()) {
            ++flattened;
            EXPECT_EQ(got.value().if_array()->rank(), 1u) << text;
            EXPECT_FALSE(eval::EvaluatorProbe::tables(fused).memo.contains(operand)) << text;
            EXPECT_LT(fused.outputs().stats.computed, reference.outputs().stats.computed) << text;
        }
    }
    EXPECT_GT(flattened, 25u);
}

// The block reductions themselves: sums carried from block to block in storage order, and
// the first zero of a minimum kept when a later block holds the other zero.
TEST(Fuse, BlockReductionsCarryAcrossBlocks) {
    auto run = [](const char* name, const Components& xs, std::size_t block, Elem fiber) {
        auto r = *eval::BlockReduction::of(*builtins::find(name));
        for (std::size_t at = 0; at < xs.size(); at += block)
            r.add(xs.data() + at, std::min(block, xs.size() - at));
        return r.finish(fiber);
    };
    const Components xs = {1e16, 1.0, -1e16, 1.0, 0.0, -0.0, 3.0, -0.0, 0.0};
    for (std::size_t block : {1u, 2u, 4u, 9u}) {
        for (const char* name : {"sum", "mean", "min", "max", "extent"}) {
            const Value whole = field(Elem::real(), xs);
            const eval::Answer want = eval::call_builtin(name, std::span<const Value>(&whole, 1));
            const eval::Answer got = run(name, xs, block, Elem::real());
            ASSERT_TRUE(want && got) << name;
            EXPECT_TRUE(same_result(EvalResult(*got), EvalResult(*want)))
                << name << " in blocks of " << block << ": " << debug_text(EvalResult(*got)) << " / "
                << debug_text(EvalResult(*want));
        }
    }
    // Sums in storage order: 1e16 + 1 is 1e16, so the first one is lost.
    EXPECT_EQ(*run("sum", xs, 2, Elem::real())->if_real(), 4.0);
    EXPECT_TRUE(std::signbit(*run("min", {0.0, -0.0}, 1, Elem::real())->if_real()) == false);
    EXPECT_TRUE(std::signbit(*run("min", {-0.0, 0.0}, 1, Elem::real())->if_real()));
    EXPECT_EQ(run("min", {}, 4, Elem::real()).error(), "`min`: empty array");
    EXPECT_EQ(run("extent", {NaN, INF}, 4, Elem::real()).error(), "`extent`: no finite samples");
    EXPECT_EQ(*run("max", {3.0, 7.0}, 1, Elem::integer())->if_int(), 7);
    EXPECT_EQ(*run("mean", {3.0, 4.0}, 1, Elem::integer())->if_real(), 3.5);
    EXPECT_FALSE(eval::BlockReduction::of(*builtins::find("xextent")));
}

// A sum that meets NaNs of other bits (a payload, a sign, the NaN of ∞ − ∞) is the one quiet
// NaN however it is run: over a built field, in blocks, or beside the operator that computes
// its samples. Which NaN an addition keeps is otherwise up to the compiler's operand order.
TEST(Fuse, NaNSumsAreOneNaN) {
    const double payload = std::bit_cast<double>(std::uint64_t(0x7ff8'0000'0000'1234));
    const double negative = -NaN;
    const std::uint64_t one = std::bit_cast<std::uint64_t>(NaN);
    const std::vector<std::pair<const char*, Components>> runs = {
        {"two payloads", {1.0, payload, 2.0, negative, 3.0}},
        {"negative first", {negative, payload, NaN}},
        {"inf - inf, then a payload", {INF, -INF, payload, 1.0}},
        {"NaN last", {1.0, 2.0, negative}},
    };
    using B = BinOp;
    for (const auto& [name, xs] : runs) {
        for (const char* reduction : {"sum", "mean"}) {
            const std::string text = std::string(reduction) + " of " + name;
            const Value whole = field(Elem::real(), xs);
            const eval::Answer built = eval::call_builtin(reduction, std::span<const Value>(&whole, 1));
            ASSERT_TRUE(built && built->if_real()) << text;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*built->if_real()), one) << text;
            for (std::size_t block : {1u, 2u, 64u}) {
                auto r = *eval::BlockReduction::of(*builtins::find(reduction));
                for (std::size_t at = 0; at < xs.size(); at += block)
                    r.add(xs.data() + at, std::min(block, xs.size() - at));
                const eval::Answer got = r.finish(Elem::real());
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*got->if_real()), one) << text << " in blocks of " << block;
            }
            // Fused with the operator that computes its samples: p * 1.0 and 1.0 * p, p - 0.0
            // and p + y, where y holds NaNs of its own.
            for (auto build : std::vector<std::function<NodeId(G&)>>{
                     [](G& g) { return bin(g, B::Mul, g.port("p"), g.r(1.0)); },
                     [](G& g) { return bin(g, B::Mul, g.r(1.0), g.port("p")); },
                     [](G& g) { return bin(g, B::Sub, g.port("p"), g.r(0.0)); },
                     [](G& g) { return bin(g, B::Add, g.port("p"), g.port("q")); },
                 }) {
                G g;
                const NodeId root = g.call(reduction, {build(g)});
                eval::Evaluator ev;
                eval::EvaluatorProbe::tables(ev).ports["p"] = whole;
                Components reversed(xs.rbegin(), xs.rend());
                eval::EvaluatorProbe::tables(ev).ports["q"] = field(Elem::real(), std::move(reversed));
                const EvalResult got = ev.eval(g.g, root);
                ASSERT_TRUE(got.is_value() && got.value().if_real()) << text;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*got.value().if_real()), one) << text;
            }
        }
    }
}

} // namespace
} // namespace glimmer
