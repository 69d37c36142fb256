// The session's side of the walk exchange: submitting jobs, taking in written names, merging
// news without letting a result computed from an older port value overwrite a newer one,
// and the operations that throw walked state away.
//
// Sections: pump and submission; absorbing writes; news; reset and retry; state queries;
// splicing walked lists.

#include <algorithm>

#include "eval/seed.h"
#include "log/timing.h"
#include "session/session.h"

namespace glimmer::session {

namespace {

bool meets(const eval::ReadSet& reads, const std::set<std::string>& names) {
    if (names.empty())
        return false;
    for (const std::string& n : reads)
        if (names.count(n))
            return true;
    return false;
}

bool is_limit_failure(const EvalResult& r) {
    return r.is_error() && r.error().limit;
}

} // namespace

// ---- Pump and submission -----------------------------------------------------------------

void Session::pump() {
    absorb_writes();
    // Taken in batches: the evaluation thread sends news of every root while this thread
    // applies them, and one lock per batch keeps the two from queueing on each other.
    for (auto batch = walker->news().take_all(); !batch.empty(); batch = walker->news().take_all())
        for (eval::WalkNews& news : batch)
            apply_news(std::move(news));
    // The evaluation thread ends only when its news cannot be sent, which the session never
    // causes; should it end all the same, the walk it held will never end on its own.
    if (in_flight && walker->news().closed())
        replace_walker();
    if (walk_wanted && !in_flight)
        submit_walk();
}

void Session::submit_walk() {
    // Each root once, at its first place. The lists are long in a large document (every
    // symbol, and a node for every view of a large scene): ids are checked off by index.
    std::vector<NodeId> roots;
    std::vector<bool> seen(graph.size());
    auto add = [&](NodeId id) {
        if (id >= seen.size())
            seen.resize(std::size_t(id) + 1);
        if (!seen[id]) {
            seen[id] = true;
            roots.push_back(id);
        }
    };
    for (NodeId id : wanted)
        add(id);
    for (NodeId id : wanted_last)
        add(id);
    for (const Symbol& s : symbols)
        add(s.node);

    walk_wanted = false;
    // A root already current at this revision is answered here from the memo, as the walk
    // would answer it: only the others travel to the evaluation thread. After an edit of a
    // large document those are the few definitions the edit reached, not every definition.
    std::vector<NodeId> walked;
    for (NodeId id : roots) {
        if (const EvalResult* r = eval.current(id))
            store_walked(id, *r);
        else
            walked.push_back(id);
    }
    eval::WalkJob job = eval::WalkJob::of(eval, shared_graph, std::move(walked));
    in_flight = InFlight{job.cancel, eval.revision, {}, InFlight::State::Running};
    walker->submit(std::move(job));
}

void Session::replace_walker() {
    log::record(log::Level::Error, "the evaluation thread stopped — a new one takes over");
    walker.reset();
    walker = eval::Walker::spawn(news_waker(waker_));
    in_flight.reset();
    walk_wanted = true;
}

void Session::abandon_walk() {
    if (!in_flight)
        return;
    in_flight->cancel->store(true);
    in_flight->state = InFlight::State::Abandoned;
}

// ---- Absorbing writes --------------------------------------------------------------------

void Session::absorb_writes() {
    std::set<std::string> written;
    written.swap(eval.written);
    if (written.empty())
        return;
    classify(written);
    if (in_flight) {
        in_flight->cancel->store(true);
        in_flight->written.insert(written.begin(), written.end());
    }
    walk_wanted = true;
}

// ---- News --------------------------------------------------------------------------------

void Session::apply_news(eval::WalkNews news) {
    if (const eval::WalkNews::Root* root = news.if_root()) {
        timing::add(timing::Stage::Evaluate, root->elapsed);
        if (!in_flight || in_flight->state == InFlight::State::Abandoned ||
            root->revision != in_flight->revision)
            return;
        const std::set<std::string>& r = in_flight->written;
        for (const eval::WalkMemo& m : root->memos) {
            if (meets(m.reads, r) || (!r.empty() && is_limit_failure(m.memo.result)))
                continue;
            eval.memo.set(m.node, m.memo);
            eval.reads.set(m.node, m.reads);
        }
        if (meets(root->reads, r) || root->result.is_cancelled() ||
            (!r.empty() && is_limit_failure(root->result)))
            return;
        store_walked(root->node, root->result);
        return;
    }

    const eval::WalkNews::Done& done = *news.if_done();
    if (!in_flight || done.revision != in_flight->revision)
        return;
    InFlight ended = std::move(*in_flight);
    in_flight.reset();
    if (ended.state != InFlight::State::Running || done.cancelled)
        return;
    if (ended.written.empty() && !done.instances.empty())
        eval.sweep_instances(done.instances);
    if (standing_due) {
        standing_due = false;
        announce();
    }
}

void Session::store_walked(NodeId root, const EvalResult& result) {
    node_results.insert_or_assign(root, result);
    named_results.resize(symbols.size());
    if (root < first_symbol_.size())
        for (std::uint32_t i = first_symbol_[root]; i != 0; i = next_symbol_[i - 1])
            named_results[i - 1] = result;
}

void Session::announce() {
    std::vector<log::Standing> now = standing();
    auto holds = [](const std::vector<log::Standing>& list, const log::Standing& p) {
        return std::any_of(list.begin(), list.end(), [&](const log::Standing& q) { return q.same_as(p); });
    };
    std::size_t cleared = 0;
    for (const log::Standing& old : standing_list)
        if (!holds(now, old))
            ++cleared;
    if (cleared == 1)
        log::record(log::Level::Info, "1 problem cleared");
    else if (cleared > 1)
        log::record(log::Level::Info, std::to_string(cleared) + " problems cleared");
    for (const log::Standing& p : now)
        if (!holds(standing_list, p))
            log::record(p.level, p.text, p.src);
    standing_list = std::move(now);
}

// ---- Reset and retry ---------------------------------------------------------------------

void Session::reset_state() {
    if (!state_dirty())
        return;
    std::size_t count = 0;
    for (const Symbol& s : symbols)
        if (s.port && s.port->state && !Symbol::is_synthetic(s))
            count += eval.ports.erase(s.name);
    seed_errors = eval::seed_missing_ports(graph, symbols, seed_order, eval);
    abandon_walk();
    walk_wanted = true;
    standing_due = true;
    log::record(log::Level::Info,
                count == 1 ? "reset 1 state port — state reads its initial"
                           : "reset " + std::to_string(count) + " state ports — state reads its initials");
}

bool Session::retry_due() const {
    bool any = std::any_of(eval.port_errors.begin(), eval.port_errors.end(),
                           [](const auto& kv) { return kv.second.limit; });
    if (!any)
        eval.memo.for_each([&](NodeId, const eval::Memo& m) { any = any || is_limit_failure(m.result); });
    return any;
}

void Session::retry() {
    if (!retry_due())
        return;
    eval.memo.erase_limit_failures();
    std::erase_if(eval.port_errors, [](const auto& kv) { return kv.second.limit; });
    seed_errors = eval::seed_missing_ports(graph, symbols, seed_order, eval);
    abandon_walk();
    walk_wanted = true;
    standing_due = true;
}

// ---- State queries -----------------------------------------------------------------------

bool Session::state_dirty() const {
    return !written_state().empty();
}

const EvalResult* Session::named(std::string_view name) const {
    for (std::size_t i = 0; i < symbols.size() && i < named_results.size(); ++i)
        if (symbols[i].name == name)
            return named_results[i] ? &*named_results[i] : nullptr;
    return nullptr;
}

std::vector<std::string_view> Session::written_state() const {
    std::vector<std::string_view> out;
    for (const Symbol& s : symbols)
        if (s.port && s.port->state && !Symbol::is_synthetic(s) && eval.committed.count(s.name))
            out.push_back(s.name);
    return out;
}

// ---- Splicing walked lists ---------------------------------------------------------------

std::vector<std::optional<EvalResult>> splice_walked(const std::optional<EvalResult>& result) {
    if (result && result->is_value())
        if (const auto* items = result->value().if_list()) {
            std::vector<std::optional<EvalResult>> out;
            out.reserve(items->size());
            for (const Value& v : *items)
                out.emplace_back(EvalResult(v));
            return out;
        }
    return {result};
}

} // namespace glimmer::session
