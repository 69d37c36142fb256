/*
 * Evaluates the initial expressions of ports and brings the evaluator's shared tables into line
 * with them: held values, recorded failures, committed outputs and the memos that read ports. The
 * full pass first drops whatever belongs to undeclared ports, then takes the names in the order
 * given, storing each value before evaluating the next so that a later initial can read an earlier
 * port. The other pass visits only names without a value and removes nothing. A failed initial
 * becomes a message and the loop goes on to the next name.
 */
#include "eval/seed.h"

#include <cassert>
#include <unordered_map>
#include <unordered_set>

#include "elab/elaborated.h"
#include "eval/evaluator.h"
#include "eval/interp_entries.h"

namespace glimmer::eval {
namespace {

// A held `state` value survives a reload while the new initial value is of the same kind.
bool same_kind(const Value& a, const Value& b) {
    using K = Value::Kind;
    // Int and Real count as one kind: a held Int 3 survives a new initial of 2.5.
    auto number = [](K k) { return k == K::Int || k == K::Real; };
    if (number(a.kind()) && number(b.kind()))
        return true;
    switch (a.kind()) {
    case K::Bool:
    case K::Str:
    case K::Array:
    case K::List:
    case K::None:
        return a.kind() == b.kind();
    // Kinds not listed never match, not even themselves, so such a held value gives way to the new
    // initial.
    default:
        return false;
    }
}

// The first symbol of each name in `names`. Keyed by those names alone: a generated
// document may hold a million bindings and a handful of ports.
std::unordered_map<std::string_view, const Symbol*> first_symbols(std::span<const Symbol> symbols,
                                                                  std::span<const std::string> names) {
    // The keys are views into `names`, which must outlive the map. A name with no symbol keeps its
    // nullptr, so callers test the pointer as well as the iterator.
    std::unordered_map<std::string_view, const Symbol*> out;
    if (names.empty())
        return out;
    out.reserve(names.size());
    for (const std::string& n : names)
        out.emplace(n, nullptr);
    // The first symbol wins even if it has no port; the callers then skip the name.
    for (const Symbol& s : symbols)
        if (auto it = out.find(s.name); it != out.end() && !it->second)
            it->second = &s;
    return out;
}

std::string initial_failure(const Symbol& s, const EvalError& e) {
    return "line " + std::to_string(s.line) + ": initial for `" + s.name + "`: " + e.display();
}

EvalResult initial(const Graph& g, const Symbol& s, Evaluator& ev) {
    EvalResult r = ev.eval_capped(g, s.port->init);
    // The seeding evaluator has no cancel flag, and deep cones are taken out inside `eval`.
    assert(!r.is_cancelled());
    // With asserts compiled out, a cancellation turns into an ordinary error here, since the
    // callers test only for an error before they read the value.
    if (r.is_cancelled())
        return fail("seeding was cancelled");
    return r;
}

} // namespace

std::vector<std::string> seed_ports(const Graph& g, std::span<const Symbol> symbols,
                                    std::span<const std::string> names, Evaluator& ev,
                                    std::set<std::string>* changed) {
    Tables& tables = Interp::tables(ev);
    auto note = [&](const std::string& name) {
        if (changed)
            changed->insert(name);
    };
    // Built from the symbols, not from `names`: a declared port left out of `names` keeps its
    // value.
    std::unordered_set<std::string_view> declared;
    for (const Symbol& s : symbols)
        if (s.port)
            declared.insert(s.name);

    // Ports the document no longer declares, every instance port among them.
    std::vector<std::string> gone;
    // Names are copied out first, because erasing inside this loop would invalidate its iterator.
    for (const auto& [name, value] : tables.ports)
        if (!declared.contains(name))
            gone.push_back(name);
    for (const std::string& name : gone) {
        tables.ports.erase(name);
        Interp::outputs(ev).committed.erase(name);
        ev.invalidate_port(name);
        note(name);
    }
    // A port may have a failure and no value, so failures need their own pass.
    std::erase_if(tables.port_errors, [&](const auto& kv) {
        if (declared.contains(kv.first))
            return false;
        note(kv.first);
        return true;
    });

    const auto first = first_symbols(symbols, names);
    std::vector<std::string> messages;
    for (const std::string& name : names) {
        auto it = first.find(name);
        if (it == first.end() || !it->second || !it->second->port)
            continue;
        const Symbol& s = *it->second;
        EvalResult r = initial(g, s, ev);
        auto held = tables.ports.find(name);
        // A failure leaves a held value in place and is recorded only when there is none; the
        // message goes out either way.
        if (r.is_error()) {
            messages.push_back(initial_failure(s, r.error()));
            if (held == tables.ports.end()) {
                tables.port_errors.insert_or_assign(name, r.error());
                note(name);
            }
            continue;
        }
        const Value& v = r.value();
        tables.port_errors.erase(name);
        // A state port holding 5 keeps it when the initial becomes 0, but a Str initial replaces
        // it. Ports that are not state take the new initial regardless.
        if (s.port->state && held != tables.ports.end() && same_kind(held->second, v))
            continue;
        // Must be compared before the assignment below, which overwrites the value `held` points
        // at.
        const bool value_changed = held == tables.ports.end() || !(held->second == v);
        tables.ports.insert_or_assign(name, v);
        Interp::outputs(ev).committed.erase(name);
        if (value_changed) {
            ev.invalidate_port(name);
            note(name);
        }
    }
    return messages;
}

std::vector<std::string> seed_missing_ports(const Graph& g, std::span<const Symbol> symbols,
                                            std::span<const std::string> names, Evaluator& ev) {
    Tables& tables = Interp::tables(ev);
    const auto first = first_symbols(symbols, names);
    std::vector<std::string> messages;
    for (const std::string& name : names) {
        // A port with only a recorded failure has no value, so its initial is tried again.
        if (tables.ports.contains(name))
            continue;
        auto it = first.find(name);
        if (it == first.end() || !it->second || !it->second->port)
            continue;
        const Symbol& s = *it->second;
        EvalResult r = initial(g, s, ev);
        if (r.is_error()) {
            messages.push_back(initial_failure(s, r.error()));
            tables.port_errors.insert_or_assign(name, r.error());
            continue;
        }
        tables.port_errors.erase(name);
        tables.ports.insert_or_assign(name, r.value());
        Interp::outputs(ev).committed.erase(name);
        // No comparison is needed: the port had no value before, so whatever read it must be
        // computed again.
        ev.invalidate_port(name);
    }
    return messages;
}

} // namespace glimmer::eval
