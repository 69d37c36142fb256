// The reload's read walked step by step: every look and read it makes of the document goes
// through the disk, and a disk that numbers its calls lets another program act before any one
// of them. An editor's save at any step, and a write-back killed at any step, never make the
// read prepare a text nobody saved whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "session/reading.h"
#include "session/replace.h"
#include "session/told.h"
#include "tests/session/fixture.h"
#include "tests/session/scratch.h"
#include "tests/session/step_disk.h"

namespace glimmer::session {
namespace reloadsteps {

using glimmer::testing::DocDir;
using glimmer::testing::StepDisk;

const std::string OLD = "x = 1\nmain = text(x)\n";
const std::string NEW = "x = 2\ny = x * 10\nmain = text(y)\n# the editor's save\n";

// A reload's read of the document at `path`, whose last loaded text is OLD, through `disk`.
ReadNews read_through(const std::filesystem::path& path, StepDisk& disk) {
    ReadJob job;
    job.path = path;
    job.last_text = std::make_shared<const std::string>(OLD);
    job.rule.disk = &disk;
    job.rule.wait = std::chrono::milliseconds(0);
    // Between two looks at a save that is not whole the read waits its step through the
    // disk, which takes no time.
    return run_read_job(std::move(job));
}

// What the read prepared: its text, or "nothing" when it found the last text (or failed).
std::string prepared(const ReadNews& news) {
    if (news.failure)
        return "failed: " + *news.failure;
    return news.prepared ? *news.prepared->text : "nothing";
}

// An editor's save at every call of the read: by rename (the new file written whole, then
// moved in), or in place (truncated, the first half written and held open, the rest written
// and closed as many calls later as a whole read makes). The read prepares the whole new text
// or, having looked before the save, nothing; never the half, and always the new text when
// the save came first.
TEST(ReloadSteps, AnEditorsSaveAtAnyStepIsReadWholeOrNotAtAll) {
    int undisturbed = 0;
    {
        DocDir dir;
        StepDisk disk;
        (void)read_through(dir.write("doc.q", NEW), disk);
        undisturbed = disk.calls;
    }
    ASSERT_GT(undisturbed, 3);
    for (bool in_place : {false, true})
        for (int i = 1; i <= undisturbed + 1; ++i) {
            SCOPED_TRACE(std::string(in_place ? "in place" : "renamed") + ", saved before call " + std::to_string(i));
            DocDir dir;
            const std::filesystem::path path = dir.write("doc.q", OLD);
            StepDisk disk;
            int held = -1;
            int half_at = 0;
            disk.before = [&](int call) {
                if (call == i) {
                    if (!in_place) {
                        dir.save("doc.q", NEW);
                        return;
                    }
                    held = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                    ASSERT_EQ(::write(held, NEW.data(), NEW.size() / 2), ssize_t(NEW.size() / 2));
                    half_at = call;
                } else if (held >= 0 && call >= half_at + undisturbed) {
                    const std::string rest = NEW.substr(NEW.size() / 2);
                    ASSERT_EQ(::write(held, rest.data(), rest.size()), ssize_t(rest.size()));
                    ::close(held);
                    held = -1;
                }
            };
            const ReadNews news = read_through(path, disk);
            if (held >= 0)
                ::close(held);
            const std::string got = prepared(news);
            EXPECT_TRUE(got == NEW || got == "nothing") << got;
            if (i == 1) {
                EXPECT_EQ(got, NEW);
            }
        }
}

// A write-back of the document killed at any of its steps while the read is at any of its
// own: the read prepares the written text whole or nothing, never a part of a write-back's
// temporary file or a mix.
TEST(ReloadSteps, AWriteBackKilledAtAnyStepWhileTheReadReads) {
    const std::string written = "x = 5\nmain = text(x)\n";
    // The write-backs keep their records in a state folder of this test's own, made before
    // the first: every write-back then takes the same steps, whatever ran before.
    glimmer::testing::Scratch state;
    ::mkdir(state.path("glimmerview").c_str(), 0700);
    int reader_calls = 0, writer_calls = 0;
    {
        DocDir dir;
        StepDisk disk;
        (void)read_through(dir.write("doc.q", OLD), disk);
        reader_calls = disk.calls;
        StepDisk writer(StepDisk::FIRST_PID, state.dir());
        const std::filesystem::path path = dir.write("doc.q", OLD);
        auto out = replace_document(path, OLD, written, SaveRule{{}, std::chrono::milliseconds(0), QUIET_FOR, &writer});
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_EQ(out->kind, WriteOutcome::Kind::Written);
        writer_calls = writer.calls;
    }
    int states = 0;
    for (int j = 1; j <= reader_calls; ++j)
        for (int k = 1; k <= writer_calls + 1; ++k) {
            SCOPED_TRACE("the write-back killed at its call " + std::to_string(k) + ", at the read's call " +
                         std::to_string(j));
            DocDir dir;
            const std::filesystem::path path = dir.write("doc.q", OLD);
            StepDisk reader;
            reader.before = [&](int call) {
                if (call != j)
                    return;
                StepDisk writer(StepDisk::FIRST_PID + 1, state.dir());
                writer.stop_at = k;
                (void)replace_document(path, OLD, written, SaveRule{{}, std::chrono::milliseconds(0), QUIET_FOR, &writer});
            };
            const std::string got = prepared(read_through(path, reader));
            EXPECT_TRUE(got == written || got == "nothing") << got;
            ++states;
        }
    RecordProperty("states", states);
}

// A disk that counts the reads of the document (a descriptor of it read from its start) and
// the waits, calling `after_read` as each read's descriptor closes and `on_wait` before each
// wait that would take time. Its wall clock is the system's: a save made now was made lately.
struct ReadCounting : StepDisk {
    std::string doc;
    int reads = 0, waits = 0;
    std::function<void()> after_read, on_wait;
    int open(int dirfd, const char* name, int flags, unsigned mode) override {
        const int fd = StepDisk::open(dirfd, name, flags, mode);
        if (fd >= 0 && doc == name)
            doc_fd_ = fd;
        return fd;
    }
    long read(int fd, void* data, std::size_t size, std::int64_t at) override {
        if (fd == doc_fd_ && at == 0) {
            ++reads;
            read_fd_ = fd;
        }
        return StepDisk::read(fd, data, size, at);
    }
    int close(int fd) override {
        const int r = StepDisk::close(fd);
        if (fd == read_fd_) {
            read_fd_ = -1;
            if (after_read)
                after_read();
        }
        return r;
    }
    std::chrono::nanoseconds now() override { return Disk::now(); }
    void pause(std::chrono::nanoseconds how_long) override {
        wait();
        StepDisk::pause(how_long);
    }
    void pause_until(std::unique_lock<std::mutex>& lock, std::condition_variable& woken, std::chrono::nanoseconds how_long,
                     const std::function<bool()>& done) override {
        if (!done()) {
            // The word the wait is for comes from the watcher's thread, which takes this lock.
            lock.unlock();
            wait();
            lock.lock();
        }
        StepDisk::pause_until(lock, woken, how_long, done);
    }

private:
    void wait() {
        ++waits;
        if (on_wait)
            on_wait();
    }
    int doc_fd_ = -1, read_fd_ = -1;
};

// A save read after its writer let go, as the watcher tells it (closed after writing, or moved
// in), is read once and loaded without a wait, though it was made a moment ago. A read that
// the save overlaps is read again, at once when the writer let go during it and after a wait
// for the word when it still writes; what is loaded is the whole save, never the half read.
TEST(ReloadSteps, ASaveIsReadOnceItsWriterLetsGoAndAgainOnlyWhenItChangedDuringTheRead) {
    using What = watch::Event::What;
    enum class Save { InPlace, MovedIn, DoneDuringTheRead, WrittenDuringTheRead };
    struct Case {
        const char* what;
        Save save;
        int reads, waits;
    };
    const Case cases[] = {
        {"saved in place and closed", Save::InPlace, 1, 0},
        {"moved in", Save::MovedIn, 1, 0},
        {"the rest written and closed during the read", Save::DoneDuringTheRead, 2, 0},
        {"the rest written during the read, closed later", Save::WrittenDuringTheRead, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DocDir dir;
        const std::filesystem::path path = dir.write("doc.q", OLD);
        ReadCounting disk;
        disk.doc = path.string();
        auto told = std::make_shared<Told>(path, disk);
        int held = -1;
        const auto let_go = [&] {
            if (held >= 0)
                ::close(std::exchange(held, -1));
            told->heard(What::Done);
        };
        const std::string rest = NEW.substr(NEW.size() / 2);
        switch (c.save) {
        case Save::InPlace:
            held = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_EQ(::write(held, NEW.data(), NEW.size()), ssize_t(NEW.size()));
            told->heard(What::Written);
            let_go();
            break;
        case Save::MovedIn:
            dir.save("doc.q", NEW);
            told->heard(What::Moved);
            break;
        case Save::DoneDuringTheRead:
        case Save::WrittenDuringTheRead:
            held = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_EQ(::write(held, NEW.data(), NEW.size() / 2), ssize_t(NEW.size() / 2));
            told->heard(What::Written);
            disk.after_read = [&] {
                if (disk.reads != 1)
                    return;
                ASSERT_EQ(::write(held, rest.data(), rest.size()), ssize_t(rest.size()));
                told->heard(What::Written);
                if (c.save == Save::DoneDuringTheRead)
                    let_go();
            };
            disk.on_wait = let_go;
            break;
        }
        ReadJob job;
        job.path = path;
        job.last_text = std::make_shared<const std::string>(OLD);
        job.rule.disk = &disk;
        job.rule.wait = std::chrono::milliseconds(0);
        job.rule.said_done = [told](const Stamp& s) { return told->said_done(s); };
        job.rule.moved_in = [told](const Stamp& s) { return told->moved_in(s); };
        job.told = told;
        const ReadNews news = run_read_job(std::move(job));
        if (held >= 0)
            ::close(held);
        EXPECT_EQ(prepared(news), NEW);
        EXPECT_EQ(disk.reads, c.reads);
        EXPECT_EQ(disk.waits, c.waits);
    }
}

} // namespace reloadsteps
} // namespace glimmer::session
