#include "data/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <new>
#include <system_error>
#include <vector>

#include "base/budget.h"
#include "base/fd.h"
#include "base/heap.h"
#include "base/parallel.h"
#include "base/utf8.h"
#include "data/hdf5.h"
#include "data/npy.h"
#include "data/table.h"
#include "platform/disk.h"
#include "platform/h5_signature.h"
#include "platform/settle.h"

namespace glimmer::data {

namespace {

// A descriptor opened through a disk, closed through it when its owner goes.
class DiskFd {
public:
    DiskFd(disk::Disk& disk, int fd) : disk_(disk), fd_(fd) {}
    DiskFd(const DiskFd&) = delete;
    DiskFd& operator=(const DiskFd&) = delete;
    ~DiskFd() {
        if (fd_ >= 0)
            (void)disk_.close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    disk::Disk& disk_;
    int fd_;
};

// Reads into `out` from `offset` until it is full or the file ends; the bytes read, or the
// operating system's error.
Result<size_t, Msg> read_at(disk::Disk& disk, int fd, uint64_t offset, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        long n = disk.read(fd, out + done, size - done, static_cast<std::int64_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_text(errno);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Fresh storage is filled a slice at a time: growing the buffer by a slice zeroes it while it
// sits in the cache, and the file's bytes overwrite it there at once, instead of two passes
// over memory the size of the file.
constexpr size_t SLICE_BYTES = size_t(1) << 20;
// The staging buffer of a .npy file's data (see read_npy_file).
constexpr size_t STAGING_BYTES = size_t(256) << 10;

// How far past the size the system states a file is read: as far again as it states, and at
// least PAST_STATED_SIZE. The files of /proc state none and some never end (a process's page
// map is as long as its address space, and the system fills it slowly); a window's budget is
// half of the machine's memory, which such a file would take minutes to fill. A table still
// being written grows far less than this while it is read.
constexpr uint64_t PAST_STATED_SIZE = uint64_t(16) << 20;

// The rest of the file after the bytes already read, appended to them. A file whose size
// the system does not state (the files of /proc, a file still growing) may never end: it is
// read only so far beyond the size stated, and the room is checked against the
// memory budget before each time it grows, old and new room together, as both are held while
// the text moves.
Result<std::string, Fail> read_rest(disk::Disk& disk, int fd, std::string text, uint64_t size_hint) {
    const uint64_t past = std::max(size_hint, PAST_STATED_SIZE);
    const uint64_t last = size_hint + past;
    // One byte beyond the expected end, so that finding the end needs no second buffer.
    text.reserve(std::max<uint64_t>(size_hint, text.size()) + 1);
    heap::prefer_huge_pages(text.data(), text.capacity());
    while (true) {
        size_t at = text.size();
        if (text.capacity() == at) {
            if (at > last)
                return Fail{Msg("the file's text runs on past " + std::to_string(last >> 20) + " MB, more than " +
                                std::to_string(past >> 20) +
                                " MB past the size the system states for it — `load` reads a file that "
                                "has an end")};
            if (auto refused = budget::refuse(3 * uint64_t(at), "the file's text (still growing past " +
                                                                    std::to_string(at >> 20) + " MB)"))
                return Fail{Msg(std::move(*refused))};
            text.reserve(std::min<uint64_t>(2 * at, last + 1));
        }
        size_t want = std::min(SLICE_BYTES, text.capacity() - at);
        text.resize(at + want);
        auto got = read_at(disk, fd, at, reinterpret_cast<uint8_t*>(text.data() + at), want);
        if (!got)
            return Fail{got.error()};
        text.resize(at + *got);
        if (*got < want)
            return text;
    }
}

// Whether every byte is ASCII, looked at eight at a time.
bool all_ascii(const char* p, size_t n) {
    size_t i = 0;
    uint64_t any = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        any |= word;
    }
    for (; i < n; ++i)
        any |= static_cast<unsigned char>(p[i]);
    return (any & 0x8080808080808080ull) == 0;
}

// Whether the text is UTF-8, looking at the (usual) leading ASCII eight bytes at a time.
bool valid_utf8(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    return utf8::valid(text.substr(i));
}

// A file's text: the bytes as they were read, in storage that nothing wrote before them.
struct Text {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    std::string grown; // a file that changed while it was read, read again the plain way
    bool ascii = false; // every byte below 0x80, so UTF-8 without further looking
    std::string_view view() const { return bytes ? std::string_view(bytes.get(), size) : std::string_view(grown); }
};

// Large reads are split into parts read on several threads, which share the copying and the
// faulting in of fresh memory. There are a few parts per thread, each thread taking the next
// when it is done with one, so that a thread the machine sets aside for a while holds up one
// part, not a fixed share of the file. More than four readers gained nothing on a busy
// machine: they contend for the kernel's page allocation and cost more to unmap.
constexpr uint64_t PARALLEL_READ_BYTES = uint64_t(8) << 20;
constexpr uint64_t PART_BYTES = uint64_t(4) << 20;
constexpr unsigned MAX_READERS = 4;

// Reads `size` bytes from `offset` into `out`, in parts on several threads when there are
// many; `each(into, got)` is called on every part just read, while it is still in the cache.
// The bytes that were read before the first that were not (all of them unless the file
// ended early), or the operating system's error.
template <typename F>
Result<uint64_t, Msg> read_in_parts(disk::Disk& disk, int fd, uint64_t offset, uint8_t* out, uint64_t size, F&& each) {
    size_t parts = 1, threads = 1;
    if (size >= PARALLEL_READ_BYTES) {
        parts = static_cast<size_t>(size / PART_BYTES);
        threads = std::min<size_t>(parallel::threads_for(MAX_READERS), parts);
    }
    std::vector<Result<size_t, Msg>> got(parts, size_t(0));
    std::vector<uint64_t> want(parts);
    parallel::on_threads(parts, threads, [&](size_t i, size_t) {
        uint64_t from = size / parts * i;
        uint64_t to = i + 1 == parts ? size : size / parts * (i + 1);
        want[i] = to - from;
        got[i] = read_at(disk, fd, offset + from, out + from, static_cast<size_t>(to - from));
        if (got[i])
            each(out + from, *got[i]);
    });
    uint64_t done = 0;
    for (size_t i = 0; i < parts; ++i) {
        if (!got[i])
            return std::move(got[i]).error();
        done += *got[i];
        if (*got[i] < want[i])
            break;
    }
    return done;
}

// The whole file, the bytes already read first. A file that grows or shrinks while it is
// read is read again from its start to its end, however long that turns out to be; with
// `as_measured`, what was read up to the length measured stands instead, and the caller
// judges what the file did meanwhile (a logger's table grows by a row while it is read).
Result<Text, Fail> read_text(disk::Disk& disk, int fd, std::span<const uint8_t> head, uint64_t total, bool as_measured) {
    Text text;
    if (total < head.size() || total + 1 == 0) {
        auto grown = read_rest(disk, fd, std::string(head.begin(), head.end()), head.size());
        if (!grown)
            return std::move(grown).error();
        text.grown = std::move(*grown);
        return text;
    }
    // One byte more than the file holds, to see that it ends there.
    text.bytes.reset(new char[total + 1]);
    heap::prefer_huge_pages(text.bytes.get(), total + 1);
    std::memcpy(text.bytes.get(), head.data(), head.size());
    const uint64_t rest = total - head.size();
    // Most tables are plain ASCII: each part is looked at while it is still in the cache.
    std::atomic<bool> ascii = all_ascii(text.bytes.get(), head.size());
    auto got = read_in_parts(disk, fd, head.size(), reinterpret_cast<uint8_t*>(text.bytes.get() + head.size()), rest,
                             [&](const uint8_t* part, size_t n) {
                                 if (!all_ascii(reinterpret_cast<const char*>(part), n))
                                     ascii = false;
                             });
    if (!got)
        return Fail{got.error()};
    bool whole = *got == rest;
    auto beyond = read_at(disk, fd, total, reinterpret_cast<uint8_t*>(text.bytes.get() + total), 1);
    if (!beyond)
        return Fail{beyond.error()};
    if (whole && *beyond == 0) {
        text.size = static_cast<size_t>(total);
        text.ascii = ascii;
        return text;
    }
    if (as_measured) {
        text.size = static_cast<size_t>(head.size() + *got);
        text.ascii = ascii;
        return text;
    }
    text.bytes.reset();
    auto again = read_rest(disk, fd, std::string(), total);
    if (!again)
        return std::move(again).error();
    text.grown = std::move(*again);
    return text;
}

// A `.npy` file read straight into the array's storage: its header from the bytes already
// read (and more when it is longer), then the data. Little-endian float64 data is the
// storage's own form and is read into it as it stands, with no pass over it; other kinds pass
// through a buffer small enough to stay in the cache and are decoded on the way. Either way
// each element of the storage is written once.
Result<Value, Msg> read_npy_file(disk::Disk& disk, int fd, std::vector<uint8_t> head, uint64_t total) {
    if (auto data_at = npy_data_at(head); data_at && *data_at > head.size() && *data_at <= total) {
        size_t had = head.size();
        head.resize(*data_at);
        auto got = read_at(disk, fd, had, head.data() + had, head.size() - had);
        if (!got)
            return std::move(got).error();
        head.resize(had + *got);
    }
    auto layout = npy_layout(head, total);
    if (!layout)
        return std::move(layout).error();
    // The layout is checked against the file's size, so this is at most eight times the file.
    // Sizing the storage writes nothing; fresh pages are asked to be huge before the first
    // write touches them.
    Components values(layout->count);
    heap::prefer_huge_pages(values.data(), layout->count * sizeof(double));
    auto shrank = [&](uint64_t present) { // the file shrank after it was measured
        return Msg("the file holds " + std::to_string(present) + " byte(s) of data where the shape asks for " +
                   std::to_string(layout->bytes));
    };
    if (layout->raw_f64()) {
        auto got = read_in_parts(disk, fd, layout->data_at, reinterpret_cast<uint8_t*>(values.data()), layout->bytes,
                                 [](const uint8_t*, size_t) {});
        if (!got)
            return std::move(got).error();
        if (*got < layout->bytes)
            return shrank(*got);
        return npy_value(*layout, std::move(values));
    }
    std::vector<uint8_t> staging(std::min<uint64_t>(STAGING_BYTES, std::max<uint64_t>(layout->bytes, 1)));
    const uint64_t per_read = STAGING_BYTES / layout->width;
    for (uint64_t done = 0; done < layout->count;) {
        uint64_t n = std::min<uint64_t>(per_read, layout->count - done);
        uint64_t want = n * layout->width;
        auto got = read_at(disk, fd, layout->data_at + done * layout->width, staging.data(), want);
        if (!got)
            return std::move(got).error();
        if (*got < want)
            return shrank(done * layout->width + *got);
        npy_decode(*layout, std::span<const uint8_t>(staging.data(), want), values.data() + done);
        done += n;
    }
    return npy_value(*layout, std::move(values));
}

// Whether the file described as `before` is described as `after`: the same file, length and
// times.
bool same_stat(const struct stat& before, const struct stat& after) {
    return after.st_dev == before.st_dev && after.st_ino == before.st_ino && after.st_size == before.st_size &&
           after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// Whether the file `fd` held as `before` still stands so, as `disk` sees it.
bool unchanged(disk::Disk& disk, int fd, const struct stat& before) {
    struct stat after {};
    return disk.stat(fd, after) == 0 && same_stat(before, after);
}

} // namespace

Since since_read(int fd, const struct stat& before, std::string_view read, disk::Disk& disk) {
    struct stat after {};
    if (disk.stat(fd, after) != 0)
        return Since::Moved;
    if (same_stat(before, after))
        return Since::Stood;
    // A write moves the file's modification time before it extends the file: an append under
    // way may show a new time over the old length, and is told from a rewrite by the bytes as
    // any is. Another change at the old length (of its status alone) is not taken for one.
    const bool written = after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size < before.st_size ||
        (after.st_size == before.st_size && !written) || static_cast<uint64_t>(after.st_size) < read.size())
        return Since::Moved;
    // Rewritten in place to a greater length also changes the length and the times: only its
    // bytes tell it from an append. Compared a slice at a time, from the system's cache, which
    // costs a small part of what parsing them does.
    std::vector<uint8_t> slice(std::min<size_t>(SLICE_BYTES, std::max<size_t>(read.size(), 1)));
    for (size_t at = 0; at < read.size();) {
        size_t want = std::min(slice.size(), read.size() - at);
        auto got = read_at(disk, fd, at, slice.data(), want);
        if (!got || *got != want || std::memcmp(slice.data(), read.data() + at, want) != 0)
            return Since::Moved;
        at += want;
    }
    return Since::Grew;
}

namespace {

// How a read is to treat a file that may be written meanwhile (see `read_as_written`); none
// for the plain read of the file as it stands.
struct AsWritten {
    std::chrono::nanoseconds quiet_for;
    // Through which the file's state and the clock are looked at.
    disk::Disk& disk;
    Awaits awaits = Awaits::Nothing;
};

const char* const MOVED_UNDER = "the file changed while it was read — it is read again once it has settled";

WriterSigns writer_signs(int fd, const struct stat& st, const AsWritten& live) {
    WriterSigns signs;
    signs.recent = settle::modified_ago(st, live.disk.now()) < live.quiet_for;
    // Judged as a document's writer is judged, and as the look again judges it: the one rule
    // for a file held for writing.
    const settle::Writing held = settle::held_for_writing(live.disk, fd);
    signs.held = held == settle::Writing::Yes;
    signs.blind = held == settle::Writing::Unknown;
    return signs;
}

// The most elements of one field, of all of them together, and the most fields, that a live
// read of an HDF5 file reads with its map: each is a request of its own, and a wide group's
// hundreds of small fields would otherwise cost its load what reading them on touch spreads.
constexpr uint64_t SNAPSHOT_FIELD_ELEMENTS = 4096;
constexpr uint64_t SNAPSHOT_ELEMENTS = 65536;
constexpr size_t SNAPSHOT_FIELDS = 32;

// Reads the root's small fields of the HDF5 map `value` now, and answers whether the file
// stood as `before` all the while. A field is otherwise read when first
// touched, as a request of its own: a program that rewrites the file in place between the
// map's request and that one would have the two answered from two states of the file (the
// scalars listed with the map from one, the field from the other).
bool whole_snapshot(const Value& value, const struct stat& before, disk::Disk& disk) {
    const MapVal* map = value.if_map();
    auto group = map ? std::dynamic_pointer_cast<const H5Group>(map->source) : nullptr;
    if (!group)
        return true;
    uint64_t taken = 0;
    size_t fields = 0;
    for (size_t i = 0; i < map->size() && fields < SNAPSHOT_FIELDS; ++i) {
        const IndexSpace* space = map->entries[i].listed_field();
        auto n = space ? space->count() : std::nullopt;
        if (!n || *n > SNAPSHOT_FIELD_ELEMENTS || taken + *n > SNAPSHOT_ELEMENTS)
            continue;
        taken += *n;
        ++fields;
        (void)map->at(i);
    }
    // A writer may hold the file locked all the while: what it flushed before `before`, and
    // has not touched since, is whole (the reader reads a locked file only once its writer has
    // left it unmodified for the quiet period).
    return unchanged(disk, group->file->reader().fd(), before);
}

// The file's value: the facts looked at while it is read, the reader its first bytes choose,
// and for a live read the judgement of those facts.
Result<Value, Msg> read_kind(const std::string& path, AsWritten* live) {
    // A live read reaches the file through its disk; the plain read, through the system's.
    disk::Disk& disk = live ? live->disk : disk::system_disk();
    // Opened without waiting, so that a FIFO without a writer answers at once; only a
    // regular file is read, as a pipe or a device may never end.
    DiskFd fd(disk, disk.open(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return os_text(errno);
    struct stat st {};
    if (disk.stat(fd.get(), st) != 0)
        return os_text(errno);
    if (!S_ISREG(st.st_mode))
        return Msg("not a regular file — `load` reads files, not pipes, devices or folders");
    uint64_t total = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

    std::vector<uint8_t> head(SNIFF_BYTES);
    auto got = read_at(disk, fd.get(), 0, head.data(), head.size());
    if (!got)
        return std::move(got).error();
    head.resize(*got);

    ReadFacts facts;
    facts.kind = is_npy(head) ? FileKind::Npy : h5::has_signature(head) ? FileKind::Hdf5 : FileKind::Text;
    facts.live = live != nullptr;
    // Looked at once, early: a writer that comes later shows in the times `st` is compared with.
    if (live)
        facts.signs = writer_signs(fd.get(), st, *live);
    Result<Value, Msg> value = Msg();
    std::optional<Text> text;
    switch (facts.kind) {
    case FileKind::Npy:
        total = std::max<uint64_t>(total, head.size());
        value = read_npy_file(disk, fd.get(), std::move(head), total);
        facts.failed = !value;
        facts.moved = live && !unchanged(disk, fd.get(), st);
        break;
    case FileKind::Hdf5: {
        // Read through this descriptor alone, by the reader process: the file sniffed is the
        // file read, whatever the path names by then. The reader looks at the file before and
        // after each read itself.
        bool moved = false;
        value = open_hdf5(path, fd.release(), &moved);
        facts.failed = !value;
        facts.moved = live && (value ? !whole_snapshot(*value, st, disk) : moved);
        break;
    }
    case FileKind::Text: {
        if (auto refused = budget::refuse(total, "the file's text"))
            return Msg(std::move(*refused));
        auto read = read_text(disk, fd.get(), head, total, live != nullptr);
        if (!read) {
            value = read.error().message;
            facts.failed = true;
            facts.moved = live && !unchanged(disk, fd.get(), st);
            break;
        }
        text = std::move(*read);
        // Judged as soon as the bytes are in: what the file does while they are parsed does not
        // touch them. A file that only grew keeps what was read; the rows after come with the
        // next read.
        if (live) {
            const Since since = since_read(fd.get(), st, text->view(), disk);
            facts.moved = since == Since::Moved;
            facts.grew = since == Since::Grew;
        }
        if (!facts.moved) {
            facts.utf8 = text->ascii || valid_utf8(text->view());
            facts.unfinished_line = !text->view().empty() && text->view().back() != '\n';
        }
        break;
    }
    }

    const ReadJudgement judged = judge_read(facts);
    if (judged.moved_under) {
        value = Msg(MOVED_UNDER);
    } else if (text && !facts.utf8) {
        static_assert(SNIFF_BYTES == 8192, "the refusal names the bytes looked at");
        value = Msg("not UTF-8 text, and not a .npy array or an HDF5 file — no HDF5 signature was found "
                    "within the first 8 KiB");
    } else if (text) {
        std::string_view whole = text->view();
        if (judged.cut_last_line) {
            size_t end = whole.rfind('\n');
            whole = end == std::string_view::npos ? std::string_view() : whole.substr(0, end + 1);
        }
        value = read_table(whole);
    }
    if (live)
        live->awaits = value ? judged.awaits : judged.awaits_failed;
    return value;
}

} // namespace

namespace {

Result<Value, Msg> read_guarded(const std::string& path, AsWritten* live) {
    Result<Value, Msg> value = Msg();
    try {
        value = read_kind(path, live);
    } catch (const budget::Exceeded& e) {
        value = Msg(budget::exhausted(e));
    } catch (const std::bad_alloc&) {
        // The file is real and simply larger than this machine holds.
        value = Msg("the file is larger than the memory there is to hold it");
    }
    if (!value)
        return Msg(path + ": " + value.error());
    return value;
}

} // namespace

Result<Value, Msg> read(const std::string& path) { return read_guarded(path, nullptr); }

Reading read_as_written(const std::string& path, std::chrono::nanoseconds quiet_for, disk::Disk& disk) {
    AsWritten live{quiet_for, disk};
    Reading r;
    r.value = read_guarded(path, &live);
    r.awaits = live.awaits;
    return r;
}

std::chrono::nanoseconds awaited_in(const std::string& path, Awaits awaits, std::chrono::nanoseconds quiet_for,
                                    disk::Disk& disk) {
    if (awaits == Awaits::Nothing)
        return std::chrono::nanoseconds(0);
    DiskFd fd(disk, disk.open(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0 || disk.stat(fd.get(), st) != 0 || !S_ISREG(st.st_mode))
        return quiet_for;
    const auto ago = settle::modified_ago(st, disk.now());
    bool held = false;
    if (awaits == Awaits::LetGo && ago >= quiet_for)
        held = settle::held_for_writing(disk, fd.get()) == settle::Writing::Yes;
    return settle::settles_in(ago, quiet_for, held);
}

} // namespace glimmer::data
