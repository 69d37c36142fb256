#pragma once
// Write-back as one session does it: the durable values gestures committed, on their way into
// the document's text, written at once (`--eager-write`) or kept as pending rewrites until a
// flush; and what it remembers of its own writes (the document as it last wrote it, a busy
// document to try again).
//
// The writer rewrites the loader's text and the lines of its symbols; it is made with the
// loader it writes for, and lives no longer than it.
//
// It owns the document's file lock: each of its calls that opens, probes or replaces the
// document holds it for as long as it does, and the reading thread holds it while it has the
// document open (`file_lock`). So the session's own read never stands in for another
// program's write (a write-back takes the file that someone holds open for one), and no
// caller takes the lock. The lock is the last one taken: nothing that holds it waits for
// another lock but the log's, and the reading thread holds no other while it waits for it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "session/changes.h"
#include "session/pending.h"
#include "session/seams.h"
#include "session/replace.h"

namespace glimmer::session {

class Loader;

class Writer {
public:
    // Writes through the session's disk and reads its clock and the quiet period of its seams, which
    // outlive it.
    Writer(Loader& doc, Changes& changes, Disk& disk, const std::function<Instant()>& clock, const Seams& seams)
        : doc_(doc), changes_(changes), clock_(clock), disk_(disk), quiet_for_(seams.quiet_for) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The document's file lock, for the reading thread to hold while it has the file open.
    std::shared_ptr<std::mutex> file_lock() const { return file_lock_; }

    // Durable ports are written into the text at once (`--eager-write`), or wait as pending
    // rewrites for a flush.
    void set_eager(bool on) { eager_ = on; }
    // The rewrites not yet written, at most one per port.
    const PendingMap& pending() const { return pending_; }
    bool has_pending() const { return !pending_.empty(); }

    // How long the close waits for the document to fall quiet, for another program to finish
    // writing it, or for a save it meets to settle, before it gives up on its rewrites.
    static constexpr Duration CLOSE_PATIENCE = std::chrono::seconds(3);
    // How long the file a write-back replaced is watched for a save an editor writes into it.
    static constexpr Duration REPLACED_GRACE = std::chrono::seconds(2);

    // Sends committed durable values toward the text, each (symbol, its literal) with its
    // value: written at once when `eager`, else (or when that fails) kept in `pending`.
    void send(const std::vector<std::pair<const Symbol*, std::string>>& durable,
              const std::unordered_map<std::string, Value>& values);
    // Writes every pending rewrite (the "s" key and the badge), never over a text that may
    // be half saved: while the document is not quiet, or a text not yet settled left a
    // rewrite undecided, the rewrites wait and are written once it settles. Whatever is not
    // written (the document changed on disk, is busy, or the write failed) is put back, a
    // newer one of the same port winning, for the next load to judge and the next flush to
    // write; over a document changed on disk, the load that reads it writes them
    // (`carry_out_writes`).
    void flush();
    // What one attempt of the close did with the pending rewrites.
    enum class Attempt : std::uint8_t { Done, DiskChanged, Wait, Failed };
    // Writes every pending rewrite once, judging first the rewrites a text not yet settled
    // left undecided when it has settled since (the close's step; see `Session::close`).
    Attempt write_all_pending();
    // Logs, at level 3, each rewrite still pending with the line it would have written:
    // "`speed` was not written back — its line would read: port speed = 3.2".
    void say_unwritten() const;
    // Writes the rewrites that wait for a quiet document (a flush asked for, or `--eager-write`)
    // once they are due again.
    void retry_writes();
    // When the writer wants a look again (a retry, a judgement, a replaced file to watch);
    // none when nothing waits.
    std::optional<Instant> due() const;
    // Whether a live turn has writing to look at again (see `due`).
    bool has_work() const { return due().has_value(); }
    // Removes the temporary files that write-backs of the document left behind when their
    // process was killed mid-write, never writing the document itself, and says where the text
    // of a cut-short write into it is kept, and which records are another machine's.
    void clear_leftovers() const;
    // Discards every pending rewrite, saying so; false when none was pending.
    bool discard();
    // After a load: drops the rewrites whose declaration the edit on disk changed, saying
    // so, and answers the kept ones, to commit again over the seeded values. The judgement
    // waits for a settled text: while the document may be half saved, a rewrite whose
    // declaration it changed (or lacks) stays pending, undecided, and a later look decides.
    // A text that does not read whole (`recheck_pending`) judges nothing: its rewrites wait,
    // uncommitted, for the load of a text that does. A save that puts back a declaration this
    // session wrote over is said, with both values: "the file's save sets 'speed' back to 1.0
    // from the written 2.5".
    std::vector<std::pair<std::string, Value>> recheck();
    // Whether a rewrite waits for a settled text to be judged.
    bool undecided() const { return !undecided_.empty(); }
    // The rewrites dropped because the text no longer declares their port, each said with its
    // value and the line it would have written ("'{}' is no longer declared — its pending
    // rewrite is dropped: {}, whose line would have read: {}"). They stand among the problems
    // until the user has seen them (`forget_lost`), so that the value can be typed back.
    const std::vector<std::string>& lost() const { return lost_; }
    // The user has seen the problems; false when no value was lost.
    bool forget_lost();
    // Looks at the files write-backs replaced a moment ago: a save an editor wrote into one
    // is put back at the document's name, the rewrites it was replaced with pending again;
    // true when that happened (the caller then loads the document).
    bool take_saves_into_replaced();
    // The ports with a pending rewrite, in declaration order; those the last loaded text does
    // not declare for now (it does not read whole) last, by name.
    std::vector<std::string> pending_ports() const;
    // Why the rewrites asked for (a flush, or `--eager-write`) wait while the text on disk does
    // not stand still, for the footer: "waiting for doc.qrl to stand still — changed 0.3 s
    // ago" (as of the last look); empty when they do not wait on it.
    std::string waits() const;

    // How far the last loaded text reads as a document.
    TextReads reads() const;
    // When a save on disk counts as whole, as write-back judges it (see `whole_at`).
    SaveRule save_rule() const { return quiet(std::chrono::milliseconds(0)); }
    // The pending rewrite of `name` was made with `declaration` already saved (a gesture made
    // while that text was being loaded): it is judged against it, not against the
    // declaration it stored.
    void made_against(const std::string& name, std::string declaration);
    // After a load: the writes asked for while the document held a text not yet loaded (a
    // flush, or `--eager-write`) are made now.
    void carry_out_writes();

private:
    // The document's file lock, taken: the calls below that take one reach the file.
    using FileLock = std::lock_guard<std::mutex>;
    FileLock lock_file() const { return FileLock(*file_lock_); }
    std::shared_ptr<std::mutex> file_lock_ = std::make_shared<std::mutex>();

    // Rewrites declarations of the last loaded text and replaces the document with it,
    // waiting at most `wait` for a document another program wrote a moment ago to fall
    // quiet. Written: the text becomes what was written, and the lines of the symbols below a
    // declaration whose line count changed follow it; the file replaced is watched a while
    // for a save into it, `written` saying what the write carried. DiskChanged and Busy are
    // logged here; the caller keeps its rewrites pending. A failure changes neither the file
    // nor the text.
    Result<WriteOutcome::Kind, Msg> write_back(const FileLock&, const std::vector<Rewrite>& rewrites,
                                               std::chrono::milliseconds wait, const PendingMap& written);
    // Writes the values `send` was given at once, unless a rewrite waits for a settled text;
    // true when they were written (or needed no write).
    bool write_at_once(const FileLock&, const std::vector<std::pair<const Symbol*, std::string>>& durable,
                       const PendingMap& sent);
    // Takes the pending rewrites and writes them (see `flush`).
    Result<WriteOutcome::Kind, Msg> write_pending(const FileLock&, std::chrono::milliseconds wait);
    void flush(const FileLock&);
    // Drops the undecided rewrites when the text has settled, saying so; false when it has not.
    bool judge(const FileLock&);
    // How long until the text on disk stands still enough to be written over or judged
    // (`session::still_at`), and what it waits for.
    settle::Verdict doc_still(const FileLock&) const;
    std::chrono::nanoseconds doc_still_in(const FileLock& locked) const { return doc_still(locked).in; }
    // The rewrites wait for the text to stand still, as `still` says (logged once until they
    // are written or no longer wait on it); or, with none, they no longer wait on it.
    void waiting_on(std::optional<settle::Verdict> still);
    // Whether the text loaded last is as another of this user's windows wrote it.
    bool written_by_other_window(const FileLock&) const;
    // Sets the next look no later than `at`.
    void look_again(Instant at);
    // Sets the next look for when the document could have settled (a busy document, a
    // flush or a judgement waiting for a text caught mid-save).
    void look_again_once_settled(const FileLock&);
    // The rule write-back judges a save by: this session's last write, its disk, the seams'
    // quiet period, the watcher's word; waiting at most `wait`.
    SaveRule quiet(std::chrono::milliseconds wait) const;

    Loader& doc_;
    Changes& changes_;
    bool eager_ = false;
    PendingMap pending_;
    // The session's clock, the disk the files are written through, and the quiet period a text
    // on disk must keep before it is judged or written over.
    const std::function<Instant()>& clock_;
    Disk& disk_;
    const std::chrono::milliseconds& quiet_for_;
    // The document as this session last wrote it: a write-back that finds it so need not
    // wait for it to fall quiet.
    std::optional<Stamp> last_write_;
    // When rewrites that wait for a quiet or settled document are looked at again.
    std::optional<Instant> write_retry_;
    // A flush was asked for and waits for the document to settle.
    bool flush_wanted_ = false;
    // A write found a text on disk not yet loaded: it is made once that text is.
    bool after_load_ = false;
    // The busy document was logged, and has not been written or found otherwise since.
    bool busy_said_ = false;
    // What the rewrites wait for while the text does not stand still (see `waits`); empty
    // when they do not.
    std::string waits_;
    // The state folder's failure was said (by the clearing too): write-backs go on unrecorded.
    mutable bool unrecorded_said_ = false;
    // A rewrite dropped by a load: what is logged, and whether its value is lost (the text
    // no longer declares the port, so nothing the user wrote takes its place).
    struct Dropped {
        std::string msg;
        bool lost = false;
    };
    // The pending rewrites whose declaration a text not yet settled changed or lacked, each
    // with what is logged if the settled text still does.
    std::map<std::string, Dropped> undecided_;
    // The text loaded last may be half a save: whether it puts back a value this session
    // wrote is said once it stands still.
    bool stale_unjudged_ = false;
    // The messages of the values lost since the user last looked at the problems.
    std::vector<std::string> lost_;
    void say_dropped(const Dropped& d);
    // What this session wrote over each port's declaration, kept until a load shows the user
    // changed it: the declarations its writes replaced (a few, the latest last), the one it
    // wrote and the value. A save of an editor's copy older than the write puts one of the
    // replaced declarations back.
    struct Wrote {
        std::vector<std::string> before;
        std::string after;
        Value value;
    };
    std::unordered_map<std::string, Wrote> wrote_;
    // Notes what a write put in place of each port's declaration.
    void remember_written(const PendingMap& written);
    // After a load: says which of the declarations this session wrote the text puts back as
    // they were before.
    void say_stale_saves(TextReads reads);
    // The files recent write-backs replaced, oldest first, each until when it is watched and
    // what the write that replaced it carried.
    struct Kept {
        std::shared_ptr<Replaced> file;
        Instant until;
        PendingMap written;
    };
    std::vector<Kept> replaced_;
    // When the replaced files are looked at next; none when none is watched.
    std::optional<Instant> replaced_look_;
    // How often a replaced file is looked at while it is watched.
    static constexpr Duration REPLACED_LOOK = std::chrono::milliseconds(50);
};

} // namespace glimmer::session
