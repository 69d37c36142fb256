// Three small readings of the document besides the scene tree: the frame of a canvas axis,
// the `theme` map the painter takes its colours from, and the colour of the page the last
// scene of `main` stands on.

#include "session/scene.h"

#include <cmath>

#include "eval/evaluator.h"
#include "session/exchange.h"
#include "session/program.h"
#include "value/convert.h"
#include "value/display.h"
#include "value/fmt.h"
#include "value/typename.h"

namespace glimmer::session {

std::pair<std::optional<paint::Range>, bool> SceneBuilder::frame(NodeId view, const std::optional<Hold>& hold,
                                                                 NodeId node, std::string_view axis,
                                                                 std::vector<std::string>& problems) {
    Value v;
    const Value* held = nullptr;
    if (hold) {
        auto it = hold->values.find(node);
        if (it != hold->values.end())
            held = &it->second;
    }
    if (held) {
        v = *held;
    } else {
        EvalResult r = option(node);
        if (!r.is_value()) {
            // The main-thread evaluator has no cancel flag, so this is a failure.
            problems.push_back(r.is_error() ? r.error().display() : "cancelled");
            holds.forget_kept(view, node);
            return {std::nullopt, false};
        }
        v = r.value();
        holds.keep(view, node, v);
    }

    const std::optional<Value::Frame> f = value::as_frame(v);
    if (!f) {
        problems.push_back("`" + std::string(axis) + "`: expected something conforming to Frame, got " +
                           value::type_name(v));
        return {std::nullopt, false};
    }
    const bool log = f->scale == Scale::Log;
    double lo = f->lo, hi = f->hi;
    if (!std::isfinite(lo) || !std::isfinite(hi) || (log && !(lo > 0 && hi > 0))) {
        problems.push_back("`" + std::string(axis) + "`: [" + fmt::fmt_f64(lo) + ", " + fmt::fmt_f64(hi) +
                           "] is not displayable on a " + (log ? "log" : "linear") + " axis");
        return {std::nullopt, log};
    }
    // An empty frame is widened so that what it holds is drawn in the middle.
    if (lo == hi) {
        if (log) {
            lo /= 10;
            hi *= 10;
        } else {
            lo -= 1;
            hi += 1;
        }
    }
    return {paint::Range{lo, hi}, log};
}

std::optional<Value> SceneBuilder::theme() {
    if (!program.theme()) {
        theme_shown_.reset();
        return std::nullopt;
    }
    auto [r, held] = exchange.resolve_held(program.theme()->node, false);
    // A theme an edit made, not landed yet, shows the one that stood before: a frame between
    // is never in the default colours.
    if (!r || r->is_cancelled())
        return theme_shown_;
    if (r->is_value() && r->value().if_map())
        theme_shown_ = r->value();
    else
        theme_shown_.reset();
    return theme_shown_;
}

std::optional<paint::Rgb> SceneBuilder::ground() { return ground_; }

} // namespace glimmer::session
