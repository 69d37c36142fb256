#pragma once
// The state of one elaboration and the lowering of syntax into graph nodes.
//
// Sections:
//   Scopes, resolution states and zones
//   DocCtx: one document's definitions, uses and memo
//   Lowerer: the lowering state and its operations
//   Syntax helpers shared by the lowering (peel, strip_mark, free_names)
//
// A `Lowerer` lives for one call of `graph::elaborate`. It holds pointers into the
// `Workspace` being elaborated (items, bodies, use maps), which outlives it; every node it
// makes goes into the `Graph` handed to each operation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "language/ast.h"
#include "language/elem.h"
#include "language/graph.h"
#include "language/views.h"

namespace glimmer {

struct MarkEntry; // language/derive.h

// One data file read through `load`: its resolved path and its synthetic port name.
struct LoadDecl {
    std::string path;
    std::string name;
    friend bool operator==(const LoadDecl&, const LoadDecl&) = default;
};

// The kind of a declaration, as a plain tag.
enum class ItemTag : std::uint8_t { Port, State, Binding, Function, Fiber };
inline ItemTag item_tag(const Item& item) {
    return static_cast<ItemTag>(item.kind.v.index());
}
inline const ItemKind::Function& item_function(const Item& item) {
    return std::get<ItemKind::Function>(item.kind.v);
}
inline const ItemKind::Fiber& item_fiber(const Item& item) {
    return std::get<ItemKind::Fiber>(item.kind.v);
}

// Local names visible to an expression: body locals, inlined parameters and configuration
// keys, binders of enclosing headers. Copied, never shared, where names are added.
using Scope = std::unordered_map<std::string, NodeId>;

// Resolution state of one document symbol.
struct St {
    struct InProgress {};
    struct Done {
        NodeId node;
    };
    std::variant<InProgress, Done> v;

    static St in_progress() { return St{InProgress{}}; }
    static St done(NodeId n) { return St{Done{n}}; }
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
    // The items declaring each name, in document order (several for overloads).
    std::unordered_map<std::string, std::vector<const Item*>> defs;
    // The fibers among `defs`, in document order.
    std::vector<const Item*> fibers;
    // Alias to document index; the workspace's own map, read only.
    const std::unordered_map<std::string, std::size_t>* uses = nullptr;
    // Empty for the root, else the aliases leading to the document, each with ".".
    std::string prefix;
    // Relative `load` paths resolve against it.
    std::filesystem::path dir;
    std::unordered_map<std::string, St> memo;

    bool defines(std::string_view name) const { return defs.find(std::string(name)) != defs.end(); }
    const Item* first(std::string_view name) const;
};

// Deepest nesting of lowering (expressions within expressions and references through
// definitions) before the lowering refuses; keeps the native stack bounded.
inline constexpr std::size_t LOWER_NESTING_LIMIT = 1500;

// Most function bodies one outermost call may inline, nested inlinings included: functions
// that call each other several times over grow exponentially with their depth.
inline constexpr std::size_t INLINE_LIMIT = 20000;
// Deepest chain of `if` and index selections among configuration Maps that is resolved.
inline constexpr std::size_t CONFIG_NESTING_LIMIT = 256;

class Lowerer {
public:
    explicit Lowerer(std::vector<DocCtx> contexts) : docs(std::move(contexts)) {}

    // One context per workspace document, the root first.
    std::vector<DocCtx> docs;
    // Keys of the user functions being inlined, innermost last.
    std::vector<std::string> expanding;
    // One per accepted `load` call, in lowering order, repetitions kept.
    std::vector<LoadDecl> loads;
    // In the order raised.
    std::vector<Diag> diags;
    // The document whose names are being resolved; restored by whoever changes it.
    std::size_t cur = 0;
    // Header nesting depth of the expression being lowered (fold, reduce, for).
    std::uint64_t depth = 0;
    // Serials of the next derivative mark and body-local state. Both run over the whole
    // workspace in lowering order and restart with every elaboration, so an unchanged
    // document gives each body-local state the same node at every load.
    std::uint64_t mark_serial = 0;
    std::uint64_t state_serial = 0;

    // --- Expression lowering -------------------------------------------------------
    NodeId lower(Graph& g, const Expr& e, const Scope& scope, std::size_t line);
    NodeId lower_zone(Graph& g, const Expr& e, const Scope& scope, std::size_t line);
    void diag(std::size_t line, std::string msg);
    // Records the refusal and answers the `Invalid` node.
    NodeId refuse(Graph& g, std::size_t line, std::string msg);
    static std::optional<std::pair<std::size_t, std::string>> walk(const std::vector<DocCtx>& docs,
                                                                   std::size_t start, std::string_view path);
    static NodeId project(Graph& g, NodeId node, std::string_view name);

    struct MemberRows {
        const Expr* map;
        std::string member;
        const Expr* lo;
        const Expr* hi;
    };
    static std::optional<MemberRows> rows_of_member(const Expr& base, const std::vector<Slice>& slices);
    // True when a call head of this name and argument count is a registry form whose
    // payload locals the call and its controls share.
    bool zone_form(std::string_view name, std::size_t nargs) const;

    // --- Names, fiber types and body locals ----------------------------------------
    NodeId resolve_symbol(Graph& g, const std::string& name, std::size_t line);
    Result<Elem, Msg> resolve_type(const Graph& g, const TypeAst& ty) const;
    Scope locals(Graph& g, const Body& body, const Scope& scope, std::size_t line);
    void order_local(const Body& body, std::size_t i, std::vector<std::uint8_t>& marks,
                     std::vector<std::size_t>& order, std::size_t line);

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
    // The graph size when the outermost call being lowered began, and whether a derivative
    // under it ran out of growth (derive.cpp).
    std::size_t deriv_base_ = 0;
    bool deriv_spent_ = false;
};

namespace graph {

// Splits an expression into its zone.
Zone peel(const Expr& e);

// The first `?` mark of a call, derivative call or subscript (looked for through zones
// and `with` chains): a copy of the expression without that mark, and a copy of the
// marked expression.
std::optional<std::pair<Expr, Expr>> strip_mark(const Expr& e);

// The overload of a user function that fits a call, or the refusal.
Result<const Item*, Msg> select_overload(const std::string& name, const std::vector<const Item*>& items,
                                         std::size_t n, bool payload);

// Whether a name is one of the builtin functions.
bool is_builtin(std::string_view name);

// Appends the names an expression mentions, in a fixed walk order, duplicates kept.
void free_names(const Expr& e, std::vector<std::string>& out);

} // namespace graph
} // namespace glimmer
