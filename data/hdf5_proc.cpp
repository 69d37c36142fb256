#include "data/hdf5_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "base/budget.h"
#include "platform/spawn.h"

namespace glimmer::data {

namespace {

using Clock = std::chrono::steady_clock;
using h5wire::Frame;

// The one reader of the process. Its socket carries the requests for a file's child and the
// news of children that ended, read by whichever request waits on it.
struct ReaderProcess {
    std::mutex mu;
    std::optional<std::string> program; // none: beside the running executable
    std::atomic<int64_t> wait_ms{HDF5_READ_WAIT.count()};
    pid_t pid = -1;
    int sock = -1;
    uint64_t starts = 0;              // how many readers have been started: which one runs
    uint64_t seq = 0;                 // the last request's number, which is also a child's id
    std::set<uint64_t> live;          // the ids of children a file holds
    std::map<uint64_t, pid_t> pids;   // their process ids, as the reader tells them
    std::map<uint64_t, Frame> ended;  // the ends of those children, until asked for
};

// Never destroyed: a map held by another static object may close its file after the end of
// main, and its reader must still be there to be told.
ReaderProcess& reader() {
    static ReaderProcess& r = *new ReaderProcess;
    return r;
}

std::string errno_text(int code) { return std::generic_category().message(code); }

// A descriptor received with a frame, closed when it goes.
struct Held {
    int fd = -1;
    Held() = default;
    explicit Held(int fd) : fd(fd) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Ends the reader (it may be gone already) and forgets it. Under the reader's lock.
void stop(ReaderProcess& r) {
    if (r.sock >= 0)
        ::close(r.sock);
    r.sock = -1;
    if (r.pid > 0) {
        ::kill(r.pid, SIGKILL);
        while (::waitpid(r.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    r.pid = -1;
}

// How the reader ended, once it has: reaped here. Under the reader's lock.
std::string ended_text(ReaderProcess& r) {
    int status = 0;
    pid_t got = -1;
    // A reader whose socket closed is ending; it is given a moment before it is made to.
    for (int i = 0; i < 200; ++i) {
        got = ::waitpid(r.pid, &status, WNOHANG);
        if (got != 0)
            break;
        ::usleep(1000);
    }
    std::string how = "for a reason it did not give";
    if (got == r.pid) {
        if (WIFSIGNALED(status))
            how = "on " + spawn::signal_text(WTERMSIG(status));
        else if (WIFEXITED(status))
            how = "with status " + std::to_string(WEXITSTATUS(status));
        r.pid = -1;
    }
    stop(r);
    return how;
}

Status<Msg> start(ReaderProcess& r) {
    std::string program = r.program ? *r.program : spawn::beside_self(HDF5_READER);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return Msg("its reader does not start: " + errno_text(errno));
    // Every symbol of every library the reader links is bound as it starts (see its main):
    // said here, it starts once, where it would otherwise start again to be told so.
    auto pid = spawn::start(program, {}, sv[1], {"LD_BIND_NOW=1"});
    ::close(sv[1]);
    if (!pid) {
        ::close(sv[0]);
        return Msg("its reader `" + program + "` does not start: " + pid.error());
    }
    r.pid = *pid;
    r.sock = sv[0];
    ++r.starts;
    return Unit{};
}

// One frame from a socket, within `until`: 1 read, 0 the other end is gone, -1 out of form,
// -2 the time ran out. Every descriptor that came with it is put in `fds`.
int receive(int sock, Frame& frame, std::vector<int>& fds, Clock::time_point until) {
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{sock, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -2;
        break;
    }
    h5wire::Packet packet = h5wire::receive_packet(sock, std::span(reinterpret_cast<uint8_t*>(&frame), sizeof frame));
    fds = std::move(packet.fds);
    if (packet.size <= 0)
        return 0;
    bool ok = packet.size == static_cast<ptrdiff_t>(sizeof frame) && !packet.truncated && frame.magic == h5wire::MAGIC;
    return ok ? 1 : -1;
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// Why a child's end gave no reply, worded to follow "{what}: ". `working` is what the child
// last said it was reading, when it said so.
Msg child_failure(const Frame& ended, const std::optional<Frame>& working) {
    if (ended.how == 1) {
        if (ended.code == SIGXCPU) {
            if (working)
                return "reading it took more than " + std::to_string(working->code) +
                       " s of processor time, the limit for a read of " + std::to_string(working->elements) +
                       " element(s) in " + std::to_string(working->chunks) + " stored chunk(s)";
            return "reading it took more than " + std::to_string(HDF5_READ_SECONDS) +
                   " s of processor time, the limit for a group's records";
        }
        // Which signal it was tells the file's reader nothing more, and differs from one
        // allocator to the next for the same damage.
        return "reading it brought the HDF5 library down — the file is damaged";
    }
    if (ended.how == 2)
        return "its reader refused the request as out of form";
    if (ended.how == 3)
        return "its reader could not start a process to read it: " + errno_text(ended.code);
    return "its reader ended with status " + std::to_string(ended.code) + " while reading it — the file is damaged";
}

// Keeps what the reader told of a child (its start, its end) for the file that asks for it;
// news of children no file holds is dropped. Under the reader's lock.
void keep_news(ReaderProcess& r, const Frame& f) {
    if (!r.live.count(f.seq))
        return;
    if (f.kind == h5wire::FRAME_ENDED)
        r.ended[f.seq] = f;
    else if (f.kind == h5wire::FRAME_OPENED && f.code > 0)
        r.pids[f.seq] = static_cast<pid_t>(f.code);
}

// A new child: the program's end of the socket the child answers on, and the child's id. The
// child is started by the reader while the first request waits on the socket: nothing here
// waits for the reader.
struct Started {
    int sock;
    uint64_t id;
    uint64_t reader; // the reader that starts it (`ReaderProcess::starts`)
};

Result<Started, Msg> open_child() {
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    h5wire::Request open;
    open.op = h5wire::Op::Open;
    open.seq = ++r.seq;
    const std::vector<uint8_t> bytes = h5wire::encode_request(open);
    // A reader that ended while it waited (killed from outside, say) is started again.
    if (r.pid > 0 && ::waitpid(r.pid, nullptr, WNOHANG) == r.pid) {
        r.pid = -1;
        stop(r);
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return Msg("its reader does not start: " + errno_text(errno));
    bool sent = false;
    const int attach[1] = {pair[1]};
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        if (r.pid < 0)
            if (auto started = start(r); !started) {
                ::close(pair[0]);
                ::close(pair[1]);
                return std::move(started).error();
            }
        sent = h5wire::send_packet(r.sock, bytes, attach);
        if (!sent)
            stop(r); // gone before it took the request: once more with a fresh one
    }
    ::close(pair[1]);
    if (!sent) {
        ::close(pair[0]);
        return Msg("its reader does not take requests");
    }
    r.live.insert(open.seq);
    return Started{pair[0], open.seq, r.starts};
}

// How the child `id` ended, as the reader tells it (it reaps the child at once), or why that
// cannot be known: the reader itself ended.
Result<Frame, Msg> child_end(uint64_t id) {
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (true) {
        if (auto it = r.ended.find(id); it != r.ended.end()) {
            Frame f = it->second;
            r.ended.erase(it);
            return f;
        }
        if (r.sock < 0)
            return Msg("its reader ended while reading it");
        Frame frame;
        std::vector<int> fds;
        int got = receive(r.sock, frame, fds, until);
        close_all(fds);
        if (got == -2)
            return Msg("its reader did not say how its process for the file ended");
        if (got == 0)
            return Msg("its reader ended " + ended_text(r) + " while reading it");
        if (got < 0) {
            stop(r);
            return Msg("its reader answered out of form");
        }
        keep_news(r, frame);
    }
}

// Takes in the news the reader has sent and nobody read yet (which children it started, and
// their process ids), without waiting for more. The caller holds the reader's lock.
void take_waiting_news(ReaderProcess& r) {
    while (r.sock >= 0) {
        Frame frame;
        std::vector<int> fds;
        int got = receive(r.sock, frame, fds, Clock::now());
        close_all(fds);
        if (got != 1)
            break;
        keep_news(r, frame);
    }
}

// Ends the child `id` that does not answer: by its process id when the reader has told it,
// else by ending the reader, which takes its children with it.
void end_child(uint64_t id) {
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    take_waiting_news(r);
    if (auto it = r.pids.find(id); it != r.pids.end())
        ::kill(it->second, SIGKILL);
    else
        stop(r);
}

// The process id of the child `id`, once the reader has told it.
std::optional<pid_t> child_pid(uint64_t id) {
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    take_waiting_news(r);
    if (auto it = r.pids.find(id); it != r.pids.end())
        return it->second;
    return std::nullopt;
}

// Whether the reader that started a child is the one still running. A child ends with the
// reader that forked it, killed as it goes, but not at once: one whose reader has ended is
// let go before a request is put to it, rather than failing that request as it is killed.
bool reader_still_runs(uint64_t started_by) {
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.pid > 0 && ::waitpid(r.pid, nullptr, WNOHANG) == r.pid) {
        r.pid = -1;
        stop(r);
    }
    return r.pid > 0 && r.starts == started_by;
}

void forget(uint64_t id) {
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    r.live.erase(id);
    r.pids.erase(id);
    r.ended.erase(id);
}

// A child of the reader that answers for loaded files, started when first needed and again
// after it ended. Requests take turns on it. Never destroyed, as the reader is not.
struct Serving {
    std::mutex mu;
    int sock = -1;
    uint64_t id = 0;         // the child's id with the reader
    uint64_t reader = 0;     // the reader that started it
    uint64_t generation = 0; // how many children have been started here: a file handed to an
                             // earlier one is handed to this one again
    // Files let go while a request held the child, each with the generation that held it: the
    // next request tells the child to close them.
    std::mutex forgotten_mu;
    std::vector<std::pair<uint64_t, uint64_t>> forgotten;
};

// One child answers for every file while requests come one at a time; a request made while
// another waits on it (a long read on the evaluation thread, and the window's thread asking
// about another member) goes to a second, started for it, and so on up to HDF5_CHILDREN.
std::array<Serving, HDF5_CHILDREN>& servings() {
    static auto& s = *new std::array<Serving, HDF5_CHILDREN>;
    return s;
}

std::atomic<uint64_t> files_loaded{0};

// Forgets the child, which ends (or has ended) as its socket closes. Under the serving lock.
void drop(Serving& s) {
    if (s.sock >= 0) {
        ::close(s.sock);
        forget(s.id);
    }
    s.sock = -1;
    s.id = 0;
}

// What the asking thread's memory budget has left, for the child to keep to.
uint64_t allowance() {
    auto limit = budget::current();
    if (!limit)
        return UINT64_MAX;
    uint64_t held = budget::held();
    return *limit > held ? *limit - held : 0;
}

uint64_t file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_size >= 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The reply's numbers, read from the file the child wrote them into. They are copied a slice
// at a time into the array's storage, and each slice is given back by the file as soon as it
// is copied: a read holds its numbers once, in the array (which the memory budget counts),
// not once more in a mapping of the file beside it.
class NumbersFile final : public h5wire::Numbers {
public:
    explicit NumbersFile(int fd) : fd_(fd) {
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size >= 0 && st.st_size % sizeof(double) == 0) {
            ok_ = true;
            count_ = static_cast<uint64_t>(st.st_size) / sizeof(double);
        }
    }
    bool ok() const { return ok_; }
    uint64_t count() const override { return count_; }
    bool copy_into(std::span<double> out) override {
        constexpr size_t SLICE = size_t(4) << 20;
        auto* to = reinterpret_cast<char*>(out.data());
        const uint64_t bytes = uint64_t(out.size()) * sizeof(double);
        for (uint64_t at = 0; at < bytes;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(SLICE, bytes - at));
            ssize_t got = ::pread(fd_, to + at, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            // A file system that keeps the pages (none the reader uses) frees them at close.
            (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), got);
            at += static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int fd_;
    uint64_t count_ = 0;
    bool ok_ = false;
};

// What this process has received from the reader, for the tests that see a read's path.
std::atomic<uint64_t> replies_seen{0}, numbers_apart_seen{0}, numbers_seen{0};

// The state letter of a process (R, S, D, T, t, Z, …) from /proc; none when it cannot be read.
std::optional<char> process_state(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    buf[n] = '\0';
    // The command name is in parentheses and may hold any byte: the state follows the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close || close[1] != ' ' || close[2] == '\0')
        return std::nullopt;
    return close[2];
}

} // namespace

FileReader::FileReader(int fd) : fd_(fd), number_(++files_loaded) {}

FileReader::~FileReader() {
    // Each child that holds the file closes it; a child that has ended took it with it. A child
    // busy with another request is told by the next one.
    for (size_t i = 0; i < HDF5_CHILDREN; ++i) {
        if (adopted_[i] == 0)
            continue;
        Serving& s = servings()[i];
        std::unique_lock<std::mutex> lock(s.mu, std::try_to_lock);
        if (!lock) {
            std::lock_guard<std::mutex> later(s.forgotten_mu);
            s.forgotten.emplace_back(number_, adopted_[i]);
            continue;
        }
        if (s.sock >= 0 && adopted_[i] == s.generation) {
            h5wire::Request forget;
            forget.op = h5wire::Op::Forget;
            forget.seq = s.id;
            forget.file = number_;
            if (!h5wire::send_packet(s.sock, h5wire::encode_request(forget)))
                drop(s);
        }
    }
    if (fd_ >= 0)
        ::close(fd_);
}

Result<h5wire::Reply, Msg> FileReader::ask(const h5wire::Request& request) const {
    if (request.path.size() > h5wire::MAX_PATH)
        return Msg("its path is longer than the reader takes");
    if (request.slab_first.size() > h5wire::MAX_SLAB_AXES)
        return Msg("its read names more axes than the reader takes");
    // A free child that holds the file, else a free child, else a free place for a new one,
    // else the first child, once it is free.
    std::unique_lock<std::mutex> lock;
    size_t k = 0;
    for (int pass = 0; pass < 3 && !lock; ++pass)
        for (k = 0; k < HDF5_CHILDREN; ++k) {
            Serving& c = servings()[k];
            std::unique_lock<std::mutex> tried(c.mu, std::try_to_lock);
            if (!tried)
                continue;
            const bool running = c.sock >= 0;
            if (pass == 2 || (running && (pass == 1 || adopted_[k] == c.generation))) {
                lock = std::move(tried);
                break;
            }
        }
    if (!lock) {
        k = 0;
        lock = std::unique_lock<std::mutex>(servings()[0].mu);
    }
    Serving& s = servings()[k];
    uint64_t& adopted = adopted_[k];
    h5wire::Request numbered = request;
    numbered.allow = std::min(request.allow, allowance());
    numbered.file = number_;
    bool sent = false;
    if (s.sock >= 0 && !reader_still_runs(s.reader))
        drop(s);
    {
        // Files let go while the child was busy are closed there first.
        std::vector<std::pair<uint64_t, uint64_t>> forgotten;
        {
            std::lock_guard<std::mutex> later(s.forgotten_mu);
            forgotten.swap(s.forgotten);
        }
        for (const auto& [file, generation] : forgotten) {
            if (s.sock < 0 || generation != s.generation)
                continue;
            h5wire::Request forget;
            forget.op = h5wire::Op::Forget;
            forget.seq = s.id;
            forget.file = file;
            if (!h5wire::send_packet(s.sock, h5wire::encode_request(forget)))
                drop(s);
        }
    }
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        if (s.sock < 0) {
            auto started = open_child();
            if (!started)
                return std::move(started).error();
            s.sock = started->sock;
            s.id = started->id;
            s.reader = started->reader;
            ++s.generation;
        }
        // Answered on the child's own socket, numbered as the child.
        numbered.seq = s.id;
        if (adopted != s.generation) {
            // The file goes to the child once, as this process's descriptor, just before its
            // first request there: the child answers nothing to it.
            h5wire::Request adopt;
            adopt.op = h5wire::Op::Adopt;
            adopt.seq = s.id;
            adopt.file = number_;
            const int attach[1] = {fd_};
            if (!h5wire::send_packet(s.sock, h5wire::encode_request(adopt), attach)) {
                drop(s); // gone before it took the file (the reader was stopped): a fresh one
                continue;
            }
            adopted = s.generation;
        }
        sent = h5wire::send_packet(s.sock, h5wire::encode_request(numbered));
        if (!sent)
            drop(s);
    }
    if (!sent)
        return Msg("its reader does not take requests");

    // The reply is waited for `wait` on the clock, and longer for a long read (below). The
    // wait is looked in on a slice at a time: a child stopped (by a signal or a debugger, not
    // ended) uses no processor time, so its processor-time bound never ends it, and it is
    // not a damaged file; one stopped for `wait` is given up as stopped, however long the wait
    // for its read had grown. Time in which this process itself did not run (the whole job
    // stopped and continued, as a shell's ^Z does) is not counted against the child.
    const auto wait = std::chrono::milliseconds(reader().wait_ms.load());
    const auto slice = std::clamp<std::chrono::milliseconds>(wait / 10, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(1000));
    const auto asked = Clock::now();
    auto until = asked + wait;
    std::optional<Clock::time_point> stopped_since;
    std::optional<Frame> working;
    Held reply, numbers;
    while (true) {
        Frame frame;
        std::vector<int> fds;
        const auto before = Clock::now();
        const auto slice_end = std::min(until, before + slice);
        int got = receive(s.sock, frame, fds, slice_end);
        if (got == -2) {
            close_all(fds);
            const auto now = Clock::now();
            if (now - slice_end > std::chrono::seconds(2))
                until += now - std::max(slice_end, before); // this process was not running
            std::optional<char> state;
            if (auto pid = child_pid(s.id))
                state = process_state(*pid);
            const bool stopped = state && (*state == 'T' || *state == 't');
            if (!stopped)
                stopped_since.reset();
            else if (!stopped_since)
                stopped_since = now;
            const bool stopped_too_long = stopped_since && now - *stopped_since >= wait;
            if (now < until && !stopped_too_long)
                continue;
            end_child(s.id);
            drop(s);
            if (stopped)
                return Msg("its reader stopped answering: the process reading it was stopped (not ended) and did "
                           "not go on within " +
                           std::to_string(wait.count() / 1000) + " s");
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(until - asked).count();
            return Msg("reading it did not end within " + std::to_string(waited) +
                       " s — the file is damaged, or cannot be read as fast as it is asked for");
        }
        if (got == 0) {
            close_all(fds);
            auto end = child_end(s.id);
            drop(s);
            if (!end)
                return std::move(end).error();
            if (end->how == 0 && end->code == 0)
                return Msg("its reader ended without a reply");
            return child_failure(*end, working);
        }
        if (got > 0 && frame.seq == numbered.seq && frame.kind == h5wire::FRAME_WORKING && fds.empty()) {
            // A long read: waited for as long as the processor time it was given, and more.
            working = frame;
            auto seconds = std::chrono::seconds(std::max<int32_t>(frame.code, 0));
            until = std::max(until, Clock::now() + wait + 2 * seconds);
            continue;
        }
        if (got > 0 && frame.seq == numbered.seq && frame.kind == h5wire::FRAME_REPLY &&
            (fds.size() == 1 || fds.size() == 2)) {
            reply.fd = fds[0];
            if (fds.size() == 2)
                numbers.fd = fds[1];
            break;
        }
        close_all(fds);
        end_child(s.id);
        drop(s);
        return Msg("its reader answered out of form");
    }
    // Read from this process's own descriptors of the child's files.
    // Numbers past the allowance are refused before they are read into an array.
    // (The child counts only blocks from COUNTED_FROM up, as every evaluation does.)
    if (numbers.fd >= 0 && file_size(numbers.fd) > std::max<uint64_t>(numbered.allow, budget::COUNTED_FROM))
        return Msg("its reader's reply is malformed: it holds more numbers than were allowed");
    NumbersFile apart(numbers.fd);
    if (numbers.fd >= 0 && !apart.ok())
        return Msg("its reader's reply is malformed: its numbers do not read");
    h5wire::FdSource source(reply.fd);
    auto answer = h5wire::read_reply(source, numbers.fd >= 0 ? &apart : nullptr);
    replies_seen.fetch_add(1, std::memory_order_relaxed);
    if (numbers.fd >= 0)
        numbers_apart_seen.fetch_add(1, std::memory_order_relaxed);
    if (answer && answer->kind == h5wire::Reply::Kind::Value)
        if (const ArrayData* a = answer->value.if_array())
            numbers_seen.fetch_add(a->data.size(), std::memory_order_relaxed);
    return answer;
}

Hdf5Counts hdf5_counts() {
    return Hdf5Counts{replies_seen.load(), numbers_apart_seen.load(), numbers_seen.load()};
}

void set_hdf5_reader(std::string program, std::chrono::milliseconds wait) {
    for (Serving& s : servings()) {
        std::lock_guard<std::mutex> serving_lock(s.mu);
        drop(s);
    }
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    stop(r);
    r.program = std::move(program);
    r.wait_ms = wait.count();
}

std::optional<pid_t> hdf5_reader_pid() {
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.pid > 0)
        return r.pid;
    return std::nullopt;
}

} // namespace glimmer::data
