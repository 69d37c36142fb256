#include "eval/walk.h"

// Sections: making a job; one job; the thread.

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "base/heap.h"
#include "eval/interp_entries.h"
#include "log/log.h"

namespace glimmer::eval {

// ---- Making a job ------------------------------------------------------------------------

RootCuts::RootCuts(std::size_t roots)
    : flags_(new std::atomic<bool>[roots]), after_(new std::atomic<NodeId>[roots]),
      batched_(new std::atomic<bool>[roots]) {
    for (std::size_t i = 0; i < roots; ++i) {
        flags_[i].store(false, std::memory_order_relaxed);
        after_[i].store(NOTHING, std::memory_order_relaxed);
        batched_[i].store(false, std::memory_order_relaxed);
    }
}

WalkJob::WalkJob() = default;
WalkJob::WalkJob(WalkJob&&) noexcept = default;
WalkJob& WalkJob::operator=(WalkJob&&) noexcept = default;
WalkJob::~WalkJob() = default;

WalkNews::WalkNews(Root root) : msg(std::in_place_type<Root>, std::move(root)) {}
WalkNews::WalkNews(Done done) : msg(std::in_place_type<Done>, std::move(done)) {}
WalkNews::WalkNews(Batch batch) : msg(std::in_place_type<Batch>, std::move(batch)) {}
WalkNews::WalkNews(WalkNews&&) noexcept = default;
WalkNews& WalkNews::operator=(WalkNews&&) noexcept = default;
WalkNews::~WalkNews() = default;

WalkJob WalkJob::of(const Evaluator& ev, std::shared_ptr<const Graph> graph, std::vector<NodeId> roots) {
    WalkJob job;
    job.graph = std::move(graph);
    job.roots = std::move(roots);
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.cuts = std::make_shared<RootCuts>(job.roots.size());
    job.limits = ev.limits();
    job.files = ev.settings().files;
    // The tables' copy shares the entries until either side changes them (see `NodeTable`).
    // Without roots nothing is evaluated, and the copy would be made for nothing.
    if (job.roots.empty())
        job.tables.revision = ev.revision();
    else
        job.tables = ev.tables();
    return job;
}

// ---- One job -----------------------------------------------------------------------------

namespace {

// The bytes a root must release before its thread hands freed memory back to the system.
constexpr std::uint64_t TRIM_FROM_BYTES = std::uint64_t(16) << 20;

// The ids already sent in this job, or held by the session as current when it began (its
// memo as the job received it, which shares the job's entries until they change).
class Seen {
public:
    Seen(MemoTable at_start, Revision revision) : at_start_(std::move(at_start)), revision_(revision) {}
    bool contains(NodeId id) const {
        if (id < ids_.size() && ids_[id])
            return true;
        const Memo* m = at_start_.find(id);
        return m && m->verified_at == revision_;
    }
    void insert(NodeId id) {
        if (id >= ids_.size())
            ids_.resize(std::size_t(id) + 1);
        ids_[id] = true;
    }

private:
    std::vector<bool> ids_;
    MemoTable at_start_;
    Revision revision_;
};

// The entries of `made` (ids made current since the last call, which it empties) that are
// current at `revision` and not yet in `seen`, which takes them in; in increasing id order.
std::vector<WalkMemo> fresh_memos(const Evaluator& ev, Revision revision, Seen& seen,
                                  std::vector<NodeId>& made) {
    std::sort(made.begin(), made.end());
    std::vector<WalkMemo> out;
    for (NodeId id : made) {
        const Memo* m = ev.memo_of(id);
        if (!m || m->verified_at != revision || seen.contains(id))
            continue;
        seen.insert(id);
        const ReadSet* rs = ev.reads_of(id);
        out.push_back(WalkMemo{id, *m, rs ? *rs : ReadSet{}});
    }
    made.clear();
    return out;
}

// A failure that escaped the evaluation as an exception, as the root's result.
EvalError escaped(bool out_of_memory, std::string what) {
    // Memory may be there next time: a memory failure is a limit, tried again on retry.
    return out_of_memory ? fail("the evaluation ran out of memory", ErrorKind::Memory)
                         : fail("internal error while evaluating: " + what, ErrorKind::Internal);
}

// `ev.eval` of one root, with an exception thrown inside the evaluation (memory running out,
// or a fault of our own) made the root's failure, so that the thread and the job go on. The
// evaluator's working state may be left half-way by the throw and begins anew; its tables
// keep every memo entry made before the throw (each is stored whole), and the failure is
// memoised so that the root is not tried again until retry or an input changes.
EvalResult guarded_eval(Evaluator& ev, const Graph& g, NodeId root) {
    std::optional<EvalError> failure;
    try {
        return ev.eval(g, root);
    } catch (const std::bad_alloc&) {
        failure = escaped(true, "");
    } catch (const std::exception& e) {
        failure = escaped(false, e.what());
    } catch (...) {
        failure = escaped(false, "an unknown exception");
    }
    Interp::restart(ev);
    // The memo entry below counts as a computation, and is sent with the root's news.
    Outputs& given = Interp::outputs(ev);
    ++given.stats.computed;
    failure->origin = root;
    EvalResult r(*failure);
    Tables& tables = Interp::tables(ev);
    tables.memo.set(root, Memo{r, tables.revision, tables.revision});
    tables.reads.set(root, ReadSet{});
    if (ev.settings().list_made_current)
        given.made_current.push_back(root);
    return r;
}

} // namespace

bool run_walk_job(WalkJob job, Sender<WalkNews>& news, const std::function<void()>& wake, WalkCarry* carry) {
    const Graph& g = *job.graph;
    const Revision revision = job.tables.revision;

    // Kept as the job began: the evaluator's own copy changes as the walk goes.
    Seen seen(job.tables.memo, revision);
    Evaluator ev(job.limits, std::move(job.tables));
    Settings& settings = ev.settings();
    settings.cancel = job.cancel;
    settings.files = std::move(job.files);
    settings.before_compute = std::move(job.before_compute);
    settings.list_made_current = true;
    if (job.cuts)
        settings.computing = RootCuts::shown(job.cuts);
    if (carry && !carry->graph.expired() && carry->graph.lock() == job.graph)
        Interp::fuse_plans(ev) = std::move(carry->fuse_plans);
    if (carry)
        Interp::reader_counts(ev) = std::move(carry->readers);
    Release& release = settings.release.emplace();
    auto keep = [&](NodeId node) {
        if (release.kept.size() <= node)
            release.kept.resize(std::size_t(node) + 1);
        release.kept[node] = true;
    };
    for (NodeId root : job.roots)
        keep(root);
    if (job.kept)
        for (NodeId node : *job.kept)
            keep(node);

    // A wake for a message that joins others not yet taken would be one too many: the
    // receiver takes every waiting message when it answers the wake of the first.
    auto send = [&](WalkNews n) {
        bool first = false;
        if (!news.send(std::move(n), &first))
            return false;
        if (first && wake)
            wake();
        return true;
    };
    // The news of roots nobody is shown waits here (see `WalkJob::shown`) until the work
    // it holds spans BATCH_SPAN: many quick roots travel together, and a slow root's news
    // goes out as it ends rather than behind the root after it.
    using clock = std::chrono::steady_clock;
    constexpr auto BATCH_SPAN = std::chrono::milliseconds(1);
    std::vector<WalkNews::Root> held;
    clock::time_point held_since;
    auto flush = [&] {
        if (held.empty())
            return true;
        WalkNews n = held.size() == 1 ? WalkNews{std::move(held.front())}
                                      : WalkNews{WalkNews::Batch{std::move(held)}};
        held.clear();
        return send(std::move(n));
    };

    bool cancelled = false;
    std::size_t memos_sent = 0;
    auto* cuts = job.cuts.get();
    for (std::size_t i = 0; i < job.roots.size(); ++i) {
        const NodeId root = job.roots[i];
        const auto start = clock::now();
        EvalResult result = EvalResult::cancelled();
        if (!cuts || !cuts->is_cut(i)) {
            settings.cut = cuts ? RootCuts::flag(job.cuts, i) : nullptr;
            settings.cut_after = cuts ? RootCuts::after(job.cuts, i) : nullptr;
            if (cuts)
                cuts->set_running(i);
            const std::uint64_t released = ev.outputs().stats.released_bytes;
            result = guarded_eval(ev, g, root);
            if (cuts)
                cuts->set_running(RootCuts::NO_ROOT);
            settings.cut.reset();
            settings.cut_after.reset();
            // What the root released is freed by now, into this thread's heap, which keeps it
            // (heap::retain_freed_memory); the frame drawn next asks for its own memory on other
            // threads. Past a few large fields it is handed back, which costs a pass over the
            // heap's free blocks: not worth it for less.
            if (ev.outputs().stats.released_bytes - released >= TRIM_FROM_BYTES)
                heap::hand_back_freed();
        }
        const auto end = clock::now();

        WalkNews::Root msg;
        msg.node = root;
        // A root that made nothing current (it already was) has no entries to send.
        if (std::vector<NodeId>& made = Interp::outputs(ev).made_current; !made.empty())
            msg.memos = fresh_memos(ev, revision, seen, made);
        memos_sent += msg.memos.size();
        if (const ReadSet* rs = ev.reads_of(root))
            msg.reads = *rs;
        msg.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
        msg.revision = revision;
        cancelled = cancelled || result.is_cancelled();
        msg.result = std::move(result);
        if (i < job.shown) {
            if (!flush() || !send(WalkNews{std::move(msg)}))
                return false;
            continue;
        }
        if (held.empty())
            held_since = start;
        held.push_back(std::move(msg));
        if (end - held_since >= BATCH_SPAN) {
            if (!flush())
                return false;
        } else if (cuts) {
            cuts->batch(i);
        }
    }
    if (!flush())
        return false;

    if (carry) {
        carry->graph = job.graph;
        carry->fuse_plans = std::move(Interp::fuse_plans(ev));
        carry->readers = std::move(Interp::reader_counts(ev));
        carry->memos_sent = memos_sent;
    }
    WalkNews::Done done;
    done.instances = ev.take_instances();
    done.revision = revision;
    done.cancelled = cancelled;
    // A large walk's own tables, the larger part of what it leaves, go before its end is told,
    // and the heap they held goes back to the system with them: a large document's first walk
    // does not stay resident while edits follow it, and the hand-back is over before the
    // session, which waits for this end, goes on to other work. Its news follows at the idle
    // hand-back.
    if (memos_sent >= HAND_BACK_AFTER_MEMOS) {
        Interp::tables(ev) = Tables{};
        heap::hand_back_freed();
    }
    return send(WalkNews{std::move(done)});
}

// ---- The thread --------------------------------------------------------------------------

namespace {

// The record of a thread that a throw outside any root ended. Logging may itself fail for
// want of memory; the thread ends all the same.
void stopped(const std::string& cause) noexcept {
    try {
        log::record(log::Level::Error, "the evaluation thread failed: " + cause);
    } catch (...) {
    }
}

} // namespace

Result<Walker> Walker::start(std::function<void()> wake) {
    auto [job_tx, job_rx] = channel<WalkJob>();
    auto [news_tx, news_rx] = channel<WalkNews>();
    try {
        std::thread thread(
            [jobs = std::move(job_rx), news = std::move(news_tx), wake = std::move(wake)]() mutable {
                pthread_setname_np(pthread_self(), "materialize");
                WalkCarry carry;
                // A large walk's freed heap is handed back once the thread has waited a
                // moment for the next job: by then the session has taken in the walk's news
                // and let go of it, most of which this thread's heap holds too.
                bool hand_back = false;
                for (;;) {
                    std::optional<WalkJob> job = hand_back ? jobs.recv_for(HAND_BACK_IDLE) : jobs.recv();
                    if (!job && hand_back && !jobs.closed()) {
                        heap::hand_back_freed();
                        hand_back = false;
                        continue;
                    }
                    if (!job)
                        return;
                    // A throw outside the evaluation of a root (copying news as memory runs
                    // out) ends the thread, its cause logged: its news sender goes with it,
                    // which the session sees as a closed channel and answers with a new
                    // thread.
                    try {
                        if (!run_walk_job(std::move(*job), news, wake, &carry))
                            return;
                        hand_back = hand_back || carry.memos_sent >= HAND_BACK_AFTER_MEMOS;
                    } catch (const std::bad_alloc&) {
                        stopped("memory ran out");
                        return;
                    } catch (const std::exception& e) {
                        stopped(e.what());
                        return;
                    } catch (...) {
                        stopped("an unknown exception");
                        return;
                    }
                }
            });
        return Walker(std::move(job_tx), std::move(news_rx), std::move(thread));
    } catch (const std::system_error& e) {
        return Error(e.what()).context("could not start the evaluation thread");
    }
}

void Walker::stop() noexcept {
    // No more jobs, and news nobody takes: the thread ends after the step it is in.
    jobs_.reset();
    news_.reset();
    if (thread_.joinable())
        thread_.join();
}

Walker& Walker::operator=(Walker&& other) noexcept {
    if (this != &other) {
        stop();
        jobs_ = std::move(other.jobs_);
        news_ = std::move(other.news_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Walker::~Walker() { stop(); }

void Walker::submit(WalkJob job) {
    jobs_->send(std::move(job));
}

} // namespace glimmer::eval
