#pragma once
// A document elaborated for a benchmark, with its bindings found by name: what the evaluation
// benchmarks time their walks over.
#include <string>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"

namespace glimmer::bench {

struct Loaded {
    Graph g;
    Elaborated e;

    // `path` names the document in messages; nothing is read from it.
    Loaded(const std::string& path, const std::string& text) {
        Workspace ws = graph::gather(path, text);
        e = graph::elaborate(ws, g);
    }
    NodeId node(const std::string& name) const {
        for (const Symbol& s : e.symbols)
            if (s.name == name)
                return s.node;
        return 0;
    }
};

} // namespace glimmer::bench
