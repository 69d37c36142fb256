// The writer of the write-back crash test: rewrites one declaration of a document COUNT
// times, alternating two literals, as a session does when a drag commits under
// --eager-write. It writes one byte to standard output when it starts writing, so the test
// can kill it while it writes rather than while it starts, and one after each write.
//
//   writeback_child DOCUMENT LINE COUNT LITERAL_A LITERAL_B
//
// Exit status: 0 when every write is done, 2 when a write-back fails, 3 when the document
// changed under it (nothing else writes it, so that is a fault too), 4 when another program
// was writing it, 1 for a bad call. With GLIMMER_WRITEBACK_PAUSE set it writes "p" and stops
// before each replacement, after the write-back's last look at the document, until a byte
// arrives on standard input: the test saves the document as an editor would meanwhile.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "platform/disk.h"
#include "session/replace.h"

using namespace glimmer;

namespace {

// The system's disk, stopping once a write-back is armed at the first call that would put
// a new text under the document's name: the rename onto it, or its open for writing in place.
class PausingDisk : public session::Disk {
public:
    explicit PausingDisk(std::string name) : name_(std::move(name)) {}
    void arm() { armed_ = true; }

    int rename(int dirfd, const char* from, const char* to, unsigned flags) override {
        if (to == name_)
            pause();
        return Disk::rename(dirfd, from, to, flags);
    }
    int open(int dirfd, const char* name, int flags, unsigned mode) override {
        if (name == name_ && (flags & O_ACCMODE) != O_RDONLY)
            pause();
        return Disk::open(dirfd, name, flags, mode);
    }

private:
    void pause() {
        if (!armed_)
            return;
        armed_ = false;
        char c = 'p';
        if (::write(1, &c, 1) == 1)
            (void)::read(0, &c, 1);
    }

    std::string name_;
    bool armed_ = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        return 1;
    std::string doc = argv[1];
    std::size_t line = std::strtoull(argv[2], nullptr, 10);
    long count = std::strtol(argv[3], nullptr, 10);
    std::string literals[2] = {argv[4], argv[5]};
    auto text = disk::read_once(disk::system_disk(), doc);
    if (!text.ok())
        return 1;
    std::string loaded = std::move(text).value();
    if (::write(1, "w", 1) != 1)
        return 1;
    // The document is this writer's alone: it does not wait for it to fall quiet.
    session::SaveRule quiet;
    quiet.quiet_for = std::chrono::milliseconds(0);
    const bool pausing = std::getenv("GLIMMER_WRITEBACK_PAUSE") != nullptr;
    PausingDisk disk(std::filesystem::path(doc).filename().string());
    quiet.disk = &disk;
    for (long i = 0; i < count; ++i) {
        if (pausing)
            disk.arm();
        auto out = session::rewrite_document(doc, loaded, {{line, literals[i % 2]}}, quiet);
        if (!out.ok()) {
            std::fprintf(stderr, "writeback_child: %s\n", out.error().c_str());
            return 2;
        }
        if (out->kind == session::WriteOutcome::Kind::DiskChanged)
            return 3;
        if (out->kind == session::WriteOutcome::Kind::Busy)
            return 4;
        if (out->kind == session::WriteOutcome::Kind::Written) {
            loaded = std::move(out->text);
            quiet.ours = out->state;
        }
        if (::write(1, ".", 1) != 1)
            return 1;
    }
    return 0;
}
