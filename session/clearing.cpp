// The clearing of what write-backs of a document left when their process was killed or the
// power was cut, by their records in the user's state folder.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/fd.h"
#include "session/record.h"
#include "session/replace_parts.h"

namespace glimmer::session {

using namespace parts;

namespace {

// What the clearing does with one record.
enum class RecordFate : std::uint8_t {
    Pass, // cannot be judged now (the document missing a moment, a write-back in the way): the
          // record stays for a later window
    Done, // acted on or found over: the record goes
};

using TakePiece = std::function<bool(std::string_view)>;

// Whether the file open as `fd`, of `size` bytes, reads exactly as the first `size` bytes of the
// text `pieces` hands over (the whole text when `whole`), compared a piece at a time: neither is
// held in memory whole.
bool reads_as(Disk& disk, int fd, std::int64_t size, const std::function<bool(const TakePiece&)>& pieces,
              std::int64_t text_size, bool whole) {
    if (whole ? size != text_size : size > text_size)
        return false;
    std::int64_t at = 0;
    bool same = true;
    std::string mine;
    const bool read = pieces([&](std::string_view piece) {
        const std::int64_t n = std::min<std::int64_t>(std::int64_t(piece.size()), size - at);
        mine.resize(static_cast<std::size_t>(n));
        for (std::int64_t got = 0; same && got < n;) {
            long r = disk.read(fd, mine.data() + got, static_cast<std::size_t>(n - got), at + got);
            if (r < 0 && errno == EINTR)
                continue;
            same = r > 0;
            got += r > 0 ? r : 0;
        }
        same = same && std::memcmp(mine.data(), piece.data(), static_cast<std::size_t>(n)) == 0;
        at += n;
        return same && at < size;
    });
    return read && same && at == size;
}

// The clearing of one document's leftovers by the records of write-backs whose process is gone.
class Clearing {
public:
    Clearing(Disk& disk, int dirfd, const std::string& doc, const std::string& name, record::Folder& folder,
             Leftovers& out)
        : disk_(disk), dirfd_(dirfd), doc_(doc), name_(name), folder_(folder), out_(out) {}

    // Acts on one record of a gone writer, taking the document's turn first, so that two
    // windows opened together never judge one record both.
    RecordFate clear(const record::Found& found) {
        const record::Record& r = found.record;
        const auto turn = record::WindowsTurn::take(folder_, r.read.dev, r.read.ino, disk_.steady());
        if (!turn)
            return RecordFate::Pass;
        found_ = &found;
        return r.method == record::Method::Swap ? clear_swap(r) : clear_in_place(r);
    }

    // Removes the document's kept text once the document holds it; the answer is its path when
    // it stands.
    std::optional<std::string> kept_unless_held() {
        const std::string kept = record::kept_path(folder_, doc_);
        const std::string kept_name = kept.substr(folder_.path().size() + 1);
        struct stat ks {};
        const int kfd = disk_.open(folder_.fd(), kept_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (kfd < 0)
            return std::nullopt;
        DiskFd kept_fd(disk_, kfd);
        if (disk_.stat(kfd, ks) != 0 || !S_ISREG(ks.st_mode))
            return std::nullopt;
        auto opened = open_document(disk_, dirfd_, name_);
        if (!opened.ok())
            return kept;
        DiskFd doc(disk_, opened->first);
        const auto pieces = [&](const TakePiece& take) {
            std::string piece;
            for (std::int64_t at = 0; at < ks.st_size;) {
                piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(ks.st_size - at, 65536)));
                const long n = disk_.read(kfd, piece.data(), piece.size(), at);
                if (n <= 0)
                    return false;
                piece.resize(static_cast<std::size_t>(n));
                at += n;
                if (!take(piece))
                    break;
            }
            return true;
        };
        if (!reads_as(disk_, doc.get(), opened->second.st_size, pieces, ks.st_size, true))
            return kept;
        (void)disk_.remove(folder_.fd(), kept_name.c_str());
        return std::nullopt;
    }

private:
    // The record's text, a piece at a time.
    bool pieces(const TakePiece& take) const { return record::text_pieces(folder_, *found_, take); }

    // The file at the name the swap recorded: the file the write-back read, by its inode, left
    // the document's name and goes when unmodified, else holds an edit; a file of the user's
    // alone whose bytes are the new text or a start of it is the swap's own new file, never put
    // in place (or swapped back), and goes. Anything else at the name (an editor's save that a
    // kill left at the name as the write-back swapped it back) is named, never acted on. A
    // recorded name that is not this writer's temporary name of this document is no name the
    // program made: nothing at it is looked at.
    RecordFate clear_swap(const record::Record& r) {
        const auto owner = temp_owner(r.temp, name_, disk_.name_max(dirfd_));
        if (!owner || owner->pid != r.pid || r.temp.find('/') != std::string::npos)
            return RecordFate::Done;
        struct stat at {};
        if (disk_.stat_at(dirfd_, r.temp.c_str(), at) != 0)
            return RecordFate::Done;
        if (!S_ISREG(at.st_mode) || std::uint64_t(at.st_dev) != r.read.dev) {
            ++out_.others;
        } else if (std::uint64_t(at.st_ino) == r.read.ino) {
            if (file::stamp_of(at) == r.read) {
                if (disk_.remove(dirfd_, r.temp.c_str()) == 0)
                    ++out_.removed;
            } else {
                out_.edits.push_back(folder_of(r.document) + "/" + r.temp);
            }
        } else if (holds_start_of_text(r.temp, at)) {
            if (disk_.remove(dirfd_, r.temp.c_str()) == 0)
                ++out_.removed;
        } else {
            out_.edits.push_back(folder_of(r.document) + "/" + r.temp);
        }
        return RecordFate::Done;
    }

    // Whether the file at `name`, standing as `at`, is the user's alone and holds the record's
    // text or a start of it; nothing past that length is read.
    bool holds_start_of_text(const std::string& name, const struct stat& at) {
        if (at.st_uid != disk_.user() || at.st_nlink != 1 || at.st_size > found_->text_size)
            return false;
        DiskFd fd(disk_, disk_.open(dirfd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || disk_.stat(fd.get(), st) != 0 || !same_file(st, at))
            return false;
        return reads_as(disk_, fd.get(), st.st_size, [&](const TakePiece& take) { return pieces(take); },
                        found_->text_size, false);
    }

    // The document written in place. Nothing proves what a cut-short write left there and that
    // nobody wrote after it (a user's edit a moment after the kill looks just the same), so the
    // document is never written here: when it still stands exactly as it was read, the write
    // never began and the record simply goes; when it holds the whole new text, the write was
    // over; otherwise its text is kept for the user. An old record whose path now reaches
    // another file (a save the user made since, which wins over the value) is set aside.
    RecordFate clear_in_place(const record::Record& r) {
        // Whatever stands at the name now cannot be looked at (moved aside for a moment, a
        // FIFO put there, a write-back's lease): the record stays for a later window.
        auto opened = open_document(disk_, dirfd_, name_);
        if (!opened.ok())
            return RecordFate::Pass;
        DiskFd doc(disk_, opened->first);
        const struct stat st = opened->second;
        if (std::uint64_t(st.st_dev) != r.read.dev || std::uint64_t(st.st_ino) != r.read.ino) {
            ++out_.set_aside;
            return RecordFate::Done;
        }
        if (file::untouched(r.read, file::stamp_of(st)))
            return RecordFate::Done;
        if (reads_as(disk_, doc.get(), st.st_size, [&](const TakePiece& take) { return pieces(take); },
                     found_->text_size, true))
            return RecordFate::Done;
        return keep();
    }

    // Keeps the record's text as the document's one kept text, which the clearing then names;
    // the record goes. Where it cannot be kept (a full disk), the record stays for a later
    // window.
    RecordFate keep() {
        return record::keep(folder_, doc_, [&](const TakePiece& take) { return pieces(take); }) ? RecordFate::Done
                                                                                                 : RecordFate::Pass;
    }

    static std::string folder_of(const std::string& document) {
        return std::filesystem::path(document).parent_path().string();
    }

    Disk& disk_;
    int dirfd_;
    const std::string& doc_;
    const std::string& name_;
    record::Folder& folder_;
    Leftovers& out_;
    // The record being acted on.
    const record::Found* found_ = nullptr;
};

} // namespace

Leftovers clear_leftovers(const std::filesystem::path& doc, Disk& disk) {
    Leftovers out;
    std::filesystem::path dir = doc.parent_path();
    const std::string name = doc.filename().string();
    if (dir.empty() || name.empty())
        return out;
    DiskFd dirfd(disk, disk.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0)
        return out;
    const std::size_t name_max = disk.name_max(dirfd.get());
    std::vector<std::string> entries;
    (void)disk.list(dirfd.get(), entries);
    const long self = disk.pid();
    std::vector<std::string> named_like;
    for (std::string& e : entries)
        if (auto owner = temp_owner(e, name, name_max); owner && owner->pid != self)
            named_like.push_back(std::move(e));

    auto folder = record::Folder::open(disk);
    if (!folder.ok()) {
        // Nothing is proved without the records: what looks like a leftover is only named.
        if (!named_like.empty()) {
            out.no_folder = folder.error();
            out.others = static_cast<int>(named_like.size());
        }
        return out;
    }
    // What killed windows of this machine left half made in the folder goes first.
    record::sweep_parts(*folder);
    std::vector<std::string> accounted;
    const std::string document = doc.string();
    Clearing clearing(disk, dirfd.get(), document, name, *folder, out);
    struct stat at_name {};
    const std::optional<Stamp> now =
        disk.stat_at(dirfd.get(), name.c_str(), at_name) == 0 ? std::optional(file::stamp_of(at_name)) : std::nullopt;
    for (const record::Found& found : record::of_document(*folder, document, now, RECORDS_AT_ONCE)) {
        accounted.push_back(found.record.temp);
        if (found.writer == record::Writer::Elsewhere &&
            std::find(out.elsewhere.begin(), out.elsewhere.end(), found.machine) == out.elsewhere.end())
            out.elsewhere.push_back(found.machine);
        if (found.writer == record::Writer::Gone && clearing.clear(found) == RecordFate::Done)
            record::remove(*folder, found.name);
    }
    // The kept text is named by every window opened on the document until the document holds
    // it or the user removes it: a window killed before it could say so leaves it for the next.
    if (auto kept = clearing.kept_unless_held())
        out.kept.push_back(std::move(*kept));
    // Whatever no record names is never read or acted on: counted in one line.
    for (const std::string& e : named_like) {
        struct stat st {};
        if (std::find(accounted.begin(), accounted.end(), e) == accounted.end() &&
            disk.stat_at(dirfd.get(), e.c_str(), st) == 0)
            ++out.others;
    }
    return out;
}

} // namespace glimmer::session
