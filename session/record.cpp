#include "session/record.h"

// Sections: the state folder · records · turns.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/error.h"
#include "base/fd.h"

namespace glimmer::session::record {

namespace {

constexpr std::string_view RECORD_END = ".record";
constexpr std::string_view MAKING_END = ".record-part";
constexpr std::string_view HEADER = "glimmerview write-back 1\n";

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

// The whole file `name` of the folder when it is one the program made there: a regular file of
// the user's alone (no other name, no one else's permission) of at most `at_most` bytes.
std::optional<std::string> read_small(Folder& folder, const std::string& name, std::size_t at_most) {
    Disk& disk = folder.disk();
    int fd = disk.open(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (disk.stat(fd, st) == 0 && S_ISREG(st.st_mode) && st.st_uid == disk.user() && st.st_nlink == 1 &&
        (st.st_mode & 077) == 0 && std::uint64_t(st.st_size) <= at_most) {
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            long n = disk.read(fd, text.data() + got, text.size() - got, static_cast<std::int64_t>(got));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (got == text.size())
            out = std::move(text);
    }
    disk.close(fd);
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

// A record's name: the digest of its document's path, the device and inode of the file it
// read, the writer's process id and a number of its own. A document's records are found by
// name, without reading anyone else's.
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

// The writer of `r` is gone: no process has its id, or the one that has it now is another (a
// later boot, a later process), on this machine. A record of another machine's (a home folder
// shared over the network) is never judged gone.
bool writer_gone(Disk& disk, const Record& r) {
    if (disk.process_gone(r.pid))
        return true;
    if (r.stamp.empty())
        return false;
    const std::string now = disk.process_stamp(r.pid);
    if (now.empty())
        return false;
    const std::string_view host = std::string_view(r.stamp).substr(0, r.stamp.find('\n'));
    if (std::string_view(now).substr(0, now.find('\n')) != host)
        return false;
    return now != r.stamp;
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
    if (home.empty())
        return Opened::fail("no state folder: neither XDG_STATE_HOME nor HOME is set");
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
    put_bytes(out, "temp", r.temp);
    put_bytes(out, "old", r.old_text);
    put_bytes(out, "new", r.new_text);
    out += "end\n";
    return out;
}

std::optional<Record> decode(std::string_view in) {
    if (!in.starts_with(HEADER))
        return std::nullopt;
    in.remove_prefix(HEADER.size());
    Record r;
    auto pid = take_number(in, "pid");
    auto stamp = pid ? take_bytes(in, "stamp") : std::nullopt;
    auto method = stamp ? take_number(in, "method") : std::nullopt;
    auto document = pid && method ? take_bytes(in, "document") : std::nullopt;
    if (!document || *method > 1 || *pid == 0 || *pid > 0x7fffffff)
        return std::nullopt;
    r.pid = static_cast<long>(*pid);
    r.stamp = std::move(*stamp);
    r.method = *method == 0 ? Method::Swap : Method::InPlace;
    r.document = std::move(*document);
    auto dev = take_number(in, "dev");
    auto ino = dev ? take_number(in, "ino") : std::nullopt;
    auto size = ino ? take_number(in, "size") : std::nullopt;
    auto nsec = size ? take_number(in, "mtime-ns") : std::nullopt;
    if (!nsec)
        return std::nullopt;
    r.read = Stamp{*dev, *ino, std::int64_t(*size), std::int64_t(*nsec), 0};
    auto temp = take_bytes(in, "temp");
    auto old_text = temp ? take_bytes(in, "old") : std::nullopt;
    auto new_text = old_text ? take_bytes(in, "new") : std::nullopt;
    if (!new_text || in != "end\n")
        return std::nullopt;
    r.temp = std::move(*temp);
    r.old_text = std::move(*old_text);
    r.new_text = std::move(*new_text);
    return r;
}

Result<std::string> write(Folder& folder, const Record& r, std::uint32_t unique, bool flush) {
    using Written = Result<std::string>;
    Disk& disk = folder.disk();
    const std::string stem = stem_of(r, unique);
    const std::string making = stem + std::string(MAKING_END);
    const std::string name = stem + std::string(RECORD_END);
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

std::vector<Found> of_document(Folder& folder, const std::string& document, const std::optional<Stamp>& at_name,
                               std::size_t at_most) {
    std::vector<Found> out;
    std::vector<std::string> names;
    if (!folder.disk().list(folder.fd(), names))
        return out;
    const std::string digest = path_digest(document);
    for (std::string& name : names) {
        if (!may_name(name, digest, at_name))
            continue;
        auto bytes = read_small(folder, name, at_most);
        auto r = bytes ? decode(*bytes) : std::nullopt;
        if (!r)
            continue;
        const bool same_file = at_name && r->read.dev == at_name->dev && r->read.ino == at_name->ino;
        if (r->document != document && !(r->method == Method::InPlace && same_file))
            continue;
        const bool gone = writer_gone(folder.disk(), *r);
        out.push_back(Found{std::move(name), std::move(*r), gone});
    }
    return out;
}

std::optional<std::string> keep_text(Folder& folder, std::string_view doc_name, std::string_view text, long pid,
                                     std::uint32_t unique) {
    Disk& disk = folder.disk();
    // The document's name, cut to leave room in any folder's longest name.
    const std::string_view head = doc_name.substr(0, std::min<std::size_t>(doc_name.size(), 160));
    const std::string name = "kept-" + std::to_string(pid) + "-" + hex8(unique) + "-" + std::string(head);
    int fd = disk.open(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    int e = put_file(disk, fd, text);
    disk.close(fd);
    if (e || disk.sync(folder.fd()) != 0) {
        (void)disk.remove(folder.fd(), name.c_str());
        return std::nullopt;
    }
    return folder.path() + "/" + name;
}

// ---- what this user's windows wrote ----

namespace {

std::string written_name(const Stamp& at) {
    return "wrote-" + std::to_string(at.dev) + "-" + std::to_string(at.ino);
}

std::string encode_state(const Stamp& st) {
    std::string out;
    put_number(out, "size", static_cast<std::uint64_t>(st.size));
    put_number(out, "mtime-ns", static_cast<std::uint64_t>(st.mtime_ns));
    return out;
}

} // namespace

void note_written(Folder& folder, const Stamp& before, const Stamp& now) {
    Disk& disk = folder.disk();
    if (before.dev != now.dev || before.ino != now.ino)
        (void)disk.remove(folder.fd(), written_name(before).c_str());
    const std::string name = written_name(now), making = name + "-part";
    int fd = disk.open(folder.fd(), making.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const int e = put_file(disk, fd, encode_state(now), false);
    disk.close(fd);
    if (e || disk.rename(folder.fd(), making.c_str(), name.c_str(), 0) != 0)
        (void)disk.remove(folder.fd(), making.c_str());
}

bool written_by_us(Folder& folder, const Stamp& now) {
    auto bytes = read_small(folder, written_name(now), 256);
    return bytes && *bytes == encode_state(now);
}

// ---- turns ----

namespace {

std::string turn_name(std::uint64_t dev, std::uint64_t ino) {
    return "turn-" + std::to_string(dev) + "-" + std::to_string(ino);
}

} // namespace

void Turn::forget(Folder& folder, std::uint64_t dev, std::uint64_t ino) {
    (void)folder.disk().remove(folder.fd(), turn_name(dev, ino).c_str());
}

Turn::~Turn() {
    if (fd_ >= 0)
        disk_->close(fd_);
}

std::optional<Turn> Turn::take(Folder& folder, std::uint64_t dev, std::uint64_t ino,
                               std::chrono::nanoseconds deadline) {
    Disk& disk = folder.disk();
    const std::string name = turn_name(dev, ino);
    int fd = disk.open(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Turn(disk, -1);
    for (;;) {
        if (disk.lock(fd, true) == 0)
            return Turn(disk, fd);
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            disk.close(fd);
            return Turn(disk, -1);
        }
        if (disk.steady() >= deadline) {
            disk.close(fd);
            return std::nullopt;
        }
        disk.pause(std::chrono::milliseconds(5));
    }
}

} // namespace glimmer::session::record
