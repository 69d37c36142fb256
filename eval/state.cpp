// Body-local state: the name of the instance port that holds one instance of a state.
#include <bit>
#include <cstdio>

#include "eval/evaluator.h"

namespace glimmer::eval {

std::string frame_key(std::span<const std::int64_t> site, std::span<const SiteElem> items) {
    std::string key;
    for (const SiteElem& item : items) {
        if (const Value* v = std::get_if<Value>(&item.v)) {
            if (const auto* i = v->if_int()) {
                key += "i" + std::to_string(*i);
            } else if (const auto* x = v->if_real()) {
                char hex[24];
                std::snprintf(hex, sizeof hex, "%llx",
                              static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*x)));
                key += "r";
                key += hex;
            } else if (const auto* b = v->if_bool()) {
                key += *b ? "b1" : "b0";
            } else if (const auto* s = v->if_str()) {
                key += "s" + std::to_string(s->size()) + ":" + *s;
            } else if (v->is_none()) {
                key += "n";
            } else {
                key += "d" + debug_text(*v);
            }
        } else {
            for (std::int64_t c : site)
                key += std::to_string(c) + ",";
        }
        key += ";";
    }
    return key;
}

std::string Evaluator::instance_name(std::uint64_t serial, std::uint64_t depth) const {
    std::string name = "#state:" + std::to_string(serial) + ":";
    for (const auto& [d, frame] : frames) {
        if (d >= depth)
            break;
        if (const Frame::Walk* w = frame.if_walk())
            name += "[" + frame_key(w->site, w->items) + "@" + std::to_string(w->occurrence) + "]";
    }
    return name;
}

} // namespace glimmer::eval
