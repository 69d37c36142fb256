#pragma once
// A small layer over the HDF5 C library: what the reader process asks of an HDF5 file, and
// nothing of the library's own types above this layer. Only the reader process links it.
//
//   Type            a datatype described as plain data (class, size, order, members, dims)
//   File            an open file, read from disk as needed and shared by everything read from it
//   Dataset         one open dataset: its type, its shape, and its reads
//
// The library on this system is not built thread-safe, so every call into it, handle
// closing included, runs under one process-wide lock; callers may use this layer from any
// thread. The library's automatic printing of errors is switched off: a failure comes back
// as a message, worded from the library's error stack.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/components.h"
#include "base/result.h"

namespace glimmer::h5 {

// A datatype as the readers see it.
struct Type {
    enum class Class : uint8_t { Integer, Float, String, Compound, Array, Other };
    struct Field {
        std::string name;
        uint64_t offset = 0; // byte offset of the member within one element
        std::shared_ptr<const Type> type;
    };

    Class cls = Class::Other;
    uint64_t size = 0; // bytes per element
    bool big_endian = false;
    bool is_signed = false;
    std::string name;               // the library's kind of type, for messages: "enum", "float16", …
    std::vector<Field> members;     // Compound
    std::vector<uint64_t> dims;     // Array
    std::shared_ptr<const Type> base; // Array
};

// Sets the library up on the calling thread, as every call here does first: a process that
// forks a child per file does it once before, so that no child pays for it.
void prepare();

class File;

// One open dataset of a file. Holds the file open while it lives.
class Dataset {
public:
    Dataset(Dataset&& o) noexcept;
    Dataset& operator=(Dataset&&) = delete;
    ~Dataset();

    Result<Type, Msg> type() const;
    Result<std::vector<uint64_t>, Msg> shape() const;
    // Every element converted to a 64-bit float; `count` is the element count of the shape,
    // checked by the caller against what it will hold in memory.
    Result<Components, Msg> read_f64(uint64_t count) const;
    // The stored bytes of every element, `bytes` in all, in the file's own byte order.
    Result<std::vector<uint8_t>, Msg> read_raw(uint64_t bytes) const;
    // The box of sites [first[i], first[i] + count[i]) on each axis i, in row-major order: its
    // stored bytes (`bytes` their size, checked by the caller), or its numbers (integers or
    // floats) converted to 64-bit floats straight into `out`, which holds exactly its
    // elements. Rows [first, first + count) are the box of those sites on the leading axis and
    // every site of the others; a box that ends past the leading axis is refused as rows.
    Result<std::vector<uint8_t>, Msg> read_slab_raw(std::span<const uint64_t> first, std::span<const uint64_t> count,
                                                    uint64_t bytes) const;
    Status<Msg> read_slab_f64(std::span<const uint64_t> first, std::span<const uint64_t> count,
                              std::span<double> out) const;
    // Every element as a 64-bit float straight into `out`, which holds exactly as many.
    Status<Msg> read_f64_into(std::span<double> out) const;
    // How many of the chunks the dataset declares the box (first, count) touches: 1 for a
    // dataset not stored in chunks. What a read of it may cost grows with this.
    uint64_t chunks(std::span<const uint64_t> first, std::span<const uint64_t> count) const;
    // The strings of a string dataset of at most `count` elements, in element order.
    Result<std::vector<std::string>, Msg> read_strings(uint64_t count) const;

private:
    friend class File;
    Dataset(std::shared_ptr<const File> file, int64_t id) : file_(std::move(file)), id_(id) {}
    std::shared_ptr<const File> file_;
    int64_t id_;
};

// The names of a group's members, in the library's name order. Members that are neither
// datasets nor groups (named types, dangling links) are left out.
struct Listing {
    std::vector<std::string> datasets;
    std::vector<std::string> groups;
    // Links whose target the process would not open, each with why ("`f.fifo` is a FIFO, …").
    std::vector<std::pair<std::string, std::string>> refused;
};

// A file the library was kept from opening, and why: the reader process refuses at once every
// open of something that is not a regular file (a FIFO named by an external link would hold
// the read until a writer came). The refusing open notes it here; the next failure's message
// tells it in place of the library's own account.
void note_refused_open(std::string why);

class File : public std::enable_shared_from_this<File> {
public:
    // Opens the file read-only; data is read from disk as it is asked for. The file is not
    // locked, so that a program rewriting it is not held up by a document that shows it.
    static Result<std::shared_ptr<const File>, Msg> open(const std::string& path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::string& path() const { return path_; }
    // The members of the group at `group` ("" or "/" for the root, else "/a/b").
    Result<Listing, Msg> list(const std::string& group) const;
    Result<Dataset, Msg> dataset(const std::string& path) const;

private:
    File(std::string path, int64_t id) : path_(std::move(path)), id_(id) {}
    std::string path_;
    int64_t id_;
};

} // namespace glimmer::h5
