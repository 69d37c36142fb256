#include "session/replace.h"

// Sections: who else is at the document · temporary names · replacing the document ·
// rewriting the document · whole saves · the replaced file. The swap is session/swap.cpp's,
// the write in place session/in_place.cpp's, the clearing of leftovers session/clearing.cpp's.
//
// Every call to the file system here goes through the `Disk`, and so do the clocks, the
// waits and the user's identity.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <thread>
#include <variant>
#include <unistd.h>

#include "base/fd.h"
#include "platform/settle.h"
#include "session/record.h"
#include "session/replace_parts.h"

namespace glimmer::session {

using namespace parts;

// ---- what the user may write, and who else is at the document ----

namespace {

// Whether the user may not write the document. The mode bits are read for the class the
// user falls in (owner, group, others) rather than asked of the system alone, which lets a
// privileged process write anything: a file its owner made read-only stays so. A privileged
// process looks after files for their owners, and reads the owner's bit.
bool read_only(Disk& disk, int dirfd, const std::string& name, const struct stat& st) {
    mode_t bit = S_IWOTH;
    if (const unsigned user = disk.user(); user == st.st_uid || user == 0)
        bit = S_IWUSR;
    else if (disk.in_group(st.st_gid))
        bit = S_IWGRP;
    if ((st.st_mode & bit) == 0)
        return true;
    return disk.may_write(dirfd, name.c_str()) != 0 && (errno == EACCES || errno == EROFS);
}

// How long ago the file's content last changed, by the disk's clock; a time ahead of the
// clock (another machine's, over a network) counts as long ago.
std::chrono::nanoseconds modified_ago(Disk& disk, const struct stat& st) {
    return settle::modified_ago(st, disk.now());
}

// Which rule a save is judged by: whether it may be shown (whole by its writer's account), or
// whether it may be written over or judged for what it drops (standing still).
enum class Rule : std::uint8_t { Show, Write };

// The rule for a save applied to the document open as `fd`, standing as `st`, with what the
// lease said. The document as this process last wrote it is whole and still, unless a program
// holds it for writing since.
settle::Verdict judge_save(Disk& disk, int fd, const struct stat& st, Lease lease, const SaveRule& quiet, Rule rule,
                           record::Folder* folder = nullptr) {
    const Stamp now = file::stamp_of(st);
    settle::Signs signs;
    const settle::Writers writers = lease == Lease::Taken      ? settle::Writers::None
                                    : lease == Lease::Refused ? settle::Writers::Some
                                                              : settle::Writers::Unknown;
    signs.writing = settle::writing_of(writers, disk.write_locked(fd));
    if (signs.writing != settle::Writing::Yes && quiet.ours && *quiet.ours == now)
        return settle::Verdict{};
    signs.said_done = quiet.said_done && quiet.said_done(now);
    signs.ago = modified_ago(disk, st);
    if (rule == Rule::Show)
        return settle::whole_in(signs, quiet.quiet_for);
    const settle::Verdict still = settle::still_in(signs, quiet.quiet_for);
    if (still.why != settle::Wait::Quiet)
        return still;
    // Moved in under the name whole and held by nobody for writing: no second half follows.
    if (signs.writing == settle::Writing::No && quiet.moved_in && quiet.moved_in(now))
        return settle::Verdict{};
    // Changed a moment ago, but by another of the user's windows: a whole write, never half a
    // save. Only then is the state folder asked.
    if (folder)
        return record::written_by_us(*folder, now) ? settle::Verdict{} : still;
    auto opened = record::Folder::open(disk);
    return opened.ok() && record::written_by_us(*opened, now) ? settle::Verdict{} : still;
}

// The writers' lock: the document open, holding the writers' lock, the name still reaching the
// file that was read and that file as it was read. Another write-back holding the lock is
// waited for until `deadline`. A program that only reads the document may hold a read lock
// that keeps the write lock away, or a read lease that an open for writing would break; it
// writes nothing, so a swap goes on without the lock (`locked` false) rather than never. An
// in-place write needs the document open for writing: it waits for such a lease to be let go
// until `deadline`, then answers Reading.
struct WritersLock {
    int fd = -1;
    bool locked = false;
};
enum class LockFail : std::uint8_t { Busy, Changed, Reading };

Result<WritersLock, std::variant<LockFail, int>> take_writers_lock(Disk& disk, int dirfd, const std::string& name,
                                                    const struct stat& read_at, bool in_place,
                                                    std::chrono::nanoseconds deadline) {
    using Fail = std::variant<LockFail, int>;
    const auto later = [&] {
        if (disk.steady() >= deadline)
            return false;
        disk.pause(std::chrono::milliseconds(5));
        return true;
    };
    for (;;) {
        auto opened = open_document(disk, dirfd, name, O_RDWR);
        bool reader_lease = false;
        if (!opened.ok() && opened.error() == EWOULDBLOCK) {
            // A lease stands. A write lease (another write into the document) keeps readers
            // out too; a read lease is a reader's, which lets a read-only open through.
            opened = open_document(disk, dirfd, name, O_RDONLY);
            if (opened.ok()) {
                reader_lease = true;
                if (in_place) {
                    disk.close(opened->first);
                    if (later())
                        continue;
                    return Fail(LockFail::Reading);
                }
            }
        }
        if (!opened.ok()) {
            if (opened.error() == EWOULDBLOCK) {
                if (later())
                    continue;
                return Fail(LockFail::Busy);
            }
            return opened.error() == ENOENT ? Fail(LockFail::Changed) : Fail(opened.error());
        }
        DiskFd fd(disk, opened->first);
        if (!same_file(opened->second, read_at))
            return Fail(LockFail::Changed);
        bool locked = !reader_lease && disk.lock(fd.get(), true) == 0;
        if (!locked && !reader_lease) {
            if (errno != EAGAIN && errno != EACCES && errno != EINTR)
                return Fail(errno);
            if (disk.write_locked(fd.get())) {
                fd.close();
                if (later())
                    continue;
                return Fail(LockFail::Busy);
            }
        }
        // The write-back the lock waited for may have put a new file at the name, or changed
        // the one that was read.
        struct stat now {};
        if (disk.stat_at(dirfd, name.c_str(), now) != 0) {
            if (errno == ENOENT)
                return Fail(LockFail::Changed);
            return Fail(errno);
        }
        struct stat held {};
        if (disk.stat(fd.get(), held) != 0)
            return Fail(errno);
        if (!same_file(now, held) || file::stamp_of(held) != file::stamp_of(read_at))
            return Fail(LockFail::Changed);
        return WritersLock{fd.release(), locked};
    }
}

} // namespace

// ---- temporary names ----

namespace {

constexpr std::string_view SWAP_END = ".glimmerview-tmp";
// The widest middle part: "." and a process id of up to 10 digits, "-" and 8 hex digits.
constexpr std::size_t MIDDLE_AT_MOST = 1 + 10 + 1 + 8;
// "~" and 16 hex digits: the digest of a whole name that is cut.
constexpr std::size_t DIGEST_SIZE = 1 + 16;

// A 64-bit digest of a name, as a cut name carries it.
std::string name_digest(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The document's name as its temporary names carry it in a folder of `name_max`: whole when
// it fits, else cut, with the digest of the whole.
std::string head_of(std::string_view doc_name, std::size_t name_max) {
    const std::size_t room = 1 + MIDDLE_AT_MOST + SWAP_END.size();
    const std::size_t fits = name_max > room ? name_max - room : 0;
    if (doc_name.size() <= fits)
        return std::string(doc_name);
    std::string out(doc_name.substr(0, fits > DIGEST_SIZE ? fits - DIGEST_SIZE : 0));
    out += '~';
    out += name_digest(doc_name);
    return out;
}

bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

} // namespace

std::string temp_name(std::string_view doc_name, long pid, std::uint32_t unique, std::size_t name_max) {
    char middle[1 + 10 + 1 + 8 + 1];
    std::snprintf(middle, sizeof middle, ".%ld-%08x", pid, unique);
    std::string out = ".";
    out += head_of(doc_name, name_max);
    out += middle;
    out += SWAP_END;
    return out;
}

std::optional<TempOwner> temp_owner(std::string_view entry, std::string_view doc_name, std::size_t name_max) {
    if (!entry.ends_with(SWAP_END))
        return std::nullopt;
    entry.remove_suffix(SWAP_END.size());
    const std::string head = head_of(doc_name, name_max);
    if (entry.size() < 1 + head.size() || entry[0] != '.' || entry.substr(1, head.size()) != head)
        return std::nullopt;
    // ".{pid}-{8 hex digits}"
    std::string_view middle = entry.substr(1 + head.size());
    if (middle.size() < 1 + 1 + 1 + 8 || middle[0] != '.' || middle[middle.size() - 9] != '-')
        return std::nullopt;
    std::string_view pid = middle.substr(1, middle.size() - 10), unique = middle.substr(middle.size() - 8);
    if (pid.empty() || pid.size() > 10 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) || !all_hex(unique))
        return std::nullopt;
    return TempOwner{std::stol(std::string(pid))};
}

// A number no other write-back of this process draws, and that a process with the same id
// (another pid namespace, or the id reused) is unlikely to draw.
std::uint32_t parts::draw_unique() {
    static std::atomic<std::uint32_t> next = [] {
        std::random_device rd;
        return static_cast<std::uint32_t>(rd());
    }();
    return next.fetch_add(0x9E3779B9u) ^ 0x5bd1e995u;
}


// ---- replacing the document ----

namespace {

// Busy, of another of this user's windows when one holds the document's turn: a write into a
// document with other names holds a write lease that keeps every open out while it writes.
WriteOutcome busy_at(Disk& disk, int dirfd, const std::string& name) {
    WriteOutcome busy = WriteOutcome::only(Kind::Busy);
    auto folder = record::Folder::open(disk);
    struct stat st {};
    if (folder.ok() && disk.stat_at(dirfd, name.c_str(), st) == 0)
        busy.other_window =
            !record::WindowsTurn::take(*folder, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), disk.steady());
    return busy;
}

// The document opened for reading, never through a planted link at its name: a write lease
// holds it while another write-back writes into it, whose end is waited for until `deadline`.
// A document whose mode bits give the user no write permission is never replaced.
Result<std::pair<int, struct stat>, Answer> open_to_replace(Disk& disk, int dirfd, const std::string& name,
                                                            std::chrono::nanoseconds deadline) {
    using Opened = Result<std::pair<int, struct stat>, Answer>;
    auto opened = open_document(disk, dirfd, name);
    while (!opened.ok() && opened.error() == EWOULDBLOCK && disk.steady() < deadline) {
        disk.pause(std::chrono::milliseconds(5));
        opened = open_document(disk, dirfd, name);
    }
    if (!opened.ok()) {
        if (opened.error() == EWOULDBLOCK)
            return Opened::fail(busy_at(disk, dirfd, name));
        if (opened.error() == ENOENT)
            return Opened::fail(WriteOutcome::only(Kind::DiskChanged));
        return Opened::fail(Msg(open_failure(opened.error())));
    }
    if (read_only(disk, dirfd, name, opened->second)) {
        disk.close(opened->first);
        return Opened::fail(Msg(std::string(READ_ONLY_MSG)));
    }
    return *opened;
}

// Waits until the document read is the loaded text and it stands still; the answer when it is
// not, or does not in time. What the session has not read is never overwritten: an editor's
// save that the watcher has not delivered yet waits for the next load. A program that saves in
// place truncates the file and writes it in pieces, and may close it between them: while it
// holds the file open, or changed it a moment ago, the file may be only part of its text,
// however whole it looked when it was shown. A text that is not the one loaded is the next
// load's to judge, held or not.
std::optional<Answer> wait_for_quiet(Replacing& r, const SaveRule& quiet) {
    Disk& disk = r.disk;
    r.lease = take_lease(disk, r.doc.get());
    for (;;) {
        auto holds = holds_text(disk, r.doc.get(), r.loaded);
        if (!holds.ok())
            return Msg(os_text(holds.error()));
        if (!*holds)
            return WriteOutcome::only(Kind::DiskChanged);
        const settle::Verdict still = judge_save(disk, r.doc.get(), r.st, r.lease, quiet, Rule::Write, r.folder);
        if (still.in <= std::chrono::nanoseconds(0))
            return std::nullopt;
        auto left = r.deadline - disk.steady();
        if (left <= std::chrono::nanoseconds(0)) {
            WriteOutcome out = WriteOutcome::only(still.why == settle::Wait::Writer ? Kind::Busy : Kind::Settling);
            out.changed_ago = still.ago;
            return out;
        }
        disk.pause(std::min<std::chrono::nanoseconds>(left, still.in));
        if (disk.stat(r.doc.get(), r.st) != 0)
            return Msg(os_text(errno));
        if (r.lease == Lease::Taken && !disk.lease_holds(r.doc.get()))
            return WriteOutcome::only(Kind::Busy);
        // A writer that held the document may have let it go.
        if (r.lease == Lease::Refused)
            r.lease = take_lease(disk, r.doc.get());
    }
}

} // namespace

// The writers' lock, from here to the end of the call: the document opened for writing
// holding the writers' lock (see `take_writers_lock`), or the answer. The flush took milliseconds:
// an editor that saved meanwhile made another file or changed this one, and its text is not
// overwritten either. The writers' lock needs the document open for writing, which the read
// lease does not outlast: the lease is let go first, and what it guarded is checked again
// under the lock.
Result<int, Answer> parts::writers_lock(Replacing& r, bool in_place) {
    using Turned = Result<int, Answer>;
    Disk& disk = r.disk;
    struct stat now {};
    if (disk.stat_at(r.dirfd, r.name.c_str(), now) != 0 || file::stamp_of(now) != file::stamp_of(r.st))
        return Turned::fail(WriteOutcome::only(Kind::DiskChanged));
    if (r.lease == Lease::Taken) {
        if (!disk.lease_holds(r.doc.get()))
            return Turned::fail(WriteOutcome::only(Kind::Busy));
        (void)disk.lease(r.doc.get(), false);
        r.lease = Lease::Unavailable;
    }
    auto turn = take_writers_lock(disk, r.dirfd, r.name, r.st, in_place, r.deadline);
    if (!turn.ok()) {
        if (const auto* why = std::get_if<LockFail>(&turn.error()))
            return Turned::fail(WriteOutcome::only(*why == LockFail::Busy      ? Kind::Busy
                                                   : *why == LockFail::Reading ? Kind::Reading
                                                                               : Kind::DiskChanged));
        return Turned::fail(Msg(open_failure(std::get<int>(turn.error()))));
    }
    return turn->fd;
}

Result<WriteOutcome, Msg> replace_document(const std::filesystem::path& doc, std::string_view loaded,
                                           std::string_view text, const SaveRule& quiet) {
    if (text == loaded)
        return WriteOutcome::only(Kind::Unchanged);
    Disk& disk = *quiet.disk;
    std::filesystem::path dir = doc.parent_path();
    if (dir.empty())
        return Msg("document has no parent directory");
    DiskFd dirfd(disk, disk.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0)
        return errno == ENOENT ? Answer(WriteOutcome::only(Kind::DiskChanged)) : Answer(Msg(os_text(errno)));
    const std::string name = doc.filename().string();
    const auto deadline = disk.steady() + std::chrono::nanoseconds(quiet.wait);

    auto opened = open_to_replace(disk, dirfd.get(), name, deadline);
    if (!opened.ok())
        return std::move(opened).error();
    Replacing r(disk, dirfd.get(), name, opened->first, opened->second);
    r.loaded = loaded;
    r.text = text;
    r.deadline = deadline;

    // This user's windows take their turns at the document; the one this waited for may have
    // put another file at its name, or changed this one.
    auto folder = record::Folder::open(disk);
    std::optional<record::WindowsTurn> turn;
    if (folder.ok()) {
        r.folder = &*folder;
        auto taken = record::WindowsTurn::take(*folder, std::uint64_t(r.st.st_dev), std::uint64_t(r.st.st_ino), deadline);
        if (!taken) {
            WriteOutcome busy = WriteOutcome::only(Kind::Busy);
            busy.other_window = true;
            return busy;
        }
        turn.emplace(std::move(*taken));
        struct stat now {};
        if (disk.stat(r.doc.get(), r.st) != 0)
            return Msg(os_text(errno));
        if (disk.stat_at(r.dirfd, name.c_str(), now) != 0 || !same_file(now, r.st))
            return WriteOutcome::only(Kind::DiskChanged);
    }
    if (auto answered = wait_for_quiet(r, quiet))
        return std::move(*answered);

    // What a write leaves is noted for this user's other windows.
    const Stamp read_as = file::stamp_of(r.st);
    const auto noted = [&](Answer out) {
        if (folder.ok() && out.ok() && out->kind == Kind::Written && out->state)
            record::note_written(*folder, read_as, *out->state);
        return out;
    };
    Recording rec;
    rec.folder = folder.ok() ? &*folder : nullptr;
    rec.rec.pid = disk.pid();
    rec.rec.stamp = disk.process_stamp(rec.rec.pid);
    rec.rec.document = doc.string();
    rec.rec.read = file::stamp_of(r.st);
    rec.rec.new_text = std::string(text);

    // A document with other names keeps them: the text is written into the document itself,
    // and only where its record can say how it stood and what was meant.
    if (r.st.st_nlink > 1) {
        if (!folder.ok())
            return Msg("the program's state folder cannot be used (" + folder.error() +
                       ") — a document with other names is written only where its write can be recorded");
        return noted(write_into(r, *folder, rec));
    }
    WriteOutcome done = WriteOutcome::only(Kind::Written);
    if (!folder.ok())
        done.unrecorded = folder.error();
    return noted(swap_in(r, rec, std::move(done)));
}

std::optional<std::string> parts::Recording::put() {
    auto written = record::write(*folder, rec, draw_unique(), rec.method == record::Method::InPlace);
    if (!written.ok())
        return written.error().text();
    recorded.emplace(*folder, *written);
    return std::nullopt;
}

// ---- rewriting the document ----

Result<WriteOutcome, Msg> rewrite_document(const std::filesystem::path& doc, std::string_view loaded,
                                           const std::vector<Rewrite>& rewrites, const SaveRule& quiet) {
    if (rewrites.empty())
        return WriteOutcome::only(WriteOutcome::Kind::Unchanged);
    auto text = rewrite_text(loaded, rewrites);
    if (!text.ok())
        return std::move(text).error().message;
    return replace_document(doc, loaded, *text, quiet);
}

// ---- whole saves ----

namespace {

// A rule for a save applied to the document at `doc`, looked at afresh.
settle::Verdict judge_path(const std::filesystem::path& doc, const SaveRule& quiet, Rule rule) {
    Disk& disk = *quiet.disk;
    DiskFd fd(disk, disk.open(AT_FDCWD, doc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0 || disk.stat(fd.get(), st) != 0 || !S_ISREG(st.st_mode))
        return settle::Verdict{quiet.quiet_for, settle::Wait::Quiet};
    const Lease lease = take_lease(disk, fd.get());
    if (lease == Lease::Taken)
        (void)disk.lease(fd.get(), false);
    return judge_save(disk, fd.get(), st, lease, quiet, rule);
}

} // namespace

settle::Verdict whole_at(const std::filesystem::path& doc, const SaveRule& quiet) {
    return judge_path(doc, quiet, Rule::Show);
}

settle::Verdict still_at(const std::filesystem::path& doc, const SaveRule& quiet) {
    return judge_path(doc, quiet, Rule::Write);
}




// ---- the replaced file ----

Replaced::~Replaced() {
    if (fd >= 0)
        disk.close(fd);
}

std::optional<Stamp> Replaced::changed() const {
    struct stat st {};
    if (fd < 0 || disk.stat(fd, st) != 0)
        return std::nullopt;
    Stamp now = file::stamp_of(st);
    now.dev = state.dev;
    now.ino = state.ino;
    if (now == state)
        return std::nullopt;
    return now;
}

settle::Verdict Replaced::still(const SaveRule& rule) const {
    struct stat st {};
    if (fd < 0 || disk.stat(fd, st) != 0)
        return settle::Verdict{rule.quiet_for, settle::Wait::Quiet};
    const Lease lease = take_lease(disk, fd);
    if (lease == Lease::Taken)
        (void)disk.lease(fd, false);
    SaveRule alone = rule;
    alone.ours.reset();
    alone.said_done = nullptr;
    alone.moved_in = nullptr;
    return judge_save(disk, fd, st, lease, alone, Rule::Write);
}

std::optional<std::string> Replaced::read() const {
    // Bounded as every read of a document is: a save into the replaced file that makes it
    // larger than any document is no save to put back.
    struct stat st {};
    if (fd < 0 || disk.stat(fd, st) != 0 || st.st_size > file::DOCUMENT_AT_MOST)
        return std::nullopt;
    auto r = disk::read_open(disk, fd, static_cast<std::size_t>(st.st_size));
    if (!r.ok())
        return std::nullopt;
    return std::move(r).value();
}

} // namespace glimmer::session
