// The swap: the new text written into a new file of the write-back's own beside the document,
// given what the document carries, and traded with the document in one step.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/fd.h"
#include "session/record.h"
#include "session/replace_parts.h"

namespace glimmer::session {

using namespace parts;

namespace {

using disk::write_all;

// ---- what a file carries ----

// The names of the file's extended attributes, or the error number; none on a file system
// that keeps none.
Result<std::vector<std::string>, int> attribute_names(Disk& disk, int fd) {
    std::string names;
    for (int tries = 0;; ++tries) {
        long n = disk.list_attributes(fd, nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP ? Result<std::vector<std::string>, int>(std::vector<std::string>{})
                                    : Result<std::vector<std::string>, int>::fail(errno);
        names.resize(static_cast<std::size_t>(n));
        n = n == 0 ? 0 : disk.list_attributes(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            break;
        }
        if (errno != ERANGE || tries == 8) // the list grew in between: asked again
            return Result<std::vector<std::string>, int>::fail(errno);
    }
    std::vector<std::string> out;
    for (std::size_t at = 0; at < names.size();) {
        std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (!name.empty())
            out.push_back(std::move(name));
    }
    return out;
}

bool given_by_system(std::string_view name) { return name.starts_with("security."); }

// Gives the new file `to` exactly the extended attributes of `from` (an access control list is
// one): each of the document's is set, and each the new file has that the document lacks (an
// access list the folder gives every new file) is taken away. Labels the system gives
// ("security.*") are its own to give: one that cannot be copied or taken away is left as the
// system made it. A `trusted.*` one that the user may not set is dropped and answered in
// `dropped`; any other that cannot be kept fails the copy.
std::optional<std::string> copy_attributes(Disk& disk, int from, int to,
                                           std::vector<std::pair<std::string, std::string>>& dropped) {
    auto theirs = attribute_names(disk, from);
    if (!theirs.ok())
        return os_text(theirs.error());
    std::string value;
    for (const std::string& name : *theirs) {
        long n = -1;
        for (int tries = 0; tries < 8; ++tries) {
            n = disk.get_attribute(from, name.c_str(), nullptr, 0);
            if (n < 0)
                break;
            value.resize(static_cast<std::size_t>(n));
            n = n == 0 ? 0 : disk.get_attribute(from, name.c_str(), value.data(), value.size());
            if (n >= 0 || errno != ERANGE)
                break;
        }
        if (n < 0) {
            if (errno == ENODATA) // removed in between
                continue;
            return "the document's attribute " + name + " cannot be read: " + os_text(errno);
        }
        if (disk.set_attribute(to, name.c_str(), value.data(), static_cast<std::size_t>(n)) == 0 ||
            given_by_system(name))
            continue;
        if (name.starts_with("trusted.") && (errno == EPERM || errno == EACCES)) {
            dropped.emplace_back(name, os_text(errno));
            continue;
        }
        return "the document's attribute " + name + " cannot be kept: " + os_text(errno);
    }
    auto ours = attribute_names(disk, to);
    if (!ours.ok())
        return os_text(ours.error());
    for (const std::string& name : *ours) {
        if (given_by_system(name) || std::find(theirs->begin(), theirs->end(), name) != theirs->end())
            continue;
        if (disk.remove_attribute(to, name.c_str()) != 0 && errno != ENODATA)
            return "the new file's attribute " + name + " cannot be taken away: " + os_text(errno);
    }
    return std::nullopt;
}

// Gives the new file the document's owner, group, extended attributes and permission bits.
// An owner or group that the process may not give is left as the process made it; the
// attributes follow the owner (an access control list is the owner's to set), and the
// permission bits come last, since a change of owner clears the set-id bits and taking an
// access list away leaves bits of its own.
std::optional<std::string> match_document(Disk& disk, int fd, int docfd, const struct stat& doc,
                                          std::vector<std::pair<std::string, std::string>>& dropped) {
    struct stat own {};
    if (disk.stat(fd, own) == 0 && (own.st_uid != doc.st_uid || own.st_gid != doc.st_gid)) {
        if (disk.change_owner(fd, doc.st_uid, doc.st_gid) != 0)
            (void)disk.change_owner(fd, static_cast<unsigned>(-1), doc.st_gid);
    }
    if (auto failed = copy_attributes(disk, docfd, fd, dropped))
        return failed;
    if (disk.change_mode(fd, doc.st_mode & 07777) != 0)
        return os_text(errno);
    return std::nullopt;
}

// Whether the file system cannot exchange two names in one step.
bool no_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// A new file of this write-back's own beside the document, made under the one name it has
// until it becomes the document: that name and the descriptor to write it through.
struct Temp {
    std::string name;
    int fd = -1;
};

Result<Temp, int> make_temp(Disk& disk, int dirfd, const std::string& name) {
    Temp t;
    t.name = name;
    t.fd = disk.open(dirfd, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t.fd < 0)
        return errno;
    return t;
}


// The write-back's own file while it stands: its name in the folder, removed when the call ends
// unless `keep` (it became the document).
class OwnFile {
    Disk& disk_;
    int dirfd_;

public:
    OwnFile(Disk& disk, int dirfd, std::string name) : disk_(disk), dirfd_(dirfd), name(std::move(name)) {}
    OwnFile(const OwnFile&) = delete;
    OwnFile& operator=(const OwnFile&) = delete;
    ~OwnFile() {
        if (!keep)
            (void)disk_.remove(dirfd_, name.c_str());
    }
    std::string name;
    bool keep = false;
};

// Writes the whole new text into the write-back's own new file, gives it what the document
// carries (`dropped` says what it could not be given) and flushes it: the data reaches the
// disk before the file becomes the document, so a power cut after the exchange never leaves
// an empty file under the document's name. The answer is how the file stands, or the failure.
Result<struct stat, Answer> write_temp(Replacing& r, int fd, std::vector<std::pair<std::string, std::string>>& dropped) {
    using Written = Result<struct stat, Answer>;
    Disk& disk = r.disk;
    DiskFd out(disk, fd);
    struct stat written {};
    if (auto failed = match_document(disk, out.get(), r.doc.get(), r.st, dropped))
        return Written::fail(Msg(std::move(*failed)));
    int e = write_all(disk, out.get(), r.text);
    if (!e && disk.sync(out.get()) != 0)
        e = errno;
    if (!e && disk.stat(out.get(), written) != 0)
        e = errno;
    if (int closed = out.close(); !e)
        e = closed;
    if (e)
        return Written::fail(Msg(os_text(e)));
    return written;
}

// The whole file trades places with the document in one step, and what left the document's
// name is looked at: the file that was read, unmodified, or a save that came in since the
// writers' turn began, which goes back to the document's name. Where the file system cannot
// exchange names, the file is renamed over the document: the checks under the writers' lock
// are what guard the rename, and a save that comes in after them lands in the file replaced,
// which the session watches. On success the file that left the document's name is handed
// back open in `done`: an editor that opened it just before the replacement may still write
// into it.
Answer exchange(Replacing& r, OwnFile& swap, const struct stat& written, WriteOutcome done) {
    Disk& disk = r.disk;
    const int dirfd = r.dirfd;
    auto written_out = [&] {
        done.text = std::string(r.text);
        done.state = file::stamp_of(written);
        done.replaced = std::make_shared<Replaced>(disk);
        done.replaced->fd = r.doc.release();
        done.replaced->state = file::stamp_of(r.st);
        done.replaced->text = std::string(r.loaded);
        return Answer(std::move(done));
    };
    if (disk.rename(dirfd, swap.name.c_str(), r.name.c_str(), RENAME_EXCHANGE) == 0) {
        swap.keep = true;
        struct stat left {};
        bool same = disk.stat_at(dirfd, swap.name.c_str(), left) == 0 && file::stamp_of(left) == file::stamp_of(r.st);
        if (same) {
            auto again = holds_text(disk, r.doc.get(), r.loaded);
            same = again.ok() && *again;
        }
        if (same) {
            (void)disk.remove(dirfd, swap.name.c_str());
            (void)disk.sync(dirfd);
            return written_out();
        }
        // The user's file goes back to the document's name. What then stands at the
        // temporary name is removed only when it is the file written here: a third save in
        // between stays where it is rather than being lost.
        if (disk.rename(dirfd, swap.name.c_str(), r.name.c_str(), RENAME_EXCHANGE) != 0)
            return Msg(os_text(errno));
        struct stat back {};
        if (disk.stat_at(dirfd, swap.name.c_str(), back) == 0 && same_file(back, written))
            (void)disk.remove(dirfd, swap.name.c_str());
        (void)disk.sync(dirfd);
        return WriteOutcome::only(Kind::DiskChanged);
    } else if (int err = errno; !no_exchange(err)) {
        return Msg(os_text(err));
    }
    // The rename reaches the disk too; it has taken effect whatever the flush answers.
    if (disk.rename(dirfd, swap.name.c_str(), r.name.c_str(), 0) != 0)
        return Msg(os_text(errno));
    swap.keep = true;
    (void)disk.sync(dirfd);
    return written_out();
}

} // namespace

Answer parts::swap_in(Replacing& r, Recording& rec, WriteOutcome done) {
    // The swap's record names its new file before it is made, and holds the text it will
    // hold: a kill at any step leaves nothing beside the document that no record proves.
    // Without a record the swap still leaves the old document or the new one whole; only its
    // new file, should the write-back be killed, is then left for the user rather than cleared.
    // No two write-backs share a name: one another writer took a moment before is passed over.
    Disk& disk = r.disk;
    rec.rec.method = record::Method::Swap;
    Result<Temp, int> made = EEXIST;
    for (int tries = 0; tries < 32 && !made.ok() && made.error() == EEXIST; ++tries) {
        rec.recorded.reset();
        rec.rec.temp = temp_name(r.name, disk.pid(), draw_unique(), disk.name_max(r.dirfd));
        if (rec.folder)
            (void)rec.put();
        made = make_temp(disk, r.dirfd, rec.rec.temp);
    }
    if (!made.ok())
        return Msg(os_text(made.error()));
    OwnFile swap(disk, r.dirfd, std::move(made->name));
    auto written = write_temp(r, made->fd, done.dropped);
    if (!written.ok())
        return std::move(written).error();
    auto in_turn = writers_lock(r, false);
    if (!in_turn.ok())
        return std::move(in_turn).error();
    DiskFd in(disk, *in_turn);
    return exchange(r, swap, *written, std::move(done));
}

} // namespace glimmer::session
