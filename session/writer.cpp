#include "session/writer.h"

// Sections: sending committed values; writing; pending rewrites.

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/utf8.h"
#include "log/log.h"
#include "session/loader.h"
#include "syntax/literal.h"

namespace glimmer::session {

namespace {

std::size_t line_breaks(std::string_view s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The one line for files beside the document that are named like its temporary files but
// are not provably this program's own.
std::string others_line(int n, const std::string& folder) {
    return (n == 1 ? std::string("1 file") : std::to_string(n) + " files") + " in " + folder +
           " named like this document's write-back files " + (n == 1 ? "is" : "are") +
           " not recorded as this program's own — left as " + (n == 1 ? "it is" : "they are");
}

// Whether a write-back left its rewrites waiting on the document itself: another program
// writing or reading it, or a text that does not stand still yet. They are tried again later.
bool waits_on_document(WriteOutcome::Kind k) {
    return k == WriteOutcome::Kind::Busy || k == WriteOutcome::Kind::Reading || k == WriteOutcome::Kind::Settling;
}

std::string supersedes_msg(const std::string& name) {
    return "the file's edit to '" + name + "' supersedes its pending rewrite";
}

// The edit that supersedes a pending rewrite was a write of the user's other window: both
// values are said, so that either can be put back.
std::string other_window_msg(const std::string& name, const std::string& theirs, const std::string& ours) {
    return "your other window wrote '" + name + "' = " + theirs + ", which supersedes this window's pending " + ours;
}

std::string no_folder_msg(const std::string& why, std::string_view what) {
    return "the program's state folder cannot be used (" + why + ") — " + std::string(what);
}

// A duration in seconds with one decimal: "0.3".
std::string seconds_text(std::chrono::nanoseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
    return buf;
}

// The line a pending rewrite would write: its declaration with the value in place, or the
// declaration as stored when the value has no literal form.
std::string written_line(const PendingWrite& w) {
    if (auto lit = literal::value_literal(w.value))
        if (auto out = rewrite_text(w.line, {{1, *lit}}); out.ok())
            return std::move(*out);
    return w.line;
}

// Says the value and its line, so that the value can be typed back.
std::string undeclared_msg(const std::string& name, const PendingWrite& w) {
    std::string msg = "'" + name + "' is no longer declared — its pending rewrite is dropped";
    if (auto lit = literal::value_literal(w.value))
        msg += ": " + *lit + ", whose line would have read: " + written_line(w);
    return msg;
}

// The value a declaration states, as it reads: its text after its '=', without comments,
// each line trimmed and the lines joined by one space.
std::string stated_value(std::string_view decl) {
    std::optional<DeclarationParts> parts = declaration_parts(decl);
    if (!parts)
        return {};
    std::string bare;
    std::size_t at = parts->eq + 1;
    for (const auto& [from, to] : parts->comments) {
        bare.append(decl.substr(at, from - at));
        at = to;
    }
    bare.append(decl.substr(at));
    std::string out;
    std::string_view rest = bare;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (!out.empty())
            out += ' ';
        out += line;
    }
    return out;
}

} // namespace

// ---- Sending committed values ------------------------------------------------------------

void Writer::send(const std::vector<std::pair<const Symbol*, std::string>>& durable,
                  const std::unordered_map<std::string, Value>& values) {
    if (durable.empty())
        return;
    // What each port's rewrite is, with its declaration as the text reads it now.
    PendingMap sent;
    for (const auto& [s, lit] : durable) {
        std::optional<std::string> line = declaration_text(doc_.text(), s->line);
        if (!line) {
            log::record(log::Level::Error, "'" + s->name + "' declares outside the text it rewrites");
            continue;
        }
        sent.insert_or_assign(s->name, PendingWrite{std::move(*line), values.at(s->name)});
    }
    // Only a write at once reaches the file: a rewrite kept pending waits for no read.
    if (eager_) {
        const FileLock locked = lock_file();
        if (write_at_once(locked, durable, sent))
            return;
    }
    for (auto& [name, write] : sent) {
        undecided_.erase(name);
        pending_.insert_or_assign(name, std::move(write));
        changes_.touch();
    }
}

bool Writer::write_at_once(const FileLock& locked, const std::vector<std::pair<const Symbol*, std::string>>& durable,
                           const PendingMap& sent) {
    if (undecided()) {
        // A text not yet settled left rewrites undecided: nothing is written over it.
        waiting_on(doc_still(locked));
        look_again_once_settled(locked);
        return false;
    }
    std::vector<Rewrite> rewrites;
    for (const auto& [s, lit] : durable)
        if (sent.count(s->name))
            rewrites.push_back(Rewrite{s->line, lit});
    // A drag writes at every turn: it does not wait for a busy document, the rewrites wait
    // instead and are tried again once it may have fallen quiet.
    auto r = write_back(locked, rewrites, std::chrono::milliseconds(0), sent);
    if (r.ok() && (*r == WriteOutcome::Kind::Written || *r == WriteOutcome::Kind::Unchanged)) {
        // What these ports waited to write is older than what was just written.
        for (const auto& [name, write] : sent)
            pending_.erase(name);
        return true;
    }
    if (!r.ok())
        log::record(log::Level::Error, "text write-back failed: " + r.error());
    else if (waits_on_document(*r))
        look_again_once_settled(locked);
    // The disk holds text this session has not read, another program is writing it, or the
    // write failed: the values wait as pending rewrites, and the next load judges them
    // against the disk.
    return false;
}

// ---- Writing -----------------------------------------------------------------------------

Result<WriteOutcome::Kind, Msg> Writer::write_back(const FileLock&, const std::vector<Rewrite>& rewrites,
                                                   std::chrono::milliseconds wait, const PendingMap& written) {
    if (rewrites.empty())
        return WriteOutcome::Kind::Unchanged;
    // How many lines each rewritten declaration gains (or loses) once it is written.
    std::map<std::size_t, std::ptrdiff_t> shift_at;
    for (const Rewrite& r : rewrites) {
        auto end = declaration_end(doc_.text(), r.line);
        if (!end)
            continue;
        shift_at[r.line] = static_cast<std::ptrdiff_t>(line_breaks(r.literal)) -
                           static_cast<std::ptrdiff_t>(*end - r.line);
    }
    auto out = rewrite_document(doc_.path(), doc_.text(), rewrites, quiet(wait));
    if (!out.ok())
        return out.error();
    if (!waits_on_document(out->kind))
        busy_said_ = false;
    waiting_on(out->kind == WriteOutcome::Kind::Settling
                   ? std::optional(settle::Verdict{settle::LOOK_AGAIN, settle::Wait::Quiet, out->changed_ago})
                   : std::nullopt);
    switch (out->kind) {
    case WriteOutcome::Kind::Written:
        if (out->unrecorded && !std::exchange(unrecorded_said_, true))
            log::record(log::Level::Warn, no_folder_msg(*out->unrecorded,
                                                        "write-backs go on unrecorded, so what one cut short by a "
                                                        "kill leaves is not cleared and its text is not kept"));
        for (const auto& [attribute, why] : out->dropped)
            log::record(log::Level::Warn, "the document's attribute " + attribute +
                                              " could not be kept by the rewrite and is gone: " + why);
        changes_.touch();
        doc_.wrote(std::move(out->text), shift_at);
        last_write_ = out->state;
        remember_written(written);
        // An editor that opened the document just before it was replaced writes into the
        // file replaced: it is watched a while, with what this write carried.
        if (out->replaced) {
            constexpr std::size_t KEPT_AT_MOST = 16;
            if (replaced_.size() >= KEPT_AT_MOST)
                replaced_.erase(replaced_.begin());
            replaced_.push_back(Kept{std::move(out->replaced), clock_() + REPLACED_GRACE, written});
            if (!replaced_look_)
                replaced_look_ = clock_() + REPLACED_LOOK;
        }
        break;
    case WriteOutcome::Kind::DiskChanged:
        // Said once until the load the writes wait for, however often a drag tries.
        if (!after_load_)
            log::record(log::Level::Warn, std::string(DISK_CHANGED_MSG));
        after_load_ = true;
        break;
    case WriteOutcome::Kind::Busy:
    case WriteOutcome::Kind::Reading:
        // Said once while the other program goes on writing (or reading), however often a
        // drag tries.
        if (!busy_said_)
            log::record(log::Level::Warn, std::string(out->kind == WriteOutcome::Kind::Reading ? READER_MSG
                                                      : out->other_window                        ? OTHER_WINDOW_MSG
                                                                                                 : BUSY_MSG));
        busy_said_ = true;
        break;
    case WriteOutcome::Kind::Settling:
        // The footer says what the value waits for (`waits`); the text is looked at again once
        // it may stand still.
    case WriteOutcome::Kind::Unchanged:
        break;
    }
    return out->kind;
}

settle::Verdict Writer::doc_still(const FileLock&) const {
    return session::still_at(doc_.path(), quiet(std::chrono::milliseconds(0)));
}

void Writer::waiting_on(std::optional<settle::Verdict> still) {
    std::string now;
    if (still && still->in > std::chrono::nanoseconds(0)) {
        const std::string file =
            doc_.path().has_filename() ? utf8::lossy(doc_.path().filename().string()) : std::string("the document");
        now = "waiting for " + file + " to stand still — " +
              (still->why == settle::Wait::Writer ? std::string("a program holds it open for writing")
                                                  : "changed " + seconds_text(still->ago) + " s ago");
    }
    if (now == waits_)
        return;
    // Said once for each wait, however often a drag tries meanwhile.
    if (waits_.empty())
        log::record(log::Level::Info, "a write-back is " + now);
    waits_ = std::move(now);
    changes_.touch();
}

std::string Writer::waits() const {
    if (pending_.empty() || !(flush_wanted_ || eager_))
        return {};
    return waits_;
}

bool Writer::written_by_other_window(const FileLock&) const {
    const std::optional<Stamp> at = disk::stamp_at(disk_, doc_.path(), disk::Links::Not);
    if (!at || at == last_write_)
        return false;
    auto folder = record::Folder::open(disk_);
    if (!folder.ok() || !record::written_by_us(*folder, *at))
        return false;
    // The text loaded is the one that write left, not a save that came since.
    auto on_disk = disk::read_once(disk_, doc_.path());
    return on_disk.ok() && *on_disk == doc_.text() && disk::stamp_at(disk_, doc_.path(), disk::Links::Not) == at;
}

SaveRule Writer::quiet(std::chrono::milliseconds wait) const {
    SaveRule q{last_write_, wait, quiet_for_, &disk_, {}, {}};
    q.said_done = [told = doc_.told()](const Stamp& now) { return told->said_done(now); };
    q.moved_in = [told = doc_.told()](const Stamp& now) { return told->moved_in(now); };
    return q;
}

void Writer::look_again(Instant at) {
    if (!write_retry_ || at < *write_retry_)
        write_retry_ = at;
}

void Writer::look_again_once_settled(const FileLock& locked) {
    // Never sooner than a short while: a document that counts as settled may still be busy
    // (another write-back holds it), and the turns would otherwise spin on it.
    look_again(clock_() + std::max<Duration>(doc_still_in(locked), settle::LOOK_AT_SOONEST));
}

std::optional<Instant> Writer::due() const {
    std::optional<Instant> at = write_retry_;
    if (replaced_look_ && (!at || *replaced_look_ < *at))
        at = replaced_look_;
    return at;
}

// ---- Pending rewrites --------------------------------------------------------------------

bool Writer::judge(const FileLock& locked) {
    if (undecided_.empty() && !stale_unjudged_)
        return true;
    if (doc_still_in(locked) > std::chrono::nanoseconds(0))
        return false;
    // A text on disk that is not the one loaded is judged by its own load.
    if (auto disk = disk::read_once(disk_, doc_.path()); !disk.ok() || *disk != doc_.text())
        return false;
    // The text has settled and still changes (or lacks) these declarations: the edit wins.
    for (const auto& [name, said] : undecided_) {
        if (pending_.erase(name))
            say_dropped(said);
    }
    undecided_.clear();
    if (pending_.empty())
        waiting_on(std::nullopt);
    if (std::exchange(stale_unjudged_, false))
        say_stale_saves(reads());
    changes_.touch();
    return true;
}

Result<WriteOutcome::Kind, Msg> Writer::write_pending(const FileLock& locked, std::chrono::milliseconds wait) {
    if (pending_.empty())
        return WriteOutcome::Kind::Unchanged;
    // A rewrite left undecided by a text caught mid-save is judged first, once the text
    // has settled; until then nothing is written over it.
    if (!undecided_.empty() && !judge(locked)) {
        waiting_on(doc_still(locked));
        return WriteOutcome::Kind::Settling;
    }
    if (pending_.empty())
        return WriteOutcome::Kind::Unchanged;
    PendingMap taken;
    taken.swap(pending_);
    changes_.touch();
    FlushPlan plan = flush_rewrites(taken, doc_.program(), doc_.text(), reads());
    // What this text cannot take yet waits for one that reads whole again.
    for (auto& [name, write] : plan.waiting)
        pending_.try_emplace(name, std::move(write));
    auto r = write_back(locked, plan.rewrites, wait, plan.written);
    if (r.ok() && (*r == WriteOutcome::Kind::Written || *r == WriteOutcome::Kind::Unchanged))
        return r;
    if (!r.ok())
        log::record(log::Level::Error, "text write-back failed: " + r.error());
    // Not written: the rewrites wait again (a newer one of the same port wins), for the next
    // load to judge or the next flush to write.
    for (auto& [name, write] : plan.written)
        pending_.try_emplace(name, std::move(write));
    return r;
}

void Writer::flush() {
    const FileLock locked = lock_file();
    flush(locked);
}

void Writer::flush(const FileLock& locked) {
    auto r = write_pending(locked, std::chrono::milliseconds(0));
    flush_wanted_ = r.ok() && (waits_on_document(*r));
    if (flush_wanted_)
        look_again_once_settled(locked);
}

Writer::Attempt Writer::write_all_pending() {
    const FileLock locked = lock_file();
    auto r = write_pending(locked, std::chrono::milliseconds(0));
    if (!r.ok())
        return Attempt::Failed;
    switch (*r) {
    case WriteOutcome::Kind::Written:
    case WriteOutcome::Kind::Unchanged:
        return pending_.empty() ? Attempt::Done : Attempt::Wait;
    case WriteOutcome::Kind::DiskChanged:
        return Attempt::DiskChanged;
    case WriteOutcome::Kind::Busy:
    case WriteOutcome::Kind::Reading:
    case WriteOutcome::Kind::Settling:
        return Attempt::Wait;
    }
    return Attempt::Wait;
}

void Writer::say_unwritten() const {
    for (const std::string& name : pending_ports()) {
        const PendingWrite& w = pending_.at(name);
        log::record(log::Level::Error, "`" + name + "` was not written back — its line would read: " + written_line(w));
    }
}

void Writer::carry_out_writes() {
    if (!std::exchange(after_load_, false) || pending_.empty())
        return;
    const FileLock locked = lock_file();
    flush(locked);
}

void Writer::made_against(const std::string& name, std::string declaration) {
    if (auto it = pending_.find(name); it != pending_.end())
        it->second.line = std::move(declaration);
}

void Writer::retry_writes() {
    if (!write_retry_ || clock_() < *write_retry_)
        return;
    write_retry_.reset();
    const FileLock locked = lock_file();
    if (!flush_wanted_ && !eager_) {
        // Only a judgement waited: it is made once the text has settled.
        if (!judge(locked))
            look_again_once_settled(locked);
        return;
    }
    // Whether a save put a written value back is said once its text stands still.
    if (stale_unjudged_ && undecided_.empty() && !judge(locked))
        look_again_once_settled(locked);
    auto r = write_pending(locked, std::chrono::milliseconds(0));
    if (r.ok() && (waits_on_document(*r)))
        look_again_once_settled(locked);
    else
        flush_wanted_ = false;
}

bool Writer::take_saves_into_replaced() {
    const FileLock locked = lock_file();
    const Instant now = clock_();
    replaced_look_.reset();
    // Whatever is still watched after this look is looked at again a moment later.
    struct Next {
        Writer& w;
        Instant now;
        ~Next() {
            if (!w.replaced_.empty())
                w.replaced_look_ = now + REPLACED_LOOK;
        }
    } next{*this, now};
    for (std::size_t i = 0; i < replaced_.size(); ++i) {
        Kept& k = replaced_[i];
        std::optional<Stamp> changed = k.file->changed();
        if (!changed)
            continue;
        // The save is taken once it is whole, as a save at the document's name is: an editor
        // may write in pieces.
        if (k.file->still(quiet(std::chrono::milliseconds(0))).in > std::chrono::nanoseconds(0)) {
            k.until = std::max(k.until, now + quiet_for_);
            continue;
        }
        std::optional<std::string> saved = k.file->read();
        // Looked at once: a change that left the text as it was (or cannot be read) is no
        // save to take.
        k.until = now;
        if (!saved || *saved == k.file->text)
            continue;
        // The editor's text takes the document's name back from what this session wrote
        // there since, unless another save came in meanwhile, which stands.
        auto put = replace_document(doc_.path(), doc_.text(), *saved, quiet(std::chrono::milliseconds(0)));
        if (!put.ok() || put->kind != WriteOutcome::Kind::Written)
            continue;
        last_write_ = put->state;
        // What this write and the later ones carried waits again, judged against the
        // editor's text by the load that follows: the declaration as the editor's text was
        // read before the replacement, the newest value.
        for (std::size_t j = i; j < replaced_.size(); ++j)
            for (const auto& [name, write] : replaced_[j].written) {
                auto [at, fresh] = pending_.try_emplace(name, write);
                if (!fresh)
                    at->second.value = write.value;
            }
        replaced_.clear();
        changes_.touch();
        log::record(log::Level::Warn, "an editor saved into the document as a rewrite replaced it — its save "
                                      "stands, and the rewrites wait");
        if (eager_)
            look_again(now + quiet_for_);
        return true;
    }
    std::erase_if(replaced_, [&](const Kept& k) { return now >= k.until; });
    return false;
}

void Writer::clear_leftovers() const {
    const FileLock locked = lock_file();
    const Leftovers found = session::clear_leftovers(doc_.path(), disk_);
    // Nothing proves what a write-back into the document cut short left there, nor that nobody
    // wrote after it: the document is never written on a guess, and the text is offered, once.
    for (const std::string& kept : found.kept)
        log::record(log::Level::Warn, "a write-back into the document was cut short, and nothing proves what the "
                                      "document holds since — it is left as it is; the text the write-back meant "
                                      "to write is in " +
                                          kept);
    if (found.set_aside > 0)
        log::record(log::Level::Info, "an old write-back record names a file no longer at the document's path — "
                                      "set aside, as the save made there since wins over its value");
    for (const std::string& machine : found.elsewhere)
        log::record(log::Level::Info, "a window on " + machine +
                                          " has a write-back of the document on record — left to that machine");
    for (const std::string& edit : found.edits)
        log::record(log::Level::Warn, "a write-back cut short left " + edit +
                                          ", which holds an edit the document lacks — compare it with the "
                                          "document, then remove it");
    // Files the program has no record of (another user's, or put there by hand) are never
    // read or acted on: however many there are, they take one line.
    if (found.others > 0)
        log::record(log::Level::Info, others_line(found.others, doc_.path().parent_path().string()));
    if (found.no_folder) {
        unrecorded_said_ = true;
        log::record(log::Level::Warn, no_folder_msg(*found.no_folder, "nothing a write-back left is cleared or kept"));
    }
}

bool Writer::discard() {
    if (pending_.empty())
        return false;
    const std::size_t n = pending_.size();
    pending_.clear();
    undecided_.clear();
    flush_wanted_ = false;
    waiting_on(std::nullopt);
    changes_.touch();
    log::record(log::Level::Info,
                n == 1 ? std::string("discarded 1 pending rewrite — the document reads the disk")
                       : "discarded " + std::to_string(n) + " pending rewrites — the document reads the disk");
    return true;
}

std::vector<std::pair<std::string, Value>> Writer::recheck() {
    if (pending_.empty())
        waiting_on(std::nullopt);
    if (pending_.empty() && wrote_.empty())
        return {};
    const TextReads now = reads();
    undecided_.clear();
    const FileLock locked = lock_file();
    // Pending rewrites survive an edit elsewhere in the text, not one of their own
    // declaration; and a text that may be half saved is no edit of the user's yet, nor a
    // save that puts a written value back.
    const bool settled = doc_still_in(locked) <= std::chrono::nanoseconds(0);
    stale_unjudged_ = !settled;
    if (pending_.empty()) {
        if (settled)
            say_stale_saves(now);
        else
            look_again_once_settled(locked);
        return {};
    }
    Recheck re = recheck_pending(pending_, doc_.program(), doc_.text(), now);
    std::map<std::string, Dropped> said;
    // An edit that is the user's other window's write is said as such, with both values.
    const bool by_window = !re.dropped.empty() && written_by_other_window(locked);
    for (const std::string& name : re.dropped) {
        std::string msg = supersedes_msg(name);
        const PendingWrite& ours = re.removed.at(name);
        const Symbol* s = doc_.program().port_symbol(name);
        std::optional<std::string> theirs = s ? declaration_text(doc_.text(), s->line) : std::nullopt;
        std::optional<std::string> lit = literal::value_literal(ours.value);
        if (by_window && theirs && lit)
            msg = other_window_msg(name, stated_value(*theirs), *lit);
        said.emplace(name, Dropped{std::move(msg), false});
    }
    for (const std::string& name : re.undeclared)
        said.emplace(name, Dropped{undeclared_msg(name, re.removed.at(name)), true});
    if (settled) {
        for (const auto& [name, dropped] : said)
            say_dropped(dropped);
    } else if (!said.empty()) {
        for (auto& [name, write] : re.removed)
            pending_.insert_or_assign(name, std::move(write));
        undecided_ = std::move(said);
        look_again_once_settled(locked);
    }
    if (settled)
        say_stale_saves(now);
    else
        look_again_once_settled(locked);
    // An edit that dropped every rewrite ends their wait: a later one is said afresh.
    if (pending_.empty())
        waiting_on(std::nullopt);
    return std::move(re.kept);
}

void Writer::say_dropped(const Dropped& d) {
    if (!d.lost) {
        log::record(log::Level::Warn, d.msg);
        return;
    }
    // The user edited nothing of this value's line: it stands until they have seen it.
    log::record(log::Level::Error, d.msg);
    if (std::find(lost_.begin(), lost_.end(), d.msg) == lost_.end())
        lost_.push_back(d.msg);
    changes_.touch();
}

bool Writer::forget_lost() {
    if (lost_.empty())
        return false;
    lost_.clear();
    changes_.touch();
    return true;
}

TextReads Writer::reads() const {
    const std::string& text = doc_.text();
    // An emptied file is a save in progress, never a document.
    const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    TextReads r;
    r.parses = doc_.parsed_clean() && !blank;
    r.elaborates = r.parses && doc_.diags().empty();
    return r;
}

void Writer::remember_written(const PendingMap& written) {
    for (const auto& [name, write] : written) {
        const Symbol* s = doc_.program().port_symbol(name);
        if (!s)
            continue;
        std::optional<std::string> after = declaration_text(doc_.text(), s->line);
        if (!after || *after == write.line)
            continue;
        Wrote& w = wrote_[name];
        // The declarations a stale copy may hold: the few latest this session wrote over.
        constexpr std::size_t KEPT_AT_MOST = 8;
        std::erase(w.before, write.line);
        if (w.before.size() >= KEPT_AT_MOST)
            w.before.erase(w.before.begin());
        w.before.push_back(write.line);
        w.after = std::move(*after);
        w.value = write.value;
    }
}

void Writer::say_stale_saves(TextReads reads) {
    for (auto it = wrote_.begin(); it != wrote_.end();) {
        const std::string& name = it->first;
        Wrote& w = it->second;
        // A rewrite still pending writes the port again: nothing of its value is lost.
        if (pending_.count(name)) {
            ++it;
            continue;
        }
        const Symbol* s = doc_.program().port_symbol(name);
        std::optional<std::string> decl;
        if (s && is_durable(*s))
            decl = declaration_text(doc_.text(), s->line);
        if (decl && *decl == w.after) {
            ++it;
            continue;
        }
        if (decl && std::find(w.before.begin(), w.before.end(), *decl) != w.before.end()) {
            // An editor saved a copy it read before the write: its save stands, as any edit of
            // the line does, and the value it undid is named so that one drag puts it back.
            std::string written = literal::value_literal(w.value).value_or(stated_value(w.after));
            log::record(log::Level::Warn, "the file's save sets '" + name + "' back to " +
                                              stated_value(*decl) + " from the written " + written);
            it = wrote_.erase(it);
            continue;
        }
        // The user's own edit of the declaration (or of the port) ends what the write says;
        // a broken text says nothing yet.
        if (decl ? reads.parses : reads.elaborates)
            it = wrote_.erase(it);
        else
            ++it;
    }
}

std::vector<std::string> Writer::pending_ports() const {
    // Asked at every turn that builds the facts: only the symbols named as ports can be
    // pending, and a large document's other definitions are not looked up.
    std::vector<std::string> out;
    if (pending_.empty())
        return out;
    for (std::size_t i : doc_.program().port_named_slots())
        if (pending_.count(doc_.program().symbols[i].name))
            out.push_back(doc_.program().symbols[i].name);
    // A text that does not read whole may lack a port whose value waits for it: it is still
    // pending, and comes last.
    if (out.size() < pending_.size()) {
        std::vector<std::string> rest;
        for (const auto& [name, write] : pending_)
            if (std::find(out.begin(), out.end(), name) == out.end())
                rest.push_back(name);
        std::sort(rest.begin(), rest.end());
        out.insert(out.end(), rest.begin(), rest.end());
    }
    return out;
}

} // namespace glimmer::session
