#include "data/hdf5_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/spawn.h"

namespace glimmer::data {

namespace {

using h5wire::Frame;

// The one reader of the process. Requests take turns: the reader answers one at a time, and
// its answers are read in the order they come.
struct ReaderProcess {
    std::mutex mu;
    std::optional<std::string> program; // none: beside the running executable
    std::chrono::milliseconds wait = HDF5_READ_WAIT;
    pid_t pid = -1;
    int sock = -1;
    uint64_t seq = 0; // the last request's number
};

ReaderProcess& reader() {
    static ReaderProcess r;
    return r;
}

std::string errno_text(int code) { return std::generic_category().message(code); }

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
    auto pid = spawn::start(program, {}, sv[1]);
    ::close(sv[1]);
    if (!pid) {
        ::close(sv[0]);
        return Msg("its reader `" + program + "` does not start: " + pid.error());
    }
    r.pid = *pid;
    r.sock = sv[0];
    return Unit{};
}

// Sends the request with the file's descriptor attached; false when the reader is gone.
bool send_request(int sock, int fd, const std::vector<uint8_t>& bytes) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    while (true) {
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(bytes.size());
    }
}

// A descriptor received with a frame, closed when it goes.
struct Held {
    int fd = -1;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (fd >= 0)
            ::close(fd);
    }
};

// One frame from the reader: 1 read, 0 the reader is gone, -1 out of form. Every descriptor
// that comes with it is taken; a reply's one is kept in `attached`, any other closed.
int receive(int sock, Frame& frame, Held& attached) {
    iovec iov{&frame, sizeof frame};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0))
            for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
    bool ok = n == static_cast<ssize_t>(sizeof frame) && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
              frame.magic == h5wire::MAGIC &&
              ((frame.kind == h5wire::FRAME_REPLY && fds.size() == 1) ||
               (frame.kind == h5wire::FRAME_ENDED && fds.empty()));
    if (ok && frame.kind == h5wire::FRAME_REPLY) {
        attached.fd = fds[0];
        return 1;
    }
    for (int fd : fds)
        ::close(fd);
    return ok ? 1 : -1;
}

// Why a child's end gave no reply, worded to follow "{what}: ".
Msg child_failure(const Frame& ended) {
    if (ended.how == 1) {
        if (ended.code == SIGXCPU)
            return "reading it took more than " + std::to_string(HDF5_READ_SECONDS) +
                   " s of processor time — the file is damaged, or holds more than a document reads at once";
        // Which signal it was tells the file's reader nothing more, and differs from one
        // allocator to the next for the same damage.
        return "reading it brought the HDF5 library down — the file is damaged";
    }
    if (ended.how == 2)
        return "its reader refused the request as out of form";
    return "its reader ended with status " + std::to_string(ended.code) + " while reading it — the file is damaged";
}

} // namespace

Result<h5wire::Reply, Msg> ask_hdf5(int fd, const h5wire::Request& request) {
    if (request.path.size() > h5wire::MAX_PATH)
        return Msg("its path is longer than the reader takes");
    Held reply;
    {
        ReaderProcess& r = reader();
        std::lock_guard<std::mutex> lock(r.mu);
        h5wire::Request numbered = request;
        numbered.seq = ++r.seq;
        const std::vector<uint8_t> bytes = h5wire::encode_request(numbered);
        // A reader that ended while it waited (killed from outside, say) is started again.
        if (r.pid > 0 && ::waitpid(r.pid, nullptr, WNOHANG) == r.pid) {
            r.pid = -1;
            stop(r);
        }
        bool sent = false;
        for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
            if (r.pid < 0)
                if (auto started = start(r); !started)
                    return std::move(started).error();
            sent = send_request(r.sock, fd, bytes);
            if (!sent)
                stop(r); // gone before it took the request: once more with a fresh one
        }
        if (!sent)
            return Msg("its reader does not take requests");

        const auto deadline = std::chrono::steady_clock::now() + r.wait;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            pollfd p{r.sock, POLLIN, 0};
            int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                stop(r);
                return Msg("reading it did not end within " + std::to_string(r.wait.count() / 1000) +
                           " s — the file is damaged, or cannot be read as fast as it is asked for");
            }
            Frame frame;
            Held attached;
            int got = receive(r.sock, frame, attached);
            if (got == 0)
                return Msg("its reader ended " + ended_text(r) + " while reading it");
            if (got < 0) {
                stop(r);
                return Msg("its reader answered out of form");
            }
            if (frame.seq != numbered.seq)
                continue; // the late end of an earlier request's child
            if (frame.kind == h5wire::FRAME_REPLY) {
                std::swap(reply.fd, attached.fd);
                break;
            }
            if (frame.how != 0 || frame.code != 0)
                return child_failure(frame);
            return Msg("its reader ended without a reply");
        }
    }
    // The reply is the child's, which has ended: read from this process's own descriptor.
    h5wire::FdSource source(reply.fd);
    return h5wire::read_reply(source);
}

void set_hdf5_reader(std::string program, std::chrono::milliseconds wait) {
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    stop(r);
    r.program = std::move(program);
    r.wait = wait;
}

std::optional<pid_t> hdf5_reader_pid() {
    ReaderProcess& r = reader();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.pid > 0)
        return r.pid;
    return std::nullopt;
}

} // namespace glimmer::data
