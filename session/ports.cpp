// Gesture writes committed as one batch, their way into the document text (at once, or as
// pending rewrites until a flush), and the `--set` overrides that never reach the text.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "elab/gather.h"
#include "session/session.h"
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

std::size_t line_breaks(std::string_view s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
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
            EvalResult r = eval.eval_capped(graph, n.node);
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
        v = eval.adapt_write(name, std::move(v));

    // The durable writes, in batch order: the symbol and the literal for the text.
    std::vector<std::pair<const Symbol*, std::string>> durable;
    for (const auto& [name, v] : writes) {
        if (eval::is_instance_port(name))
            continue;
        const Symbol* s = find_symbol(symbols, name);
        if (!s) {
            // A control painted before a reload can name a port the reload removed.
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

    if (auto r = eval.commit(std::move(writes)); !r.ok()) {
        log::record(log::Level::Error, r.error());
        return;
    }
    absorb_writes();
    if (durable.empty())
        return;

    if (eager) {
        std::vector<Rewrite> rewrites;
        for (const auto& [s, lit] : durable)
            rewrites.push_back(Rewrite{s->line, lit});
        // A drag writes at every turn: it does not wait for a busy document, the rewrites
        // wait instead and are tried again once it may have fallen quiet.
        auto r = write_back(rewrites, std::chrono::milliseconds(0));
        if (r.ok() && (*r == WriteOutcome::Kind::Written || *r == WriteOutcome::Kind::Unchanged)) {
            // What these ports waited to write is older than what was just written.
            for (const auto& [s, lit] : durable)
                pending.erase(s->name);
            return;
        }
        if (!r.ok())
            log::record(log::Level::Error, "text write-back failed: " + r.error());
        else if (*r == WriteOutcome::Kind::Busy)
            write_retry = clock() + QUIET_FOR;
        // The disk holds text this session has not read, another program is writing it, or
        // the write failed: the values wait as pending rewrites, and the next load judges
        // them against the disk.
    }
    for (const auto& [s, lit] : durable) {
        std::optional<std::string> line = declaration_text(text, s->line);
        if (!line) {
            log::record(log::Level::Error, "'" + s->name + "' declares outside the text it rewrites");
            continue;
        }
        pending.insert_or_assign(s->name, PendingWrite{std::move(*line), values.at(s->name)});
        touch();
    }
}

Value Session::range_value(const std::string& port, double lo, double hi) const {
    auto it = eval.ports.find(port);
    return session::range_value(it == eval.ports.end() ? nullptr : &it->second, lo, hi);
}

std::vector<std::pair<std::string, Value>> Session::nav_writes(const std::vector<NavWrite>& writes) const {
    return session::nav_writes(writes, eval.ports);
}

Result<WriteOutcome::Kind, Msg> Session::write_back(const std::vector<Rewrite>& rewrites,
                                                    std::chrono::milliseconds wait) {
    if (rewrites.empty())
        return WriteOutcome::Kind::Unchanged;
    // How many lines each rewritten declaration gains (or loses) once it is written.
    std::map<std::size_t, std::ptrdiff_t> shift_at;
    for (const Rewrite& r : rewrites) {
        auto end = declaration_end(text, r.line);
        if (!end)
            continue;
        shift_at[r.line] = static_cast<std::ptrdiff_t>(line_breaks(r.literal)) -
                           static_cast<std::ptrdiff_t>(*end - r.line);
    }
    auto out = session::write_back(path, text, rewrites, Quiet{last_write, wait});
    if (!out.ok())
        return out.error();
    if (out->kind != WriteOutcome::Kind::Busy)
        busy_said = false;
    switch (out->kind) {
    case WriteOutcome::Kind::Written:
        touch();
        text = std::move(out->text);
        last_write = out->state;
        // The watcher's event for this write finds `text` unchanged and loads nothing, so the
        // symbols' lines must follow a value that now spans fewer (or more) lines.
        for (Symbol& s : symbols) {
            std::ptrdiff_t shift = 0;
            for (const auto& [line, by] : shift_at) {
                if (line >= s.line)
                    break;
                shift += by;
            }
            if (shift != 0 && s.line != 0)
                s.line = static_cast<std::uint64_t>(static_cast<std::ptrdiff_t>(s.line) + shift);
        }
        break;
    case WriteOutcome::Kind::DiskChanged:
        log::record(log::Level::Warn, std::string(DISK_CHANGED_MSG));
        break;
    case WriteOutcome::Kind::Busy:
        // Said once while the other program goes on writing, however often a drag tries.
        if (!busy_said)
            log::record(log::Level::Warn, std::string(BUSY_MSG));
        busy_said = true;
        break;
    case WriteOutcome::Kind::Unchanged:
        break;
    }
    return out->kind;
}

void Session::write_pending(std::chrono::milliseconds wait, Duration patience) {
    using namespace std::chrono_literals;
    if (pending.empty())
        return;
    PendingMap taken;
    taken.swap(pending);
    touch();
    // Another program writing the document is given a moment to finish; the rewrites are
    // written after it when it does.
    const Instant give_up = std::chrono::steady_clock::now() + patience;
    auto r = write_back(flush_rewrites(taken, symbols), wait);
    while (r.ok() && *r == WriteOutcome::Kind::Busy && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        r = write_back(flush_rewrites(taken, symbols), wait);
    }
    if (r.ok() && (*r == WriteOutcome::Kind::Written || *r == WriteOutcome::Kind::Unchanged))
        return;
    if (!r.ok())
        log::record(log::Level::Error, "text write-back failed: " + r.error());
    // Not written: the rewrites wait again (a newer one of the same port wins), for the next
    // load to judge or the next flush to write.
    for (auto& [name, write] : taken)
        pending.try_emplace(name, std::move(write));
    if (r.ok() && *r == WriteOutcome::Kind::Busy && eager)
        write_retry = clock() + QUIET_FOR;
}

void Session::flush() { write_pending(QUIET_FOR, FLUSH_PATIENCE); }

void Session::retry_writes() {
    if (!write_retry || clock() < *write_retry)
        return;
    write_retry.reset();
    write_pending(std::chrono::milliseconds(0), Duration::zero());
}

void Session::reset_ports() {
    if (pending.empty())
        return;
    const std::size_t n = pending.size();
    pending.clear();
    touch();
    log::record(log::Level::Info, n == 1 ? std::string("discarded 1 pending rewrite — the document reads the disk")
                                         : "discarded " + std::to_string(n) +
                                               " pending rewrites — the document reads the disk");
    reload();
}

std::vector<std::string> Session::pending_ports() const {
    return session::pending_ports(pending, symbols);
}

std::vector<std::string> Session::ports_declared() const {
    return session::ports_declared(symbols);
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
        const Symbol* s = find_symbol(symbols, name);
        if (!s || !s->port) {
            std::vector<std::string> declared = ports_declared();
            std::string list;
            for (const std::string& p : declared)
                list += (list.empty() ? "" : ", ") + p;
            out = Msg("`" + name + "` is not a port — " +
                      (declared.empty() ? std::string("this document declares no ports")
                                        : "this document declares " + list));
            break;
        }
        // The value alone, in a workspace of its own: it sees the builtins, never the
        // document's names.
        const std::string shown(trimmed(value_text));
        Graph g;
        Workspace ws = graph::gather("<--set>", "_set = " + std::string(value_text) + "\n");
        Elaborated el = graph::elaborate(ws, g);
        if (!ws.diags.empty() || !el.diags.empty()) {
            out = Msg("`" + shown + "`: " + (ws.diags.empty() ? el.diags : ws.diags).front().msg);
            break;
        }
        const Symbol* set = find_symbol(el.symbols, "_set");
        if (!set) {
            out = Msg("no value");
            break;
        }
        eval::Evaluator fresh(eval.limits(), {});
        EvalResult r = fresh.eval(g, set->node);
        if (!r.is_value()) {
            out = Msg("`" + shown + "`: " + (r.is_error() ? r.error().display() : std::string("cancelled")));
            break;
        }
        Value v = eval.adapt_write(name, r.value());
        std::vector<std::pair<std::string, Value>> batch;
        batch.emplace_back(name, std::move(v));
        if (auto c = eval.commit(std::move(batch)); !c.ok()) {
            out = Msg("`--set " + o + "`: " + c.error());
            break;
        }
    }
    // The names of the overrides committed so far, taken in once.
    absorb_writes();
    return out;
}

} // namespace glimmer::session
