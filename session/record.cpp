#include "session/record.h"

// Sections: the state folder · records · kept texts · files cut short · what this user's
// windows wrote · turns.

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <filesystem>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/error.h"
#include "base/fd.h"

namespace glimmer::session::record {

namespace {

constexpr std::string_view RECORD_END = ".record";
constexpr std::string_view PART_END = ".part";
constexpr std::string_view HEADER = "glimmerview write-back 2\n";
constexpr std::string_view TRAILER = "\nend\n";
// A record's header (everything before its text) is read in one piece of at most this much: a
// path, the writer's stamp and a file name, whatever the text's size.
constexpr std::size_t HEADER_AT_MOST = 16384;
constexpr std::string_view NOTES = "wrote";
constexpr std::size_t NOTES_BYTES_AT_MOST = NOTES_AT_MOST * 128;

// Whether the folder open as `fd` is the user's own private folder, narrowing one found wider.
std::optional<std::string> make_private(Disk& disk, int fd) {
    struct stat st {};
    if (disk.stat(fd, st) != 0)
        return os_text(errno);
    if (!S_ISDIR(st.st_mode))
        return std::string("not a folder");
    if (st.st_uid != disk.user())
        return std::string("owned by another user");
    // One that others could write into may hold what they put there: nothing in it is
    // trusted until the user has made it private and looked at what it holds.
    if ((st.st_mode & 022) != 0)
        return std::string("writable by others — make it private (chmod 700) and remove what you did not put there");
    if ((st.st_mode & 077) != 0 && disk.change_mode(fd, 0700) != 0)
        return "cannot be made private: " + os_text(errno);
    return std::nullopt;
}

// Opens (making it when missing) the folder `name` in `dirfd`, never through a link at its name.
int open_folder(Disk& disk, int dirfd, const char* name, bool make) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = disk.open(dirfd, name, flags);
    if (fd < 0 && errno == ENOENT && make) {
        if (disk.make_folder(dirfd, name, 0700) == 0)
            // The folder's own name reaches the disk before any record flushed into it is
            // relied on: a power cut must not take the folder, and its records, with it.
            (void)disk.sync(dirfd);
        else if (errno != EEXIST)
            return -1;
        fd = disk.open(dirfd, name, flags);
    }
    return fd;
}

void put_number(std::string& out, std::string_view key, std::uint64_t v) {
    out += key;
    out += ' ';
    out += std::to_string(v);
    out += '\n';
}

void put_bytes(std::string& out, std::string_view key, std::string_view bytes) {
    out += key;
    out += ' ';
    out += std::to_string(bytes.size());
    out += '\n';
    out += bytes;
    out += '\n';
}

// Reads `key N\n` from the front of `in`.
std::optional<std::uint64_t> take_number(std::string_view& in, std::string_view key) {
    if (!in.starts_with(key) || in.size() <= key.size() || in[key.size()] != ' ')
        return std::nullopt;
    in.remove_prefix(key.size() + 1);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), v);
    if (ec != std::errc() || end == in.data() || end == in.data() + in.size() || *end != '\n')
        return std::nullopt;
    in.remove_prefix(static_cast<std::size_t>(end - in.data()) + 1);
    return v;
}

// Reads `key N\n` then N bytes and a line break from the front of `in`.
std::optional<std::string> take_bytes(std::string_view& in, std::string_view key) {
    auto n = take_number(in, key);
    if (!n || *n >= in.size() || in[*n] != '\n')
        return std::nullopt;
    std::string out(in.substr(0, *n));
    in.remove_prefix(*n + 1);
    return out;
}

std::string hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Writes all of `bytes` from the file's start, and flushes it when told; 0 or the error number.
int put_file(Disk& disk, int fd, std::string_view bytes, bool flush = true) {
    if (int e = disk::write_all(disk, fd, bytes))
        return e;
    return !flush || disk.sync(fd) == 0 ? 0 : errno;
}

// The file `name` of the folder, open for reading, when it is one the program made there: a
// regular file of the user's alone (no other name, no one else's permission); -1 otherwise.
int open_own(Folder& folder, const std::string& name, struct stat& st) {
    Disk& disk = folder.disk();
    int fd = disk.open(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (disk.stat(fd, st) == 0 && S_ISREG(st.st_mode) && st.st_uid == disk.user() && st.st_nlink == 1 &&
        (st.st_mode & 077) == 0)
        return fd;
    disk.close(fd);
    return -1;
}

// Reads exactly `size` bytes at `at`; false when the file ends or fails first.
bool read_exactly(Disk& disk, int fd, char* out, std::size_t size, std::int64_t at) {
    for (std::size_t got = 0; got < size;) {
        long n = disk.read(fd, out + got, size - got, at + static_cast<std::int64_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The whole file `name` of the folder when it is one the program made there of at most
// `at_most` bytes.
std::optional<std::string> read_small(Folder& folder, const std::string& name, std::size_t at_most) {
    struct stat st {};
    const int fd = open_own(folder, name, st);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> out;
    if (std::uint64_t(st.st_size) <= at_most) {
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        if (read_exactly(folder.disk(), fd, text.data(), text.size(), 0))
            out = std::move(text);
    }
    folder.disk().close(fd);
    return out;
}

// A 64-bit digest of a document's path, as record names carry it.
std::string path_digest(std::string_view path) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : path) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// A record's stem: the digest of its document's path, the device and inode of the file it
// read, the writer's process id and a number of its own; its name adds its maker's end
// (`maker_end`). A document's records are found by name, without reading anyone else's, and
// one that does not read whole is removed by name once its maker is gone.
std::string stem_of(const Record& r, std::uint32_t unique) {
    return path_digest(r.document) + "-" + std::to_string(r.read.dev) + "-" + std::to_string(r.read.ino) + "-" +
           std::to_string(r.pid) + "-" + hex8(unique);
}

// Whether the record named `name` may be one of the document at `document`, or of the file
// `at_name` stands for, by its name alone.
bool may_name(std::string_view name, const std::string& digest, const std::optional<Stamp>& at_name) {
    if (!name.ends_with(RECORD_END))
        return false;
    if (name.starts_with(digest + "-"))
        return true;
    if (!at_name)
        return false;
    const std::string file = "-" + std::to_string(at_name->dev) + "-" + std::to_string(at_name->ino) + "-";
    return name.size() > 16 && name.substr(16, file.size()) == file;
}

// The machine and the boot a process stamp names (its first two lines).
std::pair<std::string_view, std::string_view> machine_of(std::string_view stamp) {
    const std::size_t host_end = std::min(stamp.find('\n'), stamp.size());
    std::string_view rest = stamp.substr(std::min(host_end + 1, stamp.size()));
    return {stamp.substr(0, host_end), rest.substr(0, std::min(rest.find('\n'), rest.size()))};
}

// Whether the process `pid` of this machine and boot is gone: none has its id, or the one that
// has it is another than the stamp `was` names (when one is given).
bool gone_here(Disk& disk, long pid, std::string_view was) {
    if (disk.process_gone(pid))
        return true;
    const std::string now = disk.process_stamp(pid);
    return !was.empty() && !now.empty() && now != was;
}

// The writer of `r`, judged by its machine and boot first: a record another machine wrote
// into a shared home folder is never judged by a process id of this one, and one written
// before this machine's last boot is gone whatever process now has its id. A record whose
// writer could not say where it ran is never judged either.
Writer writer_of(Disk& disk, const Record& r, std::string& machine) {
    const std::string here = disk.process_stamp(disk.pid());
    if (r.stamp.empty() || here.empty())
        return Writer::Running;
    const auto [host, boot] = machine_of(r.stamp);
    const auto [our_host, our_boot] = machine_of(here);
    if (host != our_host) {
        machine = std::string(host);
        return Writer::Elsewhere;
    }
    if (boot != our_boot)
        return Writer::Gone;
    return gone_here(disk, r.pid, r.stamp) ? Writer::Gone : Writer::Running;
}

// The end of the name of a file this process makes in the folder: ".{machine}{boot}-{pid}",
// the first two digests of this process's machine and boot, so that a later window tells a
// file whose maker is gone without reading it (`maker_gone`).
std::string maker_end(Disk& disk) {
    const std::string here = disk.process_stamp(disk.pid());
    const auto [host, boot] = machine_of(here);
    return "." + path_digest(host).substr(0, 8) + path_digest(boot).substr(0, 8) + "-" + std::to_string(disk.pid());
}

// The end of a file's name while it is being made: its maker's end, then ".part".
std::string part_end(Disk& disk) { return maker_end(disk) + std::string(PART_END); }

// Whether the name `stem` (a file's name without its last end) ends as `maker_end` made it for
// a process of this machine that is gone: one of an earlier boot, or whose id no process of
// this boot has. Another machine's files, and names that do not end so, are never judged.
bool maker_gone(Disk& disk, std::string_view stem, std::string_view ours) {
    // ".{16 hex digits}-{pid}"
    constexpr std::size_t key_at = 1, key_size = 16;
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string_view end = stem.substr(dot);
    if (end.size() < key_at + key_size + 2 || end[key_at + key_size] != '-')
        return false;
    long pid = 0;
    const std::string_view digits = end.substr(key_at + key_size + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || p != digits.data() + digits.size() || pid <= 0)
        return false;
    const std::string_view host = end.substr(key_at, 8), boot = end.substr(key_at + 8, 8);
    if (host != ours.substr(key_at, 8))
        return false;
    return boot != ours.substr(key_at + 8, 8) || gone_here(disk, pid, {});
}

} // namespace

// ---- the state folder ----

Folder::~Folder() {
    if (fd_ >= 0)
        disk_->close(fd_);
}

Result<Folder, std::string> Folder::open(Disk& disk) {
    using Opened = Result<Folder, std::string>;
    const std::string home = disk.state_home();
    if (home.empty()) {
        const std::string why = disk::state_home_here().why;
        return Opened::fail("no state folder: " + (why.empty() ? std::string("no state home is known") : why));
    }
    const std::string path = home + "/" + std::string(FOLDER_NAME);
    // The state home itself may be missing on a fresh account: it is made, private, as the
    // base folders of a user's state are.
    int up = disk.open(AT_FDCWD, home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0 && errno == ENOENT) {
        std::string made;
        std::string_view rest = home;
        for (std::size_t at = 1; at <= rest.size(); ++at) {
            if (at != rest.size() && rest[at] != '/')
                continue;
            made = std::string(rest.substr(0, at));
            if (disk.make_folder(AT_FDCWD, made.c_str(), 0700) != 0 && errno != EEXIST)
                return Opened::fail(path + ": " + os_text(errno));
        }
        up = disk.open(AT_FDCWD, home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (up < 0)
        return Opened::fail(path + ": " + os_text(errno));
    const int fd = open_folder(disk, up, std::string(FOLDER_NAME).c_str(), true);
    const int e = errno;
    disk.close(up);
    if (fd < 0)
        return Opened::fail(path + ": " + (e == ELOOP || e == ENOTDIR ? std::string("not a folder") : os_text(e)));
    if (auto why = make_private(disk, fd)) {
        disk.close(fd);
        return Opened::fail(path + ": " + *why);
    }
    return Folder(disk, fd, path);
}

// ---- records ----

std::string encode(const Record& r) {
    std::string out(HEADER);
    put_number(out, "pid", static_cast<std::uint64_t>(r.pid));
    put_bytes(out, "stamp", r.stamp);
    put_number(out, "method", r.method == Method::Swap ? 0 : 1);
    put_bytes(out, "document", r.document);
    put_number(out, "dev", r.read.dev);
    put_number(out, "ino", r.read.ino);
    put_number(out, "size", static_cast<std::uint64_t>(r.read.size));
    put_number(out, "mtime-ns", static_cast<std::uint64_t>(r.read.mtime_ns));
    put_number(out, "ctime-ns", static_cast<std::uint64_t>(r.read.ctime_ns));
    put_bytes(out, "temp", r.temp);
    put_number(out, "new", r.new_text.size());
    out += r.new_text;
    out += TRAILER;
    return out;
}

namespace {

// The record's header read from the front of `in`: all it says but its text, the offset at which
// its text begins and the text's length.
struct Header {
    Record record;
    std::size_t text_at = 0;
    std::uint64_t text_size = 0;
};

std::optional<Header> decode_header(std::string_view in) {
    const std::size_t whole = in.size();
    if (!in.starts_with(HEADER))
        return std::nullopt;
    in.remove_prefix(HEADER.size());
    Header h;
    Record& r = h.record;
    auto pid = take_number(in, "pid");
    auto stamp = pid ? take_bytes(in, "stamp") : std::nullopt;
    auto method = stamp ? take_number(in, "method") : std::nullopt;
    auto document = method ? take_bytes(in, "document") : std::nullopt;
    if (!document || *method > 1 || *pid == 0 || *pid > 0x7fffffff)
        return std::nullopt;
    r.pid = static_cast<long>(*pid);
    r.stamp = std::move(*stamp);
    r.method = *method == 0 ? Method::Swap : Method::InPlace;
    r.document = std::move(*document);
    auto dev = take_number(in, "dev");
    auto ino = dev ? take_number(in, "ino") : std::nullopt;
    auto size = ino ? take_number(in, "size") : std::nullopt;
    auto mtime = size ? take_number(in, "mtime-ns") : std::nullopt;
    auto ctime = mtime ? take_number(in, "ctime-ns") : std::nullopt;
    auto temp = ctime ? take_bytes(in, "temp") : std::nullopt;
    auto text_size = temp ? take_number(in, "new") : std::nullopt;
    if (!text_size)
        return std::nullopt;
    r.read = Stamp{*dev, *ino, std::int64_t(*size), std::int64_t(*mtime), std::int64_t(*ctime)};
    r.temp = std::move(*temp);
    h.text_at = whole - in.size();
    h.text_size = *text_size;
    return h;
}

} // namespace

std::optional<Record> decode(std::string_view in) {
    auto h = decode_header(in);
    if (!h || in.size() - h->text_at < TRAILER.size() || in.size() - h->text_at - TRAILER.size() != h->text_size ||
        !in.ends_with(TRAILER))
        return std::nullopt;
    h->record.new_text = std::string(in.substr(h->text_at, h->text_size));
    return std::move(h->record);
}

Result<std::string> write(Folder& folder, const Record& r, std::uint32_t unique, bool flush) {
    using Written = Result<std::string>;
    Disk& disk = folder.disk();
    const std::string name = stem_of(r, unique) + maker_end(disk) + std::string(RECORD_END);
    const std::string making = name + part_end(disk);
    int fd = disk.open(folder.fd(), making.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Written::fail(Error(folder.path() + ": " + os_text(errno)));
    int e = put_file(disk, fd, encode(r), flush);
    disk.close(fd);
    if (!e && disk.rename(folder.fd(), making.c_str(), name.c_str(), 0) != 0)
        e = errno;
    if (!e && flush && disk.sync(folder.fd()) != 0)
        e = errno;
    if (e) {
        (void)disk.remove(folder.fd(), making.c_str());
        (void)disk.remove(folder.fd(), name.c_str());
        return Written::fail(Error(folder.path() + ": " + os_text(e)));
    }
    return name;
}

void remove(Folder& folder, const std::string& name) { (void)folder.disk().remove(folder.fd(), name.c_str()); }

namespace {

// The header of the record `name`, read in one piece of bounded size, with the record's length
// and end checked: a record cut short or grown is no record. `own` tells whether the file is
// one the program made there, whatever it holds.
std::optional<Header> read_header(Folder& folder, const std::string& name, bool& own) {
    Disk& disk = folder.disk();
    struct stat st {};
    const int fd = open_own(folder, name, st);
    own = fd >= 0;
    if (fd < 0)
        return std::nullopt;
    std::optional<Header> out;
    std::string head(std::min<std::size_t>(HEADER_AT_MOST, static_cast<std::size_t>(st.st_size)), '\0');
    if (read_exactly(disk, fd, head.data(), head.size(), 0))
        out = decode_header(head);
    char end[TRAILER.size()];
    if (out && (std::uint64_t(st.st_size) != out->text_at + out->text_size + TRAILER.size() ||
                !read_exactly(disk, fd, end, sizeof end, st.st_size - std::int64_t(sizeof end)) ||
                std::string_view(end, sizeof end) != TRAILER))
        out.reset();
    disk.close(fd);
    return out;
}

} // namespace

std::vector<Found> of_document(Folder& folder, const std::string& document, const std::optional<Stamp>& at_name,
                               std::size_t at_most) {
    std::vector<Found> out;
    std::vector<std::string> names;
    Disk& disk = folder.disk();
    if (!disk.list(folder.fd(), names))
        return out;
    std::sort(names.begin(), names.end());
    const std::string digest = path_digest(document);
    const std::string ours = maker_end(disk);
    for (std::string& name : names) {
        if (out.size() >= at_most)
            break;
        if (!may_name(name, digest, at_name))
            continue;
        bool own = false;
        auto h = read_header(folder, name, own);
        if (!h) {
            // The name of a record that a power cut landed without its bytes (a swap's record
            // is never flushed), or with part of them: nothing in it is acted on, and once its
            // maker is gone, nothing will ever make it whole.
            if (own && maker_gone(disk, std::string_view(name).substr(0, name.size() - RECORD_END.size()), ours))
                (void)disk.remove(folder.fd(), name.c_str());
            continue;
        }
        Record& r = h->record;
        if (r.document != document) {
            // A write into the file by another of its names counts only while that name
            // still reaches the file.
            struct stat there {};
            const bool same_file = at_name && r.read.dev == at_name->dev && r.read.ino == at_name->ino;
            if (r.method != Method::InPlace || !same_file ||
                disk.stat_at(AT_FDCWD, r.document.c_str(), there) != 0 ||
                std::uint64_t(there.st_dev) != r.read.dev || std::uint64_t(there.st_ino) != r.read.ino)
                continue;
        }
        Found f;
        f.writer = writer_of(disk, r, f.machine);
        f.name = std::move(name);
        f.text_at = static_cast<std::int64_t>(h->text_at);
        f.text_size = static_cast<std::int64_t>(h->text_size);
        f.record = std::move(r);
        out.push_back(std::move(f));
    }
    return out;
}

bool text_pieces(Folder& folder, const Found& found, const std::function<bool(std::string_view)>& take) {
    Disk& disk = folder.disk();
    struct stat st {};
    const int fd = open_own(folder, found.name, st);
    if (fd < 0)
        return false;
    bool whole = st.st_size == found.text_at + found.text_size + std::int64_t(TRAILER.size());
    std::string piece;
    for (std::int64_t at = 0; whole && at < found.text_size;) {
        piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(found.text_size - at, 65536)));
        whole = read_exactly(disk, fd, piece.data(), piece.size(), found.text_at + at);
        at += std::int64_t(piece.size());
        if (whole && !take(piece))
            break;
    }
    disk.close(fd);
    return whole;
}

// ---- kept texts ----

std::string kept_path(const Folder& folder, const std::string& document) {
    // The document's name, cut to leave room in any folder's longest name.
    const std::string name = std::filesystem::path(document).filename().string();
    return folder.path() + "/kept-" + path_digest(document) + "-" + name.substr(0, std::min<std::size_t>(name.size(), 160));
}

std::optional<std::string> keep(Folder& folder, const std::string& document,
                                const std::function<bool(const std::function<bool(std::string_view)>&)>& pieces) {
    Disk& disk = folder.disk();
    const std::string path = kept_path(folder, document);
    const std::string name = path.substr(folder.path().size() + 1);
    const std::string making = name + part_end(disk);
    int fd = disk.open(folder.fd(), making.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    std::int64_t at = 0;
    int e = 0;
    const bool whole = pieces([&](std::string_view piece) {
        e = disk::write_all(disk, fd, piece, at);
        at += std::int64_t(piece.size());
        return e == 0;
    });
    if (!e && (!whole || disk.sync(fd) != 0))
        e = whole ? errno : EIO;
    disk.close(fd);
    if (!e && disk.rename(folder.fd(), making.c_str(), name.c_str(), 0) != 0)
        e = errno;
    if (e || disk.sync(folder.fd()) != 0) {
        (void)disk.remove(folder.fd(), making.c_str());
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> keep(Folder& folder, const std::string& document, std::string_view text) {
    return keep(folder, document, [&](const std::function<bool(std::string_view)>& take) {
        (void)take(text);
        return true;
    });
}

// ---- files cut short ----

void sweep_parts(Folder& folder) {
    Disk& disk = folder.disk();
    std::vector<std::string> names;
    if (!disk.list(folder.fd(), names))
        return;
    const std::string ours = maker_end(disk);
    for (const std::string& name : names) {
        if (name.starts_with("turn-")) {
            // A turn a killed window left: taken and let go, it goes.
            std::uint64_t dev = 0, ino = 0;
            if (std::sscanf(name.c_str(), "turn-%" SCNu64 "-%" SCNu64, &dev, &ino) == 2 &&
                name == "turn-" + std::to_string(dev) + "-" + std::to_string(ino))
                (void)WindowsTurn::take(folder, dev, ino, disk.steady());
            continue;
        }
        if (name.ends_with(PART_END) &&
            maker_gone(disk, std::string_view(name).substr(0, name.size() - PART_END.size()), ours))
            (void)disk.remove(folder.fd(), name.c_str());
    }
}

// ---- what this user's windows wrote ----

namespace {

struct Note {
    Stamp at;
    std::int64_t noted = 0;
};

// The notes in the file's bytes; a line that does not read whole (a write cut short) is none.
std::vector<Note> parse_notes(std::string_view in) {
    std::vector<Note> out;
    while (!in.empty()) {
        const std::size_t end = in.find('\n');
        if (end == std::string_view::npos)
            break;
        const std::string line(in.substr(0, end));
        in.remove_prefix(end + 1);
        unsigned long long dev = 0, ino = 0;
        long long size = 0, mtime = 0, noted = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %lld %lld %lld%n", &dev, &ino, &size, &mtime, &noted, &used) == 5 &&
            std::size_t(used) == line.size())
            out.push_back(Note{Stamp{dev, ino, size, mtime, 0}, noted});
    }
    return out;
}

} // namespace

void note_written(Folder& folder, const Stamp& before, const Stamp& now) {
    Disk& disk = folder.disk();
    const std::string name(NOTES);
    int fd = disk.open(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Windows that write together take turns at the notes; one that cannot have its turn soon
    // notes nothing, and another window then only waits the quiet period.
    bool locked = false;
    for (int tries = 0; tries < 50 && !(locked = disk.lock(fd, true) == 0); ++tries)
        disk.pause(std::chrono::milliseconds(1));
    struct stat st {};
    if (!locked || disk.stat(fd, st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        std::uint64_t(st.st_size) > NOTES_BYTES_AT_MOST) {
        disk.close(fd);
        return;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (!read_exactly(disk, fd, bytes.data(), bytes.size(), 0))
        bytes.clear();
    const std::int64_t clock = disk.now().count();
    const std::int64_t lasts = std::chrono::nanoseconds(NOTE_LASTS).count();
    std::vector<Note> notes = parse_notes(bytes);
    std::erase_if(notes, [&](const Note& n) {
        const bool same = (n.at.dev == before.dev && n.at.ino == before.ino) || (n.at.dev == now.dev && n.at.ino == now.ino);
        return same || n.noted > clock || clock - n.noted > lasts;
    });
    notes.push_back(Note{now, clock});
    if (notes.size() > NOTES_AT_MOST)
        notes.erase(notes.begin(), notes.end() - std::ptrdiff_t(NOTES_AT_MOST));
    std::string out;
    for (const Note& n : notes)
        out += std::to_string(n.at.dev) + " " + std::to_string(n.at.ino) + " " + std::to_string(n.at.size) + " " +
               std::to_string(n.at.mtime_ns) + " " + std::to_string(n.noted) + "\n";
    if (disk::write_all(disk, fd, out) == 0)
        (void)disk.truncate(fd, static_cast<std::int64_t>(out.size()));
    disk.close(fd);
}

bool written_by_us(Folder& folder, const Stamp& now) {
    auto bytes = read_small(folder, std::string(NOTES), NOTES_BYTES_AT_MOST);
    if (!bytes)
        return false;
    const std::vector<Note> notes = parse_notes(*bytes);
    return std::any_of(notes.begin(), notes.end(), [&](const Note& n) { return n.at == now; });
}

// ---- turns ----

namespace {

std::string turn_name(std::uint64_t dev, std::uint64_t ino) {
    return "turn-" + std::to_string(dev) + "-" + std::to_string(ino);
}

} // namespace

WindowsTurn::~WindowsTurn() {
    if (fd_ < 0)
        return;
    // The file goes while the lock holds: a window that opened it meanwhile finds, once it has
    // the lock, that no name reaches its file any more, and takes the turn at the name afresh.
    (void)disk_->remove(folder_, name_.c_str());
    disk_->close(fd_);
}

std::optional<WindowsTurn> WindowsTurn::take(Folder& folder, std::uint64_t dev, std::uint64_t ino,
                               std::chrono::nanoseconds deadline) {
    Disk& disk = folder.disk();
    const std::string name = turn_name(dev, ino);
    for (;;) {
        int fd = disk.open(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return WindowsTurn(disk, -1, -1, {});
        for (;;) {
            if (disk.lock(fd, true) == 0)
                break;
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                disk.close(fd);
                return WindowsTurn(disk, -1, -1, {});
            }
            if (disk.steady() >= deadline) {
                disk.close(fd);
                return std::nullopt;
            }
            disk.pause(std::chrono::milliseconds(5));
        }
        struct stat held {};
        struct stat named {};
        if (disk.stat(fd, held) != 0) {
            disk.close(fd);
            return WindowsTurn(disk, -1, -1, {});
        }
        const bool at_name = disk.stat_at(folder.fd(), name.c_str(), named) == 0;
        if (at_name && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return WindowsTurn(disk, folder.fd(), fd, name);
        const int e = errno;
        disk.close(fd);
        // The window before let go of the turn and removed its file: taken again at the name.
        if (!at_name && e != ENOENT)
            return WindowsTurn(disk, -1, -1, {});
    }
}

} // namespace glimmer::session::record
