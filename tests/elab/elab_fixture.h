#pragma once
// Elaborates a document text (with the documents it uses) into a fresh graph for the lowering tests, and
// reads back its diagnostics and the nodes of its symbols.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "syntax/parser.h"

namespace glimmer::testing {

struct Elab {
    Graph g;
    Workspace ws;
    Elaborated e;

    // The node of a root symbol; fails the test when there is none.
    NodeId sym(std::string_view name) const {
        for (const Symbol& s : e.symbols)
            if (s.name == name)
                return s.node;
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    const Op& op(std::string_view name) const { return g.node(sym(name)); }
    const Op& at(NodeId id) const { return g.node(id); }
    // "line N: message" for every diagnostic, gathering's first.
    std::vector<std::string> diags() const {
        std::vector<std::string> out;
        for (const Diag& d : ws.diags)
            out.push_back("line " + std::to_string(d.line) + ": " + d.msg);
        for (const Diag& d : e.diags)
            out.push_back("line " + std::to_string(d.line) + ": " + d.msg);
        return out;
    }
    std::size_t count(const Op& op) const {
        std::size_t n = 0;
        for (const Op& o : g.nodes())
            n += o == op;
        return n;
    }
};

// The root document stands at `path`; each used document (alias, text) stands beside it
// as ALIAS.qrl and is bound under its alias in the root.
inline std::unique_ptr<Elab> elab(std::string_view text,
                                  const std::filesystem::path& path = "/nonexistent/doc/root.qrl",
                                  const std::vector<std::pair<std::string, std::string>>& used = {}) {
    auto out = std::make_unique<Elab>();
    WsDoc root;
    root.path = path;
    root.dir = path.parent_path();
    root.doc = parser::parse_document(text);
    out->ws.diags = std::move(root.doc.diags);
    root.doc.diags.clear();
    out->ws.docs.push_back(std::move(root));
    for (const auto& [alias, body] : used) {
        WsDoc d;
        d.path = path.parent_path() / (alias + ".qrl");
        d.dir = path.parent_path();
        d.doc = parser::parse_document(body);
        d.prefix = alias + ".";
        out->ws.docs[0].uses[alias] = out->ws.docs.size();
        out->ws.docs.push_back(std::move(d));
    }
    out->e = graph::elaborate(out->ws, out->g);
    return out;
}

} // namespace glimmer::testing
