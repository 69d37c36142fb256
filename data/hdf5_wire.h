#pragma once
// The messages between this program and its HDF5 reader process (glimmer-h5read, see
// data/hdf5_proc.h).
//
//   Request          what the program asks of one file: a group's members, a dataset, rows
//   Frame            the fixed-size frames on the socket: a reply's file, a request's end
//   Reply            the answer, written by the reader into a file of its own
//   Sink, Source     where replies are written to and read back from
//   write_reply      the reader's side
//   read_reply       this program's side: every size and count the reader wrote is checked
//                    against what the reply holds before anything is made from it
//
// Both ends run on one machine from one build, so numbers travel in the machine's own byte
// order. The reader is still outside input to the program: a reply is trusted for nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "value/map.h"
#include "value/value.h"

namespace glimmer::data::h5wire {

inline constexpr uint32_t MAGIC = 0x35683567; // "g5h5"

enum class Op : uint32_t { Map = 1, Read = 2, Rows = 3 };

// One request. The file itself travels beside it, as an open descriptor.
struct Request {
    Op op = Op::Map;
    uint64_t depth = 0;            // Map: the group's nesting depth
    uint64_t first = 0, count = 0; // Rows
    // The bytes the reply's values may take: what the asking evaluation's memory budget has
    // left (none installed: no bound).
    uint64_t allow = UINT64_MAX;
    // The request's number, which the frames of its answer carry: a frame of an earlier
    // request that comes late is known for what it is.
    uint64_t seq = 0;
    std::string path; // the group's path ("" for the root) or the dataset's
};

// The longest path a request carries; a request is one packet on the socket.
inline constexpr size_t MAX_PATH = 32 * 1024;

std::vector<uint8_t> encode_request(const Request& r);
std::optional<Request> decode_request(std::span<const uint8_t> bytes);
// The number of a request, read even from one out of form; 0 when there is none.
uint64_t request_seq(std::span<const uint8_t> bytes);

// A frame on the socket after a request, carrying the request's number: the reader's child
// sends `Reply` with the reply's file attached and ends; when it ends without one, the reader
// itself sends `Ended` with how it ended (how: 0 exited, 1 signalled, 2 not started, the
// request being out of form; code: the status or the signal).
struct Frame {
    uint32_t magic = MAGIC;
    uint32_t kind = 0;
    uint32_t how = 0;
    int32_t code = 0;
    uint64_t seq = 0;
};
inline constexpr uint32_t FRAME_REPLY = 1;
inline constexpr uint32_t FRAME_ENDED = 2;

struct Reply {
    enum class Kind : uint8_t {
        Members = 1,    // a group's members
        Value = 2,      // a dataset or rows
        Failed = 3,     // a worded failure, whole ("group `/g`: …", "dataset `/x`: …")
        OverBudget = 4, // the values would pass the allowance: `bytes` asked for
        NoMemory = 5,   // the reader could not hold them
    };
    Kind kind = Kind::Failed;
    std::vector<std::pair<std::string, Member>> members;
    Value value;
    Msg message;
    uint64_t bytes = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void put(const void* data, size_t size) = 0;
};

class Source {
public:
    virtual ~Source() = default;
    // The bytes not yet taken.
    virtual uint64_t remaining() const = 0;
    // Takes `size` bytes (at most `remaining()`); false when they cannot be read.
    virtual bool take(void* out, size_t size) = 0;
};

// The reply as bytes in memory (tests and fuzzing).
class BytesSink final : public Sink {
public:
    std::vector<uint8_t> bytes;
    void put(const void* data, size_t size) override {
        auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
};
class BytesSource final : public Source {
public:
    explicit BytesSource(std::span<const uint8_t> b) : bytes_(b) {}
    uint64_t remaining() const override { return bytes_.size() - at_; }
    bool take(void* out, size_t size) override;

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};
// The reply in a file of the reader's, read from its start; its length is taken once. Small
// parts are read through a buffer, an array's data straight into its storage.
class FdSource final : public Source {
public:
    explicit FdSource(int fd);
    uint64_t remaining() const override { return size_ - at_; }
    bool take(void* out, size_t size) override;

private:
    bool read_at(uint64_t offset, void* out, size_t size);
    int fd_;
    uint64_t size_ = 0;
    uint64_t at_ = 0;
    std::vector<uint8_t> buf_; // the file's bytes from buf_at_ on
    uint64_t buf_at_ = 0;
};

// Writes values of the kinds the reader makes: Int, Real, Str and arrays of the fibers that
// datatypes map to.
void write_reply(const Reply& reply, Sink& out);
// The reply, or why the bytes are not one (for messages).
Result<Reply, Msg> read_reply(Source& in);

} // namespace glimmer::data::h5wire
