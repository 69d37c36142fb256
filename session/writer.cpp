#include "session/writer.h"

// Sections: sending committed values; writing; pending rewrites.

#include <algorithm>
#include <map>
#include <thread>

#include "log/log.h"
#include "session/loader.h"

namespace glimmer::session {

namespace {

std::size_t line_breaks(std::string_view s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

} // namespace

// ---- Sending committed values ------------------------------------------------------------

void Writer::send(const std::vector<std::pair<const Symbol*, std::string>>& durable,
                  const std::unordered_map<std::string, Value>& values) {
    if (durable.empty())
        return;
    if (eager) {
        std::vector<Rewrite> rewrites;
        for (const auto& [s, lit] : durable)
            rewrites.push_back(Rewrite{s->line, lit});
        // A drag writes at every turn: it does not wait for a busy document, the rewrites
        // wait instead and are tried again once it may have fallen quiet.
        auto r = write_back(rewrites, std::chrono::milliseconds(0));
        if (r.ok() && (*r == WriteOutcome::Kind::Written || *r == WriteOutcome::Kind::Unchanged)) {
            // What these ports waited to write is older than what was just written.
            for (const auto& [s, lit] : durable)
                pending.erase(s->name);
            return;
        }
        if (!r.ok())
            log::record(log::Level::Error, "text write-back failed: " + r.error());
        else if (*r == WriteOutcome::Kind::Busy)
            write_retry_ = clock_() + QUIET_FOR;
        // The disk holds text this session has not read, another program is writing it, or
        // the write failed: the values wait as pending rewrites, and the next load judges
        // them against the disk.
    }
    for (const auto& [s, lit] : durable) {
        std::optional<std::string> line = declaration_text(doc_.text, s->line);
        if (!line) {
            log::record(log::Level::Error, "'" + s->name + "' declares outside the text it rewrites");
            continue;
        }
        pending.insert_or_assign(s->name, PendingWrite{std::move(*line), values.at(s->name)});
        changes_.touch();
    }
}

// ---- Writing -----------------------------------------------------------------------------

Result<WriteOutcome::Kind, Msg> Writer::write_back(const std::vector<Rewrite>& rewrites,
                                                   std::chrono::milliseconds wait) {
    if (rewrites.empty())
        return WriteOutcome::Kind::Unchanged;
    // How many lines each rewritten declaration gains (or loses) once it is written.
    std::map<std::size_t, std::ptrdiff_t> shift_at;
    for (const Rewrite& r : rewrites) {
        auto end = declaration_end(doc_.text, r.line);
        if (!end)
            continue;
        shift_at[r.line] = static_cast<std::ptrdiff_t>(line_breaks(r.literal)) -
                           static_cast<std::ptrdiff_t>(*end - r.line);
    }
    auto out = session::write_back(doc_.path, doc_.text, rewrites, Quiet{last_write_, wait});
    if (!out.ok())
        return out.error();
    if (out->kind != WriteOutcome::Kind::Busy)
        busy_said_ = false;
    switch (out->kind) {
    case WriteOutcome::Kind::Written:
        changes_.touch();
        doc_.text = std::move(out->text);
        last_write_ = out->state;
        // The watcher's event for this write finds the text unchanged and loads nothing, so
        // the symbols' lines must follow a value that now spans fewer (or more) lines.
        for (Symbol& s : doc_.symbols) {
            std::ptrdiff_t shift = 0;
            for (const auto& [line, by] : shift_at) {
                if (line >= s.line)
                    break;
                shift += by;
            }
            if (shift != 0 && s.line != 0)
                s.line = static_cast<std::uint64_t>(static_cast<std::ptrdiff_t>(s.line) + shift);
        }
        break;
    case WriteOutcome::Kind::DiskChanged:
        log::record(log::Level::Warn, std::string(DISK_CHANGED_MSG));
        break;
    case WriteOutcome::Kind::Busy:
        // Said once while the other program goes on writing, however often a drag tries.
        if (!busy_said_)
            log::record(log::Level::Warn, std::string(BUSY_MSG));
        busy_said_ = true;
        break;
    case WriteOutcome::Kind::Unchanged:
        break;
    }
    return out->kind;
}

// ---- Pending rewrites --------------------------------------------------------------------

void Writer::write_pending(std::chrono::milliseconds wait, Duration patience) {
    using namespace std::chrono_literals;
    if (pending.empty())
        return;
    PendingMap taken;
    taken.swap(pending);
    changes_.touch();
    // Another program writing the document is given a moment to finish; the rewrites are
    // written after it when it does.
    const Instant give_up = std::chrono::steady_clock::now() + patience;
    auto r = write_back(flush_rewrites(taken, doc_.symbols), wait);
    while (r.ok() && *r == WriteOutcome::Kind::Busy && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        r = write_back(flush_rewrites(taken, doc_.symbols), wait);
    }
    if (r.ok() && (*r == WriteOutcome::Kind::Written || *r == WriteOutcome::Kind::Unchanged))
        return;
    if (!r.ok())
        log::record(log::Level::Error, "text write-back failed: " + r.error());
    // Not written: the rewrites wait again (a newer one of the same port wins), for the next
    // load to judge or the next flush to write.
    for (auto& [name, write] : taken)
        pending.try_emplace(name, std::move(write));
    if (r.ok() && *r == WriteOutcome::Kind::Busy && eager)
        write_retry_ = clock_() + QUIET_FOR;
}

void Writer::flush() { write_pending(QUIET_FOR, FLUSH_PATIENCE); }

void Writer::retry_writes() {
    if (!write_retry_ || clock_() < *write_retry_)
        return;
    write_retry_.reset();
    write_pending(std::chrono::milliseconds(0), Duration::zero());
}

bool Writer::discard() {
    if (pending.empty())
        return false;
    const std::size_t n = pending.size();
    pending.clear();
    changes_.touch();
    log::record(log::Level::Info,
                n == 1 ? std::string("discarded 1 pending rewrite — the document reads the disk")
                       : "discarded " + std::to_string(n) + " pending rewrites — the document reads the disk");
    return true;
}

std::vector<std::pair<std::string, Value>> Writer::recheck() {
    // Pending rewrites survive an edit elsewhere in the text, not one of their own
    // declaration.
    Recheck re = recheck_pending(pending, doc_.symbols, doc_.text);
    for (const std::string& name : re.dropped)
        log::record(log::Level::Warn, "the file's edit to '" + name + "' supersedes its pending rewrite");
    return std::move(re.kept);
}

std::vector<std::string> Writer::pending_ports() const {
    return session::pending_ports(pending, doc_.symbols);
}

} // namespace glimmer::session
