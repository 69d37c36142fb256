#include "session/exchange.h"

// The session's side of the walk exchange: submitting jobs, taking in written names, merging
// news without letting a result computed from an older port value pass for a current one,
// and the scene's reads of walked results.
//
// Walks land. A write while a walk runs does not stop it: the roots the write does not reach
// land as current, and those it reaches land too, as the last known results that held views
// show, and are walked again by the next walk at the new revision. So a document whose
// evaluation takes longer than the interval between writes still shows a new picture after
// every walk, and a slow view never holds back a fast one. Only the roots nobody is shown
// are cut when a write reaches them: the next walk does them again anyway, and the picture
// waits for none of them.
//
// Sections: threads; pump and submission; taking in writes; news. The scene's reads of the
// results are in exchange_reads.cpp.

#include <algorithm>

#include "elab/graph.h"
#include "eval/evaluator.h"
#include "eval/walk.h"
#include "log/log.h"
#include "log/timing.h"
#include "session/program.h"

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

} // namespace

// Keeps a copy of `r` as the node's result. A kept result is replaced by a fresh copy moved
// in, never assigned over: a copy assignment would copy into a temporary and move it anyway.
void Exchange::keep_result(NodeId node, const EvalResult& r) {
    if (auto [at, fresh] = node_results_.try_emplace(node, r); !fresh)
        at->second = EvalResult(r);
}

// ---- Threads -----------------------------------------------------------------------------

Exchange::Exchange(eval::Evaluator& eval, const Program& doc, Changes& changes)
    : eval_(eval), doc_(doc), changes_(changes) {}

Exchange::~Exchange() = default;

Status<> Exchange::start(std::function<void()> news_waker) {
    news_waker_ = std::move(news_waker);
    Result<eval::Walker> w = eval::Walker::start(news_waker_);
    if (!w.ok())
        return std::move(w).error();
    walker_ = std::make_unique<eval::Walker>(std::move(w).value());
    shared_graph_ = doc_.graph.snapshot();
    return Unit{};
}

void Exchange::cancel() {
    for (std::optional<InFlight>* flight : {&in_flight_, &quick_flight_})
        if (*flight)
            (*flight)->cancel->store(true);
}

void Exchange::stop() {
    walker_.reset();
    quick_walker_.reset();
}

std::optional<eval::WalkNews> Exchange::next_news(Duration patience) {
    return walker_->news().recv_for(patience);
}

bool Exchange::walker_ended() const { return walker_->news().closed(); }

// ---- Pump and submission -----------------------------------------------------------------

void Exchange::pump(bool submit) {
    // Taken in batches: the evaluation thread sends news of every root while this thread
    // applies them, and one lock per batch keeps the two from queueing on each other.
    // News may change what the picture shows: the next turn builds it again.
    // An idle turn finds none, and asks first: an empty batch still allocates.
    while (walker_->news().waiting()) {
        changes_.touch();
        for (eval::WalkNews& news : walker_->news().take_all())
            apply_walk_news(in_flight_, std::move(news));
    }
    if (quick_walker_)
        while (quick_walker_->news().waiting()) {
            changes_.touch();
            for (eval::WalkNews& news : quick_walker_->news().take_all())
                apply_walk_news(quick_flight_, std::move(news));
        }
    // The evaluation thread ends only when its news cannot be sent, which the session never
    // causes; should it end all the same, the walk it held will never end on its own.
    if (in_flight_ && walker_->news().closed())
        replace_walker();
    if (quick_flight_ && quick_walker_->news().closed()) {
        quick_walker_.reset();
        quick_flight_.reset();
    }
    if (!submit)
        return;
    if (walk_wanted_ && !in_flight_)
        submit_walk();
    else if (walk_wanted_)
        submit_quick();
}

void Exchange::submit_quick() {
    // Only writes made since the walk in flight began leave its shown roots stale in it.
    if (quick_flight_ || quick_cost_ <= Duration::zero() || in_flight_->revision == eval_.revision)
        return;
    std::vector<NodeId> roots;
    for (const std::vector<NodeId>* list : {&wanted_, &wanted_last_})
        for (NodeId id : *list) {
            if (eval_.current(id) || std::find(roots.begin(), roots.end(), id) != roots.end())
                continue;
            auto cost = cost_.find(id);
            if (cost != cost_.end() && cost->second <= quick_cost_)
                roots.push_back(id);
        }
    if (roots.empty())
        return;
    // The first lane would compute these at its older revision: they are cut there.
    if (in_flight_->state == InFlight::State::Running)
        for (std::size_t i = 0; i < in_flight_->roots.size(); ++i)
            if (std::find(roots.begin(), roots.end(), in_flight_->roots[i]) != roots.end())
                in_flight_->cuts->cut(i);
    if (!quick_walker_) {
        Result<eval::Walker> lane = eval::Walker::start(news_waker_);
        if (!lane.ok()) {
            // One thread is enough to compute everything: the lane stays shut.
            log::record(log::Level::Warn, lane.error().text() + " — walks run on one thread");
            quick_cost_ = Duration::zero();
            return;
        }
        quick_walker_ = std::make_unique<eval::Walker>(std::move(lane).value());
    }
    eval::WalkJob job = eval::WalkJob::of(eval_, shared_graph_, roots);
    const std::size_t shown = roots.size();
    quick_flight_ =
        InFlight{job.cancel, job.cuts, std::move(roots), shown, eval_.revision, {}, InFlight::State::Running};
    quick_walker_->submit(std::move(job));
}

void Exchange::submit_walk() {
    // Each root once, at its first place. The lists are long in a large document (every
    // symbol, and a node for every view of a large scene): ids are checked off by index.
    std::vector<NodeId> roots;
    std::vector<bool> seen(doc_.graph.size());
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
    for (const std::vector<NodeId>* list : {&wanted_, &wanted_last_}) {
        std::vector<std::pair<std::chrono::nanoseconds, NodeId>> reached;
        for (NodeId id : *list)
            if (const eval::ReadSet* rs = eval_.reads.find(id); rs && meets(*rs, recent_writes_)) {
                auto cost = cost_.find(id);
                reached.emplace_back(cost == cost_.end() ? std::chrono::nanoseconds::max() : cost->second,
                                     id);
            }
        std::stable_sort(reached.begin(), reached.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& r : reached)
            add(r.second);
    }
    for (NodeId id : wanted_)
        add(id);
    for (NodeId id : wanted_last_)
        add(id);
    const std::size_t shown = roots.size();
    for (const Symbol& s : doc_.symbols)
        add(s.node);

    walk_wanted_ = false;
    recent_writes_.clear();
    // A root already current at this revision is answered here from the memo, as the walk
    // would answer it: only the others travel to the evaluation thread. After an edit of a
    // large document those are the few definitions the edit reached, not every definition.
    //
    // So is a definition nobody is shown whose memo no write since it was last confirmed
    // reaches (no port it read changed after that): the walk would only confirm it. After a
    // scrub's write to a large document, those are all the definitions that do not read the
    // scrubbed port. Instance ports are swept by what a walk touched, so while there are any
    // every such definition is walked, as are those the memo holds no read set for.
    const bool instances = std::any_of(eval_.ports.begin(), eval_.ports.end(),
                                       [](const auto& kv) { return eval::is_instance_port(kv.first); });
    auto stands = [&](NodeId root, const eval::Memo& m) {
        auto changed = [&](const std::string& name) {
            auto at = eval_.port_revs.find(name);
            return at != eval_.port_revs.end() && at->second > m.verified_at;
        };
        if (instances)
            return false;
        if (const auto* port = doc_.graph.node(root).as<Op::Port>(); port && changed(port->name))
            return false;
        const eval::ReadSet* rs = eval_.reads.find(root);
        return rs && std::none_of(rs->begin(), rs->end(), changed);
    };
    std::vector<NodeId> walked;
    std::size_t walked_shown = 0;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const NodeId root = roots[i];
        if (const eval::Memo* m = eval_.memo.find(root);
            m && (m->verified_at == eval_.revision || (i >= shown && stands(root, *m)))) {
            // Kept already when its value has not changed since it was last kept.
            if (!(root < landed_value_.size() && landed_value_[root] > m->changed_at))
                store_walked(root, m->result, eval_.revision);
            continue;
        }
        walked.push_back(roots[i]);
        if (i < shown)
            ++walked_shown;
    }
    eval::WalkJob job = eval::WalkJob::of(eval_, shared_graph_, walked);
    job.shown = walked_shown;
    in_flight_ = InFlight{job.cancel,     job.cuts, std::move(walked),       walked_shown,
                         eval_.revision, {},       InFlight::State::Running};
    walker_->submit(std::move(job));
}

void Exchange::replace_walker() {
    if (!walker_refused_)
        log::record(log::Level::Error, "the evaluation thread stopped — a new one takes over");
    Result<eval::Walker> fresh = eval::Walker::start(news_waker_);
    if (!fresh.ok()) {
        // The dead thread's walk stays in flight, so the next turn tries again; said once.
        if (!walker_refused_)
            log::record(log::Level::Error, fresh.error().text());
        walker_refused_ = true;
        return;
    }
    walker_refused_ = false;
    walker_ = std::make_unique<eval::Walker>(std::move(fresh).value());
    in_flight_.reset();
    walk_wanted_ = true;
    changes_.touch();
}

void Exchange::abandon_walk() {
    for (std::optional<InFlight>* flight : {&in_flight_, &quick_flight_})
        if (*flight) {
            (*flight)->cancel->store(true);
            (*flight)->state = InFlight::State::Abandoned;
        }
}

std::shared_ptr<const void> Exchange::loaded(std::shared_ptr<const Graph> published) {
    abandon_walk();
    shared_graph_ = published ? std::move(published) : doc_.graph.snapshot();
    auto old = std::make_shared<std::vector<std::optional<EvalResult>>>(std::move(named_results_));
    named_results_.clear();
    named_results_.resize(doc_.symbols.size());
    landed_value_.clear();
    problem_slots_.clear();
    for (std::size_t i = 0; i < doc_.symbols.size(); ++i)
        if (doc_.symbols[i].name == "main")
            problem_slots_.insert(i);
    walk_wanted_ = true;
    return old;
}

// ---- Taking in writes -------------------------------------------------------------------

void Exchange::note_writes(const std::set<std::string>& written) {
    for (std::optional<InFlight>* flight : {&in_flight_, &quick_flight_}) {
        if (!*flight)
            continue;
        InFlight& f = **flight;
        // What the scene shows is never cut: under a steady stream of writes it would never
        // land. A root nobody shows and the write reaches is worth nothing once done.
        if (f.state == InFlight::State::Running)
            for (std::size_t i = f.shown; i < f.roots.size(); ++i)
                if (const eval::ReadSet* rs = eval_.reads.find(f.roots[i]); rs && meets(*rs, written))
                    f.cuts->cut(i);
        f.written.insert(written.begin(), written.end());
    }
    recent_writes_.insert(written.begin(), written.end());
    walk_wanted_ = true;
}

// ---- News --------------------------------------------------------------------------------

Status<> Exchange::take_news(Duration patience) {
    std::optional<InFlight>& flight = in_flight_ ? in_flight_ : quick_flight_;
    if (!flight)
        return Unit{};
    eval::Walker& lane = in_flight_ ? *walker_ : *quick_walker_;
    std::optional<eval::WalkNews> news = lane.news().recv_for(patience);
    if (!news)
        return Error("the walk did not land");
    changes_.touch();
    apply_walk_news(flight, std::move(*news));
    return Unit{};
}

void Exchange::apply_news(eval::WalkNews news) {
    changes_.touch();
    apply_walk_news(in_flight_, std::move(news));
}

void Exchange::apply_walk_news(std::optional<InFlight>& flight, eval::WalkNews news) {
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
            if (!r.empty() && m.memo.result.is_limit_failure())
                continue;
            if (const eval::Memo* held = eval_.memo.find(m.node);
                held && held->verified_at >= m.memo.verified_at)
                continue;
            eval_.memo.set(m.node, m.memo);
            eval_.reads.set(m.node, m.reads);
        }
        if (root->result.is_cancelled() || (!r.empty() && root->result.is_limit_failure()))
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
    if (&flight == &quick_flight_ || ended.state != InFlight::State::Running || done.cancelled)
        return;
    if (ended.written.empty() && !done.instances.empty())
        eval_.sweep_instances(done.instances);
    if (completed_)
        completed_();
}

void Exchange::store_walked(NodeId root, const EvalResult& result, Revision revision) {
    Revision& at = landed_at_[root];
    if (at > revision && node_results_.count(root))
        return;
    at = revision;
    keep_result(root, result);
    if (root >= landed_value_.size())
        landed_value_.resize(std::max<std::size_t>(std::size_t(root) + 1, doc_.graph.size()));
    landed_value_[root] = result.is_value() ? revision + 1 : 0;
    named_results_.resize(doc_.symbols.size());
    doc_.each_symbol_of(root, [&](std::size_t i) {
        named_results_[i].emplace(result);
        if (result.is_error())
            problem_slots_.insert(i);
        else if (doc_.symbols[i].name != "main")
            problem_slots_.erase(i);
    });
}

} // namespace glimmer::session
