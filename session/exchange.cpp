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
// Nor does a load stop a walk, unless it replaced a fiber (and with it every memo): an edit
// while a slow definition computes would otherwise throw its work away, and an editor that
// saves as the user types would never let it finish. A node is the same expression in every
// load, so what the walk finds for a node that reads none of the ports the load changed is
// what a walk of the new document would find. The roots the load reaches or leaves unasked
// are cut; everything else lands, and the walk the load wants takes it up from the memo.
//
// Sections: threads; pump and submission; taking in writes; news. The scene's reads of the
// results are in exchange_reads.cpp.

#include <algorithm>
#include <limits>
#include <unordered_set>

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

// Those of `nodes` that no definition of `symbols` is or reads through any chain of inputs.
// Every input of a node has a smaller id than the node, so one pass down from the largest
// definition marks all they read, and it ends at the smallest of `nodes`.
std::vector<NodeId> unread_by(const Graph& g, const std::vector<Symbol>& symbols,
                              const std::vector<NodeId>& nodes) {
    if (nodes.empty())
        return {};
    const NodeId lo = *std::min_element(nodes.begin(), nodes.end());
    std::size_t top = 0;
    std::vector<bool> read(g.size() > lo ? g.size() - lo : 0);
    for (const Symbol& s : symbols)
        if (s.node >= lo && s.node < g.size()) {
            read[s.node - lo] = true;
            top = std::max(top, std::size_t(s.node) + 1);
        }
    for (std::size_t id = top; id-- > lo;)
        if (read[id - lo])
            graph::for_each_child(g.node(NodeId(id)), [&](NodeId c) {
                if (c >= lo)
                    read[c - lo] = true;
            });
    std::vector<NodeId> out;
    for (NodeId n : nodes)
        if (n - lo >= read.size() || !read[n - lo])
            out.push_back(n);
    return out;
}

} // namespace

// Keeps a copy of `r` as the node's result. A kept result is replaced by a fresh copy moved
// in, never assigned over: a copy assignment would copy into a temporary and move it anyway.
void Exchange::keep_result(NodeId node, const EvalResult& r) {
    if (auto [at, fresh] = node_results_.try_emplace(node, r); !fresh)
        at->second = EvalResult(r);
}

namespace {

// The slot of `node` in a table by node id, the table grown first to the graph's size.
template <typename T> T& slot_of(std::vector<T>& table, NodeId node, std::size_t graph_size) {
    if (node >= table.size())
        grow_to(table, std::max<std::size_t>(std::size_t(node) + 1, graph_size));
    return table[node];
}

} // namespace

bool Exchange::wanted_now(NodeId node) const {
    auto in = [&](const std::vector<NodeId>& list, const std::vector<std::uint32_t>& at) {
        if (node >= at.size())
            return false;
        const std::uint32_t k = at[node];
        return k != 0 && k <= list.size() && list[k - 1] == node;
    };
    return in(wanted_, wanted_at_) || in(wanted_last_, wanted_last_at_);
}

std::optional<std::chrono::nanoseconds> Exchange::cost_of(NodeId node) const {
    if (node >= cost_.size() || cost_[node] == 0)
        return std::nullopt;
    return std::chrono::nanoseconds(cost_[node] - 1);
}

void Exchange::note_landed(NodeId node, Revision revision) {
    slot_of(landed_at_, node, doc_.graph.size()) = revision + 1;
}

// ---- Threads -----------------------------------------------------------------------------

Exchange::Exchange(eval::Evaluator& eval, const Program& doc, Changes& changes,
                   const std::function<void(NodeId)>& before_compute, const Switches& switches,
                   Counters& counters)
    : eval_(eval), doc_(doc), changes_(changes), switches_(switches), counters_(counters),
      scope_(doc, eval, switches, counters), before_compute_(before_compute) {}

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
        scope_.lose_settled();
    }
    if (!submit)
        return;
    if (walk_wanted_ && !in_flight_ && !(quick_flight_ && quick_flight_->beside_kept))
        submit_walk();
    else if (walk_wanted_ && in_flight_)
        submit_quick();
}

void Exchange::submit_quick() {
    // Only writes made since the walk in flight began, or a load it outlived, leave its
    // shown roots stale in it. After a load the walk goes on with work kept from the last
    // document, which the shown views mostly do not need (the rest of a large document's
    // first walk): what is shown now goes out beside it, however long it takes.
    const bool after_load = in_flight_->outlived_load && switches_.shown_beside_kept;
    if (quick_flight_ || quick_cost_ <= Duration::zero() ||
        (!after_load && in_flight_->revision == eval_.revision()))
        return;
    // A shown root the walk in flight still lands (among the roots the scene wanted when it
    // went out, neither landed nor cut) is left to it.
    const InFlight& f = *in_flight_;
    auto lands_there = [&](NodeId id) {
        for (std::size_t i = f.landed; i < f.shown && i < f.roots.size(); ++i)
            if (f.roots[i] == id && !f.cuts->is_cut(i))
                return true;
        return false;
    };
    std::vector<NodeId> roots;
    for (const std::vector<NodeId>* list : {&wanted_, &wanted_last_})
        for (NodeId id : *list) {
            if (eval_.current(id) || landed_this_revision(id) ||
                std::find(roots.begin(), roots.end(), id) != roots.end() || (after_load && lands_there(id)))
                continue;
            if (auto cost = cost_of(id); after_load || (cost && *cost <= quick_cost_))
                roots.push_back(id);
        }
    if (roots.empty())
        return;
    // The kept walk computing what the shown roots read is doing their work already: they
    // wait for it, as a walk of them would. So is one that has begun a root they read and
    // not yet landed it: the root runs, or its news is on its way, and a walk beside it
    // would compute it again. Not one whose quick root's news waits in a batch behind a
    // slow root (see `RootCuts::batched`): computing it again costs less than that wait;
    // nor one of an abandoned walk, whose news is dropped.
    if (after_load) {
        std::vector<NodeId> doing;
        if (f.cuts->computing() != eval::RootCuts::NOTHING)
            doing.push_back(f.cuts->computing());
        if (f.state == InFlight::State::Running)
            for (std::size_t i = f.landed, begun = std::min(f.cuts->begun(), f.roots.size()); i < begun; ++i)
                if (!f.cuts->is_cut(i) && !f.cuts->batched(i))
                    doing.push_back(f.roots[i]);
        if (reads(roots, doing))
            return;
    }
    // The first lane would compute these at its older revision: they are cut there.
    if (in_flight_->state == InFlight::State::Running)
        cut_roots(*in_flight_, roots, 0);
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
    job.kept = asked_;
    job.before_compute = before_compute_;
    const std::size_t shown = roots.size();
    quick_flight_ = InFlight{.cancel = job.cancel,
                             .cuts = job.cuts,
                             .roots = std::move(roots),
                             .shown = shown,
                             .revision = eval_.revision()};
    if (after_load) {
        quick_flight_->beside_kept = true;
        ++counters_.shown_beside_kept;
    }
    quick_walker_->submit(std::move(job));
}

bool Exchange::reads(const std::vector<NodeId>& roots, std::vector<NodeId> nodes) const {
    if (nodes.empty())
        return false;
    std::sort(nodes.begin(), nodes.end());
    // Every input of a node has a smaller id than the node: the search stops below the
    // least of `nodes`.
    const NodeId least = nodes.front();
    std::unordered_set<NodeId> seen;
    std::vector<NodeId> stack;
    for (NodeId r : roots)
        if (r >= least && seen.insert(r).second)
            stack.push_back(r);
    while (!stack.empty()) {
        const NodeId at = stack.back();
        stack.pop_back();
        if (std::binary_search(nodes.begin(), nodes.end(), at))
            return true;
        if (at >= doc_.graph.size())
            continue;
        graph::for_each_child(doc_.graph.node(at), [&](NodeId c) {
            if (c >= least && seen.insert(c).second)
                stack.push_back(c);
        });
    }
    return false;
}

void Exchange::Roots::add(NodeId id) {
    if (id >= seen.size())
        seen.resize(std::size_t(id) + 1);
    if (!seen[id]) {
        seen[id] = true;
        order.push_back(id);
    }
}

void Exchange::submit_walk() {
    const bool instances = eval_.holds_instance_ports();
    Roots roots = shown_roots();
    // Then the definitions the scope considers: after a load, those it can have changed;
    // after writes, when every other definition is settled, those the writes reach and
    // those the walks since left unsettled; otherwise every one.
    if (const std::optional<std::vector<std::size_t>> slots = scope_.next(instances, recent_writes_)) {
        for (std::size_t i : *slots)
            if (i < doc_.symbols.size())
                roots.add(doc_.symbols[i].node);
    } else {
        for (const Symbol& s : doc_.symbols)
            roots.add(s.node);
    }
    walk_wanted_ = false;
    after_load_ = false;
    recent_writes_.clear();
    auto [walked, walked_shown] = unanswered(roots, instances);
    eval::WalkJob job = eval::WalkJob::of(eval_, shared_graph_, walked);
    job.shown = walked_shown;
    job.kept = asked_;
    job.before_compute = before_compute_;
    in_flight_ = InFlight{.cancel = job.cancel,
                          .cuts = job.cuts,
                          .roots = std::move(walked),
                          .shown = walked_shown,
                          .revision = eval_.revision()};
    walker_->submit(std::move(job));
}

Exchange::Roots Exchange::shown_roots() const {
    Roots roots;
    roots.seen.resize(doc_.graph.size());
    // The views that read what was just written go first, the quickest of them first (by
    // their last evaluation): a dragged control's own view lands before a heavy view that
    // reads the same port, and before the others the scene wants. The late list holds the
    // views that contain others (whose cones take in their children): its reached roots
    // follow those of the early list, as the lists themselves do.
    for (const std::vector<NodeId>* list : {&wanted_, &wanted_last_}) {
        std::vector<std::pair<std::chrono::nanoseconds, NodeId>> reached;
        for (NodeId id : *list)
            if (const eval::ReadSet* rs = eval_.reads_of(id); rs && meets(*rs, recent_writes_)) {
                reached.emplace_back(cost_of(id).value_or(std::chrono::nanoseconds::max()), id);
            }
        std::stable_sort(reached.begin(), reached.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& r : reached)
            roots.add(r.second);
    }
    // After a load, the shown roots that compute least go first: a view the edit changed but
    // whose inputs it left alone lands from the memo at once, before one that reads a
    // definition the edit made slow to compute again.
    for (const std::vector<NodeId>* list : {&wanted_, &wanted_last_}) {
        if (!after_load_) {
            for (NodeId id : *list)
                roots.add(id);
            continue;
        }
        std::vector<std::pair<std::size_t, NodeId>> by_work;
        by_work.reserve(list->size());
        for (NodeId id : *list)
            by_work.emplace_back(uncomputed(id), id);
        std::stable_sort(by_work.begin(), by_work.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& w : by_work)
            roots.add(w.second);
    }
    roots.shown = roots.order.size();
    return roots;
}

std::size_t Exchange::uncomputed(NodeId root) const {
    constexpr std::size_t BOUND = 64;
    std::size_t count = 0;
    std::unordered_set<NodeId> seen{root};
    std::vector<NodeId> stack{root};
    while (!stack.empty() && count < BOUND) {
        const NodeId at = stack.back();
        stack.pop_back();
        if (at >= doc_.graph.size() || eval_.current(at))
            continue;
        ++count;
        graph::for_each_child(doc_.graph.node(at), [&](NodeId c) {
            if (seen.insert(c).second)
                stack.push_back(c);
        });
    }
    return count;
}

std::pair<std::vector<NodeId>, std::size_t> Exchange::unanswered(const Roots& roots, bool instances) {
    // A root already current at this revision is answered here from the memo, as the walk
    // would answer it: only the others travel to the evaluation thread. After an edit of a
    // large document those are the few definitions the edit reached, not every definition.
    //
    // So is a definition nobody is shown whose memo no write since it was last confirmed
    // reaches (no port it read changed after that): the walk would only confirm it. After a
    // scrub's write to a large document, those are all the definitions that do not read the
    // scrubbed port. Instance ports are swept by what a walk touched, so while there are any
    // every such definition is walked, as are those the memo holds no read set for.
    auto stands = [&](NodeId root, const eval::Memo& m) { return !instances && eval_.unwritten_since(doc_.graph, root, m); };
    std::vector<NodeId> walked;
    std::size_t walked_shown = 0;
    for (std::size_t i = 0; i < roots.order.size(); ++i) {
        const NodeId root = roots.order[i];
        if (const eval::Memo* m = eval_.memo_of(root);
            m && (m->verified_at == eval_.revision() || (i >= roots.shown && stands(root, *m)))) {
            // Kept already when its value has not changed since it was last kept.
            if (!(root < landed_value_.size() && landed_value_[root] > m->changed_at))
                store_walked(root, m->result, eval_.revision());
            continue;
        }
        walked.push_back(root);
        if (i < roots.shown)
            ++walked_shown;
    }
    return {std::move(walked), walked_shown};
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
    scope_.consider_every();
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

std::shared_ptr<const void> Exchange::loaded(const std::set<std::string>& changed,
                                             std::shared_ptr<const Graph> published) {
    shared_graph_ = published ? std::move(published) : doc_.graph.snapshot();
    const bool memos_kept = doc_.graph.fiber_replacements() == fibers_at_load_;
    fibers_at_load_ = doc_.graph.fiber_replacements();
    // Those that read a changed port when last computed would read it again. What landed
    // for them is no answer at this revision, which the load did not move: else a shown
    // view that reads the port would pass as landed, and wait for the walk the load outlived
    // rather than go out beside it.
    const std::vector<NodeId> readers = changed.empty() ? std::vector<NodeId>{} : eval_.readers_of(changed);
    for (NodeId r : readers)
        if (r < landed_at_.size())
            landed_at_[r] = 0;
    // A replaced fiber gives its constructor calls' nodes other values: what the walks
    // computed under the old one is of no use.
    if (memos_kept && switches_.keep_over_loads)
        outlive_load(changed, readers);
    else
        abandon_walk();
    std::shared_ptr<const void> old;
    const bool narrowed = scope_.narrows_reloads() && memos_kept;
    if (narrowed) {
        scope_.after_load(reload_slots());
    } else {
        scope_.consider_every();
        old = std::make_shared<std::map<std::size_t, std::optional<EvalResult>>>(std::move(apart_));
        apart_.clear();
        slot_node_.clear();
        landed_value_.clear();
    }
    slot_node_.resize(doc_.symbols.size(), NO_NODE);
    if (!narrowed)
        for (std::size_t i = 0; i < doc_.symbols.size(); ++i)
            if (doc_.symbols[i].name == "main")
                apart_.try_emplace(i);
    walk_wanted_ = true;
    after_load_ = true;
    return old;
}

void Exchange::outlive_load(const std::set<std::string>& changed, const std::vector<NodeId>& readers) {
    std::vector<InFlight*> going;
    for (std::optional<InFlight>* flight : {&in_flight_, &quick_flight_})
        if (*flight && (*flight)->state == InFlight::State::Running)
            going.push_back(&**flight);
    if (going.empty())
        return;
    // The roots still to run that are no definition's node (the last scene's views, the
    // definitions the edit replaced), and the node each walk computes now.
    auto named = [&](NodeId node) {
        bool any = false;
        doc_.each_symbol_of(node, [&](std::size_t) { any = true; });
        return any;
    };
    std::vector<NodeId> unnamed;
    // Per walk, the root it evaluates and the node it computes, read once: the thread moves on.
    std::vector<std::pair<std::size_t, NodeId>> now;
    for (const InFlight* f : going) {
        for (std::size_t i = f->landed; i < f->roots.size(); ++i)
            if (!named(f->roots[i]))
                unnamed.push_back(f->roots[i]);
        now.emplace_back(f->cuts->running(), f->cuts->computing());
        if (now.back().second != eval::RootCuts::NOTHING)
            unnamed.push_back(now.back().second);
    }
    std::vector<NodeId> unasked = unread_by(doc_.graph, doc_.symbols, unnamed);
    std::sort(unasked.begin(), unasked.end());
    auto asked = [&](NodeId node) { return !std::binary_search(unasked.begin(), unasked.end(), node); };
    for (std::size_t k = 0; k < going.size(); ++k) {
        InFlight* f = going[k];
        f->outlived_load = true;
        f->reloaded.insert(changed.begin(), changed.end());
        cut_roots(*f, readers, f->landed);
        // A root nobody asks for is cut; the one running is cut at the end of the node it
        // computes, when the new document asks for that node (a view the edit replaced may
        // be computing a slow definition the edit left alone), else at once.
        const auto [running, computing] = now[k];
        for (std::size_t i = f->landed; i < f->roots.size(); ++i) {
            if (asked(f->roots[i]))
                continue;
            if (i == running && computing != eval::RootCuts::NOTHING && computing != f->roots[i] &&
                asked(computing))
                f->cuts->cut_after(i, computing);
            else
                f->cuts->cut(i);
        }
    }
}

std::vector<std::size_t> Exchange::reload_slots() {
    const std::vector<Symbol>& symbols = doc_.symbols;
    // A definition whose node is the one its slot last landed for, and that reads no port,
    // computes what it did: the graph gives equal expressions one node, and a node gives
    // the same value whenever the ports it reads hold the same values. Every other slot is
    // considered: a new or changed definition, a port, or a reader of a port (the load
    // seeded the ports again, and may have removed some).
    //
    // A slot is kept from its old place, or, when the edit added or removed definitions, from
    // the place as far from the end: the definitions after the lines an edit inserted or
    // removed keep their nodes and move by the same count.
    const std::size_t n = symbols.size();
    const std::size_t old_n = slot_node_.size();
    std::vector<std::size_t> slots;
    // The definitions named `main`, which stand as problems whatever they hold; found in the
    // same pass, which reads each symbol once.
    std::vector<std::size_t> mains;
    if (n == old_n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (slot_node_[i] != symbols[i].node)
                slots.push_back(i);
            if (symbols[i].name == "main")
                mains.push_back(i);
        }
    } else {
        std::vector<NodeId> nodes(n, NO_NODE);
        std::vector<bool> taken(old_n);
        std::map<std::size_t, std::optional<EvalResult>> apart;
        for (std::size_t i = 0; i < n; ++i) {
            const NodeId node = symbols[i].node;
            if (symbols[i].name == "main")
                mains.push_back(i);
            std::size_t j = i;
            if (j >= old_n || slot_node_[j] != node || taken[j]) {
                // The same distance from the end; none for the first slots of an edit that
                // added more definitions than came before them.
                const bool from_end = i + old_n >= n;
                j = from_end ? i + old_n - n : old_n;
                if (!from_end || j >= old_n || slot_node_[j] != node || taken[j]) {
                    slots.push_back(i);
                    continue;
                }
            }
            taken[j] = true;
            nodes[i] = node;
            if (auto kept = apart_.find(j); kept != apart_.end())
                apart.emplace(i, std::move(kept->second));
        }
        slot_node_ = std::move(nodes);
        apart_ = std::move(apart);
    }
    // A port or a reader of one stays out when its slot holds what its memo holds and the
    // memo is current: the edit did not reach it (the ports it reads hold what they held).
    auto reached = [&](std::size_t i) {
        const NodeId node = symbols[i].node;
        if (slot_node_[i] != node)
            return;
        const eval::Memo* m = eval_.memo_of(node);
        if (m && m->verified_at == eval_.revision() && node < landed_value_.size() &&
            landed_value_[node] > m->changed_at)
            return;
        slots.push_back(i);
    };
    for (std::size_t i : doc_.port_slots())
        reached(i);
    std::set<std::string> now = eval_.port_names();
    std::set<std::string> ports = std::move(load_ports_);
    ports.insert(now.begin(), now.end());
    for (NodeId reader : eval_.readers_of(ports))
        doc_.each_symbol_of(reader, reached);
    load_ports_ = std::move(now);
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());

    // The considered slots are emptied, as a load of every definition empties each, and
    // their nodes are kept again when the walk answers them from the memo.
    for (std::size_t i : slots) {
        slot_node_[i] = NO_NODE;
        if (auto kept = apart_.find(i); kept != apart_.end())
            kept->second.reset();
        if (const NodeId node = symbols[i].node; node < landed_value_.size())
            landed_value_[node] = 0;
    }
    // The kept slots that hold anything but a value stay apart, and the definitions named
    // `main`; the emptied ones are found again as their results land.
    std::erase_if(apart_, [&](const auto& kept) {
        const auto& [i, r] = kept;
        return i >= symbols.size() ||
               (symbols[i].name != "main" && (!r || r->is_value()));
    });
    for (std::size_t i : mains)
        apart_.try_emplace(i);
    return slots;
}

// ---- Taking in writes -------------------------------------------------------------------

void Exchange::cut_roots(InFlight& flight, const std::vector<NodeId>& nodes, std::size_t from) {
    if (nodes.empty() || from >= flight.roots.size())
        return;
    std::vector<std::pair<NodeId, std::uint32_t>>& places = flight.places;
    if (places.empty()) {
        places.reserve(flight.roots.size());
        for (std::size_t i = 0; i < flight.roots.size(); ++i)
            places.emplace_back(flight.roots[i], std::uint32_t(i));
        std::sort(places.begin(), places.end());
    }
    for (NodeId node : nodes)
        for (auto at = std::lower_bound(places.begin(), places.end(), std::pair<NodeId, std::uint32_t>(node, 0));
             at != places.end() && at->first == node; ++at)
            if (at->second >= from)
                flight.cuts->cut(at->second);
}

void Exchange::note_writes(const std::set<std::string>& written) {
    // The nodes whose last read set holds a written name.
    const std::vector<NodeId> readers = eval_.readers_of(written);
    for (std::optional<InFlight>* flight : {&in_flight_, &quick_flight_}) {
        if (!*flight)
            continue;
        InFlight& f = **flight;
        // What the scene shows is never cut: under a steady stream of writes it would never
        // land. A root nobody shows and the write reaches is worth nothing once done.
        if (f.state == InFlight::State::Running)
            cut_roots(f, readers, f.shown);
        f.written.insert(written.begin(), written.end());
    }
    scope_.unsettle(readers);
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
    if (eval::WalkNews::Root* root = std::get_if<eval::WalkNews::Root>(&news.msg)) {
        timing::add(timing::Stage::Evaluate, root->elapsed);
        if (!flight || flight->state == InFlight::State::Abandoned || root->revision != flight->revision)
            return;
        ++flight->landed;
        // What read a port a load changed was computed from a value the document no longer
        // holds, at a revision the load did not move: merged, it would pass as current.
        const std::set<std::string>& reloaded = flight->reloaded;
        if (!reloaded.empty())
            std::erase_if(root->memos, [&](const eval::WalkMemo& m) { return meets(m.reads, reloaded); });
        // Entries computed before a write are merged as of the revision they carry: stale at
        // the new one, an unchanged operand below them still spares work.
        const std::set<std::string>& r = flight->written;
        eval_.merge_walk(root->memos, !r.empty());
        // A definition whose memo a walk merged below another root is considered again by
        // the next walk. (The walk's own roots are looked at when it ends.)
        for (const eval::WalkMemo& m : root->memos)
            if (m.node != root->node)
                scope_.unsettle(m.node);
        if (root->result.is_cancelled() || (!r.empty() && root->result.is_limit_failure()) ||
            meets(root->reads, reloaded))
            return;
        constexpr std::uint64_t MOST = std::numeric_limits<std::uint32_t>::max() - 1;
        slot_of(cost_, root->node, doc_.graph.size()) =
            std::uint32_t(std::min<std::uint64_t>(std::uint64_t(std::max<std::int64_t>(root->elapsed.count(), 0)), MOST) + 1);
        store_walked(root->node, root->result, root->revision);
        return;
    }

    const eval::WalkNews::Done& done = *news.if_done();
    if (!flight || done.revision != flight->revision)
        return;
    InFlight ended = std::move(*flight);
    flight.reset();
    // The roots that did not land their memo's value (cut, cancelled, failed, or thrown away
    // with the walk) are considered again by the next walk.
    for (NodeId root : ended.roots)
        if (const eval::Memo* m = eval_.memo_of(root);
            !m || !(root < landed_value_.size() && landed_value_[root] > m->changed_at))
            scope_.unsettle(root);
    // The quick lane walks a few shown roots: it ends no complete walk; nor does a walk of
    // the document as it was before a load.
    if (&flight == &quick_flight_ || ended.state != InFlight::State::Running || done.cancelled ||
        ended.outlived_load)
        return;
    if (ended.written.empty() && !done.instances.empty()) {
        eval_.sweep_instances(done.instances);
        // The memos of the swept ports' readers went with them.
        scope_.lose_settled();
    }
    if (completed_)
        completed_();
}

void Exchange::store_walked(NodeId root, const EvalResult& result, Revision revision) {
    Revision& at = slot_of(landed_at_, root, doc_.graph.size());
    // A definition is settled only while its slot holds the value its memo holds: a result
    // that lands after a later one, or is kept as a failure, leaves it to be considered again.
    if (at > revision + 1) {
        scope_.unsettle(root);
        return;
    }
    if (!result.is_value())
        scope_.unsettle(root);
    at = revision + 1;
    if (wanted_now(root) || node_results_.count(root))
        keep_result(root, result);
    slot_of(landed_value_, root, doc_.graph.size()) = result.is_value() ? revision + 1 : 0;
    slot_node_.resize(doc_.symbols.size(), NO_NODE);
    doc_.each_symbol_of(root, [&](std::size_t i) {
        slot_node_[i] = root;
        if (!result.is_value() || doc_.symbols[i].name == "main")
            apart_.insert_or_assign(i, EvalResult(result));
        else
            apart_.erase(i);
    });
}

} // namespace glimmer::session
