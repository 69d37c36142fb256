// The initial-value check and seeding order: which ports each initial value reads
// (graph::ConeCache), and an order of the ports that seeds each after those it reads.

#include "elab/elaborate_steps.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <unordered_map>

#include "elab/elaborated.h"
#include "elab/graph.h"

namespace glimmer::graph {

std::span<const NodeId> ConeCache::ports(const Graph& g, NodeId node) {
    if (set_of_.size() < g.size())
        set_of_.resize(g.size(), 0);
    if (sets_.empty())
        sets_.push_back(Set{0, 0}); // the empty set
    // Post-order over the nodes not yet known, with an explicit stack.
    stack_.clear();
    if (set_of_[node] == 0)
        stack_.emplace_back(node, false);
    while (!stack_.empty()) {
        auto [n, expanded] = stack_.back();
        if (set_of_[n] != 0) {
            stack_.pop_back();
            continue;
        }
        const Op& op = g.node(n);
        if (op.is<Op::Port>()) {
            set_of_[n] = add_set(std::span<const NodeId>(&n, 1));
            stack_.pop_back();
            continue;
        }
        if (!expanded) {
            stack_.back().second = true;
            for_each_child(op, [&](NodeId k) {
                if (set_of_[k] == 0)
                    stack_.emplace_back(k, false);
            });
            continue;
        }
        // Most nodes read the ports of one child alone, or sets that one of them holds
        // whole: those share the child's set instead of copying it.
        std::uint32_t acc = EMPTY_SET;
        for_each_child(op, [&](NodeId k) {
            std::uint32_t s = set_of_[k];
            if (s == EMPTY_SET || s == acc)
                return;
            if (acc == EMPTY_SET) {
                acc = s;
                return;
            }
            auto a = set(acc), b = set(s);
            if (std::includes(a.begin(), a.end(), b.begin(), b.end()))
                return;
            if (std::includes(b.begin(), b.end(), a.begin(), a.end())) {
                acc = s;
                return;
            }
            scratch_.clear();
            std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(scratch_));
            acc = add_set(scratch_);
        });
        set_of_[n] = acc;
        stack_.pop_back();
    }
    return set(set_of_[node]);
}

std::uint32_t ConeCache::add_set(std::span<const NodeId> ids) {
    // Set numbers count from 1, so that 0 marks a node not yet known.
    if (sets_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::bad_alloc();
    sets_.push_back(Set{pool_.size(), ids.size()});
    pool_.insert(pool_.end(), ids.begin(), ids.end());
    return static_cast<std::uint32_t>(sets_.size());
}

std::span<const NodeId> ConeCache::set(std::uint32_t s) const {
    const Set& at = sets_[s - 1];
    return std::span<const NodeId>(pool_).subspan(at.begin, at.size);
}

std::vector<std::string> seeding_order(const Graph& g, const std::vector<Symbol>& symbols,
                                       std::vector<Diag>& cycles) {
    // Each port symbol by the node that reads it (a port's name is its node's identity),
    // and its place among the port symbols in byte order of their names: a cone's ports
    // are visited in that order. A document has few ports among many bindings: the tables
    // are the ports' own, not sized to the document.
    std::unordered_map<NodeId, std::uint32_t> sym_of;
    std::vector<std::uint32_t> by_name;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (!symbols[i].port || !sym_of.emplace(symbols[i].node, static_cast<std::uint32_t>(i)).second)
            continue;
        by_name.push_back(static_cast<std::uint32_t>(i));
    }
    std::sort(by_name.begin(), by_name.end(),
              [&](std::uint32_t a, std::uint32_t b) { return symbols[a].name < symbols[b].name; });
    std::unordered_map<std::uint32_t, std::uint32_t> rank;
    for (std::size_t r = 0; r < by_name.size(); ++r)
        rank[by_name[r]] = static_cast<std::uint32_t>(r);

    ConeCache cache;
    std::unordered_map<std::size_t, std::uint8_t> mark; // absent unvisited, 1 in progress, 2 done
    std::vector<std::string> names;
    names.reserve(by_name.size());

    // Depth-first with an explicit stack: a chain of ports may be as long as the document.
    // Each frame's port symbols, in visiting order, lie in `pending` above its parent's.
    struct Frame {
        std::size_t sym;
        std::size_t begin, end;
        std::size_t next;
    };
    std::vector<Frame> stack;
    std::vector<std::uint32_t> pending;
    auto enter = [&](std::size_t s) {
        mark[s] = 1;
        std::size_t begin = pending.size();
        for (NodeId port : cache.ports(g, symbols[s].port->init))
            if (auto q = sym_of.find(port); q != sym_of.end())
                pending.push_back(q->second);
        std::sort(pending.begin() + begin, pending.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
        stack.push_back(Frame{s, begin, pending.size(), begin});
    };
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (!symbols[i].port || mark.count(i))
            continue;
        enter(i);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.end) {
                std::size_t qs = pending[top.next++];
                const Symbol& p = symbols[top.sym];
                auto seen = mark.find(qs);
                if (qs == top.sym || (seen != mark.end() && seen->second == 1)) {
                    cycles.push_back(Diag{"initial-value cycle involving `" + p.name +
                                              "` — the initial system must be acyclic (A2)",
                                          p.line});
                } else if (seen == mark.end()) {
                    enter(qs);
                }
                continue;
            }
            mark[top.sym] = 2;
            names.push_back(symbols[top.sym].name);
            pending.resize(top.begin);
            stack.pop_back();
        }
    }
    return names;
}

} // namespace glimmer::graph
