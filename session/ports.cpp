// Gesture writes committed as one batch (the writer takes their way into the document's
// text), and the `--set` overrides that never reach the text.

#include <algorithm>
#include <set>

#include "eval/evaluator.h"
#include "session/aside.h"
#include "session/loader.h"
#include "session/session.h"
#include "session/value_alone.h"
#include "session/writer.h"
#include "syntax/literal.h"

namespace glimmer::session {

namespace {

std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

void Session::apply_controls(std::vector<std::pair<std::string, Ask>> requests) {
    std::vector<std::pair<std::string, Value>> writes;
    writes.reserve(requests.size());
    std::set<std::string> passing;
    for (auto& [port, ask] : requests) {
        if (ask.passing)
            passing.insert(port);
        switch (ask.kind()) {
        case Ask::Kind::Target:
            writes.emplace_back(port, target_value(std::get<Target>(ask.v)));
            break;
        case Ask::Kind::Value:
            writes.emplace_back(port, round_range_write(std::get<Value>(ask.v)));
            break;
        case Ask::Kind::Node: {
            const Ask::NodeAsk& n = std::get<Ask::NodeAsk>(ask.v);
            EvalResult r = eval_.eval_capped(loader_.program().graph, n.node);
            if (!r.is_value()) {
                const std::string why = r.is_error() ? r.error().display() : "cancelled";
                log::record(log::Level::Error, "`" + std::string(control_kind_name(n.control)) + "` writing `" +
                                                   port + "`: " + why);
                return;
            }
            writes.emplace_back(port, round_range_write(r.value()));
            break;
        }
        }
    }
    commit_ports(std::move(writes), passing);
}

void Session::commit_ports(std::vector<std::pair<std::string, Value>> writes, const std::set<std::string>& passing) {
    if (writes.empty())
        return;
    for (auto& [name, v] : writes)
        v = eval_.adapt_write(name, std::move(v));

    // The durable writes, in batch order: the symbol and the literal for the text.
    std::vector<std::pair<const Symbol*, std::string>> durable;
    for (const auto& [name, v] : writes) {
        if (eval::is_instance_port(name))
            continue;
        const Symbol* s = loader_.program().port_symbol(name);
        if (!s) {
            // A control painted before a reload can name a port the reload removed, or made
            // a binding.
            log::record(log::Level::Error,
                        "a gesture writes `" + name + "`, which the document no longer declares — its writes are dropped");
            return;
        }
        if (!is_durable(*s) || passing.count(name))
            continue;
        std::optional<std::string> lit = literal::value_literal(v);
        if (!lit) {
            log::record(log::Level::Error, "'" + name + "' is durable but the value has no literal form");
            return;
        }
        durable.emplace_back(s, std::move(*lit));
    }

    // The committed values, kept for the pending rewrites (the batch moves into the commit).
    std::unordered_map<std::string, Value> values;
    for (const auto& [s, lit] : durable)
        for (const auto& [name, v] : writes)
            if (name == s->name)
                values.emplace(name, v);

    // A hover's writes while a reload is under way, with the declarations they were made
    // against: the new program takes them as it takes pending rewrites (see `loaded`).
    // A later write of another kind to the same port is carried its own way.
    PendingMap passed;
    std::vector<std::string> set_aside;
    std::vector<std::string> gestured;
    if (reading())
        for (const auto& [name, v] : writes) {
            gestured.push_back(name);
            if (!passing.count(name)) {
                set_aside.push_back(name);
                continue;
            }
            if (const Symbol* s = loader_.program().port_symbol(name))
                if (auto line = declaration_text(loader_.text(), s->line))
                    passed.insert_or_assign(name, PendingWrite{std::move(*line), v});
        }

    if (auto r = eval_.commit(std::move(writes)); !r.ok()) {
        log::record(log::Level::Error, r.error());
        return;
    }
    // Counted once committed: the read under way tells which of them came after the text it
    // loads was saved.
    aside_.gestured(gestured);
    for (const std::string& name : set_aside)
        aside_.stop_carrying(name);
    for (auto& [name, w] : passed)
        aside_.carry(name, std::move(w));
    absorb_writes();
    if (durable.empty())
        return;

    writer_.send(durable, values);
}

void Session::flush() {
    writer_.flush();
}

bool Session::reset_ports() {
    if (!writer_.discard())
        return false;
    read_aside(true);
    return true;
}

Result<Unit, Msg> Session::set_ports(const std::vector<std::string>& overrides) {
    Result<Unit, Msg> out = Unit{};
    for (const std::string& o : overrides) {
        const std::size_t eq = o.find('=');
        if (eq == std::string::npos) {
            out = Msg("`--set " + o + "`: a port override is `--set name=value`");
            break;
        }
        const std::string name(trimmed(std::string_view(o).substr(0, eq)));
        const std::string_view value_text = std::string_view(o).substr(eq + 1);
        if (!loader_.program().port_symbol(name)) {
            std::vector<std::string> declared = ports_declared(loader_.program().symbols);
            std::string list;
            for (const std::string& p : declared)
                list += (list.empty() ? "" : ", ") + p;
            out = Msg("`" + name + "` is not a port — " +
                      (declared.empty() ? std::string("this document declares no ports")
                                        : "this document declares " + list));
            break;
        }
        Result<Value, std::string> r = value_alone(value_text, trimmed(value_text), eval_);
        if (!r.ok()) {
            out = Msg(r.error());
            break;
        }
        Value v = eval_.adapt_write(name, r.value());
        std::vector<std::pair<std::string, Value>> batch;
        batch.emplace_back(name, std::move(v));
        if (auto c = eval_.commit(std::move(batch)); !c.ok()) {
            out = Msg("`--set " + o + "`: " + c.error());
            break;
        }
    }
    // The names of the overrides committed so far, taken in once.
    absorb_writes();
    return out;
}

} // namespace glimmer::session
