#pragma once
// The messages between this program and its HDF5 reader process (glimmer-h5read, see
// data/hdf5_proc.h).
//
//   Request          what the program asks of one file: a group's members, a dataset, rows,
//                    a hyperslab; and of the reader, a process for a file
//   Frame            the fixed-size frames on the sockets: a reply's files, a process's end
//   Reply            the answer, written by the reader into a file of its own; the numbers of
//                    a larger array of plain numbers in a second file, which the reader maps
//                    and the program reads
//   send_packet, receive_packet   one packet on a socket, with descriptors beside it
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

// Open goes to the reader itself, with one end of a socket pair beside it: it starts a process
// that answers on that end for every loaded file. The others go to that process, on the other
// end, the first of them sent at once behind the Open: Adopt hands it a file's descriptor
// under the file's number, before that file's first request; Forget closes the file; neither
// is answered. Map, Read, Rows and Slab ask about the file of their number.
enum class Op : uint32_t { Map = 1, Read = 2, Rows = 3, Slab = 4, Open = 5, Adopt = 6, Forget = 7 };

// One request.
struct Request {
    Op op = Op::Map;
    uint64_t depth = 0;            // Map: the group's nesting depth
    uint64_t first = 0, count = 0; // Rows
    // Slab: per axis, the first site and the number of sites (one pair per axis of the dataset).
    std::vector<uint64_t> slab_first, slab_count;
    // The bytes the reply's values may take: what the asking evaluation's memory budget has
    // left (none installed: no bound).
    uint64_t allow = UINT64_MAX;
    // The request's number, which the frames of its answer carry: a frame of an earlier
    // request that comes late is known for what it is.
    uint64_t seq = 0;
    uint64_t file = 0; // the file's number (every request but Open)
    std::string path;  // the group's path ("" for the root) or the dataset's
};

// The longest path a request carries, and the most axes a slab names; a request is one packet
// on the socket.
inline constexpr size_t MAX_PATH = 32 * 1024;
inline constexpr size_t MAX_SLAB_AXES = 32;
// The largest request there is, for a receiving buffer.
size_t max_request_size();

std::vector<uint8_t> encode_request(const Request& r);
std::optional<Request> decode_request(std::span<const uint8_t> bytes);
// The number of a request, read even from one out of form; 0 when there is none.
uint64_t request_seq(std::span<const uint8_t> bytes);

// A frame on a socket, carrying a request's number (or a file process's number, which is the
// number of the Open request that started it):
//   Reply    from a file's process: the reply's file attached, and the file of its numbers
//            when it has one.
//   Working  from a file's process before a long read: the processor time it allows itself
//            (`code` seconds) for `elements` elements in `chunks` stored chunks.
//   Opened   from the reader: the file's process started; `code` its process id.
//   Ended    from the reader: a file's process ended (or never started), `how` and `code`
//            saying how: 0 exited with status code, 1 on signal code, 2 not started as the
//            request was out of form, 3 not started as no process could be made (code: errno).
struct Frame {
    uint32_t magic = MAGIC;
    uint32_t kind = 0;
    uint32_t how = 0;
    int32_t code = 0;
    uint64_t seq = 0;
    uint64_t elements = 0, chunks = 0;
};
inline constexpr uint32_t FRAME_REPLY = 1;
inline constexpr uint32_t FRAME_ENDED = 2;
inline constexpr uint32_t FRAME_OPENED = 3;
inline constexpr uint32_t FRAME_WORKING = 4;

// One packet received on a socket: its size (0: the other end is gone, -1: it did not read),
// whether it or its descriptors were cut short, and every descriptor that came with it, each
// now this process's to close.
struct Packet {
    ptrdiff_t size = 0;
    bool truncated = false;
    std::vector<int> fds;
};
// Receives one packet into `buf`, with up to 4 descriptors (close-on-exec), retrying an
// interrupted wait.
Packet receive_packet(int sock, std::span<uint8_t> buf);
// Sends one packet with the descriptors beside it; false when it was not sent whole.
bool send_packet(int sock, std::span<const uint8_t> bytes, std::span<const int> fds = {});

// An array of plain numbers whose components travel apart from the reply, in a file both
// sides reach: `count` 64-bit floats.
struct BulkArray {
    Elem elem;
    std::vector<uint64_t> shape;
    std::vector<int64_t> start; // empty: every axis from 0
    uint64_t count = 0;
};

struct Reply {
    enum class Kind : uint8_t {
        Members = 1,    // a group's members
        Value = 2,      // a dataset or rows
        Failed = 3,     // a worded failure, whole ("group `/g`: …", "dataset `/x`: …")
        OverBudget = 4, // the values would pass the allowance: `bytes` asked for
        NoMemory = 5,   // the reader could not hold them
        Unsettled = 6,  // a worded failure of a file being written meanwhile: changed while it
                        // was read, or locked by its writer; a read once it settles may pass
    };
    Kind kind = Kind::Failed;
    std::vector<std::pair<std::string, Member>> members;
    Value value;
    // Kind Value: the array's numbers are in the reply's second file, not in `value`.
    std::optional<BulkArray> bulk;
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

// The numbers of a reply's `BulkArray`, read into the array's storage.
class Numbers {
public:
    virtual ~Numbers() = default;
    virtual uint64_t count() const = 0;
    // Copies every one of them into `out`, which holds exactly `count()`; false when they do
    // not read.
    virtual bool copy_into(std::span<double> out) = 0;
};

// Writes values of the kinds the reader makes: Int, Real, Str and arrays of the fibers that
// datatypes map to.
void write_reply(const Reply& reply, Sink& out);
// The reply, or why the bytes are not one (for messages). `bulk` holds the numbers of a
// reply's `BulkArray`, which must be exactly as many as it counts; none, no reply has one.
Result<Reply, Msg> read_reply(Source& in, Numbers* bulk = nullptr);

} // namespace glimmer::data::h5wire
