// The write of a document with other names (hard links) into the document itself, which stays
// the one file all its names reach.

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "session/record.h"
#include "session/replace_parts.h"

namespace glimmer::session {

using namespace parts;

namespace {

using disk::write_all;

// Puts `text` into the open file from its start, cut to its length, and flushes it; the
// answer is the error number, 0 on success.
int put_text(Disk& disk, int fd, std::string_view text) {
    if (int e = write_all(disk, fd, text))
        return e;
    if (disk.truncate(fd, static_cast<std::int64_t>(text.size())) != 0)
        return errno;
    return disk.sync(fd) != 0 ? errno : 0;
}

// The write-back of a document that has other names (hard links): its record holds the old
// and the new text, and the text is written into the document itself through `in` (the
// writers' turn), which stays the one file all its names reach, with its owner, mode and
// attributes. A kill or a power cut mid-write leaves the record, from which a later window
// keeps the text for the user. A write that fails puts the old text back; when that fails too,
// the new text is kept in the state folder and named.
//
// An in-place write has no exchange to find another writer by, so it shuts them out instead:
// besides the writers' lock, a write lease is taken on the document; while it stands, an
// editor's open of the document waits until the text is written whole, rather than cutting it
// or writing into it halfway. Where the system grants no lease (not the file's owner, a
// network file system, another program holding the document open), an editor saving in the
// same instant may still meet the write. The text, not the file's times, is then compared with
// the loaded one a last time.
Answer write_in_place(Replacing& r, DiskFd& in, record::Folder& folder, const std::string& doc) {
    Disk& disk = r.disk;
    // The file read is let go first: a write lease is granted only to the one open file.
    (void)r.doc.close();
    // Refused while anyone else has the document open at all (a viewer that keeps it open
    // for days): the write then goes on unguarded rather than never.
    bool shut = disk.write_lease(in.get(), true) == 0;
    struct Release {
        Disk& disk;
        int fd;
        bool& shut;
        ~Release() {
            if (shut)
                (void)disk.write_lease(fd, false);
        }
    } release{disk, in.get(), shut};
    auto holds = holds_text(disk, in.get(), r.loaded);
    if (!holds.ok())
        return Msg(os_text(holds.error()));
    if (!*holds)
        return WriteOutcome::only(Kind::DiskChanged);
    if (int e = put_text(disk, in.get(), r.text)) {
        if (put_text(disk, in.get(), r.loaded) == 0)
            return Msg(os_text(e));
        std::string msg = os_text(e) + " — the document may be damaged: its old text could not be put back";
        if (auto kept = record::keep(folder, doc, r.text))
            msg += "; the whole new text is in " + *kept;
        return Msg(std::move(msg));
    }
    struct stat now {};
    if (disk.stat(in.get(), now) != 0)
        now = r.st;
    (void)disk.sync(r.dirfd);
    WriteOutcome w = WriteOutcome::only(Kind::Written);
    w.text = std::string(r.text);
    w.state = file::stamp_of(now);
    return w;
}

} // namespace

Answer parts::write_into(Replacing& r, record::Folder& folder, Recording& rec) {
    rec.rec.method = record::Method::InPlace;
    if (auto failed = rec.put())
        return Msg("the write-back cannot be recorded: " + *failed);
    auto in_turn = writers_lock(r, true);
    if (!in_turn.ok())
        return std::move(in_turn).error();
    DiskFd in(r.disk, *in_turn);
    return write_in_place(r, in, folder, rec.rec.document);
}

} // namespace glimmer::session
