// Standing problems: what is wrong with the open document, built afresh whenever asked
// from the last load's diagnostics and seeding failures, the walked results of its
// definitions that may stand as problems (kept by the exchange as results land), and its
// agents' failures; and their announcement after a complete walk.

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "eval/views.h"
#include "session/agents.h"
#include "session/exchange.h"
#include "session/loader.h"
#include "session/session.h"
#include "session/writer.h"

namespace glimmer::session {

namespace {

std::uint32_t line_number(std::uint64_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? 0 : std::uint32_t(n);
}

} // namespace

std::vector<log::Standing> Session::standing() const {
    std::vector<log::Standing> out;
    // What is shown is not what the file holds until it can be read again: that comes first.
    if (const std::optional<std::string>& unread = loader_.read_failure())
        out.push_back({log::Level::Error, *unread, std::nullopt, 0});
    for (const Diag& d : loader_.diags()) {
        const std::uint32_t line = line_number(d.line);
        if (line > 0)
            out.push_back({log::Level::Error, "line " + std::to_string(line) + ": " + d.msg,
                           Src::quote(loader_.text(), line), line});
        else
            out.push_back({log::Level::Error, d.msg, std::nullopt, 0});
    }
    for (const std::string& e : loader_.seed_errors())
        out.push_back({log::Level::Error, e, std::nullopt, 0});
    for (const auto& [i, landed] : exchange_.apart()) {
        if (i >= loader_.program().symbols.size())
            break;
        if (!landed)
            continue;
        const Symbol& s = loader_.program().symbols[i];
        const EvalResult& r = *landed;
        const std::uint32_t line = line_number(s.line);
        if (r.is_error()) {
            // The diagnostic of a definition that did not elaborate already stands.
            if (r.error().kind == eval::ErrorKind::NotElaborated)
                continue;
            out.push_back({log::Level::Error, s.name + ": " + r.error().display(),
                           Src::quote(loader_.text(), line), line});
        } else if (r.is_value() && s.name == "main") {
            for (const std::string& f : eval::contained(eval_, r.value(), 0, &loader_.program().graph))
                out.push_back({log::Level::Error, s.name + ": " + f, Src::quote(loader_.text(), line), line});
        }
    }
    for (const AgentRt& a : agents_)
        if (a.failure && a.failure->kind == AgentFailure::Kind::Failed)
            out.push_back(
                {log::Level::Error, "agent " + a.def.identity + ": " + a.failure->text, std::nullopt, 0});
    // A pending value lost to an edit stands until the user has seen it.
    for (const std::string& lost : writer_.lost())
        out.push_back({log::Level::Error, lost, std::nullopt, 0});
    // Problems of equal line and text are one problem: two cells of `main` that fail alike,
    // from one failing definition they both read, stand and are announced once.
    std::unordered_set<std::string> seen;
    std::erase_if(out, [&](const log::Standing& p) {
        return !seen.insert(std::to_string(p.line) + ":" + p.text).second;
    });
    return out;
}

void Session::problems_seen() {
    if (writer_.forget_lost())
        touch();
}

std::vector<std::string> Session::problems() const {
    std::vector<std::string> out;
    for (log::Standing& p : standing())
        out.push_back(std::move(p.text));
    return out;
}

void Session::note_read_failure() {
    const std::optional<std::string>& now = loader_.read_failure();
    if (now == read_failure_noted_)
        return;
    // The loader logged the failure as it met it: it joins the announced problems at once,
    // so that the next announcement does not say it again. One that went away stays among
    // them until then, and that announcement counts it as cleared.
    if (now) {
        if (read_failure_noted_)
            std::erase_if(standing_list_, [&](const log::Standing& p) {
                return p.line == 0 && p.text == *read_failure_noted_;
            });
        standing_list_.insert(standing_list_.begin(), log::Standing{log::Level::Error, *now, std::nullopt, 0});
    }
    read_failure_noted_ = now;
    touch();
}

void Session::announce() {
    std::vector<log::Standing> now = standing();
    auto holds = [](const std::vector<log::Standing>& list, const log::Standing& p) {
        return std::any_of(list.begin(), list.end(), [&](const log::Standing& q) { return q.same_as(p); });
    };
    std::size_t cleared = 0;
    for (const log::Standing& old : standing_list_)
        if (!holds(now, old))
            ++cleared;
    if (cleared == 1)
        log::record(log::Level::Info, "1 problem cleared");
    else if (cleared > 1)
        log::record(log::Level::Info, std::to_string(cleared) + " problems cleared");
    // A lost value was logged as the load dropped it.
    const std::vector<std::string>& lost = writer_.lost();
    for (const log::Standing& p : now)
        if (!holds(standing_list_, p) && (p.line != 0 || std::find(lost.begin(), lost.end(), p.text) == lost.end()))
            log::record(p.level, p.text, p.src);
    standing_list_ = std::move(now);
}

} // namespace glimmer::session
