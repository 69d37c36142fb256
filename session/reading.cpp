#include "session/reading.h"

// Sections: one job; the thread.

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

namespace glimmer::session {

// ---- One job -----------------------------------------------------------------------------

namespace {

using steady = std::chrono::steady_clock;

// How many times a hurried job reads a document that changes under every read before it
// takes what it read.
constexpr int HURRIED_READS = 3;

// The load of `text`, elaborated over what `job` carries: the load an earlier read prepared
// when there is one (its text becomes the last one), else the last load's tree, reuse and
// published graph.
Prepared prepare_for(ReadJob& job, std::shared_ptr<const std::string> text) {
    if (job.ahead) {
        Prepared from = std::move(*job.ahead);
        job.ahead.reset();
        std::optional<LastParse> last;
        if (from.tree)
            last.emplace(LastParse{*from.text, std::move(*from.tree)});
        Prepared p = prepare(job.path, std::move(text), std::move(last), std::move(from.graph), true,
                             std::move(from.reuse));
        // Memos made under the fibers the earlier text replaced are as stale as under these.
        p.fibers_replaced = p.fibers_replaced || from.fibers_replaced;
        return p;
    }
    // The kept tree was parsed from the last text, which the job holds while it reads it.
    std::optional<LastParse> last;
    if (job.last_tree && job.last_text)
        last.emplace(LastParse{*job.last_text, std::move(*job.last_tree)});
    job.last_tree.reset();
    Graph graph = job.base ? Graph(*job.base) : Graph();
    job.base.reset();
    return prepare(job.path, std::move(text), std::move(last), std::move(graph), true, std::move(job.reuse));
}

} // namespace

ReadNews run_read_job(ReadJob job) {
    ReadNews out;
    out.ticket = job.ticket;
    // Every look at the file and every read of it go through the rule's disk.
    Disk& disk = job.rule.disk ? *job.rule.disk : system_disk();
    const ReadSignals& signals = *job.signals;
    // The state the file was last seen in, and the gesture count when it was first seen so.
    std::optional<FileState> seen;
    auto look = [&] {
        std::optional<FileState> now = file_state(job.path, disk);
        if (now && now != seen) {
            seen = now;
            out.seen_at = job.gestures ? job.gestures->load() : 0;
        }
        return now;
    };
    auto hand_back = [&] {
        out.unused_tree = std::move(job.last_tree);
        out.unused_reuse = std::move(job.reuse);
        return std::move(out);
    };
    // The watcher's words heard by the last look at the file.
    std::uint64_t heard = 0;
    auto heard_now = [&] {
        if (job.told)
            heard = job.told->heard_count();
    };
    // Waits `step` at most after a look at the file: until the watcher tells of a word heard
    // since (the document's writer done with it, or another change than a write), or the step
    // is over. A test's pause holds the job instead, for the whole step.
    auto rest = [&](Duration step) {
        const steady::time_point from = steady::now();
        if (job.pause) {
            job.pause(step);
            std::this_thread::sleep_until(from + step);
        } else if (job.told) {
            job.told->wait(heard, step);
        } else {
            std::this_thread::sleep_for(step);
        }
    };
    // Says what the job waits for while it waits, and nothing once it is done.
    auto say_wait = [&](settle::Wait why) {
        if (job.signals->waits_for.exchange(why) != why && job.wake)
            job.wake();
    };
    struct Waiting {
        std::atomic<settle::Wait>& why;
        ~Waiting() { why = settle::Wait::None; }
    } waiting{job.signals->waits_for};
    for (int reads = 1;; ++reads) {
        if (signals.ending)
            return hand_back();
        heard_now();
        const std::optional<FileState> before = look();
        Result<std::string> read = read_document(job.path, disk, job.pause, job.file_lock.get());
        const std::optional<FileState> after = look();
        if (!read.ok()) {
            out.failure = read.error().text();
            return hand_back();
        }
        const bool hurried = signals.hurry || signals.ending;
        // Changed while it was read: what was read may be part old, part new. A writer at
        // work is given a moment before the next read.
        if ((!before || before != after) && !(hurried && reads >= HURRIED_READS)) {
            if (before && !hurried)
                rest(settle::WAIT_AT_MOST);
            continue;
        }
        if (!job.always && !job.ahead && job.last_text && *read == *job.last_text)
            return hand_back();
        // A save is loaded once it is whole (`whole_in`); a change meanwhile is read afresh.
        bool changed = false;
        while (!signals.hurry && !signals.ending) {
            heard_now();
            const settle::Verdict whole = [&] {
                std::unique_lock<std::mutex> held;
                if (job.file_lock)
                    held = std::unique_lock<std::mutex>(*job.file_lock);
                return whole_in(job.path, job.rule);
            }();
            say_wait(whole.why);
            if (whole.in <= std::chrono::nanoseconds(0))
                break;
            rest(std::min<Duration>(std::chrono::duration_cast<Duration>(whole.in), settle::WAIT_AT_MOST));
            if (look() != after) {
                changed = true;
                break;
            }
        }
        say_wait(settle::Wait::None);
        if (signals.ending)
            return hand_back();
        if (changed)
            continue;
        if (job.ahead && *job.ahead->text == *read) {
            out.prepared = std::move(job.ahead);
        } else {
            out.prepared = prepare_for(job, std::make_shared<const std::string>(std::move(read).value()));
        }
        job.ahead.reset();
        // A save while the text was elaborated: the job goes on from what it prepared.
        if (look() == after || signals.hurry || signals.ending) {
            out.state = after;
            return out;
        }
        job.ahead = std::move(out.prepared);
        out.prepared.reset();
    }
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
                auto failed = [&](std::string why) {
                    done = ReadNews{};
                    done.ticket = ticket;
                    done.failure = "reload failed: " + why;
                };
                try {
                    done = run_read_job(std::move(*job));
                } catch (const std::bad_alloc&) {
                    failed("memory ran out");
                } catch (const std::exception& e) {
                    failed(e.what());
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
