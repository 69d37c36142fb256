#pragma once
// Loading aside: the reloads a window makes on the reading thread (reading.h) while its turns
// go on with the program it has, and what waits for them.
//
//   LoadAside  the part: the read under way (its ticket, the text it compares with, whether it
//              loads whatever it reads), the read asked for meanwhile ("read again"), news
//              taken while waiting, a load that landed stale, the gestures made while a read
//              was under way and the hover writes carried into the load it prepares
//
// The session asks it and keeps the order of a turn: it builds each job from its other parts,
// installs what lands, and judges the rewrites the gestures made against the text installed.
//
// Gestures and the text read. A gesture made while a read is under way is made against the
// old program; the text the read brings may change the gesture's declaration. Whether that
// edit supersedes the gesture depends on which came first: the job notes the gesture count
// when it first saw the file it loads, and every gesture counted after that was made with the
// edit already on disk, so it is judged against the new declaration and wins. A gesture the
// job cannot place after the save (made before it looked, or across a save it never landed)
// is judged as any pending rewrite is: the edit wins.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/pending.h"
#include "session/reading.h"

namespace glimmer::session {

class LoadAside {
public:
    // `file_lock` is the writer's (`Writer::file_lock`): the reading thread holds it while it
    // has the document's file open.
    LoadAside(bool on, std::shared_ptr<std::mutex> file_lock);
    LoadAside(const LoadAside&) = delete;
    LoadAside& operator=(const LoadAside&) = delete;
    ~LoadAside() { stop(); }
    // Ends the thread once the job it is in is done, telling that job to give up its waits.
    void stop();

    // Whether reloads are read aside at all (`Options::load_aside`).
    bool on() const { return on_; }
    // How the reading thread wakes the driver after each news message; set before the first read.
    void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

    // ---- The read under way --------------------------------------------------------------

    // A read is under way: its load has not been installed yet.
    bool reading() const { return ticket_.has_value(); }
    // The news of a finished read waits to be taken.
    bool landing() const;
    // Starts the reading thread when it has not been; false, with the failure logged, when
    // the system refuses it (the caller then loads in place).
    bool ready();
    // Sends `job` (made by the caller from the loader and the published graph) to the reading
    // thread; the ticket, signals, gesture count, lock and a stale load to go on from are
    // set here. Only after `ready`, and while no read is under way.
    void start(ReadJob job);
    // A read asked for while one is under way: another follows it, loading whatever it reads
    // when either asked for that.
    void again(bool always);
    // A load made in place overtook the read under way: its news is dropped, nothing follows
    // it, and the gestures made meanwhile are judged as any pending rewrite.
    void overtaken();
    // The news of the read under way, once it came and its load still stands: nothing when
    // none came yet, or when the news is stale. News is stale when write-back replaced the
    // text it compared with (`loaded` is the text loaded now), or when the document stands
    // otherwise than when the read prepared its load (a newer save): the document is read
    // again (see `take_again`), going on from the stale load. The document is looked at
    // through `disk`. Never blocks.
    std::optional<ReadNews> land(const std::shared_ptr<const std::string>& loaded, const std::filesystem::path& doc,
                                 Disk& disk);
    // The read to start now that the last one landed, when one was asked for meanwhile:
    // whether it loads whatever it reads.
    std::optional<bool> take_again();
    // Waits at most `patience` for the news of the read under way; false when none came.
    bool wait_for(Duration patience);
    // The read under way stops waiting for the document to settle (a load is wanted now).
    void hurry();
    // What the read under way waits for before the save it read counts as whole.
    settle::Wait waits_for() const { return signals_ ? signals_->waits_for.load() : settle::Wait::None; }
    // The used document it waits for, when the wait is for one; empty otherwise. Asked after
    // `waits_for`.
    std::string waits_on() const { return signals_ ? signals_->waits_on() : std::string(); }
    // How many times what the read under way waits for changed (see `ReadSignals::said`).
    std::uint64_t waits_said() const { return signals_ ? signals_->said.load() : 0; }
    // Lets go of `what` on the reading thread when there is one, else here.
    void discard(std::shared_ptr<const void> what);

    // ---- Gestures while a read is under way ------------------------------------------------

    // The ports a gesture wrote while a read is under way, counted in order.
    void gestured(const std::vector<std::string>& ports);
    // The ports whose latest gesture came after the landed read first saw the file it loaded
    // (`ReadNews::seen_at`); the record of gestures is emptied either way.
    std::vector<std::string> gestured_after(std::uint64_t seen_at);
    // A hover's write made while a read is under way, with the declaration it was made
    // against, carried into the load the read prepares; and the later write of another kind
    // that ends its carrying.
    void carry(const std::string& port, PendingWrite write);
    void stop_carrying(const std::string& port);
    // The carried hover writes, to judge against a new load; the part keeps none after.
    PendingMap take_carried();
    // The carried hover write of `port`, when there is one.
    PendingWrite* carried(const std::string& port);

private:
    const bool on_;
    std::function<void()> wake_;
    std::shared_ptr<std::mutex> file_lock_;
    std::unique_ptr<Reading> thread_;
    // The read under way: its ticket, the text it compares with, whether it loads whatever it
    // reads, and what the session tells it.
    std::optional<std::uint64_t> ticket_;
    std::shared_ptr<const std::string> against_;
    bool always_ = false;
    std::shared_ptr<ReadSignals> signals_;
    std::uint64_t next_ticket_ = 0;
    // News taken while waiting, for the next landing.
    std::unique_ptr<ReadNews> stash_;
    // The read that waits for the one under way, and whether it loads whatever it reads.
    std::optional<bool> again_;
    // A load prepared from a text the document no longer held when it landed: the next read
    // goes on from it.
    std::optional<Prepared> stale_;
    // Gestures made while a read was under way: their count, shared with the jobs, and each
    // port's latest by that count.
    std::shared_ptr<std::atomic<std::uint64_t>> gestures_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unordered_map<std::string, std::uint64_t> gestured_;
    PendingMap carried_;
};

} // namespace glimmer::session
