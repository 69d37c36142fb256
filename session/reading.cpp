#include "session/reading.h"

// Sections: one job; the thread.

#include <pthread.h>

#include <new>
#include <system_error>

namespace glimmer::session {

// ---- One job -----------------------------------------------------------------------------

ReadNews run_read_job(ReadJob job) {
    ReadNews out;
    out.ticket = job.ticket;
    Result<std::string> read = read_document(job.path, job.pause, job.file_lock.get());
    if (!read.ok() || (!job.always && job.last_text && *read == *job.last_text)) {
        if (!read.ok())
            out.failure = read.error().text();
        out.unused_tree = std::move(job.last_tree);
        out.unused_reuse = std::move(job.reuse);
        return out;
    }
    // The kept tree was parsed from the last text, which the job holds while it reads it.
    std::optional<LastParse> last;
    if (job.last_tree && job.last_text)
        last.emplace(LastParse{*job.last_text, std::move(*job.last_tree)});
    job.last_tree.reset();
    Graph graph = job.base ? Graph(*job.base) : Graph();
    job.base.reset();
    out.prepared = prepare(job.path, std::make_shared<const std::string>(std::move(read).value()), std::move(last),
                           std::move(graph), true, std::move(job.reuse));
    return out;
}

// ---- The thread --------------------------------------------------------------------------

Result<std::unique_ptr<Reading>> Reading::start(std::function<void()> wake) {
    auto [job_tx, job_rx] = channel<Work>();
    auto [news_tx, news_rx] = channel<ReadNews>();
    std::unique_ptr<Reading> r(new Reading(std::move(job_tx), std::move(news_rx)));
    try {
        r->thread_ = std::thread([jobs = std::move(job_rx), news = std::move(news_tx), wake = std::move(wake)]() mutable {
            pthread_setname_np(pthread_self(), "reading");
            while (std::optional<Work> work = jobs.recv()) {
                ReadJob* job = std::get_if<ReadJob>(&*work);
                if (!job)
                    continue; // something to let go of: it goes with `work`
                const std::uint64_t ticket = job->ticket;
                ReadNews done;
                // A load that runs out of memory here fails as a load, not as the thread: the
                // session keeps the program it has.
                try {
                    done = run_read_job(std::move(*job));
                } catch (const std::bad_alloc&) {
                    done = ReadNews{ticket, std::nullopt, "reload failed: memory ran out"};
                } catch (const std::exception& e) {
                    done = ReadNews{ticket, std::nullopt, std::string("reload failed: ") + e.what()};
                }
                work.reset();
                if (!news.send(std::move(done)))
                    return;
                if (wake)
                    wake();
            }
        });
    } catch (const std::system_error& e) {
        return Error(e.what()).context("could not start the reading thread");
    }
    return r;
}

Reading::~Reading() {
    jobs_.reset();
    if (thread_.joinable())
        thread_.join();
}

void Reading::submit(ReadJob job) { (void)jobs_->send(Work(std::move(job))); }

void Reading::discard(std::shared_ptr<const void> what) {
    if (what)
        (void)jobs_->send(Work(std::move(what)));
}

std::optional<ReadNews> Reading::take_for(Duration patience) { return news_.recv_for(patience); }

} // namespace glimmer::session
