#include "session/walk_scope.h"

#include <algorithm>

#include "eval/evaluator.h"
#include "session/program.h"

namespace glimmer::session {

std::optional<std::vector<std::size_t>> WalkScope::next(bool instances, const std::set<std::string>& written) {
    std::optional<std::vector<std::size_t>> slots;
    // The definitions a load's walk leaves out are settled as they were before it: those it
    // unsettled it considers.
    if (reload_slots_ && !instances) {
        slots = std::move(*reload_slots_);
        counters_.considered = slots->size();
        // The walk of a first load considers every definition, as a walk of all of them.
        if (counters_.considered == doc_.symbols.size()) {
            forget_unsettled();
            settled_ = true;
        }
    } else if (settled_ && switches_.narrow_writes && !instances) {
        std::vector<NodeId> unsettled;
        unsettled.swap(unsettled_);
        unsettled_kept_ = 0;
        slots = write_slots(unsettled, written);
        counters_.considered = slots->size();
    } else {
        counters_.considered = doc_.symbols.size();
        forget_unsettled();
        // Instance ports are swept by what a walk touched: while there are any, every walk
        // considers every definition.
        settled_ = !instances;
    }
    reload_slots_.reset();
    return slots;
}

std::vector<std::size_t> WalkScope::write_slots(const std::vector<NodeId>& unsettled,
                                                const std::set<std::string>& written) const {
    std::vector<std::size_t> slots;
    auto take = [&](std::size_t i) { slots.push_back(i); };
    for (NodeId node : unsettled)
        doc_.each_symbol_of(node, take);
    // A settled definition stops standing only when a name it read is written: the readers
    // of the names written since the last walk. (Those found when the writes were taken in
    // are among the unsettled: a reader computed again since may read other names now.)
    if (!written.empty()) {
        for (NodeId node : eval_.readers_of(written))
            doc_.each_symbol_of(node, take);
        for (std::size_t i : doc_.port_slots())
            if (written.count(doc_.symbols[i].name))
                slots.push_back(i);
    }
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    return slots;
}

void WalkScope::unsettle(NodeId node) {
    if (!settled_)
        return;
    bool named = false;
    doc_.each_symbol_of(node, [&](std::size_t) { named = true; });
    if (!named)
        return;
    unsettled_.push_back(node);
    if (unsettled_.size() <= 2 * unsettled_kept_ + 1024)
        return;
    std::sort(unsettled_.begin(), unsettled_.end());
    unsettled_.erase(std::unique(unsettled_.begin(), unsettled_.end()), unsettled_.end());
    unsettled_kept_ = unsettled_.size();
    // Unsettled as many as there are definitions (a walk of all of them landed): the next
    // walk considers every definition, at the same cost.
    if (unsettled_kept_ >= doc_.symbols.size()) {
        settled_ = false;
        std::vector<NodeId>().swap(unsettled_);
        unsettled_kept_ = 0;
    }
}

void WalkScope::unsettle(const std::vector<NodeId>& nodes) {
    for (NodeId node : nodes)
        unsettle(node);
}

} // namespace glimmer::session
