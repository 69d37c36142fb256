#pragma once
// The reading thread: a changed document is read, gathered and elaborated here, away from the
// thread that drives the session, which goes on drawing and answering gestures with the
// program it has until the new one is ready. One job at a time, its news sent back as the
// walk jobs' are.
//
//   ReadJob    one reload: the file, the text it is compared with, the kept syntax tree,
//              the published graph the new program is elaborated over
//   ReadNews   what came of it: a prepared load, an unchanged text, or a read failure
//   Reading    the session's handle: the sending end of the jobs, the receiving end of the news
//
// The thread shares with the session only what a job carries (the texts and the published
// graph, all immutable), the wake callable and the two channels. It copies the published
// graph and elaborates into the copy, so the session's own graph is read by nobody else while
// the thread works. It ends when the handle is dropped, once the job it is in is done.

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
#include "session/loader.h"

namespace glimmer::session {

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
    std::optional<glimmer::Document> last_tree;
    graph::Reuse reuse;
    // The graph the last load published; the new program is elaborated into a copy of it.
    std::shared_ptr<const Graph> base;
    // How a read waits for a document missing for a moment.
    std::function<void(Duration)> pause;
    // Held while the file is open (see `read_document`).
    std::shared_ptr<std::mutex> file_lock;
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
    std::optional<glimmer::Document> unused_tree;
    graph::Reuse unused_reuse;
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

// The thread's work for one job, on the calling thread.
ReadNews run_read_job(ReadJob job);

} // namespace glimmer::session
