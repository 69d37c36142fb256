#pragma once
// A small document over fields, for the field benchmarks: ports hold the fields, built
// directly as values, and the document's bindings are the expressions, evaluated through
// the evaluator as a session evaluates them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/seed.h"

namespace glimmer::bench {

class FieldDoc {
public:
    // `text` declares the ports named in `fields`; each is then set to its field.
    FieldDoc(const std::string& text, std::vector<std::pair<std::string, Value>> fields) {
        Workspace ws = graph::gather("bench.qrl", text);
        e_ = graph::elaborate(ws, g_);
        benchmark::DoNotOptimize(eval::seed_ports(g_, e_.symbols, e_.names, ev_));
        if (!ev_.commit(std::move(fields)))
            std::abort();
    }

    NodeId binding(std::string_view name) const {
        for (const Symbol& s : e_.symbols)
            if (s.name == name && !s.port)
                return s.node;
        std::abort();
    }

    // The binding's value computed afresh: the memos of its operator nodes are dropped
    // first, while the ports' stay, as after a commit that changed what the binding reads.
    Value fresh(NodeId node) {
        forget(node);
        eval::EvalResult r = ev_.eval(g_, node);
        if (!r.is_value())
            std::abort();
        return std::move(r).take_value();
    }

private:
    void forget(NodeId node) {
        std::vector<NodeId> todo{node};
        std::unordered_set<NodeId> seen;
        while (!todo.empty()) {
            NodeId n = todo.back();
            todo.pop_back();
            const Op& op = g_.node(n);
            if (op.is<Op::Port>() || !seen.insert(n).second)
                continue;
            ev_.forget(n);
            graph::for_each_child(op, [&](NodeId c) { todo.push_back(c); });
        }
    }

    Graph g_;
    Elaborated e_;
    eval::Evaluator ev_;
};

} // namespace glimmer::bench
