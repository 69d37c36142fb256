#include "session/aside.h"

// Sections: the thread; the read under way; gestures while a read is under way.

#include "log/log.h"

namespace glimmer::session {

// ---- The thread --------------------------------------------------------------------------

LoadAside::LoadAside(bool on, std::shared_ptr<std::mutex> file_lock) : on_(on), file_lock_(std::move(file_lock)) {}

void LoadAside::stop() {
    if (signals_)
        signals_->ending = true;
    stash_.reset();
    stale_.reset();
    thread_.reset();
}

bool LoadAside::ready() {
    if (thread_)
        return true;
    auto started = Reading::start(wake_);
    if (!started.ok()) {
        log::record(log::Level::Warn, started.error().text());
        return false;
    }
    thread_ = std::move(started).value();
    return true;
}

void LoadAside::discard(std::shared_ptr<const void> what) {
    if (thread_)
        thread_->discard(std::move(what));
}

// ---- The read under way ------------------------------------------------------------------

bool LoadAside::landing() const { return thread_ && (stash_ || thread_->waiting()); }

void LoadAside::start(ReadJob job) {
    job.ticket = ++next_ticket_;
    job.file_lock = file_lock_;
    job.gestures = gestures_;
    job.wake = wake_;
    signals_ = job.signals;
    if (stale_) {
        job.ahead = std::move(stale_);
        stale_.reset();
    }
    ticket_ = job.ticket;
    against_ = job.last_text;
    always_ = job.always;
    thread_->submit(std::move(job));
}

void LoadAside::again(bool always) { again_ = again_.value_or(false) || always; }

void LoadAside::overtaken() {
    ticket_.reset();
    again_.reset();
    against_.reset();
    signals_.reset();
    gestured_.clear();
    // Prepared over a graph the load made in place replaces.
    if (stale_) {
        discard(std::make_shared<Prepared>(std::move(*stale_)));
        stale_.reset();
    }
}

std::optional<ReadNews> LoadAside::land(const std::shared_ptr<const std::string>& loaded,
                                        const std::filesystem::path& doc, Disk& disk) {
    while (thread_) {
        std::unique_ptr<ReadNews> news = std::move(stash_);
        if (!news) {
            std::optional<ReadNews> n = thread_->take();
            if (!n)
                return std::nullopt;
            news = std::make_unique<ReadNews>(std::move(*n));
        }
        // The news of a read that a load made in place overtook.
        if (!ticket_ || news->ticket != *ticket_) {
            discard(std::shared_ptr<ReadNews>(std::move(news)));
            continue;
        }
        ticket_.reset();
        // A hurried read is taken as it is: a load is wanted now, whatever came after it.
        const bool hurried = signals_ && signals_->hurry;
        signals_.reset();
        const std::shared_ptr<const std::string> against = std::move(against_);
        if (loaded != against) {
            // Write-back replaced the text the read compared with: the file is read again,
            // and nothing read before that write is installed.
            again(always_);
            discard(std::shared_ptr<ReadNews>(std::move(news)));
            return std::nullopt;
        }
        if (news->prepared && !hurried && news->state != disk::stamp_at(disk, doc, disk::Links::Not)) {
            // Saved again since the read prepared its load: that text is no longer the
            // document's. The next read goes on from what this one prepared.
            again(always_);
            stale_ = std::move(news->prepared);
            discard(std::shared_ptr<ReadNews>(std::move(news)));
            return std::nullopt;
        }
        return std::move(*news);
    }
    return std::nullopt;
}

std::optional<bool> LoadAside::take_again() { return std::exchange(again_, std::nullopt); }

bool LoadAside::wait_for(Duration patience) {
    if (!thread_ || !reading())
        return false;
    if (stash_ || thread_->waiting())
        return true;
    std::optional<ReadNews> n = thread_->take_for(patience);
    if (!n)
        return false;
    stash_ = std::make_unique<ReadNews>(std::move(*n));
    return true;
}

void LoadAside::hurry() {
    if (signals_)
        signals_->hurry = true;
}

// ---- Gestures while a read is under way ------------------------------------------------------

void LoadAside::gestured(const std::vector<std::string>& ports) {
    if (!reading() || ports.empty())
        return;
    const std::uint64_t n = gestures_->fetch_add(1) + 1;
    for (const std::string& port : ports)
        gestured_[port] = n;
}

std::vector<std::string> LoadAside::gestured_after(std::uint64_t seen_at) {
    std::vector<std::string> out;
    for (const auto& [port, n] : gestured_)
        if (n > seen_at)
            out.push_back(port);
    gestured_.clear();
    return out;
}

void LoadAside::carry(const std::string& port, PendingWrite write) { carried_.insert_or_assign(port, std::move(write)); }

void LoadAside::stop_carrying(const std::string& port) { carried_.erase(port); }

PendingMap LoadAside::take_carried() { return std::exchange(carried_, {}); }

PendingWrite* LoadAside::carried(const std::string& port) {
    auto it = carried_.find(port);
    return it == carried_.end() ? nullptr : &it->second;
}

} // namespace glimmer::session
