#include "elab/reuse.h"

// Sections: the records kept; one elaboration's frames.

#include <algorithm>
#include <limits>
#include <new>

#include "elab/graph.h"
#include "elab/lower.h"
#include "syntax/ast.h"

namespace glimmer::graph {

// ---- The records kept --------------------------------------------------------------------

std::size_t Reuse::records() const {
    return static_cast<std::size_t>(
        std::count_if(records_.begin(), records_.end(), [](const Record& r) { return r.held; }));
}

void Reuse::clear() {
    records_ = {};
    deps_ = {};
    names_ = {};
    graph_ = nullptr;
}

// ---- One elaboration's frames --------------------------------------------------------------

ReuseRun::ReuseRun(Reuse& keep, const Document& root, const Graph& g) : keep_(keep), root_(root), graph_(g) {
    keep_.taken_ = 0;
    keep_.refused_ = 0;
    // The last records are found through the items the reparse moved over from the tree
    // they were made for; a root parsed whole takes none.
    last_valid_ = keep_.graph_ == &g && !root.kept_from.empty() && root.kept_from.size() == root.items.size();
    if (last_valid_) {
        last_records_ = std::move(keep_.records_);
        last_deps_ = std::move(keep_.deps_);
        last_names_ = std::move(keep_.names_);
    }
    keep_.clear();
    records_.resize(root.items.size());
}

std::optional<std::size_t> ReuseRun::index_of(const Item* item) const {
    const Item* base = root_.items.data();
    if (item < base || item >= base + root_.items.size())
        return std::nullopt;
    return static_cast<std::size_t>(item - base);
}

bool ReuseRun::has_record(std::size_t k) const {
    if (!last_valid_ || k >= root_.kept_from.size())
        return false;
    const std::uint32_t was = root_.kept_from[k];
    return was != Document::NOT_KEPT && was < last_records_.size() && last_records_[was].held;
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
    return DepView{std::string_view(last_names_).substr(d.name_at, d.name_len),
                   d.kind == Reuse::DepKind::Resolved,
                   d.kind == Reuse::DepKind::Declared,
                   d.tag,
                   d.value,
                   d.nesting};
}

void ReuseRun::open(std::size_t k, std::size_t nesting) {
    frames_.push_back(Frame{k, scratch_.size(), scratch_names_.size(), nesting, true});
}

void ReuseRun::keep_record(std::size_t item, NodeId node, std::span<const ScratchDep> deps,
                           std::string_view names) {
    // Offsets are 32 bits: past them, records are no longer kept.
    constexpr std::size_t MAX = std::numeric_limits<std::uint32_t>::max();
    if (deps_.size() + deps.size() >= MAX || names_.size() + names.size() >= MAX)
        return;
    Reuse::Record r;
    r.node = node;
    r.deps_at = static_cast<std::uint32_t>(deps_.size());
    r.deps = static_cast<std::uint32_t>(deps.size());
    for (const ScratchDep& d : deps) {
        Reuse::Dep stored;
        stored.name_at = static_cast<std::uint32_t>(names_.size());
        stored.name_len = d.name_len;
        stored.value = d.value;
        stored.nesting = d.nesting;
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
    if (f.plain)
        keep_record(f.item, node, std::span(scratch_).subspan(f.deps_at),
                    std::string_view(scratch_names_).substr(f.names_at));
    scratch_.resize(f.deps_at);
    scratch_names_.resize(f.names_at);
}

void ReuseRun::close_taken() {
    Frame f = frames_.back();
    frames_.pop_back();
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
        deps.push_back(ScratchDep{d.name_at, d.name_len, d.kind, d.tag, d.value, d.nesting});
    }
    keep_record(f.item, r.node, deps, last_names_);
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

std::size_t ReuseRun::base_nesting() const {
    return frames_.empty() ? 0 : frames_.back().nesting;
}

void ReuseRun::taint() {
    if (!frames_.empty())
        frames_.back().plain = false;
}

void ReuseRun::push(std::string_view name, Reuse::DepKind kind, std::uint8_t tag, std::uint32_t value,
                    std::uint16_t nesting) {
    if (name.size() >= std::numeric_limits<std::uint32_t>::max()) {
        frames_.back().plain = false;
        return;
    }
    scratch_.push_back(ScratchDep{static_cast<std::uint32_t>(scratch_names_.size() - frames_.back().names_at),
                                  static_cast<std::uint32_t>(name.size()), kind, tag, value, nesting});
    scratch_names_.append(name);
}

void ReuseRun::looked_up(std::string_view name, const Item* first, std::size_t items) {
    if (frames_.empty())
        return;
    if (!first) {
        push(name, Reuse::DepKind::Absent, 0, 0, 0);
        return;
    }
    push(name, Reuse::DepKind::Declared, static_cast<std::uint8_t>(item_tag(*first)),
         static_cast<std::uint32_t>(std::min<std::size_t>(items, std::numeric_limits<std::uint32_t>::max())), 0);
}

void ReuseRun::resolved(std::string_view name, NodeId node, std::size_t nesting) {
    if (frames_.empty())
        return;
    const std::size_t base = frames_.back().nesting;
    const std::size_t rel = nesting > base ? nesting - base : 0;
    if (rel > std::numeric_limits<std::uint16_t>::max()) {
        frames_.back().plain = false;
        return;
    }
    push(name, Reuse::DepKind::Resolved, 0, node, static_cast<std::uint16_t>(rel));
}

void ReuseRun::finish() {
    keep_.records_ = std::move(records_);
    keep_.deps_ = std::move(deps_);
    keep_.names_ = std::move(names_);
    keep_.graph_ = &graph_;
}

} // namespace glimmer::graph
