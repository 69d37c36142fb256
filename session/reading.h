#pragma once
// The reading thread: a changed document is read, gathered and elaborated here, away from the
// thread that drives the session, which goes on drawing and answering gestures with the
// program it has until the new one is ready. One job at a time, its news sent back as the
// walk jobs' are.
//
//   ReadSignals what the session tells a job under way: hurry, or end
//   ReadJob     one reload: the file, the text it is compared with, the kept syntax tree,
//               the published graph the new program is elaborated over, the rule a text
//               must meet to be loaded
//   ReadNews    what came of it: a prepared load, an unchanged text, or a read failure
//   Reading     the session's handle: the sending end of the jobs, the receiving end of the news
//
// A job loads only a whole save, by the rule write-back judges the document by (see
// `whole_at`): the file stood unchanged while it was read, and no program holds it for writing
// (or, where the system cannot tell, its writer said it was done, or it has been quiet a
// while). The documents it uses are held to the first half of that rule: while a program holds
// one open for writing, the job waits, and prepares its load again once it lets go. A whole save is loaded at once; a text caught mid-save is waited for, never
// prepared, the job looking again when the watcher tells of the writer being done. A save
// that comes while the job waits or elaborates makes what it has stale, and the job reads
// again, elaborating the new text from what it prepared: the latest text is the one loaded,
// the ones between are not.
//
// The thread shares with the session only what a job carries (the texts and the published
// graph, all immutable), the wake callable and the two channels. It copies the published
// graph and elaborates into the copy, so the session's own graph is read by nobody else while
// the thread works. It ends when the handle is dropped, once the job it is in is done.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/result.h"
#include "platform/settle.h"
#include "session/loader.h"
#include "session/pending.h"
#include "session/replace.h"

namespace glimmer::session {

// What the session tells the job under way, from its own thread.
struct ReadSignals {
    // A load is wanted now (the close, a load made in place): the job stops waiting for the
    // text to settle and takes what it reads.
    std::atomic<bool> hurry{false};
    // The session is going: the job gives up at its next look.
    std::atomic<bool> ending{false};
    // What the job waits for before the save it read counts as whole; None when it does not
    // wait (the footer says it).
    std::atomic<settle::Wait> waits_for{settle::Wait::None};

    // How many times what the job waits for (`waits_for`, `waits_on`) changed: the footer is
    // said again when it moves, though one wait follows another of the same kind.
    std::atomic<std::uint64_t> said{0};

    // The file name of the used document the job waits for, when the wait is for one of the
    // documents the load uses rather than the document itself; empty otherwise. Set before
    // `waits_for` says the wait, cleared after it says none.
    void set_waits_on(std::string name) {
        std::lock_guard<std::mutex> lock(mu_);
        waits_on_ = std::move(name);
    }
    std::string waits_on() const {
        std::lock_guard<std::mutex> lock(mu_);
        return waits_on_;
    }

private:
    mutable std::mutex mu_;
    std::string waits_on_;
};

struct ReadJob {
    // Which job this is: news carries it back.
    std::uint64_t ticket = 0;
    std::filesystem::path path;
    // The last text loaded (or written): a text read equal to it loads nothing, unless
    // `always` (a document it uses changed, or its rewrites were discarded).
    std::shared_ptr<const std::string> last_text;
    bool always = false;
    // The tree `last_text` parsed to, when one was kept, and what the last elaboration kept
    // for the next one into `base`'s graph.
    std::optional<glimmer::SyntaxTree> last_tree;
    graph::Reuse reuse;
    // The graph the last load published; the new program is elaborated into a copy of it.
    std::shared_ptr<const Graph> base;
    // Held while the file is open (see `read_document`) and while it is looked at to see
    // whether it settled.
    std::shared_ptr<std::mutex> file_lock;
    // When a save counts as whole: write-back's rule, with its disk, clock, quiet period and
    // the watcher's word.
    SaveRule rule;
    // What the watcher tells of the document: a job waiting for a save to be whole looks
    // again as soon as it tells of its writer being done.
    std::shared_ptr<const Told> told;
    // Called when the job begins or ends a wait for a whole save, so that the driver's next
    // turn says what it waits for.
    std::function<void()> wake;
    std::shared_ptr<ReadSignals> signals = std::make_shared<ReadSignals>();
    // The session's count of gestures made while a read was under way: the news says how far
    // it had come when the job first saw the file it loads.
    std::shared_ptr<const std::atomic<std::uint64_t>> gestures;
    // A load prepared by an earlier job from a text that was not the document's any more by
    // the time it landed: the job goes on from it, and takes it whole when the file holds its
    // text again.
    std::optional<Prepared> ahead;
};

struct ReadNews {
    std::uint64_t ticket = 0;
    // The load prepared from the text read; none when the text read as before or could not
    // be read.
    std::optional<Prepared> prepared;
    // Why the document could not be read: the line to log.
    std::optional<std::string> failure;
    // A job that prepared nothing hands back the last tree and the reuse it was given, for the
    // next load, so that a save of the same text leaves the next edit as cheap.
    std::optional<glimmer::SyntaxTree> unused_tree;
    graph::Reuse unused_reuse;
    // How the file stood when it was read: a file that stands otherwise when the news lands
    // holds a newer text than the one prepared.
    std::optional<Stamp> state;
    // The gesture count when the job first saw the file so (`ReadJob::gestures`): that text
    // was on disk before every gesture counted after it.
    std::uint64_t seen_at = 0;
};

class Reading {
public:
    // Starts the thread "reading"; `wake` is called on it after every news message. Fails in
    // words when the system refuses the thread.
    static Result<std::unique_ptr<Reading>> start(std::function<void()> wake);
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    // Closes the job channel and joins the thread, after the job it is in.
    ~Reading();

    // Queues a job.
    void submit(ReadJob job);
    // Lets go of `what` on the thread: the old graph and symbols of a large document take
    // tens of milliseconds to free, which the driving thread does not wait for.
    void discard(std::shared_ptr<const void> what);
    // The next news message, if one waits; and waiting at most `patience` for one.
    std::optional<ReadNews> take() { return news_.try_recv(); }
    std::optional<ReadNews> take_for(Duration patience);
    // Whether a news message waits.
    bool waiting() const { return news_.waiting(); }

private:
    using Work = std::variant<ReadJob, std::shared_ptr<const void>>;
    Reading(Sender<Work> jobs, Receiver<ReadNews> news) : jobs_(std::move(jobs)), news_(std::move(news)) {}

    std::optional<Sender<Work>> jobs_;
    Receiver<ReadNews> news_;
    std::thread thread_;
};

// The thread's work for one job, on the calling thread. Between its looks at the file the
// job waits through its rule's disk.
ReadNews run_read_job(ReadJob job);

} // namespace glimmer::session
