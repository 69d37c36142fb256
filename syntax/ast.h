#pragma once
// The syntax tree of a quarle document. The problem record of the front end is in
// syntax/diag.h.
//
// Sections: Box (owning, deep-copying pointer) · Expr and its parts · declarations
// (Item, UseAst, AgentAst) · SyntaxTree. The quoted line under a problem is in syntax/src.h.
//
// The tree is plain owned data: every node owns its children, nothing is shared, and
// copying a node copies its whole subtree, so a copy stays valid after its source is gone.
// Trees come out of the parser with a bounded height, but a tree may be built elsewhere
// deeper than any stack: destroying an `Expr` therefore never recurses.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "syntax/binop.h"
#include "syntax/diag.h"

namespace glimmer {

// An owning pointer with value semantics: copying copies the pointee. Never null in a
// finished tree; it is null only after a move.
template <typename T> class Box {
public:
    Box() = default;
    Box(T&& value) : p_(new T(std::move(value))) {}
    Box(const T& value) : p_(new T(value)) {}
    Box(const Box& other) : p_(other.p_ ? new T(*other.p_) : nullptr) {}
    Box(Box&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Box& operator=(const Box& other) {
        if (this != &other)
            *this = Box(other);
        return *this;
    }
    Box& operator=(Box&& other) noexcept {
        T* taken = std::exchange(other.p_, nullptr);
        delete std::exchange(p_, taken);
        return *this;
    }
    ~Box() { delete p_; }

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_; }
    const T* operator->() const { return p_; }
    T* get() { return p_; }
    const T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

struct Expr;
struct NumberList;
struct Local;
struct Slice;
struct FoldAst;
struct DiffAst;
struct ForAst;

// The contents of a braced body. Locals and values interleave in the source; each list
// keeps its own order.
struct Body {
    std::vector<Local> locals;
    std::vector<Expr> values;
};

// (name or target path, expression): Map entries, product components, writes, configuration.
using NamedExpr = std::pair<std::string, Expr>;
// (count of leading `:` marks, argument) of a derivative call.
using MarkedArg = std::pair<std::size_t, Expr>;

enum class ExprKind : std::uint8_t {
    Int,
    Real,
    Bool,
    None,
    Str,
    Name,
    List,
    Neg,
    Not,
    Binary,
    Range,
    If,
    Call,
    Product,
    Diff,
    Maybe,
    Index,
    Field,
    Config,
    Map,
    Payload,
    Body,
    With,
    Tap,
    Writes,
    Fold,
    For,
};
static_assert(static_cast<int>(ExprKind::For) == 26, "expression kinds are fixed");

// One expression node. The alternatives of `node` stand in the order of `ExprKind`.
struct Expr {
    struct Int {
        std::int64_t value = 0;
    };
    struct Real {
        double value = 0;
    };
    struct Bool {
        bool value = false;
    };
    struct None {};
    struct Str {
        std::string text;
    };
    struct Name {
        std::string path; // dotted, "a.b.c"
    };
    // A list of at least NUMBER_LIST_FROM items that are all number literals (or negated
    // ones), as a document's
    // data holds, keeps them in `numbers` (and `items` is empty): a few bytes an item
    // instead of a node each. `size` and `item` read either form.
    struct List {
        std::vector<Expr> items;
        Box<NumberList> numbers; // null unless the list is held as numbers

        std::size_t size() const;
        Expr item(std::size_t i) const;
    };
    struct Neg {
        Box<Expr> operand;
    };
    struct Not {
        Box<Expr> operand;
    };
    struct Binary {
        BinOp op = BinOp::Add;
        Box<Expr> lhs, rhs;
    };
    struct Range {
        Box<Expr> lo, hi;
        bool inclusive = false;
    };
    struct If {
        Box<Expr> cond, then_branch, else_branch;
    };
    // Also the site literal `(i, j)`, a call named "site".
    struct Call {
        std::string name;
        std::vector<Expr> args;
    };
    struct Product {
        std::vector<NamedExpr> components;
    };
    // Rare, so kept out of line: every other alternative fits the 64 bytes of a node.
    struct Diff {
        Box<DiffAst> diff;
    };
    struct Maybe {
        Box<Expr> inner;
    };
    struct Index {
        Box<Expr> base;
        std::vector<Slice> slices;
    };
    struct Field {
        Box<Expr> base;
        std::string name;
    };
    struct Config {
        Box<Expr> head;
        Box<Expr> config;
    };
    struct Map {
        std::vector<NamedExpr> entries; // keys distinct
    };
    struct Payload {
        Box<Expr> head;
        glimmer::Body body;
    };
    struct Body {
        glimmer::Body body; // exactly one value
    };
    struct With {
        Box<Expr> host, control;
    };
    struct Tap {
        std::vector<Expr> config;
        std::vector<NamedExpr> writes;
    };
    struct Writes {
        Box<Expr> head;
        std::vector<NamedExpr> writes;
    };
    struct Fold {
        Box<FoldAst> fold;
    };
    struct For {
        Box<ForAst> comprehension;
    };

    using Node =
        std::variant<Int, Real, Bool, None, Str, Name, List, Neg, Not, Binary, Range, If, Call, Product, Diff,
                     Maybe, Index, Field, Config, Map, Payload, Body, With, Tap, Writes, Fold, For>;
    Node node;
    static_assert(std::variant_size_v<Node> == static_cast<std::size_t>(ExprKind::For) + 1,
                  "one alternative per kind");

    Expr();
    // From any alternative, so that `Expr e = Expr::Int{1};` reads naturally.
    template <typename T,
              typename = std::enable_if_t<std::conjunction_v<
                  std::negation<std::is_same<std::decay_t<T>, Expr>>, std::is_constructible<Node, T&&>>>>
    Expr(T&& alt) : node(std::forward<T>(alt)) {}
    Expr(const Expr&);
    Expr(Expr&&) noexcept;
    Expr& operator=(const Expr&);
    Expr& operator=(Expr&&) noexcept;
    ~Expr();

    ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
    template <typename T> bool is() const { return std::holds_alternative<T>(node); }
    template <typename T> T& as() { return std::get<T>(node); }
    template <typename T> const T& as() const { return std::get<T>(node); }
    template <typename T> T* get() { return std::get_if<T>(&node); }
    template <typename T> const T* get() const { return std::get_if<T>(&node); }

    // An independent deep copy (the same as copying).
    Expr clone() const;
};

// The items of a long list of number literals, each perhaps negated: an Int's value or a
// Real's bit pattern, with flags for which and for a leading `-`.
struct NumberList {
    std::vector<std::uint64_t> bits;
    std::vector<bool> real;
    std::vector<bool> negated;
    bool any_negated = false;

    std::size_t size() const { return bits.size(); }
    // The item as it was written: an `Expr::Int` or an `Expr::Real`, inside an `Expr::Neg`
    // when negated.
    Expr item(std::size_t i) const;
    void push_int(std::int64_t v, bool neg) { push(static_cast<std::uint64_t>(v), false, neg); }
    void push_real(double v, bool neg) { push(std::bit_cast<std::uint64_t>(v), true, neg); }

private:
    void push(std::uint64_t b, bool is_real, bool neg) {
        bits.push_back(b);
        real.push_back(is_real);
        negated.push_back(neg);
        any_negated = any_negated || neg;
    }
};

// The fewest items a list of number literals has to be held as a `NumberList`.
inline constexpr std::size_t NUMBER_LIST_FROM = 256;

// One local declaration in a body: `NAME := expr`, or `state NAME := expr` when `state`.
struct Local {
    std::string name;
    Expr expr;
    bool state = false;
};

// One selector inside `[ ]`. Only the open forms are range slices; `1..3` is an index.
struct Slice {
    struct Index {
        Expr expr;
    };
    struct Range {
        std::optional<Expr> lo, hi;
        bool inclusive = false;
    };
    std::variant<Index, Range> v;
};

// A binder of a comprehension: the element whole, or `(i, j)` destructuring one element.
struct Binder {
    struct Element {
        std::string name;
    };
    struct Coords {
        std::vector<std::string> names;
    };
    std::variant<Element, Coords> v;
};

// `f'(a, b)` or `f(:a, b)`: `order` counts the primes; 0 for the colon form.
struct DiffAst {
    std::size_t order = 0;
    std::string name;
    std::vector<MarkedArg> args;
};

// `fold acc = init [for x in seq] [while guard] [: config]… { next }`, or `reduce`.
struct FoldAst {
    std::string acc;
    Expr init;
    std::optional<NamedExpr> driver; // (element name, sequence)
    std::optional<Expr> guard;
    std::vector<Expr> config;
    Body body;             // exactly one value: the next accumulator
    std::uint8_t kind = 0; // 0 fold, 1 reduce
};

// `for BINDERS in COLLECTION { body }`.
struct ForAst {
    std::vector<Binder> binders; // at least one
    Expr coll;
    Body body; // exactly one value: the value of each site
};

struct TypeAst;

// One argument between `<` and `>` of a written type: a type, or a width.
struct TypeArg {
    struct Type {
        Box<TypeAst> type;
    };
    struct Width {
        std::uint64_t value = 0;
    };
    std::variant<Type, Width> v;
};

// A written type in a fiber declaration: `Real`, `Vector<Real, 3>`, `{ a: Real, b: Int }`.
struct TypeAst {
    struct Named {
        std::string name;
        std::vector<TypeArg> args;
    };
    struct Record {
        std::vector<std::pair<std::string, TypeAst>> components;
    };
    std::variant<Named, Record> v;

    // Declared here and defined in ast.cpp: a record holds types, so the members can only
    // be defined once the type is complete.
    TypeAst();
    TypeAst(Named named);
    TypeAst(Record record);
    TypeAst(const TypeAst&);
    TypeAst(TypeAst&&) noexcept;
    TypeAst& operator=(const TypeAst&);
    TypeAst& operator=(TypeAst&&) noexcept;
    ~TypeAst();
};

// The kind of a declaration, with what functions and fibers carry.
struct ItemKind {
    struct Port {};
    struct State {};
    struct Binding {};
    struct Function {
        std::vector<std::pair<std::string, std::optional<Expr>>> params; // defaults form a trailing run
        std::vector<NamedExpr> config;
    };
    struct Fiber {
        std::vector<std::pair<std::string, TypeAst>> components;
    };
    // Functions and fibers keep what they carry out of line: a long document is mostly
    // plain bindings, and each of them need not be the size of a function.
    std::variant<Port, State, Binding, Box<Function>, Box<Fiber>> v;

    ItemKind() = default;
    ItemKind(Port k) : v(k) {}
    ItemKind(State k) : v(k) {}
    ItemKind(Binding k) : v(k) {}
    ItemKind(Function k) : v(Box<Function>(std::move(k))) {}
    ItemKind(Fiber k) : v(Box<Fiber>(std::move(k))) {}

    // What a function or a fiber carries; the kind must be that one.
    const Function& function() const { return *std::get<Box<Function>>(v); }
    const Fiber& fiber() const { return *std::get<Box<Fiber>>(v); }
};

// One declaration. `line` is that of `port`, `state` or `fiber`, else of the name.
struct Item {
    std::string name;
    ItemKind kind;
    Expr expr; // Expr::None for a fiber
    std::size_t line = 0;
};

// A kept tree may let go of a binding's expression while what it lowered to is kept
// elsewhere (a load's records, elab/reuse.h): a large document then holds the syntax of the
// bindings an edit reaches, not of all of them. The expression is read again from the text
// when it is wanted (syntax/bodies.h). Marked by a name with an empty path, which no parse
// makes.
bool body_let_go(const Item& item);
void let_go_of_body(Item& item);

// `use "file" [as NAME]`.
struct UseAst {
    std::string path;
    std::optional<std::string> alias;
    std::size_t line = 0;
};

// `every <period> [while <guard>] { target <- value, … }`.
struct AgentAst {
    Expr period;
    std::optional<Expr> guard;
    std::vector<NamedExpr> writes; // at least one; targets are dotted paths
    std::size_t line = 0;
};

// The syntax tree of one document. `diags` holds the lexer's problems, then the parser's.
struct SyntaxTree {
    std::optional<std::string> doc;
    std::vector<UseAst> uses;
    std::vector<Item> items;
    std::vector<AgentAst> agents;
    std::vector<Diag> diags;
    // When the tree was made by parsing again after an edit (syntax/reparse.h): per item, the
    // index of the last tree's item it was moved from unchanged, or NOT_KEPT for an item
    // parsed afresh. Empty for a tree parsed whole. What the last load made of an unchanged
    // declaration is found by it.
    static constexpr std::uint32_t NOT_KEPT = ~std::uint32_t(0);
    std::vector<std::uint32_t> kept_from;

    SyntaxTree() = default;
    SyntaxTree(const SyntaxTree&) = default;
    SyntaxTree(SyntaxTree&&) noexcept = default;
    SyntaxTree& operator=(const SyntaxTree&) = default;
    SyntaxTree& operator=(SyntaxTree&&) noexcept = default;
    ~SyntaxTree();
};

// The first line of the declaration of any kind (item, use or agent) after item `k` of `doc`,
// whose declarations stand in increasing line order as a parse leaves them; none after the
// last. Item `k`'s span is the lines from its own up to that one: its own lines, where the
// parser ends it (`declaration_end`, syntax/declaration.h), then the blank and comment lines
// after them.
std::optional<std::size_t> next_declaration_line(const SyntaxTree& doc, std::size_t k);

inline std::size_t Expr::List::size() const {
    return numbers ? numbers->size() : items.size();
}

namespace ast {

// Calls `f(Expr&)` on every direct child expression of `e`, wherever it sits (operands,
// lists, bodies, locals, slices, folds, comprehensions). Children emptied by a move are
// still visited; a null `Box` is skipped.
template <typename F> void each_child(Expr& e, F&& f);

// Starts fetching the nodes `level` steps below `e` into the cache. Walking many trees in
// order, fetching level L of the tree L places ahead, finds each tree in cache when it is
// reached: the levels above were fetched on the way.
void prefetch_level(const Expr& e, std::size_t level);
// The same for every tree of an agent: its period, guard and writes.
void prefetch_level(const AgentAst& a, std::size_t level);
constexpr std::size_t PREFETCH_LEVELS = 4;

// Called before working on `xs[k]`, in order over `xs`: fetches each level of the trees
// that many places ahead. `tree(x)` names what of an element to fetch (an `Expr` or an
// `AgentAst`).
template <typename Seq, typename Tree> void prefetch_ahead(const Seq& xs, std::size_t k, Tree&& tree) {
    for (std::size_t level = 0; level < PREFETCH_LEVELS; ++level)
        if (k + PREFETCH_LEVELS - level < xs.size())
            prefetch_level(tree(xs[k + PREFETCH_LEVELS - level]), level);
}

// The height of a tree (a leaf is 1), computed without recursion.
std::size_t height(const Expr& e);

// Whether the height of `e` passes `limit`; recurses at most `limit` deep, and is cheaper
// than `height` for the common shallow tree.
bool taller_than(const Expr& e, std::size_t limit);

} // namespace ast

// ---------------------------------------------------------------------------------------

namespace ast {

template <typename F> void each_body_child(glimmer::Body& b, F& f) {
    for (auto& l : b.locals)
        f(l.expr);
    for (auto& v : b.values)
        f(v);
}

template <typename F> void each_child(Expr& e, F&& f) {
    auto box = [&](Box<Expr>& b) {
        if (b)
            f(*b);
    };
    auto named = [&](std::vector<NamedExpr>& xs) {
        for (auto& x : xs)
            f(x.second);
    };
    switch (e.kind()) {
    case ExprKind::Int:
    case ExprKind::Real:
    case ExprKind::Bool:
    case ExprKind::None:
    case ExprKind::Str:
    case ExprKind::Name:
        return;
    case ExprKind::List:
        // A list held as numbers has only leaves, which are not nodes of their own.
        for (auto& x : e.as<Expr::List>().items)
            f(x);
        return;
    case ExprKind::Neg:
        return box(e.as<Expr::Neg>().operand);
    case ExprKind::Not:
        return box(e.as<Expr::Not>().operand);
    case ExprKind::Binary: {
        auto& b = e.as<Expr::Binary>();
        box(b.lhs);
        return box(b.rhs);
    }
    case ExprKind::Range: {
        auto& r = e.as<Expr::Range>();
        box(r.lo);
        return box(r.hi);
    }
    case ExprKind::If: {
        auto& i = e.as<Expr::If>();
        box(i.cond);
        box(i.then_branch);
        return box(i.else_branch);
    }
    case ExprKind::Call:
        for (auto& x : e.as<Expr::Call>().args)
            f(x);
        return;
    case ExprKind::Product:
        return named(e.as<Expr::Product>().components);
    case ExprKind::Diff: {
        auto& b = e.as<Expr::Diff>().diff;
        if (!b)
            return;
        for (auto& x : b->args)
            f(x.second);
        return;
    }
    case ExprKind::Maybe:
        return box(e.as<Expr::Maybe>().inner);
    case ExprKind::Index: {
        auto& ix = e.as<Expr::Index>();
        box(ix.base);
        for (auto& s : ix.slices) {
            if (auto* i = std::get_if<Slice::Index>(&s.v)) {
                f(i->expr);
            } else {
                auto& r = std::get<Slice::Range>(s.v);
                if (r.lo)
                    f(*r.lo);
                if (r.hi)
                    f(*r.hi);
            }
        }
        return;
    }
    case ExprKind::Field:
        return box(e.as<Expr::Field>().base);
    case ExprKind::Config: {
        auto& c = e.as<Expr::Config>();
        box(c.head);
        return box(c.config);
    }
    case ExprKind::Map:
        return named(e.as<Expr::Map>().entries);
    case ExprKind::Payload: {
        auto& p = e.as<Expr::Payload>();
        box(p.head);
        return each_body_child(p.body, f);
    }
    case ExprKind::Body:
        return each_body_child(e.as<Expr::Body>().body, f);
    case ExprKind::With: {
        auto& w = e.as<Expr::With>();
        box(w.host);
        return box(w.control);
    }
    case ExprKind::Tap: {
        auto& t = e.as<Expr::Tap>();
        for (auto& c : t.config)
            f(c);
        return named(t.writes);
    }
    case ExprKind::Writes: {
        auto& w = e.as<Expr::Writes>();
        box(w.head);
        return named(w.writes);
    }
    case ExprKind::Fold: {
        auto& b = e.as<Expr::Fold>().fold;
        if (!b)
            return;
        f(b->init);
        if (b->driver)
            f(b->driver->second);
        if (b->guard)
            f(*b->guard);
        for (auto& c : b->config)
            f(c);
        return each_body_child(b->body, f);
    }
    case ExprKind::For: {
        auto& b = e.as<Expr::For>().comprehension;
        if (!b)
            return;
        f(b->coll);
        return each_body_child(b->body, f);
    }
    }
}

} // namespace ast

} // namespace glimmer
