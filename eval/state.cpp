// Body-local state: the name of the instance port that holds one instance of a state, which
// cones hold state, and the sweep of instances that a complete walk no longer reached.
#include <bit>
#include <cstdio>
#include <vector>

#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/interp_entries.h"

namespace glimmer::eval {

// Writes one entry per item, a kind tag, the content and a closing ";", so Int 1 and Real 1.0 give
// different keys. The site enters the key only through items that hold no Value.
std::string frame_key(std::span<const std::int64_t> site, std::span<const SiteElem> items) {
    std::string key;
    for (const SiteElem& item : items) {
        if (const Value* v = std::get_if<Value>(&item.v)) {
            if (const auto* i = v->if_int()) {
                key += "i" + std::to_string(*i);
            } else if (const auto* x = v->if_real()) {
                char hex[24];
                // The bit pattern keeps Reals apart that compare equal, such as 0.0 and -0.0. At
                // most 16 hex digits and the terminator are written, which fit the buffer.
                std::snprintf(hex, sizeof hex, "%llx",
                              static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*x)));
                key += "r";
                key += hex;
            } else if (const auto* b = v->if_bool()) {
                key += *b ? "b1" : "b0";
            } else if (const auto s = v->if_str()) {
                // The length keeps a ";" inside the string from passing for the end of the entry:
                // "a;b" is written s3:a;b.
                key += "s" + std::to_string(s->size()) + ":";
                key += *s;
            } else if (v->is_none()) {
                key += "n";
            } else {
                key += "d" + debug_text(*v);
            }
        } else {
            // Site {2, 5} is written "2,5,".
            for (std::int64_t c : site)
                key += std::to_string(c) + ",";
        }
        key += ";";
    }
    return key;
}

// Appends one bracket for each walk frame outside `depth`. State 7 under a walk at Int item 3,
// occurrence 0, is "#state:7:[i3;@0]"; with no walk around it, it is "#state:7:".
std::string Interp::instance_name(const Evaluator& ev, std::uint64_t serial, std::uint64_t depth) {
    std::string name = "#state:" + std::to_string(serial) + ":";
    for (const auto& [d, frame] : work(ev).frames) {
        // Stopping here relies on the frames being iterated by ascending depth; in another order,
        // outer walks could be missing from the name.
        if (d >= depth)
            break;
        if (const Frame::Walk* w = frame.if_walk())
            name += "[" + frame_key(w->site, w->items) + "@" + std::to_string(w->occurrence) + "]";
    }
    return name;
}

std::string Interp::site_str(const Evaluator& ev, std::uint64_t depth) {
    auto it = work(ev).frames.find(depth);
    const Frame::Walk* w = it == work(ev).frames.end() ? nullptr : it->second.if_walk();
    // Covers both a depth without a frame and a frame that is not a walk.
    if (!w)
        return "?";
    std::string out;
    for (std::size_t i = 0; i < w->site.size(); ++i) {
        if (i)
            out += ", ";
        out += std::to_string(w->site[i]);
    }
    return out;
}

// Answers are memoised for every node visited, not just the one asked about, so later questions
// about parts of the same cone cost one lookup.
bool Interp::cone_has_state(Evaluator& ev, const Graph& g, NodeId node) {
    if (auto it = work(ev).state_cones.find(node); it != work(ev).state_cones.end())
        return it->second;
    // Post-order over an explicit stack: a cone may be far deeper than the native stack.
    // A node is pushed once to expand its children and once more to combine their answers.
    struct Visit {
        NodeId node;
        bool expanded;
    };
    std::vector<Visit> stack{{node, false}};
    std::vector<NodeId> kids;
    while (!stack.empty()) {
        const Visit v = stack.back();
        stack.pop_back();
        // Two parents may both push a node before it is answered; the second copy stops here.
        if (work(ev).state_cones.contains(v.node))
            continue;
        const Op& op = g.node(v.node);
        // A state settles its own answer, so its operands are not visited from here.
        if (op.is<Op::State>()) {
            work(ev).state_cones.emplace(v.node, true);
            continue;
        }
        // The node's operands as a list: the first visit pushes them, the second combines
        // their answers.
        kids = graph::children(op);
        if (!v.expanded) {
            // Pushed beneath its children, so the node comes up again only after they have been
            // answered.
            stack.push_back({v.node, true});
            for (NodeId c : kids)
                if (!work(ev).state_cones.contains(c))
                    stack.push_back({c, false});
            continue;
        }
        bool has = false;
        for (NodeId c : kids) {
            auto it = work(ev).state_cones.find(c);
            if (it != work(ev).state_cones.end() && it->second) {
                has = true;
                break;
            }
        }
        work(ev).state_cones.emplace(v.node, has);
    }
    return work(ev).state_cones.at(node);
}

// Only serials present in `live` are swept. An empty set removes every instance of its serial,
// while a serial that is absent keeps all of its own. The names must be spelled exactly as
// `instance_name` builds them.
void Evaluator::sweep_instances(const std::unordered_map<std::uint64_t, std::set<std::string>>& live) {
    for (const auto& [serial, names] : live) {
        // The closing colon keeps serial 1 from matching the ports of serial 12.
        const std::string prefix = "#state:" + std::to_string(serial) + ":";
        // Collected first, since erasing during the loop over the ports would invalidate its
        // iterator.
        std::vector<std::string> dead;
        for (const auto& entry : tables_.ports)
            if (entry.first.starts_with(prefix) && !names.contains(entry.first))
                dead.push_back(entry.first);
        for (const std::string& name : dead) {
            tables_.ports.erase(name);
            outputs_.committed.erase(name);
            tables_.port_revs.erase(name);
            invalidate_port(name);
        }
    }
}

// The prefix alone decides; whether a serial follows it is not checked.
bool is_instance_port(std::string_view name) { return name.size() >= 7 && name.starts_with("#state:"); }

} // namespace glimmer::eval
