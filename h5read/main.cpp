// glimmer-h5read: the HDF5 reader process. The program starts one and keeps it (see
// data/hdf5_proc.h); its standard input is a packet socket to the program. Each request
// arrives with the file's descriptor attached. A child forked for it opens the file through
// that descriptor, reads what is asked, writes the reply into a file in memory and sends it
// back, and ends; when it ends without a reply, this process says how it ended. So every request starts from a
// clean process: no heap a damaged file's earlier read may have spoiled, no file the library
// keeps open with its metadata cached, no memory one request left for the next to read.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/hdf5_proc.h"
#include "data/hdf5_wire.h"
#include "h5read/reader.h"

namespace {

using glimmer::data::h5wire::Frame;
namespace wire = glimmer::data::h5wire;

constexpr int SOCKET = 0;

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

bool send_frame(Frame f, int attach) {
    iovec iov{&f, sizeof f};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (attach >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &attach, sizeof(int));
    }
    while (true) {
        ssize_t n = ::sendmsg(SOCKET, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(sizeof f);
    }
}

// The child's work: one request, its reply sent with the reply's file attached.
[[noreturn]] void serve(int file, const wire::Request& request) {
    // It goes when this process goes, and a read gone round a loop ends on SIGXCPU.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit cpu{glimmer::data::HDF5_READ_SECONDS, glimmer::data::HDF5_READ_SECONDS + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    int out = ::memfd_create("glimmer-h5read-reply", MFD_CLOEXEC);
    if (out < 0)
        std::_Exit(4);
    {
        FileSink sink(out);
        glimmer::h5read::answer(file, request, sink);
    }
    Frame f;
    f.kind = wire::FRAME_REPLY;
    f.seq = request.seq;
    std::_Exit(send_frame(f, out) ? 0 : 5);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

#if defined(UNDER_ASAN)
// In the sanitizer build: a fault that a damaged file causes in the library ends the child on
// a signal at once, and nothing is checked for leaks at the end of a child.
extern "C" const char* __asan_default_options() {
    return "abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:handle_abort=0";
}
#endif

int main() {
    // No core file for a crash that is the expected answer to a damaged file.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#if defined(__GLIBC__) && !defined(UNDER_ASAN)
    // Fresh allocations are filled with a pattern and freed ones overwritten: memory the
    // library takes without writing never reads as zeros, or as an earlier value, that pass
    // for data or for a null pointer.
    ::mallopt(M_PERTURB, 0xa5);
#endif
    glimmer::h5::prepare();
    std::vector<uint8_t> buf(sizeof(uint64_t) * 8 + wire::MAX_PATH);
    while (true) {
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(SOCKET, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::_Exit(0); // the program is gone
        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0))
                for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    fds.push_back(fd);
                }
        auto request = wire::decode_request(std::span(buf.data(), static_cast<size_t>(n)));
        Frame ended;
        ended.kind = wire::FRAME_ENDED;
        ended.seq = wire::request_seq(std::span(buf.data(), static_cast<size_t>(n)));
        bool replied = false;
        if (!request || fds.size() != 1 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
            ended.how = 2; // a request out of form: no child ran
        } else {
            pid_t child = ::fork();
            if (child == 0)
                serve(fds[0], *request);
            if (child < 0) {
                ended.how = 2;
            } else {
                int status = 0;
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                if (WIFSIGNALED(status)) {
                    ended.how = 1;
                    ended.code = WTERMSIG(status);
                } else {
                    ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    // A child that exits 0 has sent its reply; the program is not kept
                    // waiting for more.
                    replied = ended.code == 0;
                }
            }
        }
        for (int fd : fds)
            ::close(fd);
        if (!replied && !send_frame(ended, -1))
            std::_Exit(0);
    }
}
