#include "eval/release.h"

// Reader counts, and the evaluator's release of memos whose readers have all been memoised
// reading no port (see `Release` in eval/evaluator.h).

#include <algorithm>

#include "elab/graph.h"
#include "eval/evaluator.h"

namespace glimmer::eval {

void ReaderCounts::cover(const Graph& g) {
    if (lineage != g.lineage() || counted > g.size()) {
        lineage = g.lineage();
        counted = 0;
        readers.clear();
    }
    if (counted == g.size())
        return;
    readers.resize(g.size(), 0);
    for (std::size_t id = counted; id < g.size(); ++id)
        graph::for_each_child(g.node(static_cast<NodeId>(id)), [&](NodeId c) {
            if (c < readers.size() && readers[c] < MANY)
                ++readers[c];
        });
    counted = g.size();
}

namespace {

// The bytes of array components a value holds itself or through the items of a List:
// what releasing its memo can give back. Elements and views hold arrays too, but the scene
// reads those from the memo, so they count nothing here.
std::uint64_t array_bytes(const Value& v) {
    if (const ArrayData* a = v.if_array())
        return a->data.size() * sizeof(double);
    std::uint64_t bytes = 0;
    if (const Value::List* items = v.if_list())
        for (const Value& item : *items)
            if (const ArrayData* a = item.if_array())
                bytes += a->data.size() * sizeof(double);
    return bytes;
}

} // namespace

void Evaluator::release_read(const Graph& g, NodeId reader) {
    const Op& op = g.node(reader);
    // The scene finds a view's children and options in the memo.
    if (op.is<Op::View>())
        return;
    // A reader of a port is computed again when the port changes, and reads again.
    const ReadSet* rs = tables_.reads.find(reader);
    const Memo* own = tables_.memo.find(reader);
    if (!rs || !rs->empty() || !own || !own->result.is_value())
        return;
    const Release& release = *settings_.release;
    graph::for_each_child(op, [&](NodeId node) {
        if (g.open_depth(node))
            return;
        const Memo* m = tables_.memo.find(node);
        const std::uint64_t bytes = m && m->result.is_value() ? array_bytes(m->result.value()) : 0;
        if (bytes == 0 || bytes < release.from_bytes)
            return;
        if (node < release.kept.size() && release.kept[node])
            return;
        if (!scratch_.readers)
            scratch_.readers = std::make_shared<ReaderCounts>();
        ReaderCounts& counts = *scratch_.readers;
        if (counts.counted != g.size() || counts.lineage != g.lineage())
            counts.cover(g);
        const std::uint8_t readers = counts.of(node);
        if (readers == 0 || readers == ReaderCounts::MANY)
            return;
        std::vector<std::uint8_t>& seen = scratch_.consumed;
        if (seen.size() <= node)
            seen.resize(std::max<std::size_t>(g.size(), std::size_t(node) + 1), 0);
        if (seen[node] < ReaderCounts::MANY)
            ++seen[node];
        if (seen[node] < readers)
            return;
        tables_.memo.erase(node);
        ++outputs_.stats.released;
        outputs_.stats.released_bytes += bytes;
    });
}

} // namespace glimmer::eval
