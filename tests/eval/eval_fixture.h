#pragma once
// Small graphs built node by node for the evaluator tests, and documents elaborated and
// seeded for the tests that read like a document.

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/seed.h"
#include "syntax/ast.h"

namespace glimmer::testing {

struct G {
    Graph g;

    NodeId add(Op op) { return g.intern(std::move(op)); }
    NodeId i(std::int64_t v) { return add(Op::Int{v}); }
    NodeId r(double v) { return add(Op::Real{v}); }
    NodeId b(bool v) { return add(Op::Bool{v}); }
    NodeId s(std::string v) { return add(Op::Str{std::move(v)}); }
    NodeId port(std::string name) { return add(Op::Port{std::move(name)}); }
    NodeId list(std::vector<NodeId> items) { return add(Op::List{std::move(items)}); }
    NodeId if_(NodeId c, NodeId t, NodeId e) { return add(Op::If{c, t, e}); }
    NodeId bin(BinOp op, NodeId l, NodeId r) { return add(Op::Bin{op, l, r}); }
    NodeId call(std::string name, std::vector<NodeId> args) { return add(Op::Call{std::move(name), std::move(args)}); }
    NodeId slot(SlotKind k, std::uint64_t depth) { return add(Op::SlotRead{k, depth}); }
};

// A document elaborated and seeded into a fresh evaluator.
struct Doc {
    Graph g;
    Elaborated e;
    eval::Evaluator ev;
    std::vector<std::string> seeding;

    explicit Doc(std::string_view text) { load(text); }

    // Elaborates `text` into the same graph and seeds the same evaluator, as a reload does.
    void load(std::string_view text) {
        Workspace ws = graph::gather("/doc/test.qrl", text);
        e = graph::elaborate(ws, g);
        seeding = eval::seed_ports(g, e.symbols, e.names, ev);
    }
    NodeId sym(std::string_view name) const {
        for (const Symbol& s : e.symbols)
            if (s.name == name)
                return s.node;
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    eval::EvalResult eval(std::string_view name) { return ev.eval(g, sym(name)); }
};

inline std::string text_of(const eval::EvalResult& r) { return eval::debug_text(r); }

} // namespace glimmer::testing
