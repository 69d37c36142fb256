#include "session/held.h"

// Sections: holds made by writes; views that show a hold; disclosure; places.

#include <algorithm>

#include "eval/evaluator.h"

namespace glimmer::session {

Hold::Hold() = default;
Hold::Hold(const Hold&) = default;
Hold::Hold(Hold&&) noexcept = default;
Hold& Hold::operator=(const Hold&) = default;
Hold& Hold::operator=(Hold&&) noexcept = default;
Hold::~Hold() = default;

// ---- Holds made by writes ----------------------------------------------------------------

void Holds::keep(NodeId view, NodeId option, const Value& v) {
    view_co_[view].kept.insert_or_assign(option, v);
}

void Holds::forget_kept(NodeId view, NodeId option) {
    view_co_[view].kept.erase(option);
}

const Hold* Holds::hold_of(NodeId view) const {
    auto it = view_co_.find(view);
    return it == view_co_.end() || !it->second.hold ? nullptr : &*it->second.hold;
}

void Holds::classify(const std::set<std::string>& written,
                     const std::unordered_map<NodeId, eval::EvalResult>& known_results) {
    auto read_written = [&](NodeId id) {
        const eval::ReadSet* rs = eval_.reads_of(id);
        if (!rs)
            return false;
        for (const std::string& n : *rs)
            if (written.count(n))
                return true;
        return false;
    };
    for (auto& [view, co] : view_co_) {
        std::vector<NodeId> hit;
        for (NodeId k : co.kids)
            if (read_written(k))
                hit.push_back(k);
        if (hit.empty())
            continue;
        // Only a write that moves the options too freezes the view: new axes must never
        // frame old data, but old axes over fresh data are merely late.
        if (!co.hold) {
            if (std::none_of(co.opts.begin(), co.opts.end(), read_written))
                continue;
            co.hold.emplace();
            co.hold->values = co.kept;
        }
        for (NodeId k : hit) {
            co.hold->nodes.insert(k);
            // The first result held stays: a burst of writes shows what was on screen
            // before the first of them.
            auto known = known_results.find(k);
            if (known != known_results.end() && !co.hold->results.count(k))
                co.hold->results.emplace(k, known->second);
        }
    }
}

// ---- Views that show a hold --------------------------------------------------------------

std::optional<Hold> Holds::view_hold(NodeId view, std::span<const NodeId> kids) {
    auto it = view_co_.find(view);
    if (it == view_co_.end() || !it->second.hold)
        return std::nullopt;
    for (NodeId n : it->second.hold->nodes)
        if (std::find(kids.begin(), kids.end(), n) != kids.end() && !eval_.current(n))
            return *it->second.hold;
    it->second.hold.reset();
    return std::nullopt;
}

// ---- Disclosure --------------------------------------------------------------------------

bool Holds::disclose(NodeId view, std::vector<NodeId> opts, std::vector<NodeId> kids, bool pending,
                     bool missing) {
    const Instant now = clock_();
    ViewCo& co = view_co_[view];
    co.opts = std::move(opts);
    co.kids = std::move(kids);
    co.build = build_;
    if (pending) {
        if (!co.pending_since)
            co.pending_since = now;
        if (now - *co.pending_since >= disclosure_delay_)
            co.disclosed = true;
    } else {
        if (co.pending_since) {
            co.pending_since.reset();
            co.settled_since = now;
        }
        if (!co.settled_since || now - *co.settled_since >= disclosure_delay_)
            co.disclosed = false;
    }
    return missing || co.disclosed;
}

std::optional<Instant> Holds::next_disclosure_due() const {
    std::optional<Instant> best;
    for (const auto& [view, co] : view_co_) {
        // A view the last build did not show (an edit replaced it, pending or marked) would
        // be due at an instant past, at every turn.
        if (co.build != build_)
            continue;
        std::optional<Instant> due;
        if (co.pending_since && !co.disclosed)
            due = *co.pending_since + disclosure_delay_;
        else if (!co.pending_since && co.disclosed && co.settled_since)
            due = *co.settled_since + disclosure_delay_;
        if (due && (!best || *due < *best))
            best = due;
    }
    return best;
}

// ---- Places ------------------------------------------------------------------------------

std::optional<NodeId> Holds::shown_at(std::uint64_t place) {
    if (!shown_sorted_) {
        // A place met twice in one build (a view listed twice) keeps its first.
        std::stable_sort(shown_.begin(), shown_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        shown_sorted_ = true;
    }
    auto at = std::lower_bound(shown_.begin(), shown_.end(), place,
                               [](const auto& s, std::uint64_t p) { return s.first < p; });
    if (at == shown_.end() || at->first != place)
        return std::nullopt;
    return at->second;
}

void Holds::end_build() {
    // A build that showed nothing (`main` not landed, nothing to stand in with) keeps what
    // the last one showed, for the next may stand in with it.
    if (showing_.empty())
        return;
    shown_.swap(showing_);
    showing_.clear();
    shown_sorted_ = false;
}

bool Holds::stand_in(NodeId view) {
    const Instant now = clock_();
    ViewCo& co = view_co_[view];
    co.build = build_;
    if (!co.pending_since)
        co.pending_since = now;
    if (now - *co.pending_since >= disclosure_delay_)
        co.disclosed = true;
    return co.disclosed;
}

} // namespace glimmer::session
