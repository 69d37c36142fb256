// glimmer-h5read: the HDF5 reader process. The program starts one and keeps it (see
// data/hdf5_proc.h); its standard input is a packet socket to the program. When the program
// asks, this process forks a child and hands the program a socket to it. The program hands the
// child each file a document loads, once, as an open descriptor; the child opens the file
// through the descriptor and answers every request about it, each reply written into a file in
// memory (and the numbers of a larger array of plain numbers into a second one, which the
// program reads) and sent back. A child that ends, however it ends, is reaped here and its end
// told to the program, which words the failure of the request it was answering.
//
// Children are forked from this process, which set the library up once: no child links,
// resolves or sets up anything again. One child answers for every file: a damaged file that
// brings it down ends the one request it was answering, and the program hands every file to
// the next child; whatever the library does, it does in a process apart from the program's.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "base/budget.h"
#include "data/hdf5_proc.h"
#include "data/hdf5_wire.h"
#include "h5read/h5.h"
#include "h5read/reader.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace {

using glimmer::data::h5wire::Frame;
namespace wire = glimmer::data::h5wire;

constexpr int SOCKET = 0;

// Whether this process is the child, which refuses to open what is not a regular file.
bool in_child = false;

// The reply written as it is made, through a buffer, into the child's file in memory.
class FileSink final : public wire::Sink {
public:
    explicit FileSink(int fd) : fd_(fd) { buf_.reserve(BUF); }
    ~FileSink() override { flush(); }
    void put(const void* data, size_t size) override {
        if (size >= BUF) {
            flush();
            write_all(static_cast<const char*>(data), size);
            return;
        }
        if (buf_.size() + size > BUF)
            flush();
        auto* p = static_cast<const char*>(data);
        buf_.insert(buf_.end(), p, p + size);
    }
    void flush() {
        write_all(buf_.data(), buf_.size());
        buf_.clear();
    }

private:
    static constexpr size_t BUF = 1 << 16;
    void write_all(const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                std::_Exit(3); // the program reads an ended child as a failure, in words
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    int fd_;
    std::vector<char> buf_;
};

// A reply's numbers in a file in memory of their own, mapped here while the library reads
// into it; the program reads the same file. A few numbers (less than the program counts on its
// own) are held here instead and go in the reply: a file of their own, mapped and unmapped on
// both sides, would cost more than copying them twice.
class MappedBulk final : public glimmer::h5read::Bulk {
public:
    ~MappedBulk() override { release(); }
    std::span<double> take(uint64_t n) override {
        release();
        if (n > SIZE_MAX / sizeof(double))
            throw std::bad_alloc();
        const size_t bytes = n * sizeof(double);
        if (bytes < glimmer::budget::COUNTED_FROM) {
            small_.resize(n);
            held_ = true;
            return small_;
        }
        fd_ = ::memfd_create("glimmer-h5read-numbers", MFD_CLOEXEC);
        if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(bytes)) != 0)
            throw std::bad_alloc();
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        at_ = p;
        bytes_ = bytes;
        return {static_cast<double*>(p), n};
    }
    glimmer::Components* held() override { return held_ ? &small_ : nullptr; }
    // The file, once the numbers are written; -1 when none was taken or they are held here.
    // Unmapped here.
    int done() {
        if (at_)
            ::munmap(at_, bytes_);
        at_ = nullptr;
        return fd_;
    }
    void release() {
        done();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        held_ = false;
        small_.clear();
    }

private:
    int fd_ = -1;
    void* at_ = nullptr;
    size_t bytes_ = 0;
    bool held_ = false;
    glimmer::Components small_;
};

bool send_frame(int sock, const Frame& f, std::span<const int> attach = {}) {
    return wire::send_packet(sock, std::span(reinterpret_cast<const uint8_t*>(&f), sizeof f), attach);
}

// The processor time a request may take: the base for any request, and more for a read the
// more it reads. Reading a stored chunk costs the library some tens of microseconds whatever
// its size, and a row logger's file stores millions of one-row chunks; the bound must let the
// largest sound read finish while a damaged file that sends the library round a loop still
// ends. Counted from what the request asks and the file declares, never from what it stores.
struct Rates {
    uint64_t base = glimmer::data::HDF5_READ_SECONDS;
    uint64_t elements = glimmer::data::HDF5_ELEMENTS_PER_SECOND;
    uint64_t chunks = glimmer::data::HDF5_CHUNKS_PER_SECOND;
};

// The rates. The reader built for the tests (glimmer-h5read-test) takes smaller ones from
// GLIMMER_H5READ_PACE="BASE ELEMENTS CHUNKS", to meet the bound with a small file.
const Rates& rates() {
    static const Rates r = [] {
        Rates r;
#ifdef GLIMMER_H5READ_TEST_SWITCHES
        if (const char* pace = std::getenv("GLIMMER_H5READ_PACE")) {
            unsigned long long b = 0, e = 0, c = 0;
            if (std::sscanf(pace, "%llu %llu %llu", &b, &e, &c) == 3 && e > 0 && c > 0)
                r = Rates{b, e, c};
        }
#endif
        return r;
    }();
    return r;
}

uint64_t seconds_for(uint64_t elements, uint64_t chunks) {
    const Rates& r = rates();
    uint64_t more = elements / r.elements + chunks / r.chunks;
    return std::min<uint64_t>(r.base + more, glimmer::data::HDF5_MOST_READ_SECONDS);
}

// Sets the processor-time bound of what this process does from now: `seconds` more than it
// has used. Only the soft limit moves (the hard one could not be raised again); passing it
// ends the process on SIGXCPU, which the reader tells the program.
void allow_seconds(uint64_t seconds) {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    uint64_t used = uint64_t(use.ru_utime.tv_sec) + uint64_t(use.ru_stime.tv_sec) + 1;
    rlimit cpu{};
    ::getrlimit(RLIMIT_CPU, &cpu);
    cpu.rlim_cur = used + seconds;
    if (cpu.rlim_max != RLIM_INFINITY && cpu.rlim_cur > cpu.rlim_max)
        cpu.rlim_cur = cpu.rlim_max;
    ::setrlimit(RLIMIT_CPU, &cpu);
}

// Whether fresh allocations are filled with a pattern and freed ones overwritten, so that memory
// the library takes without writing never reads as zeros, or as an earlier value, that pass for
// data or for a null pointer. It buys that while the library reads a group's records, where a
// damaged record makes it use what it did not write; a child per file already keeps every
// other file's values out of its heap. While it reads numbers the fill would be a pass over
// every buffer and chunk the read goes through, for nothing: the numbers go into the mapped
// file, prefilled where the file stores nothing.
void perturb(bool on) {
#if defined(__GLIBC__) && !defined(UNDER_ASAN)
    ::mallopt(M_PERTURB, on ? 0xa5 : 0);
#else
    (void)on;
#endif
}

// Told what a read will read: its bound set, and the program told, so that it waits as long.
class ChildPace final : public glimmer::h5read::Pace {
public:
    ChildPace(int sock, uint64_t seq) : sock_(sock), seq_(seq) {}
    void reading(uint64_t elements, uint64_t chunks) override {
        uint64_t seconds = seconds_for(elements, chunks);
        allow_seconds(seconds);
        Frame f;
        f.kind = wire::FRAME_WORKING;
        f.seq = seq_;
        f.code = static_cast<int32_t>(seconds);
        f.elements = elements;
        f.chunks = chunks;
        if (!send_frame(sock_, f))
            std::_Exit(0); // the program is gone
    }
    void listing(bool on) override { perturb(on); }

private:
    int sock_;
    uint64_t seq_;
};

// Heap made ready in the child before its first request. Each page a process writes first
// costs it a fault, and faults are dear (on a virtual machine, tens of microseconds each):
// opening a file writes some hundreds of pages, half of them the library's metadata cache,
// half a megabyte taken anew on every open. Blocks of that size are taken from the heap rather
// than mapped apart, and the heap is given the room at once, in one call, for a small part of
// what its faults would cost. (Measured: a load of 50 small files, a tenth less time.)
void make_room() {
#if defined(__GLIBC__) && !defined(UNDER_ASAN)
    // What a small file's open and first reads take, and a little more.
    constexpr size_t ROOM = size_t(768) << 10;
    ::mallopt(M_MMAP_THRESHOLD, 2 * ROOM);
    ::mallopt(M_TRIM_THRESHOLD, 4 * ROOM);
    void* room = std::malloc(ROOM);
    if (!room)
        return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(room) + page - 1) & ~(page - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(room) + ROOM) & ~(page - 1);
    // An older kernel refuses the advice: the pages then come one fault at a time, as before.
    ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
    std::free(room);
#endif
}

// A file the child was handed: its descriptor, closed when the program forgets the file.
struct Adopted {
    int fd;
    glimmer::h5read::OpenFile open;
    explicit Adopted(int fd) : fd(fd), open(fd) {}
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    ~Adopted() {
        open.close();
        ::close(fd);
    }
};

// The most files the child keeps open in the library between requests. Each open file holds
// the library's caches (half a megabyte of them as it opens): a document that loads a thousand
// files would hold them all, and each open would take fresh pages where a closed file's could
// serve. The file asked about least lately is closed in the library (its descriptor kept), and
// opened again by its next request.
constexpr size_t OPEN_AT_ONCE = 8;

// The files the child holds, and which of them are open in the library, the one asked about
// last first.
struct Files {
    std::map<uint64_t, std::unique_ptr<Adopted>> held;
    std::list<uint64_t> open;

    void forget(uint64_t number) {
        open.remove(number);
        held.erase(number);
    }
    // Closes in the library every other file that holds the same file as `number` (the same
    // device and inode) as it stood before it changed. The library shares one open of a file
    // among all its opens, and the records it cached there describe the file as it was: a
    // load of a file rewritten in place would be answered from them while an older load of
    // it stays open.
    void close_stale(uint64_t number, const glimmer::h5read::OpenFile& file) {
        auto now = file.stamp(false);
        if (!now)
            return;
        for (auto& [other, adopted] : held) {
            auto was = adopted->open.opened();
            if (other != number && was && was->dev == now->dev && was->ino == now->ino && !was->same_bytes(*now))
                adopted->open.close();
        }
    }
    // Notes that the file was just asked about, and closes in the library the files asked about
    // least lately beyond OPEN_AT_ONCE.
    void used(uint64_t number, Adopted& file) {
        open.remove(number);
        if (file.open.is_open())
            open.push_front(number);
        while (open.size() > OPEN_AT_ONCE) {
            if (auto it = held.find(open.back()); it != held.end())
                it->second->open.close();
            open.pop_back();
        }
    }
};

// The child: every request of the program about the files it hands over on `sock`, until the
// program closes its end. Requests are received into `buf`, the reader's own buffer: its pages
// are the reader's until written, and a request writes one or two of them, where a buffer of
// the child's own would take (and zero) every page of it afresh.
[[noreturn]] void serve(int sock, std::span<uint8_t> buf) {
    in_child = true;
    // It goes when the reader goes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    make_room();
    Files files;
    while (true) {
        wire::Packet p = wire::receive_packet(sock, buf);
        if (p.size <= 0)
            std::_Exit(0); // the program is done
        auto request = wire::decode_request(std::span(buf.data(), static_cast<size_t>(p.size)));
        const bool adopting = request && request->op == wire::Op::Adopt;
        if (!request || p.truncated || p.fds.size() != (adopting ? 1u : 0u) || request->op == wire::Op::Open)
            std::_Exit(6); // out of form: the program words the end
        if (adopting) {
            files.forget(request->file);
            files.held[request->file] = std::make_unique<Adopted>(p.fds[0]);
            continue;
        }
        if (request->op == wire::Op::Forget) {
            files.forget(request->file);
            continue;
        }
        auto held = files.held.find(request->file);
        if (held == files.held.end())
            std::_Exit(6); // a file never handed over: out of form
        files.close_stale(held->first, held->second->open);
        allow_seconds(rates().base);
        int out = ::memfd_create("glimmer-h5read-reply", MFD_CLOEXEC);
        if (out < 0)
            std::_Exit(4);
        MappedBulk bulk;
        {
            FileSink sink(out);
            ChildPace pace(sock, request->seq);
            held->second->open.answer(*request, sink, bulk, &pace);
        }
        Frame f;
        f.kind = wire::FRAME_REPLY;
        f.seq = request->seq;
        int numbers = bulk.done();
        int attach[2] = {out, numbers};
        if (!send_frame(sock, f, std::span<const int>(attach, numbers >= 0 ? 2 : 1)))
            std::_Exit(0);
        ::close(out);
        bulk.release();
        files.used(held->first, *held->second);
    }
}

// A request to the reader is never anything but Open, with the child's end of a socket pair
// beside it; its child holds the files.
struct Children {
    std::map<pid_t, uint64_t> ids; // a running child's id, the number of the Open that made it
};

// Whether forking is to fail, as it does when the process limit is met: in the reader built for
// the tests, when GLIMMER_H5READ_FORK_FAILS is set.
bool fork_fails() {
#ifdef GLIMMER_H5READ_TEST_SWITCHES
    return std::getenv("GLIMMER_H5READ_FORK_FAILS") != nullptr;
#else
    return false;
#endif
}

// Forks the child that answers on `sock` (the program made the pair and keeps the other end,
// on which it has already sent the first file and its first request), and tells the program
// the child's process id. A fork that fails is told as the child's end.
void open_child(const wire::Request& request, int sock, Children& children, int sigfd, std::span<uint8_t> buf) {
    // Forked without the fork handlers of the libraries linked beside the HDF5 library (its
    // network and key-store dependencies reset their own state in each child, writing pages the
    // child never reads): this process has one thread, so no lock is held across it.
    pid_t child = fork_fails() ? (errno = EAGAIN, -1) : ::_Fork();
    if (child == 0) {
        ::close(SOCKET);
        ::close(sigfd);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        serve(sock, buf);
    }
    Frame f;
    f.seq = request.seq;
    if (child < 0) {
        f.kind = wire::FRAME_ENDED;
        f.how = 3;
        f.code = errno;
    } else {
        children.ids[child] = request.seq;
        f.kind = wire::FRAME_OPENED;
        f.code = child;
    }
    if (!send_frame(SOCKET, f))
        std::_Exit(0);
}

// Every child that has ended, reaped and told to the program.
void reap(Children& children) {
    while (true) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        auto it = children.ids.find(pid);
        if (it == children.ids.end())
            continue;
        Frame ended;
        ended.kind = wire::FRAME_ENDED;
        ended.seq = it->second;
        children.ids.erase(it);
        if (WIFSIGNALED(status)) {
            ended.how = 1;
            ended.code = WTERMSIG(status);
        } else {
            ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (!send_frame(SOCKET, ended))
            std::_Exit(0);
    }
}

} // namespace

// The library opens the files it reads with `open`: the file a document loads (through its
// descriptor's name) and the targets of external links and virtual datasets. In the child
// this definition takes the place of the C library's, so that a link to a FIFO, a device or
// a directory is refused at once: a FIFO would hold the open until a writer came. The object
// is opened without blocking and looked at through its own descriptor, so nothing can be put
// in its place between the look and the open.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (!in_child)
        return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags | O_NONBLOCK, mode));
    if (fd < 0)
        return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int kind = st.st_mode & S_IFMT;
        ::close(fd);
        const char* what = kind == S_IFIFO    ? "a FIFO"
                           : kind == S_IFCHR  ? "a character device"
                           : kind == S_IFBLK  ? "a block device"
                           : kind == S_IFDIR  ? "a folder"
                           : kind == S_IFSOCK ? "a socket"
                                              : "not a regular file";
        // `path` is a string here: a null one was refused by the open above (EFAULT).
        glimmer::h5::note_refused_open(std::string("it leads to `") + path + "`, which is " + what +
                                       " — only regular files are read");
        errno = ENXIO;
        return -1;
    }
    if (!(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

#if defined(UNDER_ASAN)
// In the sanitizer build: a fault that a damaged file causes in the library ends the child on
// a signal at once, and nothing is checked for leaks at the end of a child.
extern "C" const char* __asan_default_options() {
    return "abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:handle_abort=0";
}
#endif

int main(int, char** argv) {
    // Every symbol of every library bound before the first fork: a child that bound them
    // itself would write, and so copy, the pages of the tables of each library it calls into,
    // and a new child does it again after one that a damaged file ended. The program starts it
    // with the loader told so; started otherwise, it starts again told so, once.
    if (!std::getenv("LD_BIND_NOW")) {
        ::setenv("LD_BIND_NOW", "1", 1);
        ::execv("/proc/self/exe", argv);
        // Not started again: it still runs, binding as it goes.
    }
    // No core file for a crash that is the expected answer to a damaged file.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    glimmer::h5::prepare();
    // Children are reaped as they end: their ends come as readable signals beside requests.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    Children children;
    std::vector<uint8_t> buf(wire::max_request_size());
    while (true) {
        pollfd p[2] = {{SOCKET, POLLIN, 0}, {sigfd, POLLIN, 0}};
        int ready = ::poll(p, sigfd >= 0 ? 2 : 1, sigfd >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR)
            std::_Exit(0);
        signalfd_siginfo info;
        while (sigfd >= 0 && ::read(sigfd, &info, sizeof info) == sizeof info) {
        }
        reap(children);
        if (ready <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        wire::Packet packet = wire::receive_packet(SOCKET, buf);
        if (packet.size <= 0)
            std::_Exit(0); // the program is gone
        auto request = wire::decode_request(std::span(buf.data(), static_cast<size_t>(packet.size)));
        if (!request || request->op != wire::Op::Open || packet.fds.size() != 1 || packet.truncated) {
            Frame ended;
            ended.kind = wire::FRAME_ENDED;
            ended.seq = wire::request_seq(std::span(buf.data(), static_cast<size_t>(packet.size)));
            ended.how = 2; // a request out of form: no child ran
            if (!send_frame(SOCKET, ended))
                std::_Exit(0);
        } else {
            open_child(*request, packet.fds[0], children, sigfd, buf);
        }
        for (int fd : packet.fds)
            ::close(fd);
    }
}
