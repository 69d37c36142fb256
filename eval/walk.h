#pragma once
// The evaluation thread "materialize": view roots are evaluated away from the main thread,
// one job at a time, with news sent back as roots finish. The thread wakes its receiver
// when a message finds no other waiting: the receiver answers a wake by taking every
// message that waits, so the messages queued behind the first need no wake of their own.
//
//   RootCuts     one flag per root of a job: the session cuts a root whose evaluation a
//                write or a load made worthless, at once or at the end of the work under
//                it that is still wanted, and the job's other roots go on
//   WalkJob      one job: the roots, a shared immutable graph, a cancel flag, the cuts, the
//                session evaluator's limits and a copy of its tables, all owned by the job
//                (the copy shares the session's entries until either side changes them)
//   WalkNews     Root (one root's outcome and the memo entries it made current), Batch
//                (several roots that finished together) or Done
//   Walker       the session's handle: the sending end of the jobs, the receiving end of
//                the news
//
// The thread never touches the session's evaluator: each job builds a fresh one from its
// copy, and everything it learns travels back in the news. The two threads share only
// the graph (immutable), the cancel flag, the wake callable, the two channels, and the
// chunks of table entries that neither side has changed since the job was made (each side
// copies a chunk before it writes into it: eval/node_table.h). The
// thread ends when the Walker is dropped (no more jobs), when the news can no longer be
// delivered, or when an exception escapes a job outside the evaluation of a root. Dropping
// the Walker joins it: its owner raises the cancel flag of the job in flight first, so the
// join waits for no more than the evaluation step that is running. An exception inside a
// root's evaluation (memory running out, a fault of ours) becomes that root's failure and
// the job goes on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "eval/evaluator.h"

namespace glimmer::eval {

// One flag per root of a job, shared by the job and the session. A cut root that has not
// started is skipped; one that is running stops as at a raised cancel flag. Either way its
// news says Cancelled. The job shows which root it evaluates and which memoised node under it
// it computes now, so that the session can cut a root at the end of the work it still wants
// (`cut_after`) rather than throw that work away.
class RootCuts {
public:
    static constexpr NodeId NOTHING = NodeId(~0u);
    static constexpr std::size_t NO_ROOT = SIZE_MAX;

    explicit RootCuts(std::size_t roots);
    void cut(std::size_t i) { flags_[i].store(true, std::memory_order_relaxed); }
    bool is_cut(std::size_t i) const { return flags_[i].load(std::memory_order_relaxed); }
    // Root i is cut as the computation of `node` under it ends with a result.
    void cut_after(std::size_t i, NodeId node) { after_[i].store(node, std::memory_order_relaxed); }
    // The root being evaluated, NO_ROOT between roots; the innermost memoised node it computes,
    // NOTHING when none. Read together they may be a moment apart.
    std::size_t running() const { return running_.load(std::memory_order_relaxed); }
    NodeId computing() const { return computing_->load(std::memory_order_relaxed); }
    // How many roots have begun: each one below it was skipped, or ran and its news is
    // sent, about to be, or batched.
    std::size_t begun() const { return begun_.load(std::memory_order_acquire); }
    // Root i ended quickly and its news waits in a batch with the next roots' (see
    // `run_walk_job`): it may go out only after a slow root ends.
    bool batched(std::size_t i) const { return batched_[i].load(std::memory_order_acquire); }
    void batch(std::size_t i) { batched_[i].store(true, std::memory_order_release); }
    void set_running(std::size_t i) {
        if (i != NO_ROOT)
            begun_.store(i + 1, std::memory_order_release);
        running_.store(i, std::memory_order_relaxed);
    }
    // Root i's flag and its `cut_after` node as the evaluator reads them, and where it shows
    // the node it computes; each keeps the whole table alive.
    static std::shared_ptr<std::atomic<bool>> flag(const std::shared_ptr<RootCuts>& cuts, std::size_t i) {
        return std::shared_ptr<std::atomic<bool>>(cuts, &cuts->flags_[i]);
    }
    static std::shared_ptr<std::atomic<NodeId>> after(const std::shared_ptr<RootCuts>& cuts, std::size_t i) {
        return std::shared_ptr<std::atomic<NodeId>>(cuts, &cuts->after_[i]);
    }
    static std::shared_ptr<std::atomic<NodeId>> shown(const std::shared_ptr<RootCuts>& cuts) {
        return std::shared_ptr<std::atomic<NodeId>>(cuts, cuts->computing_.get());
    }

private:
    std::unique_ptr<std::atomic<bool>[]> flags_;
    std::unique_ptr<std::atomic<NodeId>[]> after_;
    std::unique_ptr<std::atomic<bool>[]> batched_;
    std::atomic<std::size_t> running_{NO_ROOT};
    std::atomic<std::size_t> begun_{0};
    std::unique_ptr<std::atomic<NodeId>> computing_ = std::make_unique<std::atomic<NodeId>>(NOTHING);
};

struct WalkJob {
    WalkJob();
    WalkJob(WalkJob&&) noexcept;
    WalkJob& operator=(WalkJob&&) noexcept;
    ~WalkJob();

    std::shared_ptr<const Graph> graph;
    // Evaluated in this order, each once.
    std::vector<NodeId> roots;
    // The first `shown` roots are what the session shows: the news of each goes out the
    // moment it is done. The news of the others is gathered and sent in batches (as a root
    // ends, once a millisecond has passed since the first waiting one finished, and at the
    // end of the job): a document of thousands of definitions would otherwise send a
    // message per definition, which costs more than evaluating most of them.
    std::size_t shown = SIZE_MAX;
    // Also held by the session, which raises it to abandon the job.
    std::shared_ptr<std::atomic<bool>> cancel;
    // One per root, also held by the session.
    std::shared_ptr<RootCuts> cuts;
    // The session evaluator's limits, which the job's evaluator obeys.
    Limits limits;
    // The session evaluator's record of the data files it loads (see `Settings::files`).
    std::shared_ptr<data::LiveFiles> files;
    // Nodes besides the roots whose memos the job's evaluator never releases: those its owner
    // asks for by id that no node of the graph reads (an agent's guard, writes and period),
    // which would otherwise be computed again by the owner. Shared by the jobs of one load.
    std::shared_ptr<const std::vector<NodeId>> kept;
    // Handed to the job's evaluator (see `Settings::before_compute`); tests only.
    std::function<void(NodeId)> before_compute;
    // A copy of the session evaluator's tables at its revision when the job was made.
    Tables tables;

    // A job over a copy of `ev`'s tables, under its limits, with a fresh cancel flag; a job
    // without roots carries only the revision.
    static WalkJob of(const Evaluator& ev, std::shared_ptr<const Graph> graph, std::vector<NodeId> roots);
};

struct WalkNews {
    // The outcome of one root.
    struct Root {
        NodeId node = 0;
        EvalResult result = EvalResult::cancelled();
        // Every entry made current by this root and not sent before in this job.
        std::vector<WalkMemo> memos;
        ReadSet reads;
        // How long this root's evaluation took.
        std::chrono::nanoseconds elapsed{0};
        Revision revision = 0;
    };
    // Roots that finished together, in order.
    struct Batch {
        std::vector<Root> roots;
    };
    // The end of the job.
    struct Done {
        // Every instance port the walk touched, per state serial.
        std::unordered_map<std::uint64_t, std::set<std::string>> instances;
        Revision revision = 0;
        // Whether at least one root answered Cancelled.
        bool cancelled = false;
    };

    WalkNews(Root root);
    WalkNews(Done done);
    WalkNews(Batch batch);
    WalkNews(WalkNews&&) noexcept;
    WalkNews& operator=(WalkNews&&) noexcept;
    ~WalkNews();

    std::variant<Root, Done, Batch> msg;

    const Root* if_root() const { return std::get_if<Root>(&msg); }
    const Done* if_done() const { return std::get_if<Done>(&msg); }
    Batch* if_batch() { return std::get_if<Batch>(&msg); }
};

class Walker {
public:
    // Starts the thread "materialize", which owns the job receiver, the news sender and
    // `wake`, called on that thread after every message that found no other waiting. Fails
    // in words when the system refuses the thread.
    static Result<Walker> start(std::function<void()> wake);

    Walker(Walker&&) = default;
    Walker& operator=(Walker&& other) noexcept;
    // Closes the job channel and the news channel, then joins the thread.
    ~Walker();

    // Queues a job; dropped without a word once the thread has ended.
    void submit(WalkJob job);
    // Where the news arrives, in the order the thread sent it.
    Receiver<WalkNews>& news() { return *news_; }

private:
    Walker(Sender<WalkJob> jobs, Receiver<WalkNews> news, std::thread thread)
        : jobs_(std::move(jobs)), news_(std::move(news)), thread_(std::move(thread)) {}
    void stop() noexcept;

    // Empty only once stopped or moved from.
    std::optional<Sender<WalkJob>> jobs_;
    std::optional<Receiver<WalkNews>> news_;
    std::thread thread_;
};

// What one job leaves the next on the same thread: the fusion plans its evaluator made,
// for the graph they were made over (a load publishes a new one, and the plans go); and
// the graph's reader counts, which the next job extends to its own graph.
struct WalkCarry {
    std::weak_ptr<const Graph> graph;
    NodeTable<std::shared_ptr<const FusePlan>> fuse_plans;
    std::shared_ptr<ReaderCounts> readers;
    // The memo entries the last job sent. The job's evaluator held its own copy of each, and
    // its news another, all on this thread's heap: after a walk of a large document (its
    // first, or one after an edit that reached much of it) that heap holds hundreds of
    // megabytes freed, which the walks after an edit never need again.
    std::size_t memos_sent = 0;
};

// A job that sent at least this many memo entries has the thread hand the heap it freed back
// to the system (a few megabytes of entries: the walks after a small edit send far fewer, and
// find their heap as they left it): once before the job tells its end, which takes its own
// tables, the larger part; and again once no job has come for `HAND_BACK_IDLE`, which
// takes its news, freed by the session after it. Either hands back every thread's free heap:
// other threads' allocations wait on it in turn, and the heap the next reload would have used
// again comes back page by page. Once after a large walk costs tens of milliseconds; done
// after every reload it would slow each: the second is left for a pause, not done while loads
// and walks follow each other.
inline constexpr std::size_t HAND_BACK_AFTER_MEMOS = std::size_t(1) << 16;
inline constexpr std::chrono::milliseconds HAND_BACK_IDLE{1000};

// The thread's work for one job, on the calling thread: every root in order, its news as
// `WalkJob::shown` says and Done at the end, `wake` after each message that found none
// waiting. False when the news could not be sent (the receiver is gone), which ends the
// thread. `carry`, when given, is taken in before the job and left for the next. The job's
// evaluator releases the memos nothing will ask for again (`Release`), keeping the job's
// roots and `kept`: their memos are what the session reads.
bool run_walk_job(WalkJob job, Sender<WalkNews>& news, const std::function<void()>& wake,
                  WalkCarry* carry = nullptr);

} // namespace glimmer::eval
