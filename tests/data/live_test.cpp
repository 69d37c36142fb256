// Data files read while another program writes them: a table's unfinished last row, a read
// the file changed under, and the last whole value kept while a file is being written.
#include "data/live.h"
#include "data/read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "tests/data/fixtures.h"
#include "tests/fixtures/eventually.h"
#include "value/map.h"

namespace glimmer {
namespace {

using namespace std::chrono_literals;
using testing::npy_bytes;
using testing::npy_dict;
using testing::raw;

// Dates the file's last change ten seconds back: it has long been quiet.
void aged_back(const std::string& path) {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 10;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// A file another program holds open for writing while it lives.
struct HeldForWriting {
    int fd;
    explicit HeldForWriting(const std::string& path) : fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {}
    ~HeldForWriting() {
        if (fd >= 0)
            ::close(fd);
    }
};

// A column of a table as text: "1 2 3"; the failure's words when there is none.
std::string live_column(const Result<Value, Msg>& v, const std::string& name) {
    if (!v)
        return "Err: " + v.error();
    const MapRead* r = v->if_map() ? v->if_map()->get(name) : nullptr;
    if (!r || !*r)
        return "no column " + name;
    std::string out;
    for (double x : r->value().if_array()->data)
        out += (out.empty() ? "" : " ") + std::to_string(int(x * 10));
    return out;
}

class Live : public ::testing::Test {
protected:
    testing::Scratch scratch;
};

// A logger that flushes each field as it measures it leaves a last line cut short: while a
// program holds the file open for writing, or it changed a moment ago, that line is not yet a
// row (the value is whole, and marked unsettled). Once the file has settled it is one.
TEST_F(Live, ALastLineWithoutItsEndIsARowOnlyOnceTheFileHasSettled) {
    struct Case {
        const char* text;
        bool held, aged;
        const char* p; // the column p, ten times over
        bool unsettled;
    };
    const Case cases[] = {
        {"t,p\n1,990.5\n2,99", true, true, "9905", true},
        {"t,p\n1,990.5\n2,", true, true, "9905", true},
        {"t,p\n1,990.5\n2,99", false, false, "9905", true},
        {"t,p\n1,990.5\n2,99", false, true, "9905 990", false},
        {"t,p\n1,990.5\n2,991.5\n", true, true, "9905 9915", false},
        {"t,p", true, true, "Err: ", true},
    };
    for (const Case& c : cases) {
        std::string path = scratch.write("log.csv", c.text);
        if (c.aged)
            aged_back(path);
        HeldForWriting writer(c.held ? path : scratch.write("other.csv", "a\n"));
        data::Reading r = data::read_as_written(path, data::LIVE_QUIET_FOR);
        std::string p = live_column(r.value, "p");
        if (std::string(c.p).starts_with("Err: "))
            EXPECT_TRUE(p.starts_with("Err: ")) << c.text << " read " << p;
        else
            EXPECT_EQ(p, c.p) << c.text << " held " << c.held << " aged " << c.aged;
        EXPECT_EQ(r.unsettled(), c.unsettled) << c.text << " held " << c.held << " aged " << c.aged;
        // The plain read takes the file as it stands.
        if (c.aged && !c.held) {
            EXPECT_EQ(live_column(data::read(path), "p"), c.p);
        }
    }
}

// A logger writing field by field as fast as it can, holding the file open: every read is a
// whole table whose rows are all finished, or a failure marked unsettled (the file changed
// while it was read); never a row cut short.
TEST_F(Live, ALoggerFlushingFieldByFieldIsNeverReadTorn) {
    std::string path = scratch.write("log.csv", "t,p\n");
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (int i = 1; !stop; ++i) {
            const std::string p = std::to_string(1000 + i);
            for (const std::string& part :
                 {std::to_string(i), std::string(","), p.substr(0, 2), p.substr(2), std::string("\n")}) {
                (void)!::write(fd, part.data(), part.size());
                std::this_thread::sleep_for(50us);
            }
        }
        ::close(fd);
    });
    int whole = 0, unsettled = 0;
    // Checked without returning early: the logger's thread runs until it is told to stop.
    std::string torn;
    for (int i = 0; i < 200 && torn.empty(); ++i) {
        data::Reading r = data::read_as_written(path, data::LIVE_QUIET_FOR);
        if (!r.value) {
            if (!r.unsettled())
                torn = "a settled failure: " + r.value.error();
            ++unsettled;
            continue;
        }
        const MapVal* m = r.value->if_map();
        const MapRead* t = m ? m->get("t") : nullptr;
        const MapRead* p = m ? m->get("p") : nullptr;
        if (!t || !p || !*t || !*p ||
            t->value().if_array()->data.size() != p->value().if_array()->data.size()) {
            torn = "columns that do not pair up";
            continue;
        }
        const Numbers& ts = t->value().if_array()->data;
        const Numbers& ps = p->value().if_array()->data;
        for (size_t k = 0; k < ts.size() && torn.empty(); ++k)
            if (ps[k] != 1000 + ts[k])
                torn = "row " + std::to_string(k) + " cut short";
        ++whole;
        std::this_thread::sleep_for(200us);
    }
    stop = true;
    logger.join();
    EXPECT_EQ(torn, "");
    EXPECT_GT(whole, 0) << unsettled << " reads met the file moving";
}

// The load's read keeps the last whole value while the file is being written; a failure of
// the settled file is the answer, and a first read waits for a file being written to settle.
TEST_F(Live, TheLastWholeValueStandsWhileTheFileIsBeingWritten) {
    const std::string good = npy_bytes(npy_dict("<f8", "(3,)"), raw<double>({1, 2, 3}));
    const std::string next = npy_bytes(npy_dict("<f8", "(3,)"), raw<double>({4, 5, 6}));
    const std::string cut = next.substr(0, next.size() - 8);
    std::string path = scratch.write("a.npy", good);
    aged_back(path);
    data::LiveFiles files;
    auto first = files.read(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->if_array()->data, (Components{1, 2, 3}));
    EXPECT_FALSE(files.awaits_settle(path));

    // Rewritten in place, half-way: the writer still holds it.
    {
        scratch.write("a.npy", cut);
        HeldForWriting writer(path);
        aged_back(path);
        auto during = files.read(path);
        ASSERT_TRUE(during) << during.error();
        EXPECT_EQ(during->if_array()->data, (Components{1, 2, 3}));
        EXPECT_TRUE(files.awaits_settle(path));
    }
    // Let go of, and settled as it is: its failure is the file's.
    aged_back(path);
    auto settled = files.read(path);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), path + ": the file holds 16 byte(s) of data where the shape asks for 24");
    EXPECT_FALSE(files.awaits_settle(path));

    // A first read of a table whose last line was written a moment ago waits for it to settle:
    // a one-off reader (the render verb) would otherwise take the table without its last row.
    std::string table = scratch.write("t.csv", "t\n1\n2");
    auto rows = files.read(table);
    EXPECT_EQ(live_column(rows, "t"), "10 20");
    files.forget(table);

    // A first read of a file still being written waits for its writer, and reads it whole.
    files.forget(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, cut.data(), cut.size()), ssize_t(cut.size()));
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        (void)!::pwrite(fd, next.data(), next.size(), 0);
        ::close(fd);
    });
    auto waited = files.read(path);
    writer.join();
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(waited->if_array()->data, (Components{4, 5, 6}));
    files.forget(path);
}

// A table a logger appends to while it is read: a read keeps what it read, up to the length
// it read, when the file only grew meanwhile (the rows after come with the next read), so
// every read is a whole table and none is thrown away. A file written afresh in place, each
// time longer than before, also ends longer than the read began: its bytes tell it from an
// append, and no read takes one state's first rows with another's last.
TEST_F(Live, ATableThatOnlyGrewWhileItWasReadKeepsWhatWasRead) {
    // "g,i" rows: the generation, six digits wide, and the row's number.
    constexpr size_t G = 6;
    auto table = [](int rows) {
        std::string text = "g,i\n";
        for (int i = 0; i < rows; ++i)
            text += std::string(G, '0') + "," + std::to_string(i) + "\n";
        return text;
    };
    // Whether every row of the value is of one generation and numbered from 0 on; the rows.
    auto rows_of = [](const Result<Value, Msg>& v, std::string& wrong) -> size_t {
        const MapVal* m = v ? v->if_map() : nullptr;
        const MapRead* g = m ? m->get("g") : nullptr;
        const MapRead* i = m ? m->get("i") : nullptr;
        if (!g || !i || !*g || !*i) {
            wrong = v ? "columns missing" : v.error();
            return 0;
        }
        const Numbers& gs = g->value().if_array()->data;
        const Numbers& is = i->value().if_array()->data;
        for (size_t k = 0; k < is.size(); ++k)
            if (gs[k] != gs[0] || is[k] != double(k))
                wrong = "row " + std::to_string(k) + " of another state";
        return is.size();
    };
    struct Case {
        const char* writer;
        bool in_place; // each round writes the file afresh, longer than before
    };
    for (const Case c : {Case{"a logger appending rows", false}, Case{"a rewrite in place, growing", true}}) {
        const int first_rows = 200000;
        std::string path = scratch.write("grows.csv", table(first_rows));
        // The rows of every round to come, and where each begins; a round writes its
        // generation over the first ones, which makes them differ from every other round's.
        std::string rows = table(first_rows + 100000);
        std::vector<size_t> starts;
        for (size_t at = rows.find('\n') + 1; at < rows.size(); at = rows.find('\n', at) + 1)
            starts.push_back(at);
        starts.push_back(rows.size());
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
        std::thread writer([&] {
            for (int round = 1; !stop && round < 100000; ++round, ++rounds) {
                if (c.in_place) {
                    // Emptied and written afresh in one write, as a program that saves its whole
                    // table does.
                    char g[G + 1];
                    std::snprintf(g, sizeof g, "%06d", round);
                    const size_t n = size_t(first_rows + round);
                    for (size_t k = 0; k < n; ++k)
                        std::memcpy(&rows[starts[k]], g, G);
                    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                    (void)!::write(fd, rows.data(), starts[n]);
                    ::close(fd);
                } else {
                    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    std::string row = std::string(G, '0') + "," + std::to_string(first_rows + round - 1) + "\n";
                    (void)!::write(fd, row.data(), row.size());
                    ::close(fd);
                }
                std::this_thread::sleep_for(100us);
            }
        });
        int read = 0, moved = 0;
        size_t most = 0;
        std::string wrong;
        // The reads begin once the writer is under way, and those of the logger go on until one
        // has followed it, however long a loaded machine keeps the logger from its next row.
        EXPECT_TRUE(testing::eventually([&] { return rounds > 0; }));
        const auto give_up = std::chrono::steady_clock::now() + testing::EVENTUALLY_WITHIN;
        auto more = [&](int k) {
            // A read that falls in a rewrite is rarer than one that falls in an append.
            if (k < (c.in_place ? 100 : 40))
                return true;
            return !c.in_place && most <= size_t(first_rows) && std::chrono::steady_clock::now() < give_up;
        };
        for (int k = 0; more(k) && wrong.empty(); ++k) {
            data::Reading r = data::read_as_written(path, data::LIVE_QUIET_FOR);
            if (!r.value) {
                EXPECT_TRUE(r.unsettled()) << c.writer << ": " << r.value.error();
                ++moved;
                continue;
            }
            most = std::max(most, rows_of(r.value, wrong));
            ++read;
        }
        stop = true;
        writer.join();
        EXPECT_EQ(wrong, "") << c.writer << ": " << read << " reads, " << moved << " met the file moving";
        if (!c.in_place) {
            EXPECT_EQ(moved, 0) << c.writer << ": an append never throws a read away";
            EXPECT_GT(most, size_t(first_rows)) << c.writer << ": the reads follow the logger";
        }
    }
}

// What a file did after its bytes were read: only a file that grew, its bytes read still its
// first bytes, keeps the read (so does one whose times alone moved: an append seen half way,
// which a reader on a loaded machine meets); one written over in place is read again, whether
// it ends shorter, as long, or longer than before.
TEST_F(Live, OnlyAFileWhoseBytesReadStillLeadItGrew) {
    const std::string text = "t,p\n1,1300\n2,1400\n";
    struct Case {
        const char* what;
        std::function<void(int fd)> change;
        data::Since since;
    };
    auto put = [](int fd, const std::string& bytes, off_t at) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    };
    const Case cases[] = {
        {"nothing", [](int) {}, data::Since::Stood},
        {"a row appended", [&](int fd) { put(fd, "3,1500\n", off_t(text.size())); }, data::Since::Grew},
        {"a field written over, as long", [&](int fd) { put(fd, "9", 4); }, data::Since::Moved},
        {"a field written over and a row appended",
         [&](int fd) {
             put(fd, "9", 4);
             put(fd, "3,1500\n", off_t(text.size()));
         },
         data::Since::Moved},
        {"the last byte written over and a row appended",
         [&](int fd) {
             put(fd, ";", off_t(text.size() - 1));
             put(fd, "3,1500\n", off_t(text.size()));
         },
         data::Since::Moved},
        {"cut short", [](int fd) { ASSERT_EQ(::ftruncate(fd, 4), 0); }, data::Since::Moved},
        // A write moves the times before the length: a logger's append seen half way. The
        // bytes read still lead the file, so the read stands.
        {"the times alone", [](int fd) { ASSERT_EQ(::futimens(fd, nullptr), 0); }, data::Since::Grew},
        // A change of its status alone is no write, and tells nothing of its bytes.
        {"its status alone", [](int fd) { ASSERT_EQ(::fchmod(fd, 0600), 0); }, data::Since::Moved},
    };
    for (const Case& c : cases) {
        std::string path = scratch.write("t.csv", text);
        aged_back(path);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat before {};
        ASSERT_EQ(::fstat(fd, &before), 0);
        int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        c.change(writer);
        ::close(writer);
        EXPECT_EQ(data::since_read(fd, before, text), c.since) << c.what;
        ::close(fd);
    }
}

// Drops the right to take a lease on any file from this thread while it lives: the thread then
// probes another user's file as that user's peers do. Only root holds the right to drop.
class WithoutLeaseRight {
public:
    WithoutLeaseRight() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
        less[0].effective &= ~(1u << CAP_LEASE);
        dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
    }
    ~WithoutLeaseRight() {
        if (dropped_)
            (void)::syscall(SYS_capset, &header_, saved_);
    }
    bool dropped() const { return dropped_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// Another user's logger pausing mid-row: whether a program holds that user's file open for
// writing cannot be told, so its last line without a line end is never a row, however long
// ago the file was modified; nothing is awaited (a read once it has settled gives no more,
// and the file's next change is read as any is). The same file of one's own is read whole.
TEST_F(Live, ALastLineWithoutItsEndIsNeverARowWhereTheWritersCannotBeTold) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file of another user's is made only by root";
    std::string path = scratch.write("theirs.csv", "t,p\n1,1300\n2,1");
    ASSERT_EQ(::chmod(path.substr(0, path.rfind('/')).c_str(), 0755), 0);
    aged_back(path);
    EXPECT_EQ(live_column(data::read_as_written(path, data::LIVE_QUIET_FOR).value, "p"), "13000 10")
        << "one's own file, which no program holds";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    aged_back(path);
    WithoutLeaseRight peer;
    ASSERT_TRUE(peer.dropped());
    data::Reading r = data::read_as_written(path, data::LIVE_QUIET_FOR);
    EXPECT_EQ(live_column(r.value, "p"), "13000");
    EXPECT_EQ(r.awaits, data::Awaits::Nothing);
    // The plain read takes the file as it stands.
    EXPECT_EQ(live_column(data::read(path), "p"), "13000 10");
}

// A disk that shows the file as it stands but answers its clock with the moment the file was
// last modified (the file was written just now), or, once it has looked once, a later change
// time at every look (the file changes under every read).
class SeenDisk : public disk::Disk {
public:
    enum class Shows { JustWritten, ChangingUnderTheRead };
    explicit SeenDisk(Shows shows) : shows_(shows) {}
    int looks = 0;

    int stat(int fd, struct stat& st) override {
        const int r = Disk::stat(fd, st);
        if (r == 0 && shows_ == Shows::ChangingUnderTheRead)
            st.st_ctim.tv_sec += looks;
        if (r == 0)
            modified_ = st.st_mtim;
        ++looks;
        return r;
    }
    std::chrono::nanoseconds now() override {
        return shows_ == Shows::JustWritten
                   ? std::chrono::seconds(modified_.tv_sec) + std::chrono::nanoseconds(modified_.tv_nsec)
                   : Disk::now();
    }

private:
    Shows shows_;
    struct timespec modified_ {};
};

// A live read looks at the file's state and the clock through the disk it is given, and a
// record of reads hands its disk to every look: a long-quiet table whose last line has no end
// reads whole through the system's disk, but as written a moment ago, or changed under the
// read, through a disk that shows it so.
TEST_F(Live, AReadLooksAtTheFileAndTheClockThroughItsDisk) {
    std::string path = scratch.write("log.csv", "t,p\n1,990.5\n2,99");
    aged_back(path);
    EXPECT_EQ(live_column(data::read_as_written(path, data::LIVE_QUIET_FOR).value, "p"), "9905 990");

    SeenDisk just_written(SeenDisk::Shows::JustWritten);
    data::Reading r = data::read_as_written(path, data::LIVE_QUIET_FOR, just_written);
    EXPECT_EQ(live_column(r.value, "p"), "9905");
    EXPECT_EQ(r.awaits, data::Awaits::Quiet);
    EXPECT_GT(just_written.looks, 0);
    EXPECT_GT(data::awaited_in(path, data::Awaits::Quiet, data::LIVE_QUIET_FOR, just_written), 0ns);
    EXPECT_EQ(data::awaited_in(path, data::Awaits::Quiet, data::LIVE_QUIET_FOR), 0ns);

    SeenDisk changing(SeenDisk::Shows::ChangingUnderTheRead);
    data::Reading moved = data::read_as_written(path, data::LIVE_QUIET_FOR, changing);
    EXPECT_FALSE(moved.value.ok());
    EXPECT_EQ(moved.awaits, data::Awaits::Quiet);

    // The record keeps the last whole value read through its disk, and through the same disk
    // sees the file still being written: it is not due to be read again.
    SeenDisk kept_disk(SeenDisk::Shows::JustWritten);
    data::LiveFiles files(kept_disk);
    EXPECT_EQ(live_column(files.read(path), "p"), "9905");
    EXPECT_TRUE(files.awaits_settle(path));
    EXPECT_FALSE(files.read_again_due(path));
    data::LiveFiles system_files;
    EXPECT_EQ(live_column(system_files.read(path), "p"), "9905 990");
}

// A file its writer keeps from being read is timed by the disk's steady clock, not the
// system's: held up since the disk's moment, it is said once the disk's clock has run on by
// `HELD_UP_SAID_AFTER`, however little real time passed.
TEST_F(Live, AFileHeldUpIsTimedByItsDisksClock) {
    // Its steady clock stands a year on from its start, and moves only by its waits; once told,
    // it shows the file changing under every read.
    class StillClock : public disk::Disk {
    public:
        std::chrono::nanoseconds at = std::chrono::hours(24 * 365);
        bool changing = false;
        int stat(int fd, struct stat& st) override {
            const int r = Disk::stat(fd, st);
            if (r == 0 && changing)
                st.st_ctim.tv_sec += ++looks_;
            return r;
        }
        std::chrono::nanoseconds steady() override { return at; }
        void pause(std::chrono::nanoseconds how_long) override { at += how_long; }

    private:
        int looks_ = 0;
    };
    const std::string path = scratch.write("log.csv", "t,p\n1,2\n");
    aged_back(path);
    StillClock disk;
    data::LiveFiles files(disk);
    ASSERT_TRUE(files.read(path));
    disk.changing = true;
    EXPECT_TRUE(files.read(path)) << "the last whole value stands";
    using Moment = std::chrono::steady_clock::time_point;
    const Moment since(disk.at);
    ASSERT_EQ(files.held_up(since, 0ns).size(), 1u);
    EXPECT_TRUE(files.held_up(since + data::HELD_UP_SAID_AFTER - 1ns).empty());
    EXPECT_EQ(files.held_up(since + data::HELD_UP_SAID_AFTER).size(), 1u);
}

// A disk on a file system that keeps no leases: whether a program holds a file open for
// writing cannot be told, and only a writer's lock says it is held.
class NoLeases : public disk::Disk {
public:
    int lease(int, bool) override {
        errno = EINVAL;
        return -1;
    }
};

// A read and its look again judge a file held for writing by the one rule: another program
// that holds it open for writing, or holds a writer's lock on it, holds it; a reader's lock,
// however exclusive, does not. The read of a long-quiet table whose last line has no end
// leaves that line out and awaits the writer's letting go exactly when the look again then
// waits for it, through a disk that keeps leases and through one that keeps none.
TEST_F(Live, AReadAndItsLookAgainJudgeAFileHeldForWritingAlike) {
    using settle::Writing;
    enum class Lock { None, Flock, SharedFlock, ReadLock, WriteLock };
    struct Case {
        const char* what;
        int flags;      // how the other program opens the file; -1 when none does
        Lock lock;      // the lock it takes: a flock(2), or an open file's record lock
        Writing leases;    // held, judged through a disk that keeps leases
        Writing no_leases; // and through one that keeps none
    };
    const Case cases[] = {
        {"no other program", -1, Lock::None, Writing::No, Writing::Unknown},
        {"a reader without a lock", O_RDONLY, Lock::None, Writing::No, Writing::Unknown},
        {"a reader's exclusive flock", O_RDONLY, Lock::Flock, Writing::No, Writing::Unknown},
        {"a reader's shared flock", O_RDONLY, Lock::SharedFlock, Writing::No, Writing::Unknown},
        {"a reader's read lock", O_RDONLY, Lock::ReadLock, Writing::No, Writing::Unknown},
        {"a writer without a lock", O_WRONLY, Lock::None, Writing::Yes, Writing::Unknown},
        {"a writer's exclusive flock (as the HDF5 library takes)", O_RDWR, Lock::Flock, Writing::Yes, Writing::Unknown},
        {"a writer's write lock", O_RDWR, Lock::WriteLock, Writing::Yes, Writing::Yes},
    };
    const std::string path = scratch.write("log.csv", "t,p\n1,1300\n2,1");
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool keeps = settle::writers_of(disk::system_disk(), fd) != settle::Writers::Unknown;
        ::close(fd);
        if (!keeps)
            GTEST_SKIP() << "the temporary folder keeps no leases";
    }
    NoLeases no_leases;
    for (const Case& c : cases) {
        int other = c.flags < 0 ? -1 : ::open(path.c_str(), c.flags | O_CLOEXEC);
        if (c.lock == Lock::Flock || c.lock == Lock::SharedFlock) {
            ASSERT_EQ(::flock(other, (c.lock == Lock::Flock ? LOCK_EX : LOCK_SH) | LOCK_NB), 0) << c.what;
        } else if (c.lock != Lock::None) {
            struct flock range {};
            range.l_type = c.lock == Lock::WriteLock ? F_WRLCK : F_RDLCK;
            range.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &range), 0) << c.what;
        }
        aged_back(path);
        for (bool leases : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (leases ? ", a disk that keeps leases" : ", one that keeps none"));
            disk::Disk& d = leases ? disk::system_disk() : no_leases;
            const Writing held = leases ? c.leases : c.no_leases;
            const data::Reading r = data::read_as_written(path, data::LIVE_QUIET_FOR, d);
            EXPECT_EQ(live_column(r.value, "p"), held == Writing::No ? "13000 10" : "13000");
            EXPECT_EQ(r.awaits, held == Writing::Yes ? data::Awaits::LetGo : data::Awaits::Nothing);
            EXPECT_EQ(data::awaited_in(path, data::Awaits::LetGo, data::LIVE_QUIET_FOR, d),
                      held == Writing::Yes ? std::chrono::nanoseconds(settle::LOOK_AGAIN) : 0ns);
        }
        if (other >= 0)
            ::close(other);
    }
}

// A disk whose opens and reads fail as a failing device's do, and that counts them.
class FailingDisk : public disk::Disk {
public:
    enum class Fails { Open, Read };
    explicit FailingDisk(Fails fails) : fails_(fails) {}
    int opens = 0, reads = 0;
    int open(int dirfd, const char* name, int flags, unsigned mode) override {
        ++opens;
        if (fails_ == Fails::Open) {
            errno = EIO;
            return -1;
        }
        return Disk::open(dirfd, name, flags, mode);
    }
    long read(int, void*, std::size_t, std::int64_t) override {
        ++reads;
        errno = EIO;
        return -1;
    }

private:
    Fails fails_;
};

// A live read opens and reads the file only through its disk, a table and an array alike, and
// so does its look again: a disk that fails there fails the read in the disk's words.
TEST_F(Live, AReadOpensAndReadsTheFileThroughItsDisk) {
    const std::string table = scratch.write("log.csv", "t,p\n1,2\n");
    const std::string array = scratch.write("a.npy", npy_bytes(npy_dict("<f8", "(2,)"), raw<double>({1, 2})));
    aged_back(table);
    for (const std::string& path : {table, array}) {
        SCOPED_TRACE(path);
        for (auto fails : {FailingDisk::Fails::Open, FailingDisk::Fails::Read}) {
            FailingDisk d(fails);
            const data::Reading r = data::read_as_written(path, data::LIVE_QUIET_FOR, d);
            ASSERT_FALSE(r.value.ok());
            EXPECT_EQ(r.value.error(), path + ": " + std::strerror(EIO));
            EXPECT_EQ(d.opens, 1);
            EXPECT_EQ(d.reads, fails == FailingDisk::Fails::Read ? 1 : 0);
        }
    }
    FailingDisk d(FailingDisk::Fails::Open);
    EXPECT_EQ(data::awaited_in(table, data::Awaits::LetGo, data::LIVE_QUIET_FOR, d),
              std::chrono::nanoseconds(data::LIVE_QUIET_FOR))
        << "a file that does not open waits the whole quiet period";
    EXPECT_EQ(d.opens, 1);
}

} // namespace
} // namespace glimmer
