/*
 * Carries the nodes of root bindings from one elaboration to the next, so that a binding whose
 * dependencies answer as before need not be lowered again. A ReuseRun moves the last records out
 * of Reuse when it is built, and finish puts the new ones back. In between, open pushes a frame,
 * looked_up and resolved add dependencies to the innermost one, and close, close_taken or drop
 * pops it, so these calls must nest like the lowering does. The root document's context travels
 * the same way through take_root_context and keep_root_context, the latter before finish.
 */
#include "elab/reuse.h"

// Sections: the records kept; one elaboration's frames.

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "base/heap.h"
#include "elab/elaborate_steps.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "elab/lower.h"
#include "syntax/ast.h"
#include "syntax/bodies.h"

namespace glimmer::graph {

// The root document's context as an elaboration left it, with what tells whether the next
// root's items are the same: where they stand, and each one's name, kind and parameter count.
struct Reuse::RootContext {
    DocCtx ctx;
    std::vector<RootItem> root_items;
    // The context's refusals, by the index of the item each stands at.
    std::vector<std::pair<std::size_t, std::string>> early;
    // Held for its address: take_root_context compares it with the new root's array and does not
    // read items through it.
    const Item* items = nullptr;
    std::size_t count = 0;
    std::string names;
    // count + 1 offsets into `names`, which is no longer than the text the names are from.
    std::vector<std::uint32_t> name_at;
    std::vector<std::uint8_t> tags;
    std::vector<std::uint32_t> params;
    // Per item, the entry of the name table whose first item it is, or NONE.
    static constexpr std::uint32_t NONE = ~std::uint32_t(0);
    std::vector<std::uint32_t> entry_of;
};

namespace {

// Zero for items that are not functions; larger counts are clamped to 32 bits, the width they are
// stored in.
std::uint32_t param_count(const Item& item) {
    return item_tag(item) == ItemTag::Function
               ? static_cast<std::uint32_t>(std::min<std::size_t>(item_function(item).params.size(), ~std::uint32_t(0)))
               : 0;
}

} // namespace

// ---- The records kept --------------------------------------------------------------------

std::size_t Reuse::records() const {
    // `records_` has a slot for each root item, kept or not, so its size would overstate the
    // count.
    return static_cast<std::size_t>(
        std::count_if(records_.begin(), records_.end(), [](const Record& r) { return r.held; }));
}

// Keeps the storage of a finished symbol list for the next take_symbols, with room for at least
// `wanted` symbols.
void Reuse::recycle_symbols(std::vector<Symbol> done, std::size_t wanted) {
    done.clear();
    if (done.capacity() < wanted) {
        done = {};
        heap::reserve_huge(done, wanted);
        // Resizing constructs the elements and so writes to the new storage now; clear then drops
        // them but keeps the capacity.
        done.resize(wanted);
        done.clear();
    }
    spare_symbols_ = std::move(done);
}

std::vector<Symbol> Reuse::take_symbols() {
    std::vector<Symbol> out = std::move(spare_symbols_);
    out.clear();
    return out;
}

// Goes over the bindings lowered in the last elaboration. One with a record gives up its
// expression, since its node can be taken next time; one without a record will be lowered again,
// so an expression let go earlier is read back from `text`.
void Reuse::let_go_of_bodies(SyntaxTree& root, std::string_view text) {
    std::optional<parser::Bodies> bodies;
    for (const std::uint32_t k : lowered_) {
        // The indexes were noted during an elaboration, so they are checked against this tree
        // before use.
        if (k >= root.items.size() || item_tag(root.items[k]) != ItemTag::Binding)
            continue;
        Item& item = root.items[k];
        const bool held = k < records_.size() && records_[k].held;
        if (held) {
            let_go_of_body(item);
        } else if (body_let_go(item)) {
            // The reader is built at the first body that needs it, so a pass with nothing to read
            // back does not pay for it.
            if (!bodies)
                bodies.emplace(text, root);
            // Not read back only when the text is not the tree's; the elaboration that
            // lowered it said so.
            if (std::optional<Expr> e = bodies->take(k))
                item.expr = std::move(*e);
        }
    }
    lowered_.clear();
}

void Reuse::keep_intern_table(Graph& g) {
    if (g.holds_intern_table())
        intern_ = g.take_intern_table();
}

bool Reuse::give_intern_table(Graph& g) {
    // exchange empties the slot, so a kept table is offered to one graph at most. The result is
    // false when there was none or the graph did not adopt it.
    std::optional<Graph::InternTable> t = std::exchange(intern_, std::nullopt);
    return t && g.adopt_intern_table(std::move(*t));
}

// Forgets the records and the root context but leaves the spare storage and the intern table. With
// the lineage back at 0, the next ReuseRun treats the records as not valid.
void Reuse::clear() {
    records_ = {};
    lowered_ = {};
    deps_ = {};
    names_ = {};
    lineage_ = 0;
    nodes_ = 0;
    root_.reset();
}

// ---- One elaboration's frames --------------------------------------------------------------

ReuseRun::ReuseRun(Reuse& keep, const SyntaxTree& root, const Graph& g) : keep_(keep), root_(root), graph_(g) {
    keep_.taken_ = 0;
    keep_.refused_ = 0;
    // The last records are found through the items the reparse moved over from the tree
    // they were made for; a root parsed whole takes none.
    last_valid_ = keep_.lineage_ != 0 && keep_.lineage_ == g.lineage() && g.size() >= keep_.nodes_ &&
                  !root.kept_from.empty() && root.kept_from.size() == root.items.size();
    if (last_valid_) {
        // Moved out before clear below, which would otherwise wipe them.
        last_records_ = std::move(keep_.records_);
        last_deps_ = std::move(keep_.deps_);
        last_names_ = std::move(keep_.names_);
        last_context_ = std::move(keep_.root_);
    }
    keep_.clear();
    keep_.context_taken_ = false;
    records_ = std::move(keep_.spare_records_);
    records_.assign(root.items.size(), Reuse::Record{});
}

// Finds the index by address, so the pointer must be to an element of the root's own array; others
// give nothing.
std::optional<std::size_t> ReuseRun::index_of(const Item* item) const {
    const Item* base = root_.items.data();
    if (item < base || item >= base + root_.items.size())
        return std::nullopt;
    return static_cast<std::size_t>(item - base);
}

// Follows `kept_from` from the item's index now to its index in the last tree. record_node,
// dep_count, dep and take_plain repeat that step without checks, so they may be called only after
// this returned true.
bool ReuseRun::has_record(std::size_t k) const {
    if (!last_valid_ || k >= root_.kept_from.size())
        return false;
    const std::uint32_t was = root_.kept_from[k];
    return was != SyntaxTree::NOT_KEPT && was < last_records_.size() && last_records_[was].held;
}

NodeId ReuseRun::record_node(std::size_t k) const {
    return last_records_[root_.kept_from[k]].node;
}

std::size_t ReuseRun::dep_count(std::size_t k) const {
    return last_records_[root_.kept_from[k]].deps;
}

ReuseRun::DepView ReuseRun::dep(std::size_t k, std::size_t i) const {
    const Reuse::Record& r = last_records_[root_.kept_from[k]];
    const Reuse::Dep& d = last_deps_[r.deps_at + i];
    // The name is a view into `last_names_`, which stays unchanged while records are being
    // compared.
    return DepView{std::string_view(last_names_).substr(d.name_at, d.name_len),
                   d.kind == Reuse::DepKind::Resolved,
                   d.kind == Reuse::DepKind::Declared,
                   d.tag,
                   d.value,
                   d.nesting,
                   d.entry};
}

// A frame stores how long the scratch buffers were when it opened; what lies beyond those marks is
// its own, and popping it means cutting back to them.
void ReuseRun::open(std::size_t k, std::size_t nesting) {
    frames_.push_back(Frame{k, scratch_.size(), scratch_names_.size(), nesting, true});
}

void ReuseRun::lowering(std::size_t k) {
    if (k < std::numeric_limits<std::uint32_t>::max())
        lowered_.push_back(static_cast<std::uint32_t>(k));
}

void ReuseRun::keep_record(std::size_t item, NodeId node, std::span<const ScratchDep> deps,
                           std::string_view names) {
    // Offsets are 32 bits: past them, records are no longer kept.
    constexpr std::size_t MAX = std::numeric_limits<std::uint32_t>::max();
    // The slot then stays as the constructor left it, not held, and the binding is simply lowered
    // next time.
    if (deps_.size() + deps.size() >= MAX || names_.size() + names.size() >= MAX)
        return;
    Reuse::Record r;
    r.node = node;
    r.deps_at = static_cast<std::uint32_t>(deps_.size());
    r.deps = static_cast<std::uint32_t>(deps.size());
    for (const ScratchDep& d : deps) {
        Reuse::Dep stored;
        // Names are copied and their offsets rebased: with 40 characters already in `names_`, a
        // name at offset 3 of `names` is stored at 40.
        stored.name_at = static_cast<std::uint32_t>(names_.size());
        stored.name_len = d.name_len;
        stored.value = d.value;
        stored.nesting = d.nesting;
        stored.entry = d.entry;
        stored.kind = d.kind;
        stored.tag = d.tag;
        names_.append(names.substr(d.name_at, d.name_len));
        deps_.push_back(stored);
    }
    r.held = true;
    records_[item] = r;
}

void ReuseRun::close(NodeId node) {
    Frame f = frames_.back();
    frames_.pop_back();
    // A tainted frame leaves no record, but its parent stays plain: the parent notes this
    // binding's node as a dependency and compares it next time.
    if (f.plain)
        keep_record(f.item, node, std::span(scratch_).subspan(f.deps_at),
                    std::string_view(scratch_names_).substr(f.names_at));
    scratch_.resize(f.deps_at);
    scratch_names_.resize(f.names_at);
}

void ReuseRun::close_taken() {
    Frame f = frames_.back();
    frames_.pop_back();
    // What the replay gathered is thrown away; the last record's own dependencies are carried over
    // instead, since they were just found to hold.
    scratch_.resize(f.deps_at);
    scratch_names_.resize(f.names_at);
    ++keep_.taken_;
    const Reuse::Record& r = last_records_[root_.kept_from[f.item]];
    if (r.deps == 0) {
        // Most bindings read no name: nothing to copy but the node.
        records_[f.item] = Reuse::Record{r.node, static_cast<std::uint32_t>(deps_.size()), 0, true};
        return;
    }
    std::vector<ScratchDep> deps;
    deps.reserve(r.deps);
    for (std::size_t i = 0; i < r.deps; ++i) {
        const Reuse::Dep& d = last_deps_[r.deps_at + i];
        deps.push_back(ScratchDep{d.name_at, d.name_len, d.kind, d.tag, d.value, d.nesting, d.entry});
    }
    // Offsets in the old dependencies count from the start of `last_names_`, so the whole of it is
    // passed as the text.
    keep_record(f.item, r.node, deps, last_names_);
}

NodeId ReuseRun::take_plain(std::size_t k) {
    ++keep_.taken_;
    const Reuse::Record& r = last_records_[root_.kept_from[k]];
    // No frame was opened for this case, so there is none to pop. With a count of 0 the offset is
    // not used to read anything.
    records_[k] = Reuse::Record{r.node, static_cast<std::uint32_t>(deps_.size()), 0, true};
    return r.node;
}

void ReuseRun::drop() {
    Frame f = frames_.back();
    frames_.pop_back();
    scratch_.resize(f.deps_at);
    scratch_names_.resize(f.names_at);
}

bool ReuseRun::plain() const {
    return !frames_.empty() && frames_.back().plain;
}

void ReuseRun::taint() {
    // Marks the innermost frame alone; the frames around it are judged by the node they get.
    if (!frames_.empty())
        frames_.back().plain = false;
}

// Adds a dependency to the innermost frame, so one must be open; looked_up and resolved return
// early when none is.
void ReuseRun::push(std::string_view name, Reuse::DepKind kind, std::uint8_t tag, std::uint32_t value,
                    std::uint16_t nesting, std::size_t entry) {
    if (name.size() >= std::numeric_limits<std::uint32_t>::max()) {
        frames_.back().plain = false;
        return;
    }
    // The offset is relative to the frame's first name, as close passes the names from there on: a
    // frame begun at 10 with the buffer at 14 gives 4. An entry too large for 32 bits is clamped,
    // and take_record's range check leaves it unused.
    scratch_.push_back(ScratchDep{static_cast<std::uint32_t>(scratch_names_.size() - frames_.back().names_at),
                                  static_cast<std::uint32_t>(name.size()), kind, tag, value, nesting,
                                  static_cast<std::uint32_t>(std::min<std::size_t>(entry, ~std::uint32_t(0)))});
    scratch_names_.append(name);
}

void ReuseRun::looked_up(std::string_view name, const Item* first, std::size_t items, std::size_t entry) {
    if (frames_.empty())
        return;
    if (!first) {
        push(name, Reuse::DepKind::Absent, 0, 0, 0, entry);
        return;
    }
    push(name, Reuse::DepKind::Declared, static_cast<std::uint8_t>(item_tag(*first)),
         static_cast<std::uint32_t>(std::min<std::size_t>(items, std::numeric_limits<std::uint32_t>::max())), 0,
         entry);
}

void ReuseRun::resolved(std::string_view name, NodeId node, std::size_t nesting, std::size_t entry) {
    if (frames_.empty())
        return;
    const std::size_t base = frames_.back().nesting;
    // Stored relative to the frame so a record can be replayed at another depth: opened at 2 and
    // resolved at 5 gives 3. A difference that does not fit 16 bits taints the frame.
    const std::size_t rel = nesting > base ? nesting - base : 0;
    if (rel > std::numeric_limits<std::uint16_t>::max()) {
        frames_.back().plain = false;
        return;
    }
    push(name, Reuse::DepKind::Resolved, 0, node, static_cast<std::uint16_t>(rel), entry);
}

// Hands over the last context if the root's items still match it. The checks finish before
// anything is changed, so a false return leaves the outputs and the stored context as they were.
bool ReuseRun::take_root_context(const WsDoc& root, DocCtx& ctx, std::vector<Diag>& early,
                                 std::vector<RootItem>& root_items) {
    if (!last_context_)
        return false;
    Reuse::RootContext& c = *last_context_;
    const std::vector<Item>& items = root.doc.items;
    // The same items where they stood: each kept in its place, or parsed afresh in the
    // place of one with the same name, kind and parameter count.
    if (items.data() != c.items || items.size() != c.count || root.doc.kept_from.size() != items.size())
        return false;
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint32_t k = root.doc.kept_from[i];
        // An item kept in its place needs no comparison; one that came from another index means
        // items have moved, and the per-item tables no longer line up.
        if (k == i)
            continue;
        if (k != SyntaxTree::NOT_KEPT)
            return false;
        const Item& item = items[i];
        // Names lie end to end between offsets: "ab" and "c" give 0, 2, 3, so the second is one
        // character from offset 2.
        const std::string_view was = std::string_view(c.names).substr(c.name_at[i], c.name_at[i + 1] - c.name_at[i]);
        if (item.name != was || static_cast<std::uint8_t>(item_tag(item)) != c.tags[i] ||
            param_count(item) != c.params[i])
            return false;
        fresh.push_back(i);
    }
    // An item parsed afresh holds its name in storage of its own.
    for (std::size_t i : fresh)
        if (c.entry_of[i] != Reuse::RootContext::NONE)
            c.ctx.names.rebind_name(c.entry_of[i]);
    // Nodes from the last elaboration must not answer as Done, or bindings would skip the check of
    // their records.
    c.ctx.names.forget_resolutions();
    ctx = std::move(c.ctx);
    // The moved context still refers to the previous root's data, so these are set again from the
    // new one.
    ctx.uses = &root.uses;
    ctx.refused = &root.refused;
    ctx.dir = root.dir.native();
    // Refusals are stored by item index, and the line is read from the item now, so they follow
    // items that an edit moved up or down.
    for (const auto& [at, msg] : c.early)
        early.push_back(Diag{msg, items[at].line});
    root_items = std::move(c.root_items);
    context_ = std::move(last_context_);
    keep_.context_taken_ = true;
    return true;
}

void ReuseRun::keep_root_context(const WsDoc& root, DocCtx ctx, std::size_t names, std::vector<Diag> early,
                                 std::vector<RootItem> root_items) {
    // Names no item declares were added while lowering: the next elaboration would find them.
    if (ctx.names.size() != names) {
        context_.reset();
        return;
    }
    ctx.names.watch = nullptr;
    if (context_) {
        // Taken: the items, their names and the refusals are what they were.
        context_->ctx = std::move(ctx);
        context_->root_items = std::move(root_items);
        return;
    }
    const std::vector<Item>& items = root.doc.items;
    // Built in a local and stored at the very end, so each early return below leaves no context
    // instead of half of one.
    auto c = std::make_shared<Reuse::RootContext>();
    c->items = items.data();
    c->count = items.size();
    c->name_at.reserve(items.size() + 1);
    c->tags.reserve(items.size());
    c->params.reserve(items.size());
    for (const Item& item : items) {
        if (c->names.size() + item.name.size() >= ~std::uint32_t(0))
            return;
        c->name_at.push_back(static_cast<std::uint32_t>(c->names.size()));
        c->names += item.name;
        c->tags.push_back(static_cast<std::uint8_t>(item_tag(item)));
        c->params.push_back(param_count(item));
    }
    c->name_at.push_back(static_cast<std::uint32_t>(c->names.size()));
    c->entry_of.assign(items.size(), Reuse::RootContext::NONE);
    // Inverts the table, from entry to first item into item to entry. An item that repeats an
    // earlier name keeps NONE, as the entry refers to the first.
    for (std::size_t e = 0; e < ctx.names.size(); ++e)
        if (const Item* first = ctx.names.first_at(e); first && first >= items.data() && first < items.data() + items.size())
            c->entry_of[static_cast<std::size_t>(first - items.data())] = static_cast<std::uint32_t>(e);
    for (Diag& d : early) {
        // Every refusal of the root's context stands at the line of an item; lines increase.
        auto at = std::lower_bound(items.begin(), items.end(), d.line,
                                   [](const Item& item, std::size_t line) { return item.line < line; });
        // A refusal whose line belongs to no item could not be placed again next time, so the
        // whole context is given up.
        if (at == items.end() || at->line != d.line)
            return;
        c->early.emplace_back(static_cast<std::size_t>(at - items.begin()), std::move(d.msg));
    }
    c->ctx = std::move(ctx);
    c->root_items = std::move(root_items);
    context_ = std::move(c);
}

// Ends the run by moving its results into `keep_`, together with the graph's lineage and size that
// the next constructor checks. It empties the run's own lists, so it comes last.
void ReuseRun::finish() {
    keep_.records_ = std::move(records_);
    keep_.lowered_ = std::move(lowered_);
    keep_.deps_ = std::move(deps_);
    keep_.names_ = std::move(names_);
    keep_.lineage_ = graph_.lineage();
    keep_.nodes_ = graph_.size();
    keep_.root_ = std::move(context_);
    // The last records are done with: their storage serves the next elaboration's, touched
    // here when it is short, so the first reload after opening costs what the next ones do.
    std::vector<Reuse::Record> spare = std::move(last_records_);
    if (spare.capacity() < keep_.records_.size()) {
        spare = {};
        // Writing the records touches the storage; the clear below keeps the capacity for the next
        // constructor to fill.
        spare.assign(keep_.records_.size(), Reuse::Record{});
    }
    spare.clear();
    keep_.spare_records_ = std::move(spare);
}

} // namespace glimmer::graph
