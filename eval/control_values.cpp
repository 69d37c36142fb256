// Controls: `scrub`, `hover`, `pull`, `nav`, `tap` and `key` turned into control values that
// name the ports their gestures write. Nothing here writes a port: the window reads the
// control from its host and commits the writes itself.
//
// The steps run in a fixed order (ports, hint, axis, key name, writes, port value) so that a
// control failing on two counts always reports the same one.
#include "eval/interp_entries.h"
#include "eval/views.h"

#include <optional>
#include <string_view>

#include "base/budget.h"
#include "elab/graph.h"
#include "value/camera.h"
#include "value/convert.h"

namespace glimmer::eval {
namespace {

// The port a node writes: a document port by its name, a body-local state by the instance
// the frames now in force select, so that each item of a comprehension writes its own.
std::optional<std::string> written_port(const Evaluator& ev, const Graph& g, NodeId node) {
    const Op& op = g.node(node);
    if (const auto* p = op.as<Op::Port>())
        return p->name;
    if (const auto* s = op.as<Op::State>())
        return Interp::instance_name(ev, s->serial, s->depth);
    return std::nullopt;
}

// A control in the making, with the node evaluations its steps share.
struct Build {
    Evaluator& ev;
    const Graph& g;
    const std::string& name;
    ReadSet& reads;
    ControlVal c;

    // The value of a configuration node, or the result that ends the control.
    Result<Value, EvalResult> value_of(NodeId node) {
        EvalResult r = Interp::child(ev, g, node, reads);
        if (!r.is_value())
            return r;
        return std::move(r).take_value();
    }

    EvalResult refuse(std::string message) const { return fail(ticked(name) + ": " + message); }

    std::optional<EvalResult> hint(Config config) {
        const NodeId* node = entry(config, "hint");
        if (!node)
            return std::nullopt;
        auto v = value_of(*node);
        if (!v.ok())
            return std::move(v).error();
        const auto s = v->if_str();
        if (!s)
            return refuse("`hint` holds the footer's words, a Str — got " + v->type_name());
        c.hint = *s;
        return std::nullopt;
    }

    std::optional<EvalResult> axis(Config config) {
        const NodeId* node = entry(config, "axis");
        if (!node)
            return std::nullopt;
        auto v = value_of(*node);
        if (!v.ok())
            return std::move(v).error();
        const auto s = v->if_str();
        if (s && *s == "x") {
            c.axis = Dir::X;
            return std::nullopt;
        }
        if (s && *s == "y") {
            c.axis = Dir::Y;
            return std::nullopt;
        }
        const std::string got = s ? "\"" + std::string(*s) + "\"" : v->type_name();
        return refuse("axis names a screen direction (\"x\" \"y\"), got " + got);
    }

    std::optional<EvalResult> key_name(Config config) {
        const NodeId* node = entry(config, "name");
        if (!node)
            return refuse("the key it claims is required");
        auto v = value_of(*node);
        if (!v.ok())
            return std::move(v).error();
        if (!v->if_str())
            return refuse("`name` is a Str, got " + v->type_name());
        c.state.push_back(std::move(v).value());
        // A key's ports are the targets of its writes alone.
        c.ports.clear();
        return std::nullopt;
    }

    // Writes are stated as port, value, port, value, …; neither side is evaluated here: the
    // window evaluates the value nodes when the gesture fires.
    std::optional<EvalResult> writes(std::span<const NodeId> args) {
        if (args.size() % 2 != 0)
            return refuse("each port is followed by the value it takes");
        for (std::size_t k = 0; k + 1 < args.size(); k += 2) {
            const std::size_t number = k / 2 + 1;
            auto port = written_port(ev, g, args[k]);
            if (!port)
                return refuse("write " + std::to_string(number) + " names no port");
            c.ports.emplace_back(std::to_string(number), std::move(*port));
            c.writes.push_back(args[k + 1]);
        }
        return std::nullopt;
    }

    // Where a `pull` or `nav` gesture starts: the port's current value.
    std::optional<EvalResult> port_value(Config config) {
        const NodeId* node = entry(config, "port");
        if (!node)
            return refuse("port is required");
        auto v = value_of(*node);
        if (!v.ok())
            return std::move(v).error();
        const Value& value = *v;
        std::string_view wanted;
        if (c.kind == ControlKind::Pull) {
            if (auto iv = value::as_interval(value)) {
                c.state = {Value::real(iv->first), Value::real(iv->second)};
                return std::nullopt;
            }
            wanted = "Interval";
        } else if (c.axis) {
            if (auto f = value::as_frame(value)) {
                c.state = {Value::frame(f->lo, f->hi, f->scale)};
                return std::nullopt;
            }
            wanted = "Frame";
        } else {
            if (auto cam = value::as_camera(value)) {
                c.state = {cam->to_value()};
                return std::nullopt;
            }
            wanted = "Camera";
        }
        return refuse("port must conform to " + std::string(wanted) + ", got " + value.type_name());
    }
};

} // namespace

EvalResult control_view(Evaluator& ev, const Graph& g, const std::string& name, std::span<const NodeId> args,
                        std::span<const std::pair<std::string, NodeId>> config, ReadSet& reads) {
    auto kind = control_kind_named(name);
    if (!kind)
        return fail("unknown view constructor " + ticked(name));
    Build b{ev, g, name, reads, ControlVal{}};
    b.c.kind = *kind;
    const bool carries_writes = *kind == ControlKind::Tap || *kind == ControlKind::Key;

    for (const auto& [param, node] : config) {
        if (param == "hint")
            continue;
        if (auto port = written_port(ev, g, node))
            b.c.ports.emplace_back(param, std::move(*port));
    }
    if (auto r = b.hint(config))
        return std::move(*r);
    if (!carries_writes)
        if (auto r = b.axis(config))
            return std::move(*r);
    if (*kind == ControlKind::Key)
        if (auto r = b.key_name(config))
            return std::move(*r);
    if (carries_writes)
        if (auto r = b.writes(args))
            return std::move(*r);
    if (*kind == ControlKind::Pull || *kind == ControlKind::Nav)
        if (auto r = b.port_value(config))
            return std::move(*r);
    return Value::view(std::allocate_shared<const ViewVal>(glimmer::budget::Counting<ViewVal>(),
                                                           ViewVal{ViewVal::Control{std::move(b.c)}}));
}

} // namespace glimmer::eval
