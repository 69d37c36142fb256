// Registry forms: elements, view hosts, parameter-only controls and value constructors
// lowered against their row, the configuration zones of registry rows and of user
// functions, the defaults of left-out parameters, and product constructors.
//
// Sections:
//   Configuration walks shared by registry rows and declared keys
//   Lowerer::lower_sig and the canvas frames
//   Lowerer::lower_config, Lowerer::config_slots, Lowerer::decl_slots
//   Lowerer::fill_node
//   Lowerer::construct

#include "elab/lower.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <unordered_map>

#include "syntax/parser.h"

namespace glimmer {

namespace {

using Slots = std::vector<std::optional<NodeId>>;

std::string config_refusal(const std::string& name) {
    return "`" + name +
           "`: configuration is a Map whose keys elaboration can enumerate — a Map literal, a name bound to "
           "one, "
           "a selection among them with `if`, or an index into a list of them. A Map read from a port or a "
           "file "
           "states its keys too late to be checked against a signature";
}

// --- Configuration walks ----------------------------------------------------------------

// How one configuration is resolved against a list of keys: what a Map literal fills, and
// the node of a key that one side of a selection leaves out.
struct SlotRules {
    std::string name;
    // The walk indexes each result up to `count`, so `map` must return exactly this many slots.
    std::size_t count;
    // An empty slot in the result means that the Map does not state that key.
    std::function<Slots(const Op::Map&)> map;
    // Called only for a key that another side of the same selection states; a key stated nowhere
    // stays empty for the caller to settle.
    std::function<NodeId(std::size_t)> fill;
};

// Selections (`if`, an index into a list) are walked to the Maps they choose among. The
// graph is a DAG whose shared parts a tree walk would visit exponentially often, so each
// node is resolved once per walk; the walk's depth is bounded for the native stack.
class SlotWalk {
public:
    // The rules are kept by reference and must outlive the walk.
    SlotWalk(Lowerer& lw, Graph& g, const SlotRules& rules, std::size_t line)
        : lw_(lw), g_(g), rules_(rules), line_(line) {}

    // Empty results are remembered as well, so a refused Map reached along several paths is
    // diagnosed once. The memo entry is made only after the recursion returns, because resolving
    // the parts adds entries of its own.
    Slots resolve(NodeId zone, std::size_t depth = 0) {
        if (auto it = memo_.find(zone); it != memo_.end())
            return it->second;
        Slots out = resolve_fresh(zone, depth);
        memo_.emplace(zone, out);
        return out;
    }

private:
    Slots resolve_fresh(NodeId zone, std::size_t depth) {
        Slots slots(rules_.count);
        // Too deep a zone yields empty slots rather than a failure, so lowering goes on. The flag
        // keeps a wide selection from repeating the same message for each branch that reaches the
        // limit.
        if (depth >= CONFIG_NESTING_LIMIT) {
            if (!deep_reported_) {
                deep_reported_ = true;
                lw_.diag(line_, "`" + rules_.name + "`: configuration selects among Maps more than " +
                                    std::to_string(CONFIG_NESTING_LIMIT) +
                                    " selections deep — name the Maps and choose among them in fewer steps");
            }
            return slots;
        }
        // Copies: resolving the parts interns nodes, which may move the node table.
        Op op = g_.node(zone);
        if (const auto* map = op.as<Op::Map>())
            return rules_.map(*map);
        // Moves the selection from the Maps into each key. If `c` chooses between `{a: 1}` and
        // `{b: 2}`, slot `a` becomes `c` choosing 1 or the default of `a`, and slot `b` becomes
        // `c` choosing the default of `b` or 2.
        if (const auto* cond = op.as<Op::If>()) {
            Slots then_slots = resolve(cond->then, depth + 1);
            Slots else_slots = resolve(cond->else_, depth + 1);
            for (std::size_t j = 0; j < rules_.count; ++j) {
                // A key that neither side states must stay empty: filling it here would make a
                // default look like a stated value and override an earlier zone in `lower_config`.
                if (!then_slots[j] && !else_slots[j])
                    continue;
                NodeId t = then_slots[j] ? *then_slots[j] : rules_.fill(j);
                NodeId f = else_slots[j] ? *else_slots[j] : rules_.fill(j);
                slots[j] = g_.intern(Op{Op::If{cond->cond, t, f}});
            }
            return slots;
        }
        // Handles an index into a list of Maps by building one list per key. For `{a: 1}`, `{}`,
        // `{a: 3}` under index `i`, slot `a` becomes the list 1, default of `a`, 3 under the same
        // `i`.
        if (const auto* sub = op.as<Op::Subscript>()) {
            if (const auto* list = g_.node(sub->base).as<Op::List>()) {
                // `list` points into the graph's node table, unlike `op`, so its items are copied
                // before the recursion below can intern nodes.
                std::vector<NodeId> items = list->items;
                std::vector<Slots> per;
                per.reserve(items.size());
                for (NodeId item : items)
                    per.push_back(resolve(item, depth + 1));
                for (std::size_t j = 0; j < rules_.count; ++j) {
                    bool any =
                        std::any_of(per.begin(), per.end(), [&](const Slots& p) { return p[j].has_value(); });
                    if (!any)
                        continue;
                    std::vector<NodeId> nodes;
                    nodes.reserve(per.size());
                    // Each Map contributes one node, stated or filled, so the new list has the
                    // length and order of the old one and the unchanged selectors pick the
                    // matching value.
                    for (const Slots& p : per)
                        nodes.push_back(p[j] ? *p[j] : rules_.fill(j));
                    NodeId base = g_.intern(Op{Op::List{std::move(nodes)}});
                    slots[j] = g_.intern(Op{Op::Subscript{base, sub->sels}});
                }
                return slots;
            }
        }
        // Reached by whatever is not a Map, an `if` or an index into a List node, including an
        // index whose base is some other expression. The empty slots let the caller continue with
        // defaults.
        lw_.diag(line_, config_refusal(rules_.name));
        return slots;
    }

    Lowerer& lw_;
    Graph& g_;
    const SlotRules& rules_;
    std::size_t line_;
    // Valid for one walk only, since the slots depend on the rules' keys and defaults as well as
    // on the node.
    std::unordered_map<NodeId, Slots> memo_;
    bool deep_reported_ = false;
};

bool is_absent(const Graph& g, NodeId n) {
    return g.node(n).is<Op::Absent>();
}

} // namespace

// --- Lowerer::lower_sig --------------------------------------------------------------------

NodeId Lowerer::lower_sig(Graph& g, const ViewSig& sig, const std::vector<Expr>& args,
                          const std::vector<const Expr*>& zones, const Body* payload, const Scope* shared,
                          const Scope& scope, std::size_t line) {
    // Settles arity before anything is lowered, so a call that does not fit its signature is
    // refused without lowering its arguments. On success `bindings[i]` says where
    // `sig.positional[i]` comes from: an argument, the payload or its default.
    auto bound = views::resolve_cons(sig, args.size(), payload != nullptr);
    if (!bound)
        return refuse(g, line, bound.error());
    const std::vector<ParamBinding>& bindings = *bound;

    // Later arguments and defaults read earlier parameters by name: `fmt(at)` is the default
    // of `labels`' `strings`.
    Scope params = scope;
    std::vector<NodeId> positional;
    positional.reserve(sig.positional.size());
    for (std::size_t i = 0; i < sig.positional.size(); ++i) {
        const Param& p = sig.positional[i];
        NodeId node = std::visit(
            [&](const auto& how) -> NodeId {
                using T = std::decay_t<decltype(how)>;
                if constexpr (std::is_same_v<T, ParamBinding::Arg>) {
                    return lower(g, args[how.index], params, line);
                } else if constexpr (std::is_same_v<T, ParamBinding::Payload>) {
                    // A caller that has already lowered the payload's locals passes them as
                    // `shared`. Otherwise they are lowered here against `scope`, not `params`, so
                    // a payload does not see the parameter names.
                    std::optional<Scope> own;
                    if (!shared)
                        own = locals(g, *payload, scope, line);
                    const Scope& body_scope = shared ? *shared : *own;
                    std::vector<NodeId> values;
                    values.reserve(payload->values.size());
                    for (const Expr& v : payload->values)
                        values.push_back(lower(g, v, body_scope, line));
                    // The payload becomes a List even when it holds one value or none; the canvas
                    // case below relies on this to reach the elements.
                    return g.intern(Op{Op::List{std::move(values)}});
                } else {
                    return fill_node(g, p, params, line);
                }
            },
            bindings[i].how);
        // A node is pushed for left-out parameters too, so `positional` stays index for index with
        // `sig.positional`, and the name becomes visible only to the parameters after it.
        positional.push_back(node);
        params[p.name] = node;
    }

    // Must follow the loop above: the zones are read in the caller's `scope`, but keyword defaults
    // are lowered in `params` and may name any positional parameter.
    std::vector<std::pair<std::string, NodeId>> keyword = lower_config(g, sig, zones, scope, params, line);

    // Choices: a stated string literal must be one of the parameter's texts; a computed
    // string is left to evaluation.
    std::vector<std::string> bad;
    // Looks at the node itself or, for a list, at each direct item. Items that are not string
    // literals pass, and messages are gathered so that one call reports all its bad choices
    // together.
    auto check = [&](const Param& p, NodeId node) {
        if (p.choices.empty())
            return;
        std::vector<NodeId> looked = {node};
        if (const auto* list = g.node(node).as<Op::List>())
            looked = list->items;
        for (NodeId n : looked) {
            const auto* s = g.node(n).as<Op::Str>();
            if (s && std::find(p.choices.begin(), p.choices.end(), s->text) == p.choices.end())
                bad.push_back("`" + sig.name + "`: `" + p.name + "` is one of " + p.ty + ", and \"" +
                              s->text + "\" is none of them");
        }
    };
    for (std::size_t i = 0; i < sig.positional.size(); ++i)
        check(sig.positional[i], positional[i]);
    for (std::size_t j = 0; j < sig.keyword.size(); ++j)
        check(sig.keyword[j], keyword[j].second);
    // One bad choice makes the whole call Invalid, after each message has been reported.
    if (!bad.empty()) {
        for (std::string& m : bad)
            diag(line, std::move(m));
        return g.intern(Op{Op::Invalid{}});
    }

    switch (sig.kind) {
    case SigKind::Host: {
        if (sig.name == "canvas1d" || sig.name == "canvas2d") {
            // The frames a canvas leaves out default to its elements' data box.
            std::vector<std::pair<std::size_t, const char*>> frames;
            // Each pair gives the position of a frame parameter and the function that measures one
            // element along that axis.
            if (sig.name == "canvas1d")
                frames = {{0, "xextent"}};
            else
                frames = {{0, "xextent"}, {1, "yextent"}};
            // Relies on the elements being the last positional parameter of both canvas
            // signatures.
            NodeId elements = positional.back();
            for (const auto& [at, extent] : frames) {
                if (!is_absent(g, positional[at]))
                    continue;
                // Elements that are not a List node cannot be enumerated here, so the frame stays
                // Absent.
                const auto* list = g.node(elements).as<Op::List>();
                if (!list)
                    continue;
                if (list->items.empty())
                    return refuse(
                        g, line,
                        "`" + sig.name + "`: `" + sig.positional[at].name +
                            "` defaults to the elements' data box, and this one holds no elements — "
                            "state a range");
                // Copied because interning the calls below may move the node that `list` points
                // into.
                std::vector<NodeId> items = list->items;
                std::vector<NodeId> extents;
                extents.reserve(items.size());
                // With elements `e1` and `e2` and no second frame, position 1 of a `canvas2d`
                // becomes `extent` of the list `yextent(e1)`, `yextent(e2)`. A frame the call
                // states is left as it is.
                for (NodeId el : items)
                    extents.push_back(g.intern(Op{Op::Call{extent, {el}}}));
                NodeId all = g.intern(Op{Op::List{std::move(extents)}});
                positional[at] = g.intern(Op{Op::Call{"extent", {all}}});
            }
        }
        return g.intern(Op{Op::View{sig.name, std::move(positional), std::move(keyword), {}}});
    }
    case SigKind::Control: {
        if (sig.name == "key")
            return refuse(g, line,
                          "a `key` control carries its writes — write `key(\"left\") { p <- e, … }`");
        std::vector<std::pair<std::string, NodeId>> config;
        // A left-out positional parameter is dropped by its binding, not by its node, since
        // `positional[i]` may hold a filled default that is not Absent.
        for (std::size_t i = 0; i < sig.positional.size(); ++i) {
            if (std::holds_alternative<ParamBinding::Absent>(bindings[i].how))
                continue;
            const Param& p = sig.positional[i];
            const Op& op = g.node(positional[i]);
            // The test is on the lowered node, so a computed expression over a port is refused:
            // the control needs the Port or State itself to write to.
            if (p.port && !op.is<Op::Port>() && !op.is<Op::State>())
                return refuse(
                    g, line,
                    "`" + sig.name + "`: `" + p.name +
                        "` names the port this control writes — give it a name declared with `port` or "
                        "`state`");
            config.emplace_back(p.name, positional[i]);
        }
        // Keyword parameters are filtered by node instead, so a default with a value travels in
        // the control's configuration and only Absent ones are left out.
        for (auto& kv : keyword)
            if (!is_absent(g, kv.second))
                config.push_back(std::move(kv));
        return g.intern(Op{Op::View{sig.name, {}, std::move(config), {}}});
    }
    case SigKind::Element:
    case SigKind::Constructor:
        break;
    }
    // The call carries no parameter names: positional nodes come first, then keyword nodes in
    // signature order. Absent nodes are kept, because dropping one would shift the arguments after
    // it.
    std::vector<NodeId> all = std::move(positional);
    for (const auto& kv : keyword)
        all.push_back(kv.second);
    return g.intern(Op{Op::Call{sig.name, std::move(all)}});
}

// --- Configuration -----------------------------------------------------------------------

std::vector<std::pair<std::string, NodeId>> Lowerer::lower_config(Graph& g, const ViewSig& sig,
                                                                  const std::vector<const Expr*>& zones,
                                                                  const Scope& scope, const Scope& params,
                                                                  std::size_t line) {
    // Zones are merged key by key and a later one wins: `{a: 1, b: 2}` followed by `{b: 3}` gives
    // `a` 1 and `b` 3. Defaults wait until all zones are merged, so that they never replace a
    // stated value.
    Slots slots(sig.keyword.size());
    for (const Expr* z : zones) {
        NodeId zone = lower(g, *z, scope, line);
        Slots filled = config_slots(g, sig, zone, params, line);
        for (std::size_t j = 0; j < slots.size(); ++j)
            if (filled[j])
                slots[j] = filled[j];
    }
    // Holds one pair for each keyword parameter in signature order, which `lower_sig` relies on
    // when it pairs `sig.keyword[j]` with `keyword[j]`.
    std::vector<std::pair<std::string, NodeId>> out;
    out.reserve(sig.keyword.size());
    for (std::size_t j = 0; j < sig.keyword.size(); ++j) {
        const Param& p = sig.keyword[j];
        NodeId node;
        if (!slots[j]) {
            node = fill_node(g, p, params, line);
        } else if (g.node(*slots[j]).is<Op::None>()) {
            node = refuse(
                g, line,
                "`" + sig.name + "`: the keyword parameter `" + p.name +
                    "` reads `none` only where its signature declares `T|None`, and no signature does — "
                    "omit the key to take its default (R:absence-value)");
        } else {
            node = *slots[j];
        }
        out.emplace_back(p.name, node);
    }
    return out;
}

std::vector<std::optional<NodeId>> Lowerer::config_slots(Graph& g, const ViewSig& sig, NodeId zone,
                                                         const Scope& params, std::size_t line) {
    SlotRules rules;
    rules.name = sig.name;
    rules.count = sig.keyword.size();
    // `resolve_config` gives, for each keyword parameter, the position of its key in `map.keys` if
    // the Map states it, and the same position reads `map.values`. If it refuses the Map, none of
    // that Map's keys are taken.
    rules.map = [&](const Op::Map& map) {
        Slots slots(sig.keyword.size());
        auto resolved = views::resolve_config(sig, map.keys);
        if (!resolved) {
            diag(line, resolved.error());
            return slots;
        }
        for (std::size_t j = 0; j < slots.size(); ++j)
            if (auto at = (*resolved)[j].second)
                slots[j] = map.values[*at];
        return slots;
    };
    rules.fill = [&](std::size_t j) { return fill_node(g, sig.keyword[j], params, line); };
    // The lambdas hold this call's locals by reference, which is sound because the walk finishes
    // before the function returns.
    return SlotWalk(*this, g, rules, line).resolve(zone);
}

// The counterpart of `config_slots` for keys declared as name and expression pairs, such as a
// fold's `max_iter`. Keys left empty are returned empty, and the caller supplies their defaults:
// `lower_fold` interns its own bound when the slot is empty.
std::vector<std::optional<NodeId>> Lowerer::decl_slots(Graph& g, const std::string& callee,
                                                       const std::vector<std::pair<std::string, Expr>>& keys,
                                                       const Scope& defaults, std::size_t defaults_doc,
                                                       std::size_t defaults_line, NodeId zone,
                                                       std::size_t line) {
    SlotRules rules;
    rules.name = callee;
    rules.count = keys.size();
    rules.map = [&](const Op::Map& map) {
        Slots slots(keys.size());
        // The first undeclared key rejects the whole Map, so its declared keys are not taken
        // either and only one message is given for it.
        for (const std::string& k : map.keys) {
            bool declared =
                std::any_of(keys.begin(), keys.end(), [&](const auto& d) { return d.first == k; });
            if (declared)
                continue;
            std::vector<std::string> names;
            names.reserve(keys.size());
            for (const auto& d : keys)
                names.push_back(d.first);
            diag(line, "`" + callee + "` has no keyword parameter `" + k + "` — it declares " +
                           (names.empty() ? std::string("none") : views::backticked(names)));
            return slots;
        }
        for (std::size_t j = 0; j < keys.size(); ++j) {
            auto at = std::find(map.keys.begin(), map.keys.end(), keys[j].first);
            if (at != map.keys.end())
                slots[j] = map.values[static_cast<std::size_t>(at - map.keys.begin())];
        }
        return slots;
    };
    // A default belongs to the place that declares it, not to the call: it is lowered with the
    // declaring document as `cur`, in the `defaults` scope and at its own line. `cur` is then put
    // back, as the walk goes on in the caller's document.
    rules.fill = [&](std::size_t j) {
        std::size_t saved = cur;
        cur = defaults_doc;
        NodeId n = lower(g, keys[j].second, defaults, defaults_line);
        cur = saved;
        return n;
    };
    return SlotWalk(*this, g, rules, line).resolve(zone);
}

// --- Lowerer::fill_node ------------------------------------------------------------------

NodeId Lowerer::fill_node(Graph& g, const Param& p, const Scope& scope, std::size_t line) {
    // Literal defaults become nodes directly. A default given as text is parsed and lowered in
    // `scope`, which is how it can read earlier parameters, so callers must pass a scope that
    // already binds them.
    return std::visit(
        [&](const auto& d) -> NodeId {
            using T = std::decay_t<decltype(d)>;
            // This is the mark `is_absent` looks for: `lower_sig` uses it to find the frames to
            // derive and the control keys to omit.
            if constexpr (std::is_same_v<T, ParamDefault::Optional>) {
                return g.intern(Op{Op::Absent{}});
            } else if constexpr (std::is_same_v<T, ParamDefault::Required>) {
                // The binding of the call has refused it already.
                return g.intern(Op{Op::Invalid{}});
            } else if constexpr (std::is_same_v<T, ParamDefault::Real>) {
                return g.intern(Op{Op::Real{d.value}});
            } else if constexpr (std::is_same_v<T, ParamDefault::Int>) {
                return g.intern(Op{Op::Int{d.value}});
            } else if constexpr (std::is_same_v<T, ParamDefault::Str>) {
                return g.intern(Op{Op::Str{d.text}});
            } else if constexpr (std::is_same_v<T, ParamDefault::Bool>) {
                return g.intern(Op{Op::Bool{d.value}});
            } else {
                auto parsed = parser::parse_expr(d.text);
                if (!parsed)
                    return refuse(g, line,
                                  "the signature's default for `" + p.name + "`: " + parsed.error().msg);
                return lower(g, *parsed, scope, line);
            }
        },
        p.default_.v);
}

// --- Lowerer::construct ------------------------------------------------------------------

NodeId Lowerer::construct(Graph& g, const std::string& name, const Item& fiber, const std::vector<Expr>& args,
                          std::size_t nzones, const Body* payload, const Scope& scope, std::size_t line) {
    // Which fibers are declared belongs to each load.
    taint();
    // `item_fiber` below reads the item as a fiber, so the caller must have checked the tag.
    assert(item_tag(fiber) == ItemTag::Fiber);
    const auto& components = item_fiber(fiber).components;
    if (nzones > 0 || payload)
        return refuse(g, line,
                      "`" + name +
                          "`: a constructor's arguments are positional — it has no keyword parameters and "
                          "takes no payload");
    // Arity is checked before the arguments are lowered. For components `x` and `y` and three
    // arguments, the message shows `name(x, y)`, 2 expected and 3 stated.
    if (args.size() != components.size()) {
        std::string names;
        for (std::size_t i = 0; i < components.size(); ++i)
            names += (i ? ", " : "") + components[i].first;
        return refuse(g, line,
                      "`" + name + "` takes " + std::to_string(components.size()) + " component(s), `" +
                          name + "(" + names + ")`, and this call states " + std::to_string(args.size()));
    }
    // A declaration refused earlier has its diagnostic already.
    if (!g.fiber(name))
        return g.intern(Op{Op::Invalid{}});
    // Arguments all read the caller's `scope`; unlike in `lower_sig`, a component's name is not
    // visible to the arguments after it.
    std::vector<NodeId> nodes;
    nodes.reserve(args.size());
    for (const Expr& a : args)
        nodes.push_back(lower(g, a, scope, line));
    return g.intern(Op{Op::Call{name, std::move(nodes)}});
}

} // namespace glimmer
