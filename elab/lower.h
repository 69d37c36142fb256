#pragma once
// The state of one elaboration and the lowering of syntax into graph nodes.
//
// Sections:
//   Scopes, the name table and zones
//   DocCtx: one document's names, uses and prefix
//   Lowerer: the lowering state and its operations
//   Syntax helpers shared by the lowering (peel, strip_mark, free_names)
//
// A `Lowerer` lives for one call of `graph::elaborate`. It holds pointers into the
// `Workspace` being elaborated (items, bodies, use maps), which outlives it; every node it
// makes goes into the `Graph` handed to each operation.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "elab/derive.h"
#include "elab/elaborated.h"
#include "elab/graph.h"
#include "elab/reuse.h"
#include "elab/view_registry.h"
#include "syntax/ast.h"
#include "value/elem.h"

namespace glimmer {

namespace parser {
class Bodies;
}

// The kind of a declaration, as a plain tag.
enum class ItemTag : std::uint8_t { Port, State, Binding, Function, Fiber };
inline ItemTag item_tag(const Item& item) {
    return static_cast<ItemTag>(item.kind.v.index());
}
inline const ItemKind::Function& item_function(const Item& item) {
    return item.kind.function();
}
inline const ItemKind::Fiber& item_fiber(const Item& item) {
    return item.kind.fiber();
}

// Local names visible to an expression: body locals, inlined parameters and configuration
// keys, binders of enclosing headers. Copied, never shared, where names are added.
using Scope = std::unordered_map<std::string, NodeId>;

// One document's names: the items declaring each name (several for overloads), in
// document order, and the resolution of each name resolved so far, whether an item declares
// it or not. One flat table keyed by views of the declaring items' names (the syntax tree
// outlives elaboration), so building it copies no name and releasing it frees a few
// buffers; entries lie in document order, so the names a line reads, mostly declared a
// few lines above it, share cache lines.
class NameTable {
public:
    // Where a name's resolution stands.
    enum class State : std::uint8_t { Unresolved, InProgress, Done };

    void reserve(std::size_t names);
    // The entry index of `item`'s name, a new entry that no item declares yet when the name
    // is new; the item must outlive the table. Then `items_at` lists the items already
    // declared under it and `declare_at` declares `item` after them: one lookup for both.
    std::size_t enter(const Item& item);
    void declare(const Item& item) { declare_at(enter(item), item); }
    std::span<const Item* const> items_at(std::size_t at) const;
    void declare_at(std::size_t at, const Item& item);

    // The first item declaring `name`, or null.
    const Item* first(std::string_view name) const;
    bool defines(std::string_view name) const { return first(name) != nullptr; }
    // The items declaring `name`, in document order; empty when none does. Valid until the
    // next name is added.
    std::span<const Item* const> items(std::string_view name) const;

    // Resolution states, by entry index: `find` answers the index of a known name, `add`
    // that of a name, known or not (a copy of the text is kept for a name no item declares).
    // Indices stay valid while names are added.
    std::optional<std::size_t> find(std::string_view name) const;
    std::size_t add(std::string_view name);
    std::string_view name_at(std::size_t at) const { return entries_[at].name; }
    // Entries, declared names and the names added by `add` alike.
    std::size_t size() const { return entries_.size(); }
    // Every name unresolved again, for another elaboration over the same items.
    void forget_resolutions();
    // Points the entry's name at the text of its first item, which stands where it stood
    // but may hold its name in other storage.
    void rebind_name(std::size_t at) { entries_[at].name = entries_[at].first->name; }
    const Item* first_at(std::size_t at) const { return entries_[at].first; }
    State state(std::size_t at) const { return entries_[at].state; }
    NodeId node(std::size_t at) const { return entries_[at].node; }
    void set_in_progress(std::size_t at) { entries_[at].state = State::InProgress; }
    void set_done(std::size_t at, NodeId n) {
        entries_[at].state = State::Done;
        entries_[at].node = n;
    }

private:
    static constexpr std::uint32_t NONE = ~std::uint32_t(0);
    struct Entry {
        std::string_view name;
        const Item* first = nullptr;
        // Index into `more_` when further items declare the name.
        std::uint32_t more = NONE;
        NodeId node = 0;
        State state = State::Unresolved;
    };
    std::optional<std::size_t> lookup(std::string_view name, std::uint32_t hash, std::size_t& hole) const;
    std::size_t insert(std::string_view name, std::uint32_t hash, std::size_t hole);
    void grow(std::size_t names);

    std::vector<Entry> entries_;
    // Each entry by the hash of its name.
    graph::TagSlots slots_;
    // All items of each overloaded name, the first included.
    std::vector<std::vector<const Item*>> more_;
    // Texts of the names no item declares; a deque keeps each text in place.
    std::deque<std::string> owned_;

public:
    // When set (the root document's table, in an elaboration that keeps records for the
    // next), every name looked up is reported to it.
    graph::ReuseRun* watch = nullptr;
};

// An expression split into its configuration zones (innermost first), its `with`
// controls (innermost first), its head and its payload. Points into the expression it
// was peeled from and copies nothing.
struct Zone {
    std::vector<const Expr*> configs;
    std::vector<const Expr*> controls;
    const Expr* head = nullptr;
    const Body* payload = nullptr;
};

// One document's context inside an elaboration.
struct DocCtx {
    // "this document" for the root; a used document's file name.
    std::string label;
    // The items declaring each name and the resolution of each name.
    NameTable names;
    // The fibers among `names`, in document order.
    std::vector<const Item*> fibers;
    // Alias to document index; the workspace's own map, read only.
    const std::unordered_map<std::string, std::size_t>* uses = nullptr;
    // The aliases whose `use` was refused; the workspace's own set, read only.
    const std::unordered_set<std::string>* refused = nullptr;
    // Relative `load` paths resolve against it: the directory's path in its native text,
    // which spares every lowering file <filesystem>.
    std::string dir;

    bool defines(std::string_view name) const { return names.defines(name); }
    const Item* first(std::string_view name) const { return names.first(name); }
};

// Deepest nesting of lowering (expressions within expressions and references through
// definitions) before the lowering refuses; keeps the native stack bounded.
inline constexpr std::size_t LOWER_NESTING_LIMIT = 1500;
// Stack that lowering leaves free below its deepest level: for the walks a level calls
// into (parsing a default, resolving a type) and for the system.
inline constexpr std::size_t LOWER_STACK_RESERVE = 512 * 1024;

// Most function bodies one outermost call may inline, nested inlinings included: functions
// that call each other several times over grow exponentially with their depth.
inline constexpr std::size_t INLINE_LIMIT = 20000;
// Most function bodies all the calls of one elaboration may inline together: a document
// of many calls, each under the bound above, must not add up to an unbounded graph.
inline constexpr std::size_t DOC_INLINE_LIMIT = 400000;
// Deepest chain of `if` and index selections among configuration Maps that is resolved.
inline constexpr std::size_t CONFIG_NESTING_LIMIT = 256;

class Lowerer {
public:
    explicit Lowerer(std::vector<DocCtx> contexts);
    ~Lowerer();

    // One context per workspace document, the root first.
    std::vector<DocCtx> docs;
    // The user functions being inlined, innermost last.
    std::vector<const Item*> expanding;
    // One per accepted `load` call, in lowering order, repetitions kept.
    std::vector<LoadDecl> loads;
    // In the order raised, each (line, message) once, up to MAX_DOC_DIAGS of them; the
    // rest are only counted (`unlisted`), from the line of the first (`unlisted_line`).
    std::vector<Diag> diags;
    std::size_t unlisted = 0;
    std::size_t unlisted_line = 0;
    // The document whose names are being resolved; restored by whoever changes it.
    std::size_t cur = 0;
    // Header nesting depth of the expression being lowered (fold, reduce, for).
    std::uint64_t depth = 0;
    // Serials of the next derivative mark and body-local state. Both run over the whole
    // workspace in lowering order and restart with every elaboration, so an unchanged
    // document gives each body-local state the same node at every load.
    std::uint64_t mark_serial = 0;
    std::uint64_t state_serial = 0;
    // The inlining bounds of one outermost call and of the whole elaboration. Only tests
    // lower them, to reach them with small documents.
    std::size_t inline_limit = INLINE_LIMIT;
    std::size_t doc_inline_limit = DOC_INLINE_LIMIT;
    // The records of the last elaboration into the same graph and those of this one; none
    // when nothing is kept between elaborations.
    graph::ReuseRun* reuse = nullptr;
    // The root's expressions that its tree let go of, read again from its text when wanted.
    parser::Bodies* bodies = nullptr;
    // The binding being lowered did something whose effect outlives its nodes, or read
    // something that may move between loads: its node is not taken from a record next time.
    void taint() const {
        if (reuse)
            reuse->taint();
    }

    // --- Expression lowering -------------------------------------------------------
    NodeId lower(Graph& g, const Expr& e, const Scope& scope, std::size_t line);
    NodeId lower_zone(Graph& g, const Expr& e, const Scope& scope, std::size_t line);
    void diag(std::size_t line, std::string msg);
    // Records the refusal and answers the `Invalid` node.
    NodeId refuse(Graph& g, std::size_t line, std::string msg);
    static std::optional<std::pair<std::size_t, std::string>> walk(const std::vector<DocCtx>& docs,
                                                                   std::size_t start, std::string_view path);
    // Refuses the qualified `name` that `walk` could not follow: "undefined namespace", unless
    // the namespace it lacks is one whose `use` was refused, whose own line already says why.
    NodeId unbound(Graph& g, std::size_t line, std::string_view name);
    static NodeId project(Graph& g, NodeId node, std::string_view name);

    struct MemberRows {
        const Expr* map;
        std::string member;
        const Expr* lo;
        const Expr* hi;
    };
    static std::optional<MemberRows> rows_of_member(const Expr& base, const std::vector<Slice>& slices);
    // `m[key][s, …]…[s, …]`: a string-literal entry of a Map, then subscripts whose every
    // selector is written as a range, more than one selector in all. Its levels, the first
    // subscript first.
    struct MemberBox {
        const Expr* map;
        std::string member;
        std::vector<const std::vector<Slice>*> levels;
    };
    static std::optional<MemberBox> box_of_member(const Expr& base, const std::vector<Slice>& slices);
    // True when a call head of this name and argument count is a registry form whose
    // payload locals the call and its controls share.
    bool zone_form(std::string_view name, std::size_t nargs) const;

    // --- Names, fiber types and body locals ----------------------------------------
    NodeId resolve_symbol(Graph& g, const std::string& name, std::size_t line);
    // The same for an undotted name of the current document whose entry in its name table
    // is already known (none when the table has no entry for it).
    NodeId resolve_entry(Graph& g, std::optional<std::size_t> at, const std::string& name, std::size_t line);
    Result<Elem, Msg> resolve_type(const Graph& g, const TypeAst& ty) const;
    Scope locals(Graph& g, const Body& body, const Scope& scope, std::size_t line);
    // A body's first local of each name, by name.
    using LocalIndex = std::unordered_map<std::string_view, std::size_t>;
    void order_local(const Body& body, const LocalIndex& first, std::size_t i,
                     std::vector<std::uint8_t>& marks, std::vector<std::size_t>& order, std::size_t line);

    // --- Calls ---------------------------------------------------------------------
    NodeId lower_call(Graph& g, const std::string& name, const std::vector<Expr>& args,
                      const std::vector<const Expr*>& zones, const Body* payload, const Scope* shared,
                      const Scope& scope, std::size_t line);

    NodeId expand(Graph& g, const std::string& name, std::size_t defining, const Item& fn,
                  const std::vector<Expr>& args, const std::vector<const Expr*>& zones, const Body* payload,
                  const Scope& scope, std::size_t line);
    std::vector<std::optional<NodeId>> decl_slots(Graph& g, const std::string& callee,
                                                  const std::vector<std::pair<std::string, Expr>>& keys,
                                                  const Scope& defaults, std::size_t defaults_doc,
                                                  std::size_t defaults_line, NodeId zone, std::size_t line);

    // --- Forms lowered against the registry, controls, headers and derivatives -------
    NodeId lower_sig(Graph& g, const ViewSig& sig, const std::vector<Expr>& args,
                     const std::vector<const Expr*>& zones, const Body* payload, const Scope* shared,
                     const Scope& scope, std::size_t line);
    std::vector<std::pair<std::string, NodeId>> lower_config(Graph& g, const ViewSig& sig,
                                                             const std::vector<const Expr*>& zones,
                                                             const Scope& scope, const Scope& params,
                                                             std::size_t line);
    std::vector<std::optional<NodeId>> config_slots(Graph& g, const ViewSig& sig, NodeId zone,
                                                    const Scope& params, std::size_t line);
    NodeId fill_node(Graph& g, const Param& p, const Scope& scope, std::size_t line);
    NodeId construct(Graph& g, const std::string& name, const Item& fiber, const std::vector<Expr>& args,
                     std::size_t nzones, const Body* payload, const Scope& scope, std::size_t line);
    NodeId attach(Graph& g, NodeId host, const std::vector<NodeId>& controls, std::size_t line);
    std::optional<std::vector<NodeId>> write_pairs(Graph& g, const std::string& control,
                                                   const std::vector<NamedExpr>& writes, const Scope& scope,
                                                   std::size_t line);
    std::vector<std::pair<std::string, NodeId>> control_config(Graph& g, const ViewSig& sig,
                                                               const std::vector<const Expr*>& zones,
                                                               const Scope& scope, std::size_t line);
    NodeId lower_tap(Graph& g, const Expr& tap, const Scope& scope, std::size_t line);
    NodeId lower_key(Graph& g, const Expr& writes, const Scope& scope, std::size_t line);
    NodeId lower_for(Graph& g, const ForAst& f, const Scope& scope, std::size_t line);
    NodeId lower_fold(Graph& g, const FoldAst& f, const Scope& scope, std::size_t line);
    NodeId lower_deriv(Graph& g, const Expr& diff, const Scope& scope, std::size_t line);
    NodeId expand_deriv(Graph& g, const std::string& name, std::size_t defining, const Item& fn,
                        std::size_t order, const std::vector<MarkedArg>& args,
                        const std::vector<std::size_t>& marks, const Scope& scope, std::size_t line);
    NodeId deriv_walk(Graph& g, const std::string& name, NodeId node, const std::vector<MarkEntry>& entries,
                      std::size_t line);
    // Gives the outermost call being lowered its own budget of graph growth for derivatives.
    void reset_deriv_budget(const Graph& g);

    DocCtx& doc() { return docs[cur]; }
    const DocCtx& doc() const { return docs[cur]; }

private:
    NodeId lower_inner(Graph& g, const Expr& e, const Scope& scope, std::size_t line);
    NodeId lower_name(Graph& g, const std::string& path, const Scope& scope, std::size_t line);
    NodeId lower_index(Graph& g, const Expr& base, const std::vector<Slice>& slices, const Scope& scope,
                       std::size_t line);
    NodeId resolve_defined(Graph& g, const std::string& name, const Item& item, std::size_t line);
    // Resolves a binding of the root document while records are kept: from the last
    // elaboration's record when it still holds, otherwise lowered and recorded.
    NodeId resolve_root_binding(Graph& g, const std::string& name, const Item& item, std::size_t line);
    std::optional<NodeId> take_record(Graph& g, std::size_t k, std::size_t line);
    NodeId resolve_registry(Graph& g, const std::string& name, std::size_t line, bool& found);

    // Opens one inlining under the outermost call's budget (a fresh budget when no call is
    // being inlined). Answers the node to stand in for the call when the budget is spent.
    std::optional<NodeId> spend_inline(Graph& g, const std::string& name, std::size_t line);
    // Marks an inlining in progress for as long as it lives.
    struct InlineGuard {
        std::size_t& active;
        explicit InlineGuard(std::size_t& a) : active(a) { ++active; }
        ~InlineGuard() { --active; }
        InlineGuard(const InlineGuard&) = delete;
        InlineGuard& operator=(const InlineGuard&) = delete;
    };

    std::size_t nesting_ = 0;
    bool nesting_reported_ = false;
    // The inlining budget of the outermost call being inlined (lower_call.cpp).
    std::size_t inline_active_ = 0;
    std::size_t inline_count_ = 0;
    bool inline_spent_ = false;
    std::string inline_root_;
    std::size_t inline_line_ = 0;
    // The (line, message) pairs raised so far: the kept ones in full, the counted ones by
    // hash, so that a repeated problem (a function body inlined at many calls) counts once.
    std::unordered_set<std::string> kept_diags_;
    std::unordered_set<std::uint64_t> unlisted_diags_;
    // Bodies inlined so far by this elaboration, and whether that ran past `doc_inline_limit`.
    std::size_t inline_total_ = 0;
    bool inline_doc_spent_ = false;
    // The graph size when the outermost call being lowered began, and whether a derivative
    // under it ran out of growth (derive.cpp).
    std::size_t deriv_base_ = 0;
    bool deriv_spent_ = false;
    // Walk steps left to all the derivatives of this elaboration (derive.cpp).
    std::size_t deriv_steps_left_ = DOC_DERIV_STEP_LIMIT;
};

namespace graph {

// Splits an expression into its zone.
Zone peel(const Expr& e);

// The first `?` mark of a call, derivative call or subscript (looked for through zones
// and `with` chains): a copy of the expression without that mark, and a copy of the
// marked expression.
std::optional<std::pair<Expr, Expr>> strip_mark(const Expr& e);

// The overload of a user function that fits a call, or the refusal.
Result<const Item*, Msg> select_overload(const std::string& name, std::span<const Item* const> items,
                                         std::size_t n, bool payload);

// Appends the names an expression mentions, in a fixed walk order, duplicates kept.
void free_names(const Expr& e, std::vector<std::string>& out);

} // namespace graph
} // namespace glimmer
