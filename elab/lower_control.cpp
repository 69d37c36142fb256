// Controls that carry their own writes (`tap`, `key`) and the attachment of controls to a
// view with `with`, held to the two rules of a host: within one gesture class its
// controls write disjoint ports, and one control claims each key.
//
// Sections:
//   Ports and key claims of a control node
//   Lowerer::write_pairs, Lowerer::control_config
//   Lowerer::lower_tap, Lowerer::lower_key
//   Lowerer::attach

#include "elab/lower.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace glimmer {

namespace {

// The registry always holds the rows of the controls this file builds; a missing one is
// a broken build, not a document problem.
const ViewSig& required_row(const char* name, const char* what) {
    const ViewSig* sig = views::view_sig(name);
    if (!sig) {
        std::fprintf(stderr, "internal error: %s\n", what);
        std::abort();
    }
    return *sig;
}

// The port name a write target stands for; none for a node that is no target.
std::optional<std::string> target_port(const Graph& g, NodeId n) {
    const Op& op = g.node(n);
    if (const auto* p = op.as<Op::Port>())
        return p->name;
    if (const auto* s = op.as<Op::State>())
        return "#state:" + std::to_string(s->serial);
    return std::nullopt;
}

// --- Ports and key claims ----------------------------------------------------------------

// A control node: an `Op::View` whose name's first registry row is a control.
const Op::View* as_control(const Graph& g, NodeId n) {
    const auto* v = g.node(n).as<Op::View>();
    if (!v)
        return nullptr;
    const ViewSig* sig = views::view_sig(v->name);
    return sig && sig->kind == SigKind::Control ? v : nullptr;
}

// The document ports a control writes, each once, in order: the ports among its
// configuration and, for `tap` and `key`, the targets of its writes. Body-local states
// are per instance and take no part.
std::vector<std::string> control_ports(const Graph& g, const Op::View& c) {
    std::vector<std::string> out;
    auto add = [&](NodeId n) {
        if (const auto* p = g.node(n).as<Op::Port>())
            if (std::find(out.begin(), out.end(), p->name) == out.end())
                out.push_back(p->name);
    };
    for (const auto& kv : c.config)
        add(kv.second);
    if (c.name == "tap" || c.name == "key")
        for (std::size_t i = 0; i < c.args.size(); i += 2)
            add(c.args[i]);
    return out;
}

struct Claim {
    std::string key;
    std::string claimant;
    bool by_key = false;
};

std::vector<Claim> key_claims(const Graph& g, const Op::View& c) {
    std::vector<Claim> out;
    if (c.name == "key") {
        for (const auto& kv : c.config)
            if (kv.first == "name")
                if (const auto* s = g.node(kv.second).as<Op::Str>())
                    out.push_back(Claim{s->text, "`key(\"" + s->text + "\")`", true});
    } else if (c.name == "nav") {
        for (const char* k : {"left", "right", "up", "down"})
            out.push_back(Claim{k, "`nav`, whose arrow handling is its claim", false});
    }
    return out;
}

const char* class_name(GestureClass c) {
    switch (c) {
    case GestureClass::Tap:
        return "tap";
    case GestureClass::Drag:
        return "drag";
    case GestureClass::Hover:
        return "hover";
    case GestureClass::Wheel:
        return "wheel";
    case GestureClass::Keys:
        return "keys";
    }
    return "?";
}

} // namespace

// --- Writes and configuration ------------------------------------------------------------

std::optional<std::vector<NodeId>> Lowerer::write_pairs(Graph& g, const std::string& control,
                                                        const std::vector<NamedExpr>& writes,
                                                        const Scope& scope, std::size_t line) {
    std::vector<NodeId> out;
    out.reserve(writes.size() * 2);
    std::unordered_set<std::string> seen;
    for (const auto& [target, value] : writes) {
        auto local = scope.find(target);
        NodeId t = local != scope.end() ? local->second : resolve_symbol(g, target, line);
        auto port = target_port(g, t);
        if (!port) {
            diag(line, "`" + control + "`: `" + target +
                           "` is not a port — a write names something declared with `port` or `state` (A1)");
            return std::nullopt;
        }
        if (!seen.insert(*port).second)
            diag(line, "a batch writes a port at most once — `" + *port + "` appears twice (A3)");
        out.push_back(t);
        out.push_back(lower(g, value, scope, line));
    }
    return out;
}

std::vector<std::pair<std::string, NodeId>> Lowerer::control_config(Graph& g, const ViewSig& sig,
                                                                    const std::vector<const Expr*>& zones,
                                                                    const Scope& scope, std::size_t line) {
    auto pairs = lower_config(g, sig, zones, scope, scope, line);
    std::erase_if(
        pairs, [&](const std::pair<std::string, NodeId>& kv) { return g.node(kv.second).is<Op::Absent>(); });
    return pairs;
}

// --- tap and key -------------------------------------------------------------------------

NodeId Lowerer::lower_tap(Graph& g, const Expr& e, const Scope& scope, std::size_t line) {
    const auto& tap = e.as<Expr::Tap>();
    const ViewSig& sig = required_row("tap", "the registry states tap");
    std::vector<const Expr*> zones;
    zones.reserve(tap.config.size());
    for (const Expr& z : tap.config)
        zones.push_back(&z);
    auto config = control_config(g, sig, zones, scope, line);
    auto writes = write_pairs(g, "tap", tap.writes, scope, line);
    if (!writes)
        return g.intern(Op{Op::Invalid{}});
    return g.intern(Op{Op::View{"tap", std::move(*writes), std::move(config), {}}});
}

NodeId Lowerer::lower_key(Graph& g, const Expr& e, const Scope& scope, std::size_t line) {
    const auto& w = e.as<Expr::Writes>();
    std::vector<const Expr*> zones;
    const Expr* head = w.head.get();
    while (const auto* c = head->get<Expr::Config>()) {
        zones.push_back(c->config.get());
        head = c->head.get();
    }
    // Collected outermost first; written innermost first.
    std::reverse(zones.begin(), zones.end());

    const auto* call = head->get<Expr::Call>();
    if (!call)
        return refuse(
            g, line,
            "the writes follow a control head — write `tap { … }` to fire on a tap, or `key(\"…\") { … }` "
            "to fire on its key");
    if (call->name != "key")
        return refuse(g, line,
                      "`" + call->name +
                          "`: the writes follow a control head — write `tap { … }` or `key(\"…\") { … }`");
    const ViewSig& sig = required_row("key", "the registry states key");
    if (call->args.size() != 1)
        return refuse(g, line, "`key` states its key alone — write `key(\"left\") { p <- e, … }`");
    const auto* lit = call->args.front().get<Expr::Str>();
    if (!lit)
        return refuse(
            g, line,
            "`key`: the key is a Str literal, checked where it stands — a computed name could not be held "
            "against the host's other claims");
    if (lit->text == "tab")
        return refuse(g, line,
                      "`key`: \"tab\" is reserved — focus owns it, walking the focusable views");
    const Param& name = sig.positional.front();
    if (std::find(name.choices.begin(), name.choices.end(), lit->text) == name.choices.end())
        return refuse(g, line,
                      "`key`: `name` is one of " + name.ty + ", and \"" + lit->text + "\" is none of them");

    auto writes = write_pairs(g, "key", w.writes, scope, line);
    if (!writes)
        return g.intern(Op{Op::Invalid{}});
    auto pairs = control_config(g, sig, zones, scope, line);
    std::vector<std::pair<std::string, NodeId>> config;
    config.reserve(pairs.size() + 1);
    config.emplace_back("name", g.intern(Op{Op::Str{lit->text}}));
    for (auto& kv : pairs)
        config.push_back(std::move(kv));
    return g.intern(Op{Op::View{"key", std::move(*writes), std::move(config), {}}});
}

// --- Lowerer::attach ---------------------------------------------------------------------

NodeId Lowerer::attach(Graph& g, NodeId host, const std::vector<NodeId>& controls, std::size_t line) {
    const auto* view = g.node(host).as<Op::View>();
    if (!view) {
        diag(line, "`with` attaches a control to a view, and this is not one");
        return host;
    }
    const ViewSig* row = views::view_sig(view->name);
    if (!row)
        return host;
    if (row->kind != SigKind::Host) {
        diag(line, "`" + view->name + "`: a control is attached to a view, never to another control");
        return host;
    }
    // Copies: interning the result may move the node table.
    Op::View out = *view;
    out.payload.insert(out.payload.end(), controls.begin(), controls.end());
    const std::string& name = out.name;

    // A long with-list of one control repeated would repeat one finding for every pair;
    // each finding is reported once per attachment.
    std::unordered_set<std::string> reported;
    auto report = [&](std::string msg) {
        if (reported.insert(msg).second)
            diag(line, std::move(msg));
    };

    // The rules hold the attached list as a whole, controls of earlier attachments included.
    std::vector<const Op::View*> attached;
    for (NodeId n : out.payload) {
        // A control refused where it was written has said why: it is not something else.
        if (g.node(n).is<Op::Invalid>())
            continue;
        const Op::View* c = as_control(g, n);
        if (!c)
            report("`" + name + "`: a with-chain holds controls, and this one holds something else");
        else
            attached.push_back(c);
    }
    // Ports as small numbers, so that the pairs below compare integers.
    std::vector<std::string> port_names;
    std::unordered_map<std::string, std::uint32_t> port_ids;
    std::vector<std::vector<std::uint32_t>> ports;
    ports.reserve(attached.size());
    for (const Op::View* c : attached) {
        std::vector<std::uint32_t> ids;
        for (std::string& p : control_ports(g, *c)) {
            auto [it, fresh] = port_ids.try_emplace(p, static_cast<std::uint32_t>(port_names.size()));
            if (fresh)
                port_names.push_back(std::move(p));
            ids.push_back(it->second);
        }
        ports.push_back(std::move(ids));
    }
    std::set<std::pair<GestureClass, std::vector<std::uint32_t>>> overlaps;

    for (GestureClass cls : {GestureClass::Tap, GestureClass::Drag, GestureClass::Hover, GestureClass::Wheel,
                             GestureClass::Keys}) {
        // A `key` control's claim is held by the key rule below.
        std::vector<const std::vector<std::uint32_t>*> in_class;
        for (std::size_t k = 0; k < attached.size(); ++k)
            if (attached[k]->name != "key" && views::view_sig(attached[k]->name)->has_gesture(cls))
                in_class.push_back(&ports[k]);
        for (std::size_t i = 0; i < in_class.size(); ++i) {
            const auto& earlier = *in_class[i];
            for (std::size_t j = i + 1; j < in_class.size(); ++j) {
                std::vector<std::uint32_t> both;
                for (std::uint32_t p : *in_class[j])
                    if (std::find(earlier.begin(), earlier.end(), p) != earlier.end())
                        both.push_back(p);
                if (both.empty() || !overlaps.emplace(cls, both).second)
                    continue;
                std::string shared;
                for (std::uint32_t p : both)
                    shared += (shared.empty() ? "" : "`, `") + port_names[p];
                report("`" + name + "`: two " + class_name(cls) + " controls both write `" + shared +
                       "` — within one gesture class the controls' ports are disjoint");
            }
        }
    }

    std::vector<Claim> claims;
    for (const Op::View* c : attached) {
        for (Claim& claim : key_claims(g, *c)) {
            auto earlier = std::find_if(claims.begin(), claims.end(),
                                        [&](const Claim& k) { return k.key == claim.key; });
            if (earlier == claims.end()) {
                claims.push_back(std::move(claim));
                continue;
            }
            if (!earlier->by_key && !claim.by_key)
                continue;
            report("`" + name + "`: \"" + claim.key + "\" is claimed twice — by " + earlier->claimant +
                   " and by " + claim.claimant +
                   " — and one control claims each key on a host; the same key on another view coexists, "
                   "since focus routes");
        }
    }

    return g.intern(Op{std::move(out)});
}

} // namespace glimmer
