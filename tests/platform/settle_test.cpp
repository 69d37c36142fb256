// When a file another program may be writing counts as whole: the rule over what is known of
// it, and the one judgement of a file held for writing, on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/settle.h"

namespace glimmer::settle {
namespace {

using namespace std::chrono_literals;

TEST(WholeSave, TheRuleAsksWhoHoldsTheFileThenItsWriterThenTheQuietPeriod) {
    struct Case {
        const char* what;
        Signs signs;
        Verdict want;
    };
    const std::chrono::nanoseconds quiet = 1000ms;
    const Case cases[] = {
        {"no one holds it: whole at once, however new", {Writing::No, false, 0ms}, {0ns, Wait::None}},
        {"held, the writer said done before it opened it again", {Writing::Yes, true, 5s}, {LOOK_AGAIN, Wait::Writer}},
        {"held, long unmodified", {Writing::Yes, false, 5s}, {LOOK_AGAIN, Wait::Writer}},
        {"unknown, its writer said done", {Writing::Unknown, true, 0ms}, {0ns, Wait::None}},
        {"unknown, no word, just written", {Writing::Unknown, false, 400ms}, {601ms, Wait::Quiet}},
        {"unknown, no word, quiet long enough", {Writing::Unknown, false, 1000ms}, {0ns, Wait::None}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Verdict v = whole_in(c.signs, quiet);
        EXPECT_EQ(v.in, c.want.in);
        EXPECT_EQ(v.why, c.want.why);
    }
    // Writing into a text asks more than showing it: a closed half of a save is shown at once
    // but written into only once it has stood still.
    const Case still[] = {
        {"no one holds it, just closed (the first half of a two-open save)", {Writing::No, true, 200ms},
         {801ms, Wait::Quiet}},
        {"no one holds it, quiet long enough", {Writing::No, false, 1000ms}, {0ns, Wait::None}},
        {"held, long unmodified", {Writing::Yes, false, 5s}, {LOOK_AGAIN, Wait::Writer}},
        {"unknown, its writer said done a moment ago", {Writing::Unknown, true, 10ms}, {991ms, Wait::Quiet}},
        {"unknown, quiet long enough", {Writing::Unknown, false, 2s}, {0ns, Wait::None}},
    };
    for (const Case& c : still) {
        SCOPED_TRACE(c.what);
        Verdict v = still_in(c.signs, quiet);
        EXPECT_EQ(v.in, c.want.in);
        EXPECT_EQ(v.why, c.want.why);
    }
    // Writing is judged from the lease and the locks alike.
    EXPECT_EQ(writing_of(Writers::Some, false), Writing::Yes);
    EXPECT_EQ(writing_of(Writers::None, true), Writing::Yes);
    EXPECT_EQ(writing_of(Writers::Unknown, true), Writing::Yes);
    EXPECT_EQ(writing_of(Writers::None, false), Writing::No);
    EXPECT_EQ(writing_of(Writers::Unknown, false), Writing::Unknown);
}

class Scratch {
public:
    Scratch() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("glimmer-settle-" + std::to_string(rd()));
        std::ofstream(path_, std::ios::binary) << "x = 1\n";
    }
    ~Scratch() { std::filesystem::remove(path_); }
    const std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// A file open for writing, or write-locked through another descriptor, is held; a reader's
// exclusive flock on a descriptor it only reads through is no writer.
TEST(WholeSave, HeldForWritingIsAWriterNotAReadersLock) {
    Scratch f;
    disk::Disk& d = disk::system_disk();
    int reader = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    if (writers_of(d, reader) == Writers::Unknown) {
        ::close(reader);
        GTEST_SKIP() << "the temporary folder keeps no leases";
    }
    EXPECT_EQ(held_for_writing(d, reader), Writing::No);

    int locker = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(locker, 0);
    ASSERT_EQ(::flock(locker, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(d.write_locked(reader));
    EXPECT_EQ(held_for_writing(d, reader), Writing::No) << "a reader's flock";
    ::close(locker);

    int writer = ::open(f.path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(held_for_writing(d, reader), Writing::Yes) << "open for writing";
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &range), 0);
    EXPECT_TRUE(d.write_locked(reader));
    EXPECT_FALSE(d.write_locked(writer)) << "its own lock holds no one up";
    ::close(writer);
    EXPECT_FALSE(d.write_locked(reader));
    EXPECT_EQ(held_for_writing(d, reader), Writing::No);
    ::close(reader);
}

} // namespace
} // namespace glimmer::settle
