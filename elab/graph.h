#pragma once
// The dataflow graph the evaluator runs: hash-consed `Op` nodes addressed by 32-bit ids,
// the open depth of each node, and the product fibers the documents declare.
//
//   Op, SelOp, SlotKind, BinderShape, FoldKind   the node kinds and their parts
//   Graph                                         nodes, intern table, open depths, fibers
//   graph::for_each_child, children               reading a node's inputs
//   graph::list_items, payload_items              reading a List's items
//
// The session keeps one Graph for the life of an open document and elaborates every load
// into it, so an unchanged expression keeps its id across reloads; nodes are never removed.
// Walk jobs read an immutable snapshot taken after each load.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "elab/builtins.h"
#include "elab/graph_slots.h"
#include "value/elem.h"
#include "value/node_id.h"

namespace glimmer {

// The binary operator codes of the syntax tree (syntax/binop.h), one byte each.
enum class BinOp : std::uint8_t;

enum class FoldKind : std::uint8_t { Fold, Reduce };

// What a `SlotRead` reads from the frame of a fold or comprehension header.
struct SlotKind {
    enum class Tag : std::uint8_t {
        Acc,   // a fold's accumulator
        Elem,  // a fold's driver element
        Coord, // coordinate `index` of a comprehension's current site
        Item,  // the element of lockstep collection `index`
    };
    Tag tag = Tag::Acc;
    std::uint64_t index = 0; // Coord and Item only

    static SlotKind acc() { return {Tag::Acc, 0}; }
    static SlotKind elem() { return {Tag::Elem, 0}; }
    static SlotKind coord(std::uint64_t i) { return {Tag::Coord, i}; }
    static SlotKind item(std::uint64_t i) { return {Tag::Item, i}; }
    friend bool operator==(const SlotKind&, const SlotKind&) = default;
};

// One binder of a comprehension: the element whole, or destructured into `count` names.
struct BinderShape {
    enum class Tag : std::uint8_t { Whole, Coords };
    Tag tag = Tag::Whole;
    std::uint64_t count = 0; // Coords only

    static BinderShape whole() { return {Tag::Whole, 0}; }
    static BinderShape coords(std::uint64_t k) { return {Tag::Coords, k}; }
    friend bool operator==(const BinderShape&, const BinderShape&) = default;
};

// One selector of a subscript.
struct SelOp {
    struct Index {
        NodeId at;
        friend bool operator==(const Index&, const Index&) = default;
    };
    struct Range {
        std::optional<NodeId> lo; // none: from the start
        std::optional<NodeId> hi; // none: to the end
        bool inclusive = false;
        friend bool operator==(const Range&, const Range&) = default;
    };
    std::variant<Index, Range> v;
    friend bool operator==(const SelOp&, const SelOp&) = default;
};

// An alternative of `Op` kept out of line, so that its fields do not make every node as
// large as it: copying copies the pointee, and two are equal when their pointees are. Not
// null but after a move.
template <typename T> class OutOfLine {
public:
    OutOfLine(T value) : p_(std::make_unique<T>(std::move(value))) {}
    OutOfLine(const OutOfLine& other) : p_(std::make_unique<T>(*other.p_)) {}
    OutOfLine(OutOfLine&&) noexcept = default;
    OutOfLine& operator=(const OutOfLine& other) {
        if (this != &other)
            p_ = std::make_unique<T>(*other.p_);
        return *this;
    }
    OutOfLine& operator=(OutOfLine&&) noexcept = default;
    ~OutOfLine() = default;

    const T& operator*() const { return *p_; }
    T& operator*() { return *p_; }
    friend bool operator==(const OutOfLine& a, const OutOfLine& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

// A graph node. Equality takes every field into account; a real constant compares by its
// bit pattern, so 0.0 and -0.0 are two nodes and a NaN equals the same NaN pattern.
//
// A document of a million bindings has millions of nodes, most of them constants, names and
// operators: the alternatives with texts and lists of several parts (Call, Map, View, Fold,
// For) are kept out of line, so that a node takes 40 bytes. Read a node through `tag`, `is`,
// `as` and `visit`, which see through that.
struct Op {
    struct Int {
        std::int64_t value;
        friend bool operator==(const Int&, const Int&) = default;
    };
    struct Real {
        double value;
        friend bool operator==(const Real& a, const Real& b) {
            return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
        }
    };
    struct Bool {
        bool value;
        friend bool operator==(const Bool&, const Bool&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    // Also projected field names and texts that lowering passes as arguments.
    struct Str {
        std::string text;
        friend bool operator==(const Str&, const Str&) = default;
    };
    // A read of a document port, a state or a synthetic port.
    struct Port {
        std::string name;
        friend bool operator==(const Port&, const Port&) = default;
    };
    struct List {
        std::vector<NodeId> items;
        friend bool operator==(const List&, const List&) = default;
    };
    // Keys in written order, values parallel to them.
    struct Map {
        std::vector<std::string> keys;
        std::vector<NodeId> values;
        friend bool operator==(const Map&, const Map&) = default;
    };
    struct Neg {
        NodeId operand;
        friend bool operator==(const Neg&, const Neg&) = default;
    };
    struct Not {
        NodeId operand;
        friend bool operator==(const Not&, const Not&) = default;
    };
    struct Bin {
        BinOp op;
        NodeId lhs;
        NodeId rhs;
        friend bool operator==(const Bin&, const Bin&) = default;
    };
    struct Range {
        NodeId lo;
        NodeId hi;
        bool inclusive; // `..=`
        friend bool operator==(const Range&, const Range&) = default;
    };
    struct If {
        NodeId cond;
        NodeId then;
        NodeId else_;
        friend bool operator==(const If&, const If&) = default;
    };
    // A builtin, `load`, a fiber's constructor, or an internal name: "." (projection),
    // "(rows)" (member rows of a Map entry) or a product head such as "(a, b)".
    struct Call {
        std::string name;
        std::vector<NodeId> args;
        // The row of the builtin table that `name` names, found once when the node is built
        // so that evaluating the call compares no text; none for the internal names and
        // fiber constructors. It follows from the name, so it takes no part in equality.
        std::optional<builtins::BuiltinId> builtin;

        Call(std::string name_, std::vector<NodeId> args_)
            : name(std::move(name_)), args(std::move(args_)), builtin(builtins::find(name)) {}
        friend bool operator==(const Call& a, const Call& b) { return a.name == b.name && a.args == b.args; }
    };
    struct Subscript {
        NodeId base;
        std::vector<SelOp> sels;
        friend bool operator==(const Subscript&, const Subscript&) = default;
    };
    // A view host or control after signature resolution; `payload` holds a host's
    // attached controls.
    struct View {
        std::string name;
        std::vector<NodeId> args;
        std::vector<std::pair<std::string, NodeId>> config;
        std::vector<NodeId> payload;
        friend bool operator==(const View&, const View&) = default;
    };
    // An optional parameter or configuration slot left unstated.
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    struct SlotRead {
        SlotKind kind;
        std::uint64_t depth;
        friend bool operator==(const SlotRead&, const SlotRead&) = default;
    };
    struct Fold {
        FoldKind kind;
        std::uint64_t depth;
        NodeId init;
        std::optional<NodeId> driver;
        std::optional<NodeId> guard;
        NodeId step;
        NodeId max_iter;
        friend bool operator==(const Fold&, const Fold&) = default;
    };
    struct For {
        std::uint64_t depth;
        NodeId coll;
        NodeId body;
        std::vector<BinderShape> binders;
        friend bool operator==(const For&, const For&) = default;
    };
    // A marked parameter while a derivative is built; none survives elaboration.
    struct Mark {
        std::uint64_t serial;
        friend bool operator==(const Mark&, const Mark&) = default;
    };
    // A body-local state declaration.
    struct State {
        std::uint64_t serial;
        std::uint64_t depth;
        NodeId init;
        friend bool operator==(const State&, const State&) = default;
    };
    // Stands in for an expression that drew a diagnostic.
    struct Invalid {
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };

    // Whether an alternative is kept out of line, and the type that holds it in `v`.
    template <typename T>
    static constexpr bool out_of_line =
        std::is_same_v<T, Map> || std::is_same_v<T, Call> || std::is_same_v<T, View> ||
        std::is_same_v<T, Fold> || std::is_same_v<T, For>;
    template <typename T> using Held = std::conditional_t<out_of_line<T>, OutOfLine<T>, T>;

    // The tag of a node is its alternative's index here.
    using Kind =
        std::variant<Int, Real, Bool, None, Str, Port, List, Held<Map>, Neg, Not, Bin, Range, If, Held<Call>,
                     Subscript, Held<View>, Absent, SlotRead, Held<Fold>, Held<For>, Mark, State, Invalid>;
    enum class Tag : std::uint8_t {
        Int,
        Real,
        Bool,
        None,
        Str,
        Port,
        List,
        Map,
        Neg,
        Not,
        Bin,
        Range,
        If,
        Call,
        Subscript,
        View,
        Absent,
        SlotRead,
        Fold,
        For,
        Mark,
        State,
        Invalid,
    };

    Kind v;

    // A node is built from any one alternative, so that `Op n = Op::Int{1};` reads naturally.
    Op(); // Invalid
    Op(Int x);
    Op(Real x);
    Op(Bool x);
    Op(None x);
    Op(Str x);
    Op(Port x);
    Op(List x);
    Op(Map x);
    Op(Neg x);
    Op(Not x);
    Op(Bin x);
    Op(Range x);
    Op(If x);
    Op(Call x);
    Op(Subscript x);
    Op(View x);
    Op(Absent x);
    Op(SlotRead x);
    Op(Fold x);
    Op(For x);
    Op(Mark x);
    Op(State x);
    Op(Invalid x);
    Op(const Op&);
    Op(Op&&) noexcept;
    Op& operator=(const Op&);
    Op& operator=(Op&&) noexcept;
    ~Op();

    Tag tag() const { return static_cast<Tag>(v.index()); }
    template <typename T> bool is() const { return std::holds_alternative<Held<T>>(v); }
    template <typename T> const T* as() const {
        const auto* held = std::get_if<Held<T>>(&v);
        if constexpr (out_of_line<T>)
            return held ? &**held : nullptr;
        else
            return held;
    }
    // Calls `f` on the alternative, out of line or not, as its own type.
    template <typename F> decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& x) -> decltype(auto) { return f(unheld(x)); }, v);
    }
    template <typename F> decltype(auto) visit(F&& f) {
        return std::visit([&](auto& x) -> decltype(auto) { return f(unheld(x)); }, v);
    }

    friend bool operator==(const Op& a, const Op& b);

private:
    template <typename T> static const T& unheld(const T& x) { return x; }
    template <typename T> static T& unheld(T& x) { return x; }
    template <typename T> static const T& unheld(const OutOfLine<T>& x) { return *x; }
    template <typename T> static T& unheld(OutOfLine<T>& x) { return *x; }
};
static_assert(sizeof(Op) <= 40, "a node stays small: large alternatives go out of line");

// A hash that takes every field of a node into account and agrees with its equality.
std::uint64_t hash_op(const Op& op);

// The hash-consed graph. Ids are stable for the life of the graph: interning only
// appends, and every child id of a node is smaller than the node's own id.
class Graph {
public:
    // The id of the node equal to `op`, appending it (with its open depth) if new.
    NodeId intern(Op op);
    // Makes room for about `more` further nodes at once: a load that adds thousands of
    // nodes would otherwise move every node several times over as the graph grows.
    void reserve_more(std::size_t more);

    // The intern table: every node's hash, and the slots that find a node by it. It is
    // what interning needs beyond the nodes, tens of megabytes for a large document, and
    // it moves as one value to wherever the next intern will be: a graph that is only read
    // for a while (the loaded program, which the next load elaborates into itself or into
    // a copy of its snapshot) gives it up, and the graph the next load interns into takes
    // it back. A graph without one builds it at its next intern, hashing every node.
    struct InternTable {
        // The graph it indexes: its lineage, and how many nodes it held when taken.
        std::uint64_t lineage = 0;
        std::size_t size = 0;
        graph::TagSlots slots;
        std::vector<std::uint32_t> hashes;
    };
    // Takes the intern table out of this graph (which builds it again if interned into).
    InternTable take_intern_table();
    // Takes `table` as this graph's intern table when it indexes this graph's nodes: taken
    // from a graph of the same lineage and size. Otherwise drops it and answers false.
    bool adopt_intern_table(InternTable table);
    // Whether the intern table is held.
    bool holds_intern_table() const { return slots_.capacity() != 0; }

    std::size_t size() const { return size_; }
    const Op& node(NodeId id) const { return chunks_[id >> CHUNK_BITS]->ops[id & CHUNK_MASK]; }
    // The shallowest fold or comprehension depth whose frame the node reads; a node that
    // has one is evaluated afresh in its frames, never memoised.
    std::optional<std::uint64_t> open_depth(NodeId id) const {
        const std::uint32_t d = chunks_[id >> CHUNK_BITS]->depths[id & CHUNK_MASK];
        return d == CLOSED ? std::nullopt : std::optional<std::uint64_t>(d);
    }
    // Calls f(id, op) for every node in id order.
    template <typename F> void for_each_node(F&& f) const {
        for (std::size_t id = 0; id < size_; ++id)
            f(static_cast<NodeId>(id), node(static_cast<NodeId>(id)));
    }

    // Fibers. Which names resolve belongs to one load: `begin_load` forgets which fibers
    // are declared, and `fiber` answers only those the current load has declared, so the
    // same text gets the same diagnostics on every load, and a deleted fiber no longer
    // resolves. Elaboration calls `begin_load` before it declares any fiber.
    void begin_load();
    // Declares `def` for the current load: the stored definition when the name is known
    // with the same fields (or new); a new definition in place of one an earlier load made
    // with other fields, so an edited fiber takes effect; the refusal when this load already
    // declared the name with other fields (a refused name keeps its first definition).
    Result<std::shared_ptr<const ProductDef>, Msg> declare_fiber(ProductDef def);
    // The definition of a fiber the current load has declared, or null.
    std::shared_ptr<const ProductDef> fiber(std::string_view name) const;
    // Whether the current load declares any fiber: when not, no name is one, and a caller
    // that asks per call need not look.
    bool declares_fibers() const { return !declared_.empty(); }
    // How many times a load replaced a fiber's definition. A constructor call's node does
    // not include its fiber's fields, so whoever memoises results by node drops them when
    // this moves.
    std::uint64_t fiber_replacements() const { return fiber_replacements_; }
    // Which graph this is, kept by its copies and moves and by its snapshots: nodes are
    // only ever appended, so a copy made after an elaboration holds every node that
    // elaboration made, at the same ids. A graph made afresh starts a lineage of its own.
    std::uint64_t lineage() const { return lineage_; }

    // An immutable copy for walk jobs. It shares the node chunks and the fiber definitions
    // rather than copying them, and holds no intern table (it is never interned into; a
    // copy of it that is takes the table back), so taking one costs what the number of
    // chunks does, not the number of nodes.
    std::shared_ptr<const Graph> snapshot() const;
    // How many node chunks this graph shares with `other` (the same chunk, not a copy):
    // what a snapshot taken before a load still holds in common with the graph after it.
    std::size_t shared_chunks(const Graph& other) const;

    // Nodes per chunk.
    static constexpr std::size_t CHUNK_BITS = 13;
    static constexpr std::size_t CHUNK = std::size_t{1} << CHUNK_BITS;

private:
    static constexpr NodeId EMPTY = graph::TagSlots::NONE;
    static constexpr std::size_t CHUNK_MASK = CHUNK - 1;

    // A run of CHUNK consecutive nodes with their open depths. Nodes are never changed once
    // made, so copies of the graph share full chunks; the last, still filling, is shared
    // too, and the graph that appends to it while another holds it appends to its own copy
    // (its first CHUNK slots are reserved up front, so appending never moves a node).
    struct Chunk {
        std::vector<Op> ops;
        // CLOSED for a node that reads no header's frame.
        std::vector<std::uint32_t> depths;
    };
    // A depth counts enclosing headers, which lowering bounds far below this (its nesting
    // limit); a larger one would be kept as the largest that fits.
    static constexpr std::uint32_t CLOSED = ~std::uint32_t(0);

    void grow(std::size_t count);
    // Appends a node to the last chunk, starting a chunk or copying a shared one first.
    void append(Op op, std::optional<std::uint64_t> depth);

    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::size_t size_ = 0;
    // The intern table (see `InternTable`) while this graph holds it: each node by its
    // hash, which `hashes_` keeps for rebuilding the slots as they fill. Either both are
    // held, a hash for every node, or neither.
    graph::TagSlots slots_;
    std::vector<std::uint32_t> hashes_;
    // Where the nodes asked for next are likely to stand: each the id after a node found
    // or made, the most recently followed first (see `intern`).
    std::array<NodeId, 2> next_{EMPTY, EMPTY};
    std::unordered_map<std::string, std::shared_ptr<const ProductDef>> fibers_;
    // The names the current load has declared (or tried to).
    std::unordered_set<std::string> declared_;
    std::uint64_t fiber_replacements_ = 0;
    std::uint64_t lineage_ = next_lineage();
    static std::uint64_t next_lineage();
};

namespace graph {

// Calls f(id) for each node `op` reads, in order: List items; Map values; Call args; Neg/Not
// operand; Bin lhs, rhs; Range lo, hi; If cond, then, else; Subscript base then each selector's
// at, or lo and hi where present; View args, config nodes, payload; Fold init, step, max_iter,
// driver, guard (where present); For coll, body; State init. This is the one definition of a
// node's inputs: every walk over the graph reads them through it.
template <typename F> void for_each_child(const Op& op, F&& f);

// The same inputs gathered into a list, for walks that keep a node's pending inputs on a stack.
std::vector<NodeId> children(const Op& op);

// The items of a List node, or the node alone.
std::vector<NodeId> list_items(const Graph& g, NodeId id);

// The items of a List node with List items spliced in one level, or the node alone.
std::vector<NodeId> payload_items(const Graph& g, NodeId id);

template <typename F> void for_each_child(const Op& op, F&& f) {
    switch (op.tag()) {
    case Op::Tag::List:
        for (NodeId c : op.as<Op::List>()->items)
            f(c);
        return;
    case Op::Tag::Map:
        for (NodeId c : op.as<Op::Map>()->values)
            f(c);
        return;
    case Op::Tag::Call:
        for (NodeId c : op.as<Op::Call>()->args)
            f(c);
        return;
    case Op::Tag::Neg:
        f(op.as<Op::Neg>()->operand);
        return;
    case Op::Tag::Not:
        f(op.as<Op::Not>()->operand);
        return;
    case Op::Tag::Bin: {
        const auto& x = *op.as<Op::Bin>();
        f(x.lhs);
        f(x.rhs);
        return;
    }
    case Op::Tag::Range: {
        const auto& x = *op.as<Op::Range>();
        f(x.lo);
        f(x.hi);
        return;
    }
    case Op::Tag::If: {
        const auto& x = *op.as<Op::If>();
        f(x.cond);
        f(x.then);
        f(x.else_);
        return;
    }
    case Op::Tag::Subscript: {
        const auto& x = *op.as<Op::Subscript>();
        f(x.base);
        for (const SelOp& s : x.sels) {
            if (const auto* ix = std::get_if<SelOp::Index>(&s.v)) {
                f(ix->at);
            } else {
                const auto& r = *std::get_if<SelOp::Range>(&s.v);
                if (r.lo)
                    f(*r.lo);
                if (r.hi)
                    f(*r.hi);
            }
        }
        return;
    }
    case Op::Tag::View: {
        const auto& x = *op.as<Op::View>();
        for (NodeId c : x.args)
            f(c);
        for (const auto& kv : x.config)
            f(kv.second);
        for (NodeId c : x.payload)
            f(c);
        return;
    }
    case Op::Tag::Fold: {
        const auto& x = *op.as<Op::Fold>();
        f(x.init);
        f(x.step);
        f(x.max_iter);
        if (x.driver)
            f(*x.driver);
        if (x.guard)
            f(*x.guard);
        return;
    }
    case Op::Tag::For: {
        const auto& x = *op.as<Op::For>();
        f(x.coll);
        f(x.body);
        return;
    }
    case Op::Tag::State:
        f(op.as<Op::State>()->init);
        return;
    case Op::Tag::Int:
    case Op::Tag::Real:
    case Op::Tag::Bool:
    case Op::Tag::None:
    case Op::Tag::Str:
    case Op::Tag::Port:
    case Op::Tag::Absent:
    case Op::Tag::SlotRead:
    case Op::Tag::Mark:
    case Op::Tag::Invalid:
        return;
    }
}

} // namespace graph
} // namespace glimmer
