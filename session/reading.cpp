#include "session/reading.h"

// Sections: one job; the thread.

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.h"

namespace glimmer::session {

// ---- One job -----------------------------------------------------------------------------

namespace {


// How many times a hurried job reads a document that changes under every read before it
// takes what it read.
constexpr int HURRIED_READS = 3;

// The load of `text`, elaborated over what `job` carries: the load an earlier read prepared
// when there is one (its text becomes the last one), else the last load's tree, reuse and
// published graph. The documents it uses are read through `disk`.
Prepared prepare_for(ReadJob& job, std::shared_ptr<const std::string> text, Disk& disk) {
    if (job.ahead) {
        Prepared from = std::move(*job.ahead);
        job.ahead.reset();
        std::optional<LastParse> last;
        if (from.tree)
            last.emplace(LastParse{*from.text, std::move(*from.tree)});
        Prepared p = prepare(job.path, std::move(text), std::move(last), std::move(from.graph), true,
                             std::move(from.reuse), disk);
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
    return prepare(job.path, std::move(text), std::move(last), std::move(graph), true, std::move(job.reuse), disk);
}

// One job under way: the file as it was last seen, the watcher's words heard, and the news
// being made. Its phases, in the order a job goes through them: read the text as it stands,
// read again when the file changed under the read, wait until the save is whole, elaborate.
class ReadRun {
public:
    explicit ReadRun(ReadJob job)
        : job_(std::move(job)), disk_(*job_.rule.disk), signals_(*job_.signals) {
        out_.ticket = job_.ticket;
    }
    ReadRun(const ReadRun&) = delete;
    ReadRun& operator=(const ReadRun&) = delete;
    // The footer says nothing of a job once it is done, however it ends.
    ~ReadRun() { job_.signals->waits_for = settle::Wait::None; }

    ReadNews run();

private:
    // The text read and how the file stood just before and just after the read.
    struct Taken {
        Result<std::string> text;
        std::optional<Stamp> before;
        std::optional<Stamp> after;
    };

    Taken read_as_it_stands();
    bool read_again(const Taken& taken, int reads);
    bool loads_nothing(const std::string& text) const;
    bool changed_before_whole(const std::optional<Stamp>& after);
    void elaborate(std::string text);
    bool used_held();
    bool save_meanwhile(const std::optional<Stamp>& after);

    std::optional<Stamp> look();
    ReadNews hand_back();
    void heard_now();
    void rest(Duration step);
    void say_wait(settle::Wait why, const std::string& used = {});

    ReadJob job_;
    ReadNews out_;
    // Every look at the file and every read of it go through the rule's disk.
    Disk& disk_;
    const ReadSignals& signals_;
    // The state the file was last seen in (the gesture count when it was first seen so is in
    // `out_.seen_at`).
    std::optional<Stamp> seen_;
    // The watcher's words heard by the last look at the file.
    std::uint64_t heard_ = 0;
    // A used document was waited for after the load was prepared: the load prepared ahead
    // is of the same text, and is prepared again rather than taken.
    bool used_waited_ = false;
};

ReadNews ReadRun::run() {
    for (int reads = 1;; ++reads) {
        if (signals_.ending)
            return hand_back();
        Taken taken = read_as_it_stands();
        if (!taken.text.ok()) {
            out_.failure = taken.text.error().text();
            return hand_back();
        }
        if (read_again(taken, reads))
            continue;
        if (loads_nothing(*taken.text))
            return hand_back();
        const bool changed = changed_before_whole(taken.after);
        if (signals_.ending)
            return hand_back();
        if (changed)
            continue;
        elaborate(std::move(taken.text).value());
        if (used_held()) {
            job_.ahead = std::move(out_.prepared);
            out_.prepared.reset();
            continue;
        }
        if (!save_meanwhile(taken.after)) {
            out_.state = taken.after;
            return std::move(out_);
        }
    }
}

// Reads the document, looking at the file just before and just after. The file is read once:
// whether the save read is whole is this job's to judge (`read_again`, `changed_before_whole`),
// told by the watcher when the writer lets go. A hurried job, which judges nothing, reads as
// readers told nothing do.
ReadRun::Taken ReadRun::read_as_it_stands() {
    heard_now();
    std::optional<Stamp> before = look();
    const bool hurried = signals_.hurry || signals_.ending;
    Result<std::string> text =
        read_document(job_.path, disk_, job_.file_lock.get(), hurried ? disk::Reads::Steady : disk::Reads::Once);
    std::optional<Stamp> after = look();
    return Taken{std::move(text), std::move(before), std::move(after)};
}

// Whether the file changed while it was read, so that what was read may be part old, part
// new: it is read again once the watcher tells of its writer letting go (at once when it told
// during the read), or after WAIT_AT_MOST of a writer still at work. A file that held still
// is never waited for here. A hurried job takes what its last read gave after a few reads.
bool ReadRun::read_again(const Taken& taken, int reads) {
    const bool hurried = signals_.hurry || signals_.ending;
    if ((taken.before && taken.before == taken.after) || (hurried && reads >= HURRIED_READS))
        return false;
    if (taken.before && !hurried)
        rest(settle::WAIT_AT_MOST);
    return true;
}

// A text as the last one loaded loads nothing, unless the job is to load it anyway or goes on
// from a load prepared ahead.
bool ReadRun::loads_nothing(const std::string& text) const {
    return !job_.always && !job_.ahead && job_.last_text && text == *job_.last_text;
}

// Waits until the save read is whole (`whole_at`), unless hurried or ending; true when the
// file changed meanwhile, and the save is to be read afresh.
bool ReadRun::changed_before_whole(const std::optional<Stamp>& after) {
    bool changed = false;
    while (!signals_.hurry && !signals_.ending) {
        heard_now();
        const settle::Verdict whole = [&] {
            std::unique_lock<std::mutex> held;
            if (job_.file_lock)
                held = std::unique_lock<std::mutex>(*job_.file_lock);
            return whole_at(job_.path, job_.rule);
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
    return changed;
}

// The load of `text`: the one prepared ahead when it is of this very text, else a fresh one.
void ReadRun::elaborate(std::string text) {
    const bool used_waited = std::exchange(used_waited_, false);
    if (job_.ahead && *job_.ahead->text == text && !used_waited) {
        out_.prepared = std::move(job_.ahead);
    } else {
        out_.prepared = prepare_for(job_, std::make_shared<const std::string>(std::move(text)), disk_);
    }
    job_.ahead.reset();
}

// Whether a program held one of the documents the prepared load uses open for writing: what
// it wrote so far is not that document, and a load of it would stand as problems until the
// next save. The job waits until every one is let go of, the footer naming the document, and
// answers true: the load is to be prepared again. A hurried or ending job takes what it has.
// Only a writer seen holding the file is waited for: where the system cannot tell, a used
// document is read as it stands, as before, rather than every load waiting a quiet period.
bool ReadRun::used_held() {
    SaveRule rule = job_.rule;
    rule.ours.reset();
    rule.said_done = nullptr; // the watcher's word is of the document alone
    rule.moved_in = nullptr;
    bool waited = false;
    while (!signals_.hurry && !signals_.ending) {
        std::optional<std::filesystem::path> held;
        for (const auto& [path, stamp] : out_.prepared->use_stamps)
            if (stamp && whole_at(path, rule).why == settle::Wait::Writer) {
                held = path;
                break;
            }
        if (!held)
            break;
        waited = true;
        say_wait(settle::Wait::Writer, utf8::lossy(held->filename().string()));
        heard_now();
        rest(settle::LOOK_AGAIN);
    }
    if (waited)
        say_wait(settle::Wait::None);
    used_waited_ = waited && !signals_.hurry && !signals_.ending;
    return used_waited_;
}

// Whether a save came while the text was elaborated: the job then goes on from what it
// prepared, which becomes the load prepared ahead. A hurried or ending job takes what it has.
bool ReadRun::save_meanwhile(const std::optional<Stamp>& after) {
    if (look() == after || signals_.hurry || signals_.ending)
        return false;
    job_.ahead = std::move(out_.prepared);
    out_.prepared.reset();
    return true;
}

std::optional<Stamp> ReadRun::look() {
    std::optional<Stamp> now = disk::stamp_at(disk_, job_.path, disk::Links::Not);
    if (now && now != seen_) {
        seen_ = now;
        out_.seen_at = job_.gestures ? job_.gestures->load() : 0;
    }
    return now;
}

// The news of a job that prepared nothing: the tree and reuse it was given go back.
ReadNews ReadRun::hand_back() {
    out_.unused_tree = std::move(job_.last_tree);
    out_.unused_reuse = std::move(job_.reuse);
    return std::move(out_);
}

void ReadRun::heard_now() {
    if (job_.told)
        heard_ = job_.told->heard_count();
}

// Waits `step` at most after a look at the file, through the disk: until the watcher tells
// of a word heard since (the document's writer done with it, or another change than a write),
// or the step is over. A disk whose waits take no time makes the whole step none.
void ReadRun::rest(Duration step) {
    if (job_.told)
        job_.told->wait(heard_, step);
    else
        disk_.pause(step);
}

// Says what the job waits for while it waits, and nothing once it is done.
void ReadRun::say_wait(settle::Wait why, const std::string& used) {
    // The name stands whenever its wait does: set before the wait is said, cleared after it
    // ends, so that whoever reads the wait and then the name never pairs a wait with another's.
    ReadSignals& s = *job_.signals;
    bool changed = false;
    if (why != settle::Wait::None && s.waits_on() != used) {
        s.set_waits_on(used);
        changed = true;
    }
    changed = s.waits_for.exchange(why) != why || changed;
    if (why == settle::Wait::None && !s.waits_on().empty()) {
        s.set_waits_on({});
        changed = true;
    }
    if (!changed)
        return;
    ++s.said;
    if (job_.wake)
        job_.wake();
}

} // namespace

ReadNews run_read_job(ReadJob job) { return ReadRun(std::move(job)).run(); }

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
