// The session's side of the walk exchange: submitting jobs, taking in written names, merging
// news without letting a result computed from an older port value pass for a current one,
// and the operations that throw walked state away.
//
// Walks land. A write while a walk runs does not stop it: the roots the write does not reach
// land as current, and those it reaches land too, as the last known results that held views
// show, and are walked again by the next walk at the new revision. So a document whose
// evaluation takes longer than the interval between writes still shows a new picture after
// every walk, and a slow view never holds back a fast one. Only the roots nobody is shown
// are cut when a write reaches them: the next walk does them again anyway, and the picture
// waits for none of them.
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

void Session::pump(bool submit) {
    absorb_writes();
    // Taken in batches: the evaluation thread sends news of every root while this thread
    // applies them, and one lock per batch keeps the two from queueing on each other.
    // News may change what the picture shows: the next turn builds it again.
    for (auto batch = walker->news().take_all(); !batch.empty(); batch = walker->news().take_all()) {
        touch();
        for (eval::WalkNews& news : batch)
            apply_walk_news(in_flight, std::move(news));
    }
    if (quick_walker)
        for (auto batch = quick_walker->news().take_all(); !batch.empty();
             batch = quick_walker->news().take_all()) {
            touch();
            for (eval::WalkNews& news : batch)
                apply_walk_news(quick_flight, std::move(news));
        }
    // The evaluation thread ends only when its news cannot be sent, which the session never
    // causes; should it end all the same, the walk it held will never end on its own.
    if (in_flight && walker->news().closed())
        replace_walker();
    if (quick_flight && quick_walker->news().closed()) {
        quick_walker.reset();
        quick_flight.reset();
    }
    if (!submit)
        return;
    if (walk_wanted && !in_flight)
        submit_walk();
    else if (walk_wanted)
        submit_quick();
}

void Session::submit_quick() {
    // Only writes made since the walk in flight began leave its shown roots stale in it.
    if (quick_flight || quick_cost <= Duration::zero() || in_flight->revision == eval.revision)
        return;
    std::vector<NodeId> roots;
    for (const std::vector<NodeId>* list : {&wanted, &wanted_last})
        for (NodeId id : *list) {
            if (eval.current(id) || std::find(roots.begin(), roots.end(), id) != roots.end())
                continue;
            auto cost = cost_.find(id);
            if (cost != cost_.end() && cost->second <= quick_cost)
                roots.push_back(id);
        }
    if (roots.empty())
        return;
    // The first lane would compute these at its older revision: they are cut there.
    if (in_flight->state == InFlight::State::Running)
        for (std::size_t i = 0; i < in_flight->roots.size(); ++i)
            if (std::find(roots.begin(), roots.end(), in_flight->roots[i]) != roots.end())
                in_flight->cuts->cut(i);
    if (!quick_walker) {
        Result<eval::Walker> lane = eval::Walker::start(news_waker(waker_));
        if (!lane.ok()) {
            // One thread is enough to compute everything: the lane stays shut.
            log::record(log::Level::Warn, lane.error().text() + " — walks run on one thread");
            quick_cost = Duration::zero();
            return;
        }
        quick_walker = std::move(lane).value();
    }
    eval::WalkJob job = eval::WalkJob::of(eval, shared_graph, roots);
    const std::size_t shown = roots.size();
    quick_flight =
        InFlight{job.cancel, job.cuts, std::move(roots), shown, eval.revision, {}, InFlight::State::Running};
    quick_walker->submit(std::move(job));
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
    // The views that read what was just written go first, the quickest of them first (by
    // their last evaluation): a dragged control's own view lands before a heavy view that
    // reads the same port, and before the others the scene wants. The late list holds the
    // views that contain others (whose cones take in their children): its reached roots
    // follow those of the early list, as the lists themselves do.
    for (const std::vector<NodeId>* list : {&wanted, &wanted_last}) {
        std::vector<std::pair<std::chrono::nanoseconds, NodeId>> reached;
        for (NodeId id : *list)
            if (const eval::ReadSet* rs = eval.reads.find(id); rs && meets(*rs, recent_writes_)) {
                auto cost = cost_.find(id);
                reached.emplace_back(cost == cost_.end() ? std::chrono::nanoseconds::max() : cost->second, id);
            }
        std::stable_sort(reached.begin(), reached.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& r : reached)
            add(r.second);
    }
    for (NodeId id : wanted)
        add(id);
    for (NodeId id : wanted_last)
        add(id);
    const std::size_t shown = roots.size();
    for (const Symbol& s : symbols)
        add(s.node);

    walk_wanted = false;
    recent_writes_.clear();
    // A root already current at this revision is answered here from the memo, as the walk
    // would answer it: only the others travel to the evaluation thread. After an edit of a
    // large document those are the few definitions the edit reached, not every definition.
    std::vector<NodeId> walked;
    std::size_t walked_shown = 0;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (const EvalResult* r = eval.current(roots[i])) {
            store_walked(roots[i], *r, eval.revision);
            continue;
        }
        walked.push_back(roots[i]);
        if (i < shown)
            ++walked_shown;
    }
    eval::WalkJob job = eval::WalkJob::of(eval, shared_graph, walked);
    job.shown = walked_shown;
    in_flight = InFlight{job.cancel, job.cuts, std::move(walked), walked_shown, eval.revision, {},
                         InFlight::State::Running};
    walker->submit(std::move(job));
}

void Session::replace_walker() {
    if (!walker_refused_)
        log::record(log::Level::Error, "the evaluation thread stopped — a new one takes over");
    Result<eval::Walker> fresh = eval::Walker::start(news_waker(waker_));
    if (!fresh.ok()) {
        // The dead thread's walk stays in flight, so the next turn tries again; said once.
        if (!walker_refused_)
            log::record(log::Level::Error, fresh.error().text());
        walker_refused_ = true;
        return;
    }
    walker_refused_ = false;
    walker = std::move(fresh).value();
    in_flight.reset();
    walk_wanted = true;
    touch();
}

void Session::abandon_walk() {
    for (std::optional<InFlight>* flight : {&in_flight, &quick_flight})
        if (*flight) {
            (*flight)->cancel->store(true);
            (*flight)->state = InFlight::State::Abandoned;
        }
}

// ---- Absorbing writes --------------------------------------------------------------------

void Session::absorb_writes() {
    std::set<std::string> written;
    written.swap(eval.written);
    if (written.empty())
        return;
    touch();
    classify(written);
    for (std::optional<InFlight>* flight : {&in_flight, &quick_flight}) {
        if (!*flight)
            continue;
        InFlight& f = **flight;
        // What the scene shows is never cut: under a steady stream of writes it would never
        // land. A root nobody shows and the write reaches is worth nothing once done.
        if (f.state == InFlight::State::Running)
            for (std::size_t i = f.shown; i < f.roots.size(); ++i)
                if (const eval::ReadSet* rs = eval.reads.find(f.roots[i]); rs && meets(*rs, written))
                    f.cuts->cut(i);
        f.written.insert(written.begin(), written.end());
    }
    recent_writes_.insert(written.begin(), written.end());
    walk_wanted = true;
}

// ---- News --------------------------------------------------------------------------------

void Session::apply_news(eval::WalkNews news) {
    touch();
    apply_walk_news(in_flight, std::move(news));
}

void Session::apply_walk_news(std::optional<InFlight>& flight, eval::WalkNews news) {
    if (eval::WalkNews::Batch* batch = news.if_batch()) {
        for (eval::WalkNews::Root& root : batch->roots)
            apply_walk_news(flight, eval::WalkNews{std::move(root)});
        return;
    }
    if (const eval::WalkNews::Root* root = news.if_root()) {
        timing::add(timing::Stage::Evaluate, root->elapsed);
        if (!flight || flight->state == InFlight::State::Abandoned || root->revision != flight->revision)
            return;
        // Entries computed before a write are true of the revision they carry: merged with
        // it, they are stale at the new one and computed again when next asked, and
        // meanwhile an unchanged operand below them spares that work. An entry never
        // replaces one the evaluator confirmed later.
        const std::set<std::string>& r = flight->written;
        for (const eval::WalkMemo& m : root->memos) {
            if (!r.empty() && is_limit_failure(m.memo.result))
                continue;
            if (const eval::Memo* held = eval.memo.find(m.node); held && held->verified_at >= m.memo.verified_at)
                continue;
            eval.memo.set(m.node, m.memo);
            eval.reads.set(m.node, m.reads);
        }
        if (root->result.is_cancelled() || (!r.empty() && is_limit_failure(root->result)))
            return;
        cost_[root->node] = root->elapsed;
        store_walked(root->node, root->result, root->revision);
        return;
    }

    const eval::WalkNews::Done& done = *news.if_done();
    if (!flight || done.revision != flight->revision)
        return;
    InFlight ended = std::move(*flight);
    flight.reset();
    // The quick lane walks a few shown roots: it ends no complete walk.
    if (&flight == &quick_flight || ended.state != InFlight::State::Running || done.cancelled)
        return;
    if (ended.written.empty() && !done.instances.empty())
        eval.sweep_instances(done.instances);
    if (standing_due) {
        standing_due = false;
        announce();
    }
}

void Session::store_walked(NodeId root, const EvalResult& result, Revision revision) {
    Revision& at = landed_at_[root];
    if (at > revision && node_results.count(root))
        return;
    at = revision;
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
    touch();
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
    touch();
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
