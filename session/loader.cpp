#include "session/loader.h"

// The loader's file: stamps, watching and reading the document, and the polls of the
// documents it uses. Loading a text is in load.cpp, and the bumps of the data-file ports in
// loader_eval.cpp.
//
// Sections: stamps; watching and reading the file; polling what the document reads.

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file.h"
#include "base/utf8.h"
#include "log/log.h"

namespace glimmer::session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Stamps ------------------------------------------------------------------------------

std::optional<Stamp> stamp_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Stamp{std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec),
                 std::uint64_t(st.st_size)};
}

// ---- Watching and reading the file -------------------------------------------------------

Loader::Loader(fs::path canonical) : path_(std::move(canonical)) {
    if (path_.has_filename())
        file_name_ = path_.filename().string();
    next_poll_ = std::chrono::steady_clock::now();
}

bool Loader::watch(watch::Handler handler) {
    if (!path_.has_parent_path())
        return false;
    auto w = watch::Watcher::make(std::move(handler));
    if (!w.ok() || !(*w)->watch(path_.parent_path()).ok())
        return false;
    watcher_ = std::move(w).value();
    return true;
}

std::optional<std::string> Loader::read_text() const {
    Result<std::string> r = file::read_regular(path_);
    // An editor that saves by renaming a new file over the document, or by moving the old
    // one aside first, leaves the name empty for a moment: a document missing now is looked
    // for again a few times before it counts as missing, and one that is back by the time
    // it is looked for is read again at once.
    bool read_again = false;
    for (auto wait = 10ms; !r.ok() && wait <= 80ms; wait *= 2) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0) {
            // There: the failure was its absence a moment ago, or it is its own.
            if (read_again)
                break;
            read_again = true;
        } else if (errno == ENOENT) {
            pause(wait);
        } else {
            break;
        }
        r = file::read_regular(path_);
    }
    if (!r.ok()) {
        log::record(log::Level::Error, "read error: " + r.error().text());
        return std::nullopt;
    }
    if (auto bad = utf8::first_invalid(*r)) {
        log::record(log::Level::Error,
                    "read error: the file is not UTF-8 text (byte " + std::to_string(*bad) + " is not)");
        return std::nullopt;
    }
    return std::move(r).value();
}

// ---- Polling what the document reads -----------------------------------------------------

bool Loader::used_changed(Instant now) {
    if (use_stamps_.empty() || now < next_poll_)
        return false;
    next_poll_ = now + POLL_EVERY;
    for (const auto& [p, stamp] : use_stamps_)
        if (stamp_of(p) != stamp)
            return true;
    return false;
}

bool Loader::polls_quiet(Instant now) {
    const bool uses_due = !use_stamps_.empty() && now >= next_poll_;
    if (uses_due)
        for (const auto& [p, stamp] : use_stamps_)
            if (stamp_of(p) != stamp)
                return false;
    for (const WatchRt& w : watches_)
        if (now >= w.due && stamp_of(w.path) != w.stamp)
            return false;
    if (uses_due)
        next_poll_ = now + POLL_EVERY;
    for (WatchRt& w : watches_)
        if (now >= w.due)
            w.due = now + POLL_EVERY;
    return true;
}

} // namespace glimmer::session
