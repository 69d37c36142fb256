#pragma once
// What one elaboration leaves for the next into the same graph, so that a reload costs what
// the edit reaches: for every root binding lowered without anything that outlives its own
// nodes, its node and what its lowering read of the root document's names.
//
//   Reuse      the records one elaboration keeps for the next (the session holds it)
//   ReuseRun   one elaboration's side: taking a record, or recording a lowering
//
// A binding's lowering is a function of its syntax, of what its names resolve to and of the
// lowerer's state. The syntax of a declaration the reparse moved over unchanged is the same
// (SyntaxTree::kept_from); a binding whose lowering raised no problem, declared no load, drew
// no serial, inlined no function, built no derivative, read no fiber and looked into no used
// document changed none of the lowerer's state that outlives it and read none that moves
// between loads. So when every name it looked up is declared as it was, and every name it
// resolved resolves to the same node, resolving those names in the order it did and taking
// its node is what lowering it again would do: its nodes are in the graph already, since
// nodes are never removed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elab/elaborated.h"
#include "elab/graph.h"
#include "value/node_id.h"

namespace glimmer {

struct DocCtx;
struct Diag;
struct SyntaxTree;
struct Item;
struct RootItem;
struct WsDoc;

namespace graph {

class Reuse {
public:
    // Declarations whose node the last elaboration took from its records instead of
    // lowering them, and those it lowered with a record to hand that no longer held.
    std::uint64_t taken() const { return taken_; }
    std::uint64_t refused() const { return refused_; }
    // Records held: one per root binding of the last elaboration that may be taken.
    std::size_t records() const;
    // Whether the last elaboration took the root document's context (its name table) from
    // the one before instead of building it.
    bool context_taken() const { return context_taken_; }
    // Forgets every record (the next elaboration lowers everything). The intern table kept
    // stays: it indexes a graph's nodes, which a clear does not change.
    void clear();

    // Keeps the intern table of `g`, which the last elaboration made, for the next one into
    // `g` or a copy of it (see `Graph::InternTable`): `g` is then read, not interned into,
    // and this is the one place the table waits.
    void keep_intern_table(Graph& g);
    // Gives the table kept to `g` when it indexes g's nodes; whether it did. Either way the
    // table is no longer kept.
    bool give_intern_table(Graph& g);
    bool holds_intern_table() const { return intern_.has_value(); }

    // The storage of a symbol list that is done with, for the next elaboration's: a large
    // document's list is then filled in memory it has touched before, not in fresh pages.
    // Storage too small for `wanted` symbols is grown and touched here, so that the first
    // reload after opening costs what the next ones do.
    void recycle_symbols(std::vector<Symbol> done, std::size_t wanted);
    // Takes that storage, empty.
    std::vector<Symbol> take_symbols();

    // Lets go of the expression of every binding of `root`, the tree last elaborated, whose
    // record the next elaboration may take, and reads back from `text` (its text) those a
    // binding lowered again without a record needs: a binding is lowered from its syntax only
    // when its record does not hold, so a kept tree need not hold the syntax of the rest.
    // Only the bindings the last elaboration lowered are looked at; the others it took from
    // records, which an earlier call let go of.
    void let_go_of_bodies(SyntaxTree& root, std::string_view text);

private:
    friend class ReuseRun;
    struct RootContext;

    enum class DepKind : std::uint8_t {
        Absent,   // no item declares the name
        Declared, // items declare it: `tag` of the first, `value` of them
        Resolved, // it resolved to the node `value`
    };
    struct Dep {
        std::uint32_t name_at = 0;
        std::uint32_t name_len = 0;
        std::uint32_t value = 0;
        // The name's entry in the root's name table, which the next elaboration has again
        // when it takes the table over.
        std::uint32_t entry = 0;
        // Resolved: the lowering's nesting when it resolved the name, over the binding's own.
        std::uint16_t nesting = 0;
        DepKind kind = DepKind::Absent;
        std::uint8_t tag = 0;
    };
    struct Record {
        NodeId node = 0;
        std::uint32_t deps_at = 0;
        std::uint32_t deps = 0;
        bool held = false;
    };

    // By the root item's index in the document elaborated.
    std::vector<Record> records_;
    // The items of the last elaboration that it lowered rather than took from a record.
    std::vector<std::uint32_t> lowered_;
    std::vector<Dep> deps_;
    std::string names_;
    // The graph the records' nodes belong to: its lineage, and how many nodes it held once
    // they were made (a graph of that lineage holds them when it holds as many).
    std::uint64_t lineage_ = 0;
    std::size_t nodes_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t refused_ = 0;
    // The root's context of the last elaboration, for the next over the same items.
    std::shared_ptr<RootContext> root_;
    // Storage done with, for the next elaboration: records two elaborations old, a symbol list.
    std::vector<Record> spare_records_;
    std::vector<Symbol> spare_symbols_;
    bool context_taken_ = false;
    std::optional<Graph::InternTable> intern_;
};

// One elaboration's use of a `Reuse`: the records of the last elaboration that the root's
// unchanged items may take, and the records this one makes. Frames nest as resolving a name
// lowers the binding that declares it inside the lowering of another.
class ReuseRun {
public:
    ReuseRun(Reuse& keep, const SyntaxTree& root, const Graph& g);
    ReuseRun(const ReuseRun&) = delete;
    ReuseRun& operator=(const ReuseRun&) = delete;

    // The root item's index, or none for an item of another document.
    std::optional<std::size_t> index_of(const Item* item) const;

    // Whether this elaboration may take records at all.
    bool taking() const { return last_valid_; }
    // Whether the last elaboration left a record for item `k` of this root, and its node.
    bool has_record(std::size_t k) const;
    NodeId record_node(std::size_t k) const;
    // The names the record of `k` looked up (Absent, Declared) or resolved (Resolved), in
    // order: `name`, kind, and for Declared the first item's tag and the number of items, for
    // Resolved the node and the nesting.
    struct DepView {
        std::string_view name;
        bool resolved;
        bool declared;
        std::uint8_t tag;
        std::uint32_t value;
        std::uint16_t nesting;
        std::uint32_t entry;
    };
    std::size_t dep_count(std::size_t k) const;
    DepView dep(std::size_t k, std::size_t i) const;

    // Opens the frame of root item `k` at lowering nesting `nesting`.
    void open(std::size_t k, std::size_t nesting);
    // Item `k` is lowered from its syntax (its frame is open).
    void lowering(std::size_t k);
    // Closes the innermost frame: its record is kept for the next elaboration when nothing
    // tainted it, with `node`.
    void close(NodeId node);
    // Closes the innermost frame keeping the last elaboration's record of its item, which
    // it took: its dependencies are the same.
    void close_taken();
    // Closes the innermost frame with no record.
    void drop();
    // Takes the record of item `k`, which read no name, without a frame: its node.
    NodeId take_plain(std::size_t k);
    // Whether the innermost frame is still untainted.
    bool plain() const;

    // What the lowering does, recorded into the innermost frame.
    void taint();
    void looked_up(std::string_view name, const Item* first, std::size_t items, std::size_t entry);
    void resolved(std::string_view name, NodeId node, std::size_t nesting, std::size_t entry);
    // Whether this elaboration took the last one's root name table, whose entries the
    // records name.
    bool table_taken() const { return keep_.context_taken_; }
    void count_refused() { ++keep_.refused_; }

    // The root document's context (its name table, its declarations that define a name and
    // their refusals) from the last elaboration, when the root's items stand where they
    // stood with the same names and kinds: set into `ctx`, the refusals appended to `early`
    // and the declarations to `root_items`. False when it must be built.
    bool take_root_context(const WsDoc& root, DocCtx& ctx, std::vector<Diag>& early,
                           std::vector<RootItem>& root_items);
    // Keeps the root's context for the next elaboration: `ctx` as this one leaves it, with
    // `names` entries when it was built (more were added for names no item declares, and a
    // context with those is not kept), its refusals `early` and `root_items`.
    void keep_root_context(const WsDoc& root, DocCtx ctx, std::size_t names, std::vector<Diag> early,
                           std::vector<RootItem> root_items);

    // Hands this elaboration's records to the `Reuse` for the next.
    void finish();

private:
    // A name looked up, copied: the text the lowering looked up may not outlive the frame.
    struct ScratchDep {
        std::uint32_t name_at;
        std::uint32_t name_len;
        Reuse::DepKind kind;
        std::uint8_t tag;
        std::uint32_t value;
        std::uint16_t nesting;
        std::uint32_t entry;
    };
    struct Frame {
        std::size_t item;
        std::size_t deps_at;
        std::size_t names_at;
        std::size_t nesting;
        bool plain;
    };

    void keep_record(std::size_t item, NodeId node, std::span<const ScratchDep> deps, std::string_view names);
    void push(std::string_view name, Reuse::DepKind kind, std::uint8_t tag, std::uint32_t value,
              std::uint16_t nesting, std::size_t entry);

    Reuse& keep_;
    const SyntaxTree& root_;
    // The last elaboration's records, valid for this root when `kept_from` leads to them.
    std::vector<Reuse::Record> last_records_;
    std::vector<Reuse::Dep> last_deps_;
    std::string last_names_;
    bool last_valid_ = false;
    // This elaboration's, by this root's item index.
    std::vector<Reuse::Record> records_;
    std::vector<std::uint32_t> lowered_;
    std::vector<Reuse::Dep> deps_;
    std::string names_;
    std::shared_ptr<Reuse::RootContext> last_context_;
    std::shared_ptr<Reuse::RootContext> context_;
    std::vector<Frame> frames_;
    std::vector<ScratchDep> scratch_;
    std::string scratch_names_;
    const Graph& graph_;
};

} // namespace graph
} // namespace glimmer
