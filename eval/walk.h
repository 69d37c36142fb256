#pragma once
// The evaluation thread "materialize": view roots are evaluated away from the main thread,
// one job at a time, with news sent back after every root. The thread wakes its receiver
// when a message finds no other waiting: the receiver answers a wake by taking every
// message that waits, so the messages queued behind the first need no wake of their own.
//
//   WalkJob      one job: the roots, a shared immutable graph, a cancel flag, the session
//                evaluator's limits and copies of its tables, all owned by the job
//   WalkNews     Root (one root's outcome and the memo entries it made current) or Done
//   Walker       the session's handle: the sending end of the jobs, the receiving end of
//                the news
//
// The thread never touches the session's evaluator: each job builds a fresh one from its
// copies, and everything it learns travels back in the news. The two threads share only
// the graph (immutable), the cancel flag, the wake callable and the two channels. The
// thread ends when the Walker is dropped (no more jobs), when the news can no longer be
// delivered, or when an exception escapes a job outside the evaluation of a root; nothing
// joins it. An exception inside a root's evaluation (memory running out, a fault of ours)
// becomes that root's failure and the job goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "elab/graph.h"
#include "eval/evaluator.h"

namespace glimmer::eval {

struct WalkJob {
    std::shared_ptr<const Graph> graph;
    // Evaluated in this order, each once.
    std::vector<NodeId> roots;
    // Also held by the session, which raises it to abandon the job.
    std::shared_ptr<std::atomic<bool>> cancel;
    // The session evaluator's limits, which the job's evaluator obeys.
    Limits limits;
    // Copies of the session evaluator's tables at its revision when the job was made.
    Tables tables;

    // A job over copies of `ev`'s tables, under its limits, with a fresh cancel flag; a job
    // without roots carries only the revision.
    static WalkJob of(const Evaluator& ev, std::shared_ptr<const Graph> graph, std::vector<NodeId> roots);
};

// One memo entry that became current during a walk, with a copy of its read set (empty
// when the node has none).
struct WalkMemo {
    NodeId node = 0;
    Memo memo;
    ReadSet reads;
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
    // The end of the job.
    struct Done {
        // Every instance port the walk touched, per state serial.
        std::unordered_map<std::uint64_t, std::set<std::string>> instances;
        Revision revision = 0;
        // Whether at least one root answered Cancelled.
        bool cancelled = false;
    };

    std::variant<Root, Done> msg;

    const Root* if_root() const { return std::get_if<Root>(&msg); }
    const Done* if_done() const { return std::get_if<Done>(&msg); }
};

class Walker {
public:
    // Starts the thread "materialize", which owns the job receiver, the news sender and
    // `wake`, called on that thread after every message that found no other waiting. If the
    // system refuses the thread
    // the program stops with "spawn the materialize thread".
    static Walker spawn(std::function<void()> wake);

    // Queues a job; dropped without a word once the thread has ended.
    void submit(WalkJob job) { jobs_.send(std::move(job)); }
    // Where the news arrives, in the order the thread sent it.
    Receiver<WalkNews>& news() { return news_; }

private:
    Walker(Sender<WalkJob> jobs, Receiver<WalkNews> news) : jobs_(std::move(jobs)), news_(std::move(news)) {}

    Sender<WalkJob> jobs_;
    Receiver<WalkNews> news_;
};

// The thread's work for one job, on the calling thread: every root in order, a Root message
// after each and Done at the end, `wake` after each message that found none waiting. False
// when the news could not be sent (the receiver is gone), which ends the thread.
bool run_walk_job(WalkJob job, Sender<WalkNews>& news, const std::function<void()>& wake);

} // namespace glimmer::eval
