// Fold steps of numbers without the node interpreter: the accumulator's layout, the programs
// compiled for a step, and the plans that take the steps. Sections: the accumulator; a
// comprehension's walk; the loop's checks; the plans; choosing the plan.
//
// Why a compiled run answers what the interpreter answers: it starts after the interpreter
// took the first step, so the accumulator's layout is that of a step's answer, and the
// nodes a step reads outside the fold are memoised already; a program is admitted only when
// its answer has that same layout, so every step passes the `fold` row checks the
// interpreter makes; each step runs in the loop's own order (the cancel flag, the driver's
// end, the guard, the cap); and a step a program cannot finish (a read outside its field, in
// the step or the guard; a Map's Int past the floats' exact range) is handed back to the
// interpreter, which takes it and every step after it.
#include "eval/compiled/fold_program.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/budget.h"
#include "elab/graph.h"
#include "eval/compiled/block_program.h"
#include "eval/compiled/fold_chains.h"
#include "eval/compiled/fold_elems.h"
#include "eval/comprehension_sites.h"
#include "eval/interp_entries.h"
#include "value/elem.h"
#include "value/map.h"

namespace glimmer::eval {

static_assert(static_cast<std::size_t>(FoldPlan::ListRun) < std::tuple_size_v<decltype(EvalStats::fold_plans)>);

std::uint64_t fold_plan_runs(const Evaluator& ev, FoldPlan plan) {
    return ev.outputs().stats.fold_plans[static_cast<std::size_t>(plan)];
}

namespace {

void count_fold_plan(Evaluator& ev, FoldPlan plan) {
    ++Interp::outputs(ev).stats.fold_plans[static_cast<std::size_t>(plan)];
}

// ---- The accumulator -----------------------------------------------------------------------

// The accumulator as a compiled step holds it: its slots' layout, and its numbers.
struct AccState {
    BlockProgram::FoldSlots slots;
    Components numbers;       // a number (Bool as 1 or 0); a vector's, a product's or a Map's components
    std::int64_t integer = 0; // an Int, exactly
    ArrayData layout;         // the fiber a step answers; a vector's or field's shape and start
    // A Map's text entries, each at its entry's place (none at all for a Map of numbers
    // alone): as the Map held it (`held`, sharing its storage, so that a large text the steps
    // never write is neither copied nor counted twice against the memory budget) until a step
    // first writes it, then in `written`, which each step joins into in place.
    std::vector<Value> held;
    std::vector<std::string> written;
    std::vector<std::uint8_t> is_written; // bytes, not bits: read at every join

    std::string_view text(std::size_t k) const { return is_written[k] ? written[k] : *held[k].if_str(); }
    // The entry takes the joined text's storage and leaves its own to be joined into next.
    void write_text(std::size_t k, std::string& joined) {
        written[k].swap(joined);
        is_written[k] = true;
    }

    bool of(const Value& v, std::uint64_t depth) {
        slots.depth = depth;
        if (const auto* i = v.if_int()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Int;
            layout.elem = Elem::integer();
            integer = *i;
            numbers = {static_cast<double>(*i)};
            return true;
        }
        if (const auto* x = v.if_real()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Real;
            layout.elem = Elem::real();
            numbers = {*x};
            return true;
        }
        if (const auto* b = v.if_bool()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Bool;
            layout.elem = Elem::boolean();
            numbers = {*b ? 1.0 : 0.0};
            return true;
        }
        if (const MapVal* m = v.if_map())
            return of_map(*m);
        const ArrayData* a = v.if_array();
        if (!a)
            return false;
        const Elem& e = a->elem;
        if (a->rank() == 0 && e.is(Elem::Kind::Vec) && e.element().is(Elem::Kind::Real) &&
            e.element().dim() == 1 && !a->data.empty()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Vector;
            slots.width = a->data.size();
            numbers = a->data.copy();
            layout = *a;
            return true;
        }
        if (a->rank() == 0 && e.is(Elem::Kind::Product) && is_numbers(e.def()) &&
            a->data.size() == e.def().fields.size()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Product;
            slots.width = a->data.size();
            slots.product = e.def_ptr();
            numbers = a->data.copy();
            layout = *a;
            return true;
        }
        if (a->rank() > 0 && (e.is(Elem::Kind::Int) || e.is(Elem::Kind::Real) || e.is(Elem::Kind::Bool))) {
            slots.acc = BlockProgram::FoldSlots::Acc::Field;
            layout = *a;
            slots.field = &layout;
            return true;
        }
        return false;
    }

    // A Map held whole (no source, every entry read), its keys distinct, each entry an Int, a
    // Real, a Bool or a text: kept as a product of its entries, an Int as its float while that
    // is exact (within 2^53), a text apart (`held`, then `written`).
    bool of_map(const MapVal& m) {
        if (m.source || m.size() == 0)
            return false;
        auto def = std::make_shared<ProductDef>();
        std::unordered_set<std::string_view> keys;
        numbers.clear();
        held.clear();
        written.clear();
        is_written.clear();
        slots.text_entries.clear();
        for (std::size_t k = 0; k < m.size(); ++k) {
            const MapRead& read = m.at(k);
            if (!read.ok() || !keys.insert(m.entries[k].key).second)
                return false;
            const Value& x = read.value();
            if (const auto* i = x.if_int()) {
                if (!exact_int(static_cast<double>(*i)) ||
                    static_cast<std::int64_t>(static_cast<double>(*i)) != *i)
                    return false;
                def->fields.emplace_back(m.entries[k].key, Elem::integer());
                numbers.push_back(static_cast<double>(*i));
            } else if (const auto* r = x.if_real()) {
                def->fields.emplace_back(m.entries[k].key, Elem::real());
                numbers.push_back(*r);
            } else if (const auto* b = x.if_bool()) {
                def->fields.emplace_back(m.entries[k].key, Elem::boolean());
                numbers.push_back(*b ? 1.0 : 0.0);
            } else if (x.if_str()) {
                // Its place among the numbers is unused: slots.text_entries keeps every
                // program from reading it.
                def->fields.emplace_back(m.entries[k].key, Elem::real());
                numbers.push_back(0.0);
                held.resize(m.size());
                written.resize(m.size());
                is_written.resize(m.size());
                held[k] = x;
                slots.text_entries.resize(m.size());
                slots.text_entries[k] = true;
            } else {
                return false;
            }
        }
        slots.acc = BlockProgram::FoldSlots::Acc::Map;
        slots.width = numbers.size();
        slots.product = std::move(def);
        return true;
    }

    // An Int held as a float reads back exactly while it lies within 2^53: beyond, the float
    // may stand for another Int.
    static bool exact_int(double x) { return x > -9007199254740992.0 && x < 9007199254740992.0; }

    // A product a step keeps in registers: one or more fields, each an Int, Real or Bool.
    static bool is_numbers(const ProductDef& def) {
        if (def.fields.empty())
            return false;
        for (const auto& [name, fiber] : def.fields)
            if (!(fiber.is(Elem::Kind::Int) || fiber.is(Elem::Kind::Real) || fiber.is(Elem::Kind::Bool)))
                return false;
        return true;
    }

    Value value() {
        switch (slots.acc) {
        case BlockProgram::FoldSlots::Acc::Int:
            return Value::integer(integer);
        case BlockProgram::FoldSlots::Acc::Real:
            return Value::real(numbers[0]);
        case BlockProgram::FoldSlots::Acc::Bool:
            return Value::boolean(numbers[0] != 0.0);
        case BlockProgram::FoldSlots::Acc::Vector:
        case BlockProgram::FoldSlots::Acc::Product:
            layout.data = numbers;
            return Value::array(layout);
        case BlockProgram::FoldSlots::Acc::Map:
            return map_value();
        case BlockProgram::FoldSlots::Acc::Field:
            break;
        }
        return Value::array(layout);
    }

    // The Map `merge` would have made: its keys in their order, each entry of its fiber.
    Value map_value() const {
        std::vector<std::pair<std::string, Value>> pairs;
        pairs.reserve(numbers.size());
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            const auto& [key, fiber] = slots.product->fields[k];
            if (slots.is_text(k)) {
                pairs.emplace_back(key, is_written[k] ? Value::str(written[k]) : held[k]);
                continue;
            }
            const double x = numbers[k];
            pairs.emplace_back(key, fiber.is(Elem::Kind::Int) ? Value::integer(static_cast<std::int64_t>(x))
                                    : fiber.is(Elem::Kind::Bool) ? Value::boolean(x != 0.0)
                                                                 : Value::real(x));
        }
        return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(pairs))));
    }

    // The numbers a step's row holds: a field's own, or the registers' copy.
    bool direct() const { return slots.acc != BlockProgram::FoldSlots::Acc::Field; }
    const double* row() const { return direct() ? numbers.data() : layout.data.data(); }
    std::size_t width() const { return direct() ? numbers.size() : layout.data.size(); }
};

// ---- A comprehension's walk ----------------------------------------------------------------

// A comprehension step `for … in coll { … }` over a collection of the whole fold, its body
// compiled once with the fold's slots; the accumulator the field it answers.
struct WalkStep {
    BlockProgram program;
    std::uint64_t count = 0;
    // What a step writes while it reads the accumulator's numbers: the two change places after
    // each step, so that a step never allocates.
    Components next;
};

// Walks beyond this many sites per step are left to the comprehension's own compiled walk,
// which splits long walks across threads.
constexpr std::uint64_t WALK_SITES = std::uint64_t(1) << 16;

// The step of a field accumulator that is a comprehension over its box, compiled as a walk;
// none when it is not of that form (a node evaluated that was cancelled left in `cancelled`).
std::optional<WalkStep> compile_walk(Evaluator& ev, const Graph& g, NodeId step, const AccState& acc, ReadSet& reads,
                                     std::optional<EvalResult>& cancelled) {
    const auto* op = g.node(step).as<Op::For>();
    if (!op || acc.slots.acc != BlockProgram::FoldSlots::Acc::Field || op->binders.size() != 1 ||
        g.open_depth(op->coll) || Interp::cone_has_state(ev, g, op->body))
        return std::nullopt;
    // The collection is memoised: the first step read it.
    const std::optional<Value> coll = outside_value(ev, g, op->coll, reads, cancelled);
    if (!coll)
        return std::nullopt;
    auto elems = comprehension::elements_of(*coll);
    if (!elems.ok())
        return std::nullopt;
    const IndexSpace& box = elems->box;
    const std::optional<std::uint64_t> count = box.count();
    if (!count || *count == 0 || *count > WALK_SITES)
        return std::nullopt;
    std::vector<std::int64_t> start = box.start;
    start.resize(box.rank(), 0);
    // The accumulator is the field the walk answers: of its box and start.
    ArrayData probe;
    probe.shape = box.shape;
    probe = std::move(probe).located(start);
    if (acc.layout.shape != probe.shape || acc.layout.start != probe.start)
        return std::nullopt;
    const BlockProgram::Item item = elems->kind == comprehension::Elems::Kind::Field
                                        ? BlockProgram::Item{BlockProgram::Item::Kind::Field, elems->field}
                                    : elems->kind == comprehension::Elems::Kind::Range
                                        ? BlockProgram::Item{BlockProgram::Item::Kind::Index, nullptr}
                                        : BlockProgram::Item{BlockProgram::Item::Kind::Site, nullptr};
    auto compiled = BlockProgram::compile(ev, g, op->body, op->depth, IndexSpace{start, box.shape}, *count,
                                          {item}, reads, &acc.slots);
    if (auto* c = std::get_if<EvalResult>(&compiled))
        cancelled = std::move(*c);
    auto* p = std::get_if<BlockProgram>(&compiled);
    if (!p || !(p->elem() == acc.layout.elem))
        return std::nullopt;
    // One block, run from its first site at every step: what reads nothing of the fold is
    // computed at the first step alone.
    if (*count <= BlockProgram::BLOCK)
        p->hoist_invariants();
    return WalkStep{std::move(*p), *count, Components(acc.layout.data.size())};
}

// ---- A Map's step ----------------------------------------------------------------------------

// The step of a Map accumulator as a tree: `if`s whose truths are compiled programs, and leaves
// that are the accumulator itself or `merge(m, {k: v, …})` of a leaf and a Map literal of keys
// the accumulator holds, each value a compiled program of its entry's own fiber, or for a text
// entry texts joined by `+` (so that the next Map is laid out as this one). A step takes the `if`s as the interpreter does (the one
// branch the truth names: Maps meet at no fiber), computes the leaf's values, each reading the
// accumulator as the step found it, and only then replaces its entries in the literals' order
// (a later key wins, as `merge` takes the second Map's entries in order). Anything else (a key
// the accumulator lacks, a value of another fiber, another Map, the Map read whole) makes a
// Map of another layout or fails: the interpreter's. A text entry is kept as the step's own
// text, joined into the room the entry's text before it left, so a step allocates nothing once
// its texts have found their length.
//
// A run of `if`s that each test the element against a literal, `if w == "the" then … else if
// w == "a" then …` (as counts by key are written), is one look-up of the element among the
// literals, not a test per literal: the branch of the first literal equal to the element, or
// the last `else`. Equal as `==` has it: texts byte for byte, numbers as 64-bit floats; `none`
// equals no literal; an element `==` refuses against them (a text beside numbers, a truth) is
// the interpreter's step, which words the refusal.
struct MapStep {
    struct Keys {
        bool texts = false; // the literals are texts, else numbers
        // Looked up by the element's characters where its value holds them.
        struct TextHash {
            using is_transparent = void;
            std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
        };
        std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> by_text;
        std::unordered_map<double, std::size_t> by_number;
        // Whole-number literals close together (counts by a small Int key): by_number as a
        // table from the least of them.
        std::vector<std::size_t> dense;
        double dense_from = 0;
        std::size_t otherwise = 0;

        void make_dense() {
            if (texts || by_number.empty())
                return;
            double lo = by_number.begin()->first, hi = lo;
            for (const auto& [x, at] : by_number) {
                if (x != std::trunc(x) || std::fabs(x) > 1e9)
                    return;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            if (hi - lo >= 4096)
                return;
            dense.assign(static_cast<std::size_t>(hi - lo) + 1, otherwise);
            for (const auto& [x, at] : by_number)
                dense[static_cast<std::size_t>(x - lo)] = at;
            dense_from = lo;
        }

        // The node the element leads to; none when its tests would fail.
        std::optional<std::size_t> branch(const Value* elem, double x) const {
            if (elem) {
                if (elem->is_none())
                    return otherwise;
                if (const auto t = elem->if_str()) {
                    if (!texts)
                        return std::nullopt;
                    auto it = by_text.find(*t);
                    return it == by_text.end() ? otherwise : it->second;
                }
                if (texts)
                    return std::nullopt;
                if (const auto* i = elem->if_int())
                    x = static_cast<double>(*i);
                else if (const auto* r = elem->if_real())
                    x = *r;
                else
                    return std::nullopt;
            } else if (texts) {
                return std::nullopt;
            }
            if (!dense.empty()) {
                // A whole x is exactly its distance from the least literal (NaN is not whole).
                const double at = x - dense_from;
                return x == std::trunc(x) && at >= 0.0 && at < static_cast<double>(dense.size())
                           ? dense[static_cast<std::size_t>(at)]
                           : otherwise;
            }
            auto it = by_number.find(x == 0.0 ? 0.0 : x); // -0.0 equals 0.0, and hashes apart
            return it == by_number.end() ? otherwise : it->second;
        }
    };
    // A text entry's next value: texts joined by `+` left to right, each a text of the whole
    // fold, the element (a text, else the step is the interpreter's), or a text entry of the
    // accumulator as the step found it.
    struct TextPart {
        enum class Kind : std::uint8_t { Text, Elem, Entry } kind = Kind::Text;
        std::string text;
        std::size_t entry = 0;
    };
    using TextValue = std::vector<TextPart>;
    struct Node {
        std::optional<BlockProgram> truth;                      // an `if`'s condition; none for a leaf
        std::optional<Keys> keys;                               // or a run of them as one look-up
        std::size_t then = 0, otherwise = 0;                    // an `if`'s branches
        std::vector<std::pair<std::size_t, BlockProgram>> sets; // a leaf's entries and their values
        std::vector<std::pair<std::size_t, TextValue>> texts;   // ... its text entries and theirs
        // Or an `if` whose condition compares two texts, `m["last"] == "the"`, `w != m["last"]`:
        // both sides joined as a text entry's value is, then compared byte for byte.
        struct TextTest {
            TextValue lhs, rhs;
            bool equal = true; // `==`, else `!=`
        };
        std::optional<TextTest> text_test;
    };
    std::vector<Node> nodes; // the root first
    // Whether the driver's elements are values (a List's items) rather than numbers.
    bool elem_values = false;
    bool has_keys = false;
};

// The literal an `if`'s condition compares the fold's element with (`w == "the"`, `3 == k`): a
// text, or a number the element's own numbers compare with; none for any other condition.
std::optional<Value> key_literal(const Graph& g, NodeId cond, const AccState& acc, bool elem_values) {
    const auto* b = g.node(cond).as<Op::Bin>();
    if (!b || b->op != BinOp::Eq)
        return std::nullopt;
    auto is_elem = [&](NodeId n) { return is_fold_slot(g, n, SlotKind::Tag::Elem, acc.slots.depth); };
    NodeId other = b->rhs;
    if (!is_elem(b->lhs)) {
        if (!is_elem(b->rhs))
            return std::nullopt;
        other = b->lhs;
    }
    const bool numbers =
        elem_values || acc.slots.elem == Elem::Kind::Int || acc.slots.elem == Elem::Kind::Real;
    if (const auto* t = g.node(other).as<Op::Str>(); t && elem_values)
        return Value::str(t->text);
    if (const auto* i = g.node(other).as<Op::Int>(); i && numbers)
        return Value::integer(i->value);
    if (const auto* r = g.node(other).as<Op::Real>(); r && numbers)
        return Value::real(r->value);
    return std::nullopt;
}

// A program of one site over the fold's slots answering `fiber`; none when the node does not
// compile to one (the cancellation of a node it evaluated in `cancelled`).
std::optional<BlockProgram> compile_one(Evaluator& ev, const Graph& g, NodeId n, const AccState& acc,
                                        const Elem& fiber, ReadSet& reads,
                                        std::optional<EvalResult>& cancelled) {
    auto p = BlockProgram::compile_step(ev, g, n, acc.slots, reads, cancelled);
    if (!p || !(p->elem() == fiber) || fiber.is(Elem::Kind::Int) != p->answers_int())
        return std::nullopt;
    return p;
}

// The key of `m[k]` read from a Map accumulator: a text of the whole fold, or the element
// where a test has named it; none otherwise (the cancellation of a node evaluated in
// `cancelled`).
std::optional<std::string> entry_key(Evaluator& ev, const Graph& g, const Op::Subscript& s, const AccState& acc,
                                     ReadSet& reads, std::optional<EvalResult>& cancelled) {
    const auto* ix = s.sels.size() == 1 ? std::get_if<SelOp::Index>(&s.sels.front().v) : nullptr;
    if (!ix)
        return std::nullopt;
    if (is_fold_slot(g, ix->at, SlotKind::Tag::Elem, acc.slots.depth))
        return acc.slots.elem_text;
    if (g.open_depth(ix->at))
        return std::nullopt;
    const std::optional<Value> key = outside_value(ev, g, ix->at, reads, cancelled);
    if (const auto k = key ? key->if_str() : std::nullopt)
        return std::string(*k);
    return std::nullopt;
}

// A text entry's next value as parts joined by `+`, appended to `out`: false when `n` is not of
// that form (see MapStep::TextPart).
bool compile_text(Evaluator& ev, const Graph& g, NodeId n, const AccState& acc, bool elem_values, ReadSet& reads,
                  MapStep::TextValue& out, std::optional<EvalResult>& cancelled, std::uint32_t nesting) {
    using Part = MapStep::TextPart;
    if (nesting >= 200)
        return false;
    const Op& op = g.node(n);
    if (const auto* b = op.as<Op::Bin>(); b && b->op == BinOp::Add)
        return compile_text(ev, g, b->lhs, acc, elem_values, reads, out, cancelled, nesting + 1) &&
               compile_text(ev, g, b->rhs, acc, elem_values, reads, out, cancelled, nesting + 1);
    if (const auto* s = op.as<Op::SlotRead>(); s && s->depth == acc.slots.depth) {
        if (s->kind.tag != SlotKind::Tag::Elem || !elem_values)
            return false;
        out.push_back(Part{Part::Kind::Elem, {}, 0});
        return true;
    }
    if (const auto* sub = op.as<Op::Subscript>()) {
        if (is_fold_slot(g, sub->base, SlotKind::Tag::Acc, acc.slots.depth)) {
            auto key = entry_key(ev, g, *sub, acc, reads, cancelled);
            auto found = key ? acc.slots.product->field(*key) : std::nullopt;
            if (!found || !acc.slots.is_text(found->first))
                return false;
            out.push_back(Part{Part::Kind::Entry, {}, found->first});
            return true;
        }
    }
    // A text of the whole fold, memoised: the first step read it, or reads it now as a
    // branch the first step passed by would.
    if (g.open_depth(n))
        return false;
    const std::optional<Value> v = outside_value(ev, g, n, reads, cancelled);
    const auto t = v ? v->if_str() : std::nullopt;
    if (!t)
        return false;
    out.push_back(Part{Part::Kind::Text, std::string(*t), 0});
    return true;
}

bool compile_leaf(Evaluator& ev, const Graph& g, NodeId n, const AccState& acc, ReadSet& reads,
                  MapStep::Node& leaf, std::optional<EvalResult>& cancelled, std::uint32_t nesting,
                  bool elem_values) {
    if (is_fold_slot(g, n, SlotKind::Tag::Acc, acc.slots.depth))
        return true;
    const auto* c = g.node(n).as<Op::Call>();
    if (!c || c->builtin != builtins::id::Merge || c->args.size() != 2 || g.fiber(c->name) ||
        nesting >= 200 || !compile_leaf(ev, g, c->args[0], acc, reads, leaf, cancelled, nesting + 1, elem_values))
        return false;
    const auto* lit = g.node(c->args[1]).as<Op::Map>();
    if (!lit || lit->keys.size() != lit->values.size())
        return false;
    const ProductDef& def = *acc.slots.product;
    for (std::size_t j = 0; j < lit->keys.size(); ++j) {
        auto found = def.field(lit->keys[j]);
        if (!found)
            return false;
        if (acc.slots.is_text(found->first)) {
            MapStep::TextValue text;
            if (!compile_text(ev, g, lit->values[j], acc, elem_values, reads, text, cancelled, nesting))
                return false;
            leaf.texts.emplace_back(found->first, std::move(text));
            continue;
        }
        auto p = compile_one(ev, g, lit->values[j], acc, found->second, reads, cancelled);
        if (!p)
            return false;
        leaf.sets.emplace_back(found->first, std::move(*p));
    }
    return true;
}

// The tree's node for `n`, appended with its subtree; none when the step is not of this form.
std::optional<std::size_t> compile_map_node(Evaluator& ev, const Graph& g, NodeId n, const AccState& acc,
                                            ReadSet& reads, MapStep& tree,
                                            std::optional<EvalResult>& cancelled, std::uint32_t nesting = 0) {
    if (nesting >= 200)
        return std::nullopt;
    const std::size_t at = tree.nodes.size();
    tree.nodes.emplace_back();
    if (auto first = g.node(n).as<Op::If>()
                         ? key_literal(g, g.node(n).as<Op::If>()->cond, acc, tree.elem_values)
                         : std::nullopt) {
        // The run of tests against literals of one kind, each literal's branch the first
        // that names it.
        MapStep::Keys keys;
        keys.texts = first->if_str().has_value();
        NodeId on = n;
        while (const auto* i = g.node(on).as<Op::If>()) {
            auto key = key_literal(g, i->cond, acc, tree.elem_values);
            if (!key || (key->if_str().has_value()) != keys.texts)
                break;
            // Where the element equals a text, the step may read the Map's entry by the element.
            AccState known = acc;
            if (keys.texts)
                known.slots.elem_text = *key->if_str();
            auto then = compile_map_node(ev, g, i->then, keys.texts ? known : acc, reads, tree, cancelled,
                                         nesting + 1);
            if (!then)
                return std::nullopt;
            if (keys.texts)
                keys.by_text.try_emplace(std::string(*key->if_str()), *then);
            else if (const double x = *value::as_f64(*key); x == x)
                keys.by_number.try_emplace(x == 0.0 ? 0.0 : x, *then);
            on = i->else_;
        }
        auto otherwise = compile_map_node(ev, g, on, acc, reads, tree, cancelled, nesting + 1);
        if (!otherwise)
            return std::nullopt;
        keys.otherwise = *otherwise;
        keys.make_dense();
        tree.nodes[at].keys = std::move(keys);
        tree.has_keys = true;
        return at;
    }
    if (const auto* i = g.node(n).as<Op::If>()) {
        std::optional<MapStep::Node::TextTest> test;
        if (const auto* b = g.node(i->cond).as<Op::Bin>(); b && (b->op == BinOp::Eq || b->op == BinOp::Ne) &&
                                                          !acc.slots.text_entries.empty()) {
            MapStep::Node::TextTest t;
            t.equal = b->op == BinOp::Eq;
            if (compile_text(ev, g, b->lhs, acc, tree.elem_values, reads, t.lhs, cancelled, nesting) &&
                compile_text(ev, g, b->rhs, acc, tree.elem_values, reads, t.rhs, cancelled, nesting))
                test = std::move(t);
            if (cancelled)
                return std::nullopt;
        }
        std::optional<BlockProgram> truth;
        if (!test) {
            truth = compile_one(ev, g, i->cond, acc, Elem::boolean(), reads, cancelled);
            if (!truth)
                return std::nullopt;
        }
        auto then = compile_map_node(ev, g, i->then, acc, reads, tree, cancelled, nesting + 1);
        if (!then)
            return std::nullopt;
        auto otherwise = compile_map_node(ev, g, i->else_, acc, reads, tree, cancelled, nesting + 1);
        if (!otherwise)
            return std::nullopt;
        tree.nodes[at].truth = std::move(truth);
        tree.nodes[at].text_test = std::move(test);
        tree.nodes[at].then = *then;
        tree.nodes[at].otherwise = *otherwise;
        return at;
    }
    MapStep::Node leaf;
    if (!compile_leaf(ev, g, n, acc, reads, leaf, cancelled, nesting, tree.elem_values))
        return std::nullopt;
    tree.nodes[at] = std::move(leaf);
    return at;
}

// ---- The loop's checks ----------------------------------------------------------------------

// What every plan reads of the loop, as the interpreter found it before the first step.
struct Loop {
    Evaluator& ev;
    ElemSource elems;
    std::optional<std::uint64_t> length;
    std::int64_t cap;
    std::string_view header;
    const RecordRow& record;
    BlockProgram* guard; // null without a guard
    bool reads_elem;     // the step or the guard reads the element

    std::uint64_t cap_steps() const { return static_cast<std::uint64_t>(cap); }
    // The driver's element i as a value, for a step that reads a Map by it: a List's item.
    const Value* item(std::uint64_t i) const { return elems.items ? &(*elems.items)[i] : nullptr; }
    // The driver a field of Reals of known length: a planned walk's runs found ahead read it.
    bool real_field() const { return elems.data && elems.kind == Elem::Kind::Real && length; }
};

FoldRun ended(EvalResult r) {
    return FoldRun{std::move(r), {}, 0, false};
}
FoldRun handed_back(AccState& acc, std::uint64_t i, bool finished = false) {
    return FoldRun{std::nullopt, acc.value(), i, finished};
}

// What the checks before a step found.
enum class Check : std::uint8_t { Take, Cancelled, Finished, HandBack, Cap };

// The checks before step i in the loop's order: the cancel flag, the driver's end, the guard
// (with the step's element, read into x and n), the cap. Inlined into every plan's loop, which
// a long fold takes a million times.
[[gnu::always_inline]] inline Check before_step(const Loop& loop, AccState& acc, std::uint64_t i, double& x,
                                                std::int64_t& n) {
    if (loop.ev.cancelled_now())
        return Check::Cancelled;
    if (loop.length && i == *loop.length)
        return Check::Finished;
    if (loop.reads_elem)
        loop.elems.at(i, x, n);
    if (loop.guard) {
        // A guard the program cannot finish is the interpreter's, with this step.
        BlockProgram& guard = *loop.guard;
        guard.set_elem(x, n);
        if (guard.reads_elem_value())
            guard.set_elem_value(loop.item(i));
        if (acc.direct())
            guard.set_acc(acc.numbers.data(), acc.integer);
        else
            guard.set_acc_field(&acc.layout);
        double holds = 0;
        std::int64_t unused = 0;
        if (!guard.step(&holds, unused))
            return Check::HandBack;
        if (holds == 0.0)
            return Check::Finished;
    }
    if (i == loop.cap_steps())
        return Check::Cap;
    return Check::Take;
}

// The run's end at step i that a check found.
FoldRun end_at(const Loop& loop, AccState& acc, std::uint64_t i, Check found) {
    switch (found) {
    case Check::Cancelled:
        return ended(EvalResult::cancelled());
    case Check::Finished:
        return handed_back(acc, i, true);
    case Check::Cap:
        return ended(EvalResult(fold_cap_failure(loop.header, loop.cap)));
    case Check::HandBack:
    case Check::Take:
        break;
    }
    return handed_back(acc, i);
}

// Steps i, i + 1, … up to `stop`, each after before_step: `take(i, x, n)` answers whether the
// program finished the step (a step it did not finish changed nothing, and is handed back);
// each step's row is recorded. None when step `stop` is reached.
template <typename Take>
std::optional<FoldRun> per_step(const Loop& loop, AccState& acc, std::uint64_t i, std::uint64_t stop,
                                Take&& take) {
    for (; i != stop; ++i) {
        double x = 0;
        std::int64_t n = 0;
        if (const Check found = before_step(loop, acc, i, x, n); found != Check::Take)
            return end_at(loop, acc, i, found);
        if (!take(i, x, n))
            return handed_back(acc, i);
        if (loop.record)
            if (auto refused = loop.record(acc.row(), acc.width(), 1, i + 1))
                return ended(EvalResult(std::move(*refused)));
    }
    return std::nullopt;
}

constexpr std::uint64_t NO_STOP = UINT64_MAX;

// The steps whose runs a planned walk has found from their elements: a block of steps at a
// time, found when a step past them is reached.
struct RunsFound {
    std::uint64_t from = 0, end = 0;

    // Step i's place among the steps found, finding the next block first when i lies past them.
    std::size_t at(BlockProgram& program, const Loop& loop, std::uint64_t i) {
        if (i >= end) {
            from = i;
            end = i + std::min<std::uint64_t>(BlockProgram::BLOCK, *loop.length - i);
            program.find_runs(loop.elems.data + i, static_cast<std::size_t>(end - i));
        }
        return static_cast<std::size_t>(i - from);
    }
};

// ---- The plans ------------------------------------------------------------------------------
//
// A plan that takes its steps one at a time is never inlined where the plan is chosen: there
// its step would share the registers with all that the choice holds, at a cost every step.

// A flat step without a guard: the steps up to the driver's end or the cap at once, each after
// the flag is read; a `fold`'s in rows of a block, each block's rows recorded together.
FoldRun run_flat(const Loop& loop, AccState& acc, BlockProgram& program, std::uint64_t from) {
    const std::size_t width = acc.numbers.size();
    const bool by_rows = static_cast<bool>(loop.record);
    Components rows;
    for (std::uint64_t i = from;;) {
        if (loop.ev.cancelled_now())
            return ended(EvalResult::cancelled());
        if (loop.length && i == *loop.length)
            return handed_back(acc, i, true);
        if (i == loop.cap_steps())
            return ended(EvalResult(fold_cap_failure(loop.header, loop.cap)));
        std::uint64_t steps = loop.cap_steps() - i;
        if (loop.length)
            steps = std::min(steps, *loop.length - i);
        if (by_rows) {
            steps = std::min<std::uint64_t>(steps, BlockProgram::BLOCK);
            rows.resize(static_cast<std::size_t>(steps) * width);
        }
        const std::size_t took = program.advance_over(
            acc.numbers.data(), acc.integer, i > from, loop.elems.data, loop.elems.start, i,
            static_cast<std::size_t>(steps), loop.ev, by_rows ? rows.data() : nullptr);
        if (loop.record)
            if (auto refused = loop.record(rows.data(), width, took, i + 1))
                return ended(EvalResult(std::move(*refused)));
        i += took;
    }
}

// A step over one site at a time, after the guard: in place for a flat program (its registers
// hold the accumulator its last step left), or through a copy.
[[gnu::noinline]] FoldRun run_direct(const Loop& loop, AccState& acc, BlockProgram& program,
                                     std::uint64_t from) {
    Components next(acc.numbers.size());
    std::int64_t next_int = 0;
    bool held = false;
    const bool by_value = program.reads_elem_value();
    auto take = [&](std::uint64_t i, double x, std::int64_t n) {
        program.set_elem(x, n);
        if (by_value)
            program.set_elem_value(loop.item(i));
        if (program.flat()) {
            program.advance(acc.numbers.data(), acc.integer, held);
            held = true;
        } else {
            program.set_acc(acc.numbers.data(), acc.integer);
            if (!program.step(next.data(), next_int))
                return false;
            std::copy(next.begin(), next.end(), acc.numbers.begin());
            acc.integer = next_int;
        }
        return true;
    };
    return *per_step(loop, acc, from, NO_STOP, take);
}

// A text entry's next value joined into `out` (which keeps its room from step to step): false
// where the interpreter is to take the step, the element not being a text, or the text one the
// step's joins might be refused, or one whose storage the budget should count (it then grows
// node by node).
bool join_text(const MapStep::TextValue& parts, const AccState& acc, const Value* elem, std::string& out) {
    // A part's text; none for an element that is no text.
    auto text_of = [&](const MapStep::TextPart& p) -> std::optional<std::string_view> {
        switch (p.kind) {
        case MapStep::TextPart::Kind::Text:
            return p.text;
        case MapStep::TextPart::Kind::Elem:
            return elem ? elem->if_str() : std::nullopt;
        case MapStep::TextPart::Kind::Entry:
            break;
        }
        return acc.text(p.entry);
    };
    std::size_t total = 0;
    for (const MapStep::TextPart& p : parts) {
        const auto t = text_of(p);
        if (!t)
            return false;
        total += t->size();
    }
    if (total >= budget::COUNTED_FROM)
        return false;
    if (parts.size() > 1 && !budget::fits(total + sizeof(Value)))
        return false;
    out.clear();
    for (const MapStep::TextPart& p : parts)
        out += *text_of(p);
    return true;
}

// A Map accumulator's steps, its entries kept as numbers (and texts) in place while the loop
// alone holds them: each step takes its tree's one path. A step whose Int would leave the
// floats' exact range, or whose text `join_text` leaves to the interpreter, is handed back,
// having changed nothing.
[[gnu::noinline]] FoldRun run_map(const Loop& loop, AccState& acc, MapStep& tree, std::uint64_t from) {
    Components values;
    std::vector<std::string> texts;
    const Value::List* items = tree.elem_values ? loop.elems.items : nullptr;
    auto take = [&](std::uint64_t i, double x, std::int64_t n) {
        MapStep::Node* at = &tree.nodes.front();
        while (at->keys || at->truth || at->text_test) {
            if (at->keys) {
                auto next = at->keys->branch(items ? &(*items)[i] : nullptr, x);
                if (!next)
                    return false;
                at = &tree.nodes[*next];
                continue;
            }
            if (at->text_test) {
                if (texts.size() < 2)
                    texts.resize(2);
                const MapStep::Node::TextTest& test = *at->text_test;
                if (!join_text(test.lhs, acc, loop.item(i), texts[0]) ||
                    !join_text(test.rhs, acc, loop.item(i), texts[1]))
                    return false;
                at = &tree.nodes[(texts[0] == texts[1]) == test.equal ? at->then : at->otherwise];
                continue;
            }
            BlockProgram& truth = *at->truth;
            truth.set_elem(x, n);
            truth.set_elem_value(loop.item(i));
            truth.set_acc(acc.numbers.data(), acc.integer);
            double holds = 0;
            std::int64_t unused = 0;
            if (!truth.step(&holds, unused))
                return false;
            at = &tree.nodes[holds != 0.0 ? at->then : at->otherwise];
        }
        values.resize(at->sets.size());
        for (std::size_t j = 0; j < at->sets.size(); ++j) {
            BlockProgram& p = at->sets[j].second;
            p.set_elem(x, n);
            p.set_elem_value(loop.item(i));
            p.set_acc(acc.numbers.data(), acc.integer);
            std::int64_t whole = 0;
            if (!p.step(&values[j], whole))
                return false;
            if (p.answers_int()) {
                values[j] = static_cast<double>(whole);
                if (!AccState::exact_int(values[j]))
                    return false;
            }
        }
        if (texts.size() < at->texts.size())
            texts.resize(at->texts.size());
        for (std::size_t j = 0; j < at->texts.size(); ++j)
            if (!join_text(at->texts[j].second, acc, items ? &(*items)[i] : nullptr, texts[j]))
                return false;
        for (std::size_t j = 0; j < at->sets.size(); ++j)
            acc.numbers[at->sets[j].first] = values[j];
        for (std::size_t j = 0; j < at->texts.size(); ++j)
            acc.write_text(at->texts[j].first, texts[j]);
        return true;
    };
    return *per_step(loop, acc, from, NO_STOP, take);
}

// A planned walk's steps, each changing its run of sites in the accumulator's own numbers:
// the loop alone holds them until it hands them back as a value. Runs that follow from the
// elements alone are found a block of steps ahead.
[[gnu::noinline]] FoldRun run_planned(const Loop& loop, AccState& acc, BlockProgram& program,
                                      std::uint64_t from) {
    const bool ahead = program.runs_ahead() && loop.real_field();
    RunsFound found;
    auto take = [&](std::uint64_t i, double x, std::int64_t n) {
        program.set_elem(x, n);
        program.set_acc_field(&acc.layout);
        if (ahead)
            return program.step_in_place(acc.layout.data.write().data(), found.at(program, loop, i));
        return program.step_in_place(acc.layout.data.write().data());
    };
    return *per_step(loop, acc, from, NO_STOP, take);
}

// A `reduce` whose planned runs follow from its elements alone, without a guard: the steps of
// a block of them at once, each after the flag is read (the driver's end and the cap lie
// past them).
FoldRun run_runs_ahead(const Loop& loop, AccState& acc, BlockProgram& program, std::uint64_t from) {
    RunsFound found;
    program.set_acc_field(&acc.layout);
    for (std::uint64_t i = from;;) {
        if (loop.ev.cancelled_now())
            return ended(EvalResult::cancelled());
        if (i == *loop.length)
            return handed_back(acc, i, true);
        if (i == loop.cap_steps())
            return ended(EvalResult(fold_cap_failure(loop.header, loop.cap)));
        const std::size_t k = found.at(program, loop, i);
        const std::uint64_t stop = std::min(found.end, loop.cap_steps());
        bool whole = true;
        const std::size_t took = program.steps_in_place(acc.layout.data.write().data(), k,
                                                        static_cast<std::size_t>(stop - i), loop.ev, whole);
        if (!whole)
            return handed_back(acc, i + took);
        i += took;
    }
}

// A comprehension's walk, steps `from` up to `stop` as per_step takes them, each block by block
// into the second buffer, which takes the place of the first once the program finished the
// step (a step it did not finish changed nothing).
[[gnu::noinline]] std::optional<FoldRun> run_walk(const Loop& loop, AccState& acc, WalkStep& walk,
                                                  std::uint64_t from, std::uint64_t stop) {
    BlockProgram& program = walk.program;
    const std::size_t d = program.elem().dim();
    auto take = [&](std::uint64_t, double x, std::int64_t n) {
        program.set_elem(x, n);
        program.set_acc_field(&acc.layout);
        bool whole = true;
        for (std::uint64_t k = 0; whole && k < walk.count; k += BlockProgram::BLOCK) {
            const std::size_t sites =
                static_cast<std::size_t>(std::min<std::uint64_t>(BlockProgram::BLOCK, walk.count - k));
            whole = program.run(k, sites, walk.next.data() + k * d);
        }
        if (whole)
            acc.layout.data.write().swap(walk.next);
        return whole;
    };
    return per_step(loop, acc, from, stop, take);
}

// ---- Choosing the plan ----------------------------------------------------------------------

// The fold's step as programs over the accumulator's slots: one over one site, the
// comprehension the step is, or a Map's tree of them; and its guard.
struct CompiledStep {
    AccState acc;
    std::optional<BlockProgram> direct;
    std::optional<WalkStep> walk;
    std::optional<MapStep> tree;
    std::optional<BlockProgram> guard;

    // Whether a step reads the driver's element. A Map's tree reads the element where a
    // program of it does: it is read at every step.
    bool reads_elem() const {
        const bool step = tree || (direct ? direct->reads_elem() : walk->program.reads_elem());
        return step || (guard && guard->reads_elem());
    }
};

// Compiles the step and the guard of the fold `op` into `out`: false when either is not of a
// form that compiles (with the cancellation of a node it evaluated in `cancelled`).
bool compile_fold_step(Evaluator& ev, const Graph& g, const Op::Fold& op, const ElemSource& elems,
                       const Value& acc_value, ReadSet& reads, CompiledStep& out,
                       std::optional<EvalResult>& cancelled) {
    if (!Interp::may_run_compiled(ev) || Interp::cone_has_state(ev, g, op.step) ||
        (op.guard && Interp::cone_has_state(ev, g, *op.guard)))
        return false;
    AccState& acc = out.acc;
    if (!acc.of(acc_value, op.depth))
        return false;
    acc.slots.elem = elems.kind;

    if (acc.slots.acc == BlockProgram::FoldSlots::Acc::Map) {
        MapStep& tree = out.tree.emplace();
        tree.elem_values = elems.items != nullptr;
        if (!compile_map_node(ev, g, op.step, acc, reads, tree, cancelled))
            return false;
    } else if (!acc.direct()) {
        out.walk = compile_walk(ev, g, op.step, acc, reads, cancelled);
        if (!out.walk)
            return false;
    } else {
        out.direct = compile_one(ev, g, op.step, acc, acc.layout.elem, reads, cancelled);
        if (!out.direct)
            return false;
    }

    // The guard, a truth of the same slots over one site: the interpreter tested it before
    // the first step, so what it reads outside the fold is memoised.
    if (op.guard) {
        out.guard = compile_one(ev, g, *op.guard, acc, Elem::boolean(), reads, cancelled);
        return out.guard.has_value();
    }
    return true;
}

} // namespace

std::optional<FoldRun> run_compiled_fold(Evaluator& ev, const Graph& g, NodeId node, const Value* driver,
                                         std::optional<std::uint64_t> length, std::int64_t cap,
                                         std::uint64_t from, Value& acc_value, ReadSet& reads,
                                         const RecordRow& record) {
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    const ElemSource elems(driver);
    CompiledStep step;
    std::optional<EvalResult> cancelled;
    const bool compiled = compile_fold_step(ev, g, op, elems, acc_value, reads, step, cancelled);
    if (cancelled)
        return ended(std::move(*cancelled));
    const Loop loop{ev,
                    elems,
                    length,
                    cap,
                    op.kind == FoldKind::Fold ? "fold" : "reduce",
                    record,
                    step.guard ? &*step.guard : nullptr,
                    compiled && step.reads_elem()};

    // The plan: the form the step compiled to, else the chain that takes the accumulator,
    // whose programs are compiled only where its own run could take the steps. A chain's run
    // tests no guard and records no history: only a `reduce` without a guard has one.
    std::optional<FoldPlan> plan;
    const bool chains = !compiled && !op.guard && op.kind == FoldKind::Reduce;
    std::optional<TextChain> text = chains && acc_value.if_str() ? TextChain::of(g, node) : std::nullopt;
    // A series or a List grown by the same form of step.
    const ArrayData* field = acc_value.if_array();
    std::optional<GrowthStep> tree = chains && (acc_value.if_list_val() || (field && field->is_series()))
                                         ? GrowthStep::of(g, node)
                                         : std::nullopt;
    std::optional<SeriesChain> series;
    std::optional<ListChain> list;
    if (tree && field)
        series.emplace(std::move(*tree));
    else if (tree)
        list.emplace(std::move(*tree));
    if (text && text->compile_run(ev, g, driver, reads, cancelled))
        plan = FoldPlan::TextChain;
    else if (series && series->compile_run(ev, g, driver, reads, cancelled))
        plan = FoldPlan::AppendChain;
    else if (list && list->compile_run(ev, g, driver, reads, cancelled))
        plan = FoldPlan::ListRun;
    if (cancelled)
        return ended(std::move(*cancelled));
    std::uint64_t next = from;
    if (compiled && step.tree) {
        plan = step.tree->has_keys ? FoldPlan::MapKeys : FoldPlan::MapState;
    } else if (compiled && step.direct) {
        // Runs of steps at once where no guard is to be tested between them.
        plan = step.direct->flat() && !op.guard ? FoldPlan::Flat : FoldPlan::Direct;
    } else if (compiled) {
        // A walk's first step is taken before its plan is chosen: the numbers of its sites
        // then show whether it changes one run of them per step (BlockProgram::plan_runs,
        // over one block of sites).
        WalkStep& walk = *step.walk;
        if (auto end = run_walk(loop, step.acc, walk, from, from + 1))
            return std::move(*end);
        next = from + 1;
        // Runs found a block of steps ahead read the driver's numbers, and take those steps
        // at once: no guard may end the loop, nor history record a row, between them.
        if (!(walk.count <= BlockProgram::BLOCK && walk.program.plan_runs()))
            plan = FoldPlan::Walk;
        else if (!op.guard && !record && loop.real_field() && walk.program.runs_alone())
            plan = FoldPlan::RunsAhead;
        else
            plan = FoldPlan::Planned;
    }
    if (!plan)
        return std::nullopt;
    count_fold_plan(ev, *plan);
    switch (*plan) {
    case FoldPlan::Flat:
        return run_flat(loop, step.acc, *step.direct, next);
    case FoldPlan::Direct:
        return run_direct(loop, step.acc, *step.direct, next);
    case FoldPlan::Walk:
        return *run_walk(loop, step.acc, *step.walk, next, NO_STOP);
    case FoldPlan::Planned:
        return run_planned(loop, step.acc, step.walk->program, next);
    case FoldPlan::RunsAhead:
        return run_runs_ahead(loop, step.acc, step.walk->program, next);
    case FoldPlan::MapKeys:
        // A keyed tree is a Map's tree still.
        count_fold_plan(ev, FoldPlan::MapState);
        [[fallthrough]];
    case FoldPlan::MapState:
        return run_map(loop, step.acc, *step.tree, next);
    case FoldPlan::TextChain:
        return text->run(ev, driver, length, cap, next, std::move(acc_value));
    case FoldPlan::AppendChain:
        return series->run(ev, driver, length, cap, next, std::move(acc_value));
    case FoldPlan::ListRun:
        return list->run(ev, driver, length, cap, next, std::move(acc_value));
    }
    return std::nullopt;
}

} // namespace glimmer::eval
