#pragma once
// The reading side of HDF5 files, run in the reader process (glimmer-h5read) and nowhere in the
// program itself: a damaged file can make the HDF5 library free memory twice or read far
// outside what it holds, and that must end only a process that can be started again.
//
//   OpenFile          one file open through its descriptor, answering every request of a load
//   Bulk, Pace        where a read's numbers go, and who is told what a read may cost
//   answer            one request about a file opened for it alone (fuzzing)
//   describe_group    a group's members described, nothing large read
//   read_dataset      a whole dataset as a value
//   fiber_of, decode_site   datatypes to fibers, and stored bytes to floats
//
// Every message is whole and names its group or dataset, as the program passes it on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data/hdf5_wire.h"
#include "h5read/h5.h"
#include "value/map.h"
#include "value/value.h"

namespace glimmer::h5read {

// Where the numbers of a read of plain numbers go. The reader process places them in a file in
// memory that the program reads: they are written once, by the library's read, and cross to the
// program without a copy through a pipe or a buffer.
class Bulk {
public:
    virtual ~Bulk() = default;
    // Room for `n` numbers, every one of which the caller writes; throws std::bad_alloc when
    // there is none. One reply takes room once (a read made again takes it again).
    virtual std::span<double> take(uint64_t n) = 0;
    // The numbers last taken, when they are held in this process's memory rather than placed
    // apart: the reply then carries them in its value.
    virtual Components* held() { return nullptr; }
};

// Room in this process's memory (tests, fuzzing).
class VectorBulk final : public Bulk {
public:
    Components data;
    std::span<double> take(uint64_t n) override {
        data.resize(n);
        return data;
    }
    Components* held() override { return &data; }
};

// Told before a read starts what it reads: `elements` numbers or sites over `chunks` stored
// chunks, which the reader process bounds the read's processor time by; and when the library
// reads a group's records, which the reader process guards its heap for.
class Pace {
public:
    virtual ~Pace() = default;
    virtual void reading(uint64_t elements, uint64_t chunks) = 0;
    // Told when the library starts (true) and ends (false) reading a group's records.
    virtual void listing(bool) {}
};

// The file open on a descriptor, opened through the descriptor (never by a path) on the first
// request and kept open for the next ones. Before each request the file's identity, size and
// change time are compared with those it was opened with, and it is opened again when they
// moved: the library's cached records describe the file as it was. When they move while a
// request is answered (a file cut short, filled with zeros or rewritten in place meanwhile),
// the request is answered once more; moved again, it fails in words rather than hand on what
// a half-written file held. A file whose writer holds its write lock is not read at all. Both
// failures are Unsettled: a read once the file has settled may pass.
class OpenFile {
public:
    // Which file the descriptor holds and how it stands.
    struct Stamp {
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtime = 0, ctime = 0;
        // A program holds a write lock on it.
        bool locked = false;
        bool operator==(const Stamp&) const = default;
        // The same bytes on disk as far as the system tells: the same file, length and
        // times, whoever holds a lock on it now.
        bool same_bytes(const Stamp& o) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime;
        }
    };

    explicit OpenFile(int fd) : fd_(fd) {}
    void answer(const data::h5wire::Request& request, data::h5wire::Sink& out, Bulk& bulk, Pace* pace = nullptr);
    // Closes the file in the library; a next request opens it again.
    void close() { file_.reset(); }
    bool is_open() const { return file_ != nullptr; }
    // The descriptor's file as it stands now; none when it cannot be looked at. Whether a
    // program holds it locked is looked up only `with_lock` (in the system's table of locks,
    // which is read whole).
    std::optional<Stamp> stamp(bool with_lock = true) const;
    // How the file stood when the library opened it; none while it is not open.
    std::optional<Stamp> opened() const { return file_ ? std::optional<Stamp>(opened_) : std::nullopt; }

private:
    data::h5wire::Reply answer_once(const data::h5wire::Request& request, Bulk& bulk, Pace* pace);

    int fd_;
    std::shared_ptr<const h5::File> file_;
    Stamp opened_;
};

// Answers `request` about the file open on the descriptor `fd`, which is opened afresh through
// the descriptor and closed again before this returns; every number is written into the reply.
void answer(int fd, const data::h5wire::Request& request, data::h5wire::Sink& out);

using Members = std::vector<std::pair<std::string, Member>>;

// The members of the group at `at` ("" for the root) at nesting depth `depth`, sorted by name.
Result<Members, Msg> describe_group(const h5::File& file, const std::string& at, uint64_t depth);
// `path` names the dataset in messages.
Result<Value, Msg> read_dataset(const h5::Dataset& dataset, const std::string& path);

std::optional<Elem> fiber_of(const h5::Type& type);
// Appends one site's floats; false (nothing appended) when the bytes run out.
bool decode_site(const h5::Type& type, std::span<const uint8_t> bytes, Components& out);

} // namespace glimmer::h5read
