#pragma once
// HDF5 files are read by the HDF5 library in a process of its own, never in this one.
//
// The library trusts a file's structure: a few wrong bytes in a group's records can make it
// free memory twice or read far outside what it holds, which ends the process that asked. So
// one reader process (glimmer-h5read, beside the running executable) is kept for the whole
// process, started on the first request and again after it ends, and one child forked from it
// answers the requests about every loaded file (a second one those made while the first is busy,
// and so on). Each loaded file is handed to a child once, as the descriptor this process opened
// (never its path), and kept open there between requests (opened again when the file changed),
// until its last map goes. A child of its own for each file cost a fork, and the faults of a
// fresh process, on every load: most of what a load of a small file took. The reply comes
// back in a file in memory and is checked, size by size, before any value is made of it
// (data/hdf5_wire.h); the numbers of a larger array come in a second file, which this process
// reads into the array and gives back as it goes. A child that dies, overruns its processor
// time or does not answer in time is the worded failure of the one request it was answering;
// the next request there goes to a new child, which is handed its file again; a reader that
// dies is started again.
//
//   FileReader        one loaded file, as the children know it: its requests, their replies or
//                     why there are none
//   set_hdf5_reader   the program run as the reader (tests), and how long it is waited for
//   hdf5_counts       what has come back, for the tests that see which path a read took

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "data/hdf5_wire.h"

namespace glimmer::data {

// The reader program, found beside the running executable.
inline constexpr const char* HDF5_READER = "glimmer-h5read";
// The processor time one request may take in the reader before it is refused. A sound file's
// map takes milliseconds; a damaged one can send the library round a loop for ever. A read is
// given more, as it reads more elements and more stored chunks (a row logger's file stores
// millions of one-row chunks, each some tens of microseconds to find), up to a most. Processor
// time, not time on the clock: a machine busy with other work slows the reader without making
// the file any worse.
inline constexpr std::uint32_t HDF5_READ_SECONDS = 20;
inline constexpr std::uint64_t HDF5_ELEMENTS_PER_SECOND = 10'000'000;
inline constexpr std::uint64_t HDF5_CHUNKS_PER_SECOND = 10'000;
inline constexpr std::uint64_t HDF5_MOST_READ_SECONDS = 3600;
// The most children of the reader that answer at once: one answers every request made while
// no other waits; a request made while others wait goes to another.
inline constexpr std::size_t HDF5_CHILDREN = 4;
// How long on the clock one request is waited for at most (a file on a stalled network share),
// beyond twice the processor time the reader gives a long read.
inline constexpr std::chrono::milliseconds HDF5_READ_WAIT{60000};

// One loaded file, as the reader's children know it. A child answers for every loaded file;
// it is started on the first request and again after it ended, and is handed each file's
// descriptor before that file's first request to it. Requests take turns on a child; one made
// while every running child is busy goes to a new one (up to HDF5_CHILDREN).
class FileReader {
public:
    // Takes the descriptor over.
    explicit FileReader(int fd);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    int fd() const { return fd_; }

    // Sends `request` to the child and waits for its reply. The child keeps to what the asking
    // thread's memory budget has left (or to `request.allow`, if less). The error is why no
    // reply came, worded to follow "{what}: " ("reading it brought the HDF5 library down — the
    // file is damaged").
    Result<h5wire::Reply, Msg> ask(const h5wire::Request& request) const;

private:
    int fd_;
    uint64_t number_; // the file's number with the children, unique in this process
    // For each place of a child, which child there holds the file (a count of the children
    // started there), 0 none.
    mutable std::array<uint64_t, HDF5_CHILDREN> adopted_{};
};

// The reader run from now on (the one running is stopped, and with it every file's child),
// and how long a request is waited for. By default HDF5_READER beside the running executable
// and HDF5_READ_WAIT.
void set_hdf5_reader(std::string program, std::chrono::milliseconds wait = HDF5_READ_WAIT);

// The process id of the reader running now, if any: for a test that ends it.
std::optional<pid_t> hdf5_reader_pid();

// What this process has received from readers since it started, for the tests that see which
// path a read took: replies, replies whose numbers came in a file of their own (the rest carry
// theirs within the reply), and the numbers of every array received.
struct Hdf5Counts {
    uint64_t replies = 0;
    uint64_t apart = 0;
    uint64_t numbers = 0;
};
Hdf5Counts hdf5_counts();

} // namespace glimmer::data
