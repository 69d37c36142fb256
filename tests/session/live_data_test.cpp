// Data files that other programs write while a session shows them: an HDF5 file rewritten in
// place by its library, a table a logger holds open and writes field by field, a .npy file
// rewritten in place. Polled as a window polls them, every value the session lands is one
// whole state of the file, and none is a failure.
#include "session/loader.h"
#include "session/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "data/live.h"
#include "tests/fixtures/data_writers.h"
#include "tests/fixtures/eventually.h"
#include "tests/session/fixture.h"
#include "value/map.h"

namespace glimmer::session {
namespace {

using namespace std::chrono_literals;
using testing::DocDir;
using testing::opened;

// The number every element of a Real array holds; none when they differ.
std::optional<double> one_number(const Value& v) {
    const auto* a = v.if_array();
    if (!a || a->data.size() != 32)
        return std::nullopt;
    for (double x : a->data)
        if (x != a->data[0])
            return std::nullopt;
    return a->data[0];
}

// What each writer's document shows as `v`, and the state a whole value of it names; none
// when the value is torn.
struct LiveShown {
    const char* document;
    std::function<std::optional<double>(const Value&)> state;
};

const LiveShown LIVE_SHOWN[] = {
    {"t = load(\"run.h5\")\nv = [t[\"k\"], t[\"y\"][0]]\n",
     [](const Value& v) -> std::optional<double> {
         const auto* list = v.if_list();
         if (!list || list->size() != 2 || !(*list)[0].if_int() || !(*list)[1].if_real())
             return std::nullopt;
         double k = double(*(*list)[0].if_int());
         return std::abs(*(*list)[1].if_real() * 10 - k) < 1e-9 ? std::optional<double>(k) : std::nullopt;
     }},
    {"v = load(\"log.csv\")\n",
     [](const Value& v) -> std::optional<double> {
         const MapVal* m = v.if_map();
         const MapRead* t = m ? m->get("t") : nullptr;
         const MapRead* p = m ? m->get("p") : nullptr;
         if (!t || !p || !*t || !*p)
             return std::nullopt;
         const Numbers& ts = t->value().if_array()->data;
         const Numbers& ps = p->value().if_array()->data;
         if (ts.size() != ps.size())
             return std::nullopt;
         for (size_t i = 0; i < ts.size(); ++i)
             if (ps[i] != 1000 + ts[i])
                 return std::nullopt;
         return double(ts.size());
     }},
    {"v = load(\"a.npy\")\n", one_number},
};

TEST(LiveData, EveryLandedValueIsOneWholeStateOfAFileBeingWritten) {
    const std::vector<testing::DataWriter> writers = testing::data_writers();
    ASSERT_EQ(writers.size(), std::size(LIVE_SHOWN));
    for (size_t i = 0; i < writers.size(); ++i) {
        const testing::DataWriter& w = writers[i];
        const LiveShown& shown = LIVE_SHOWN[i];
        DocDir dir;
        const std::string path = (dir / w.file).string();
        w.first(path);
        auto d = opened(dir.write("doc.q", shown.document));
        ASSERT_TRUE(d) << w.name;
        Session& s = d->session();

        std::optional<testing::WritingInBackground> writing(std::in_place, w, path);
        std::set<double> states;
        int frames = 0;
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            s.poll_watches();
            ASSERT_TRUE(d->land().ok());
            auto r = d->named("v");
            ASSERT_TRUE(r) << w.name;
            ASSERT_TRUE(r->is_value()) << w.name << ": " << eval::debug_text(*r);
            auto state = shown.state(r->value());
            ASSERT_TRUE(state) << w.name << " shows a torn value: " << eval::debug_text(*r);
            states.insert(*state);
            ++frames;
            std::this_thread::sleep_for(10ms);
        }
        writing.reset();
        EXPECT_GE(states.size(), 3u) << w.name << ": the value follows the writer (" << frames << " frames)";
    }
}

// A read made while the file was being written is made again once the file has settled,
// though nothing about the file changed since: a table whose writer left its last line
// without a line end shows that line as a row then.
// A disk whose wall clock stands at one moment, whose waits take no time, and that notes the
// paths it is asked about.
class StoppedClockDisk : public Disk {
public:
    explicit StoppedClockDisk(std::chrono::nanoseconds at) : at_(at) {}
    std::set<std::string> opened, looked_at;
    int open(int dirfd, const char* name, int flags, unsigned mode) override {
        note(opened, name);
        return Disk::open(dirfd, name, flags, mode);
    }
    int stat_path(const char* path, struct stat& st) override {
        note(looked_at, path);
        return Disk::stat_path(path, st);
    }
    std::chrono::nanoseconds now() override { return at_; }
    std::chrono::nanoseconds steady() override { return Disk::steady() + std::chrono::nanoseconds(paused_.load()); }
    void pause(std::chrono::nanoseconds how_long) override { paused_ += how_long.count(); }

private:
    void note(std::set<std::string>& into, const char* name) {
        std::lock_guard lock(mu_);
        into.insert(name);
    }
    std::mutex mu_;
    std::chrono::nanoseconds at_;
    std::atomic<std::int64_t> paused_{0};
};

// The disk chosen when a document is opened is the one its data reads, their judgement of a
// file's age and the polls of its data files go through: a table long left alone, whose last
// line has no end, reads whole by the system's clock, but by a disk whose clock stands at the
// moment the file was written, that line is still being written.
TEST(LiveData, TheDiskChosenAtOpenIsTheOneTheDataReadsGoThrough) {
    DocDir dir;
    const std::string path = dir.write("log.csv", "t,p\n1,1001\n2,1002").string();
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 10;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    const std::filesystem::path doc = dir.write("doc.q", "v = load(\"log.csv\")\nn = len(v[\"t\"])\n");
    {
        auto d = opened(doc);
        ASSERT_TRUE(d);
        EXPECT_EQ(testing::named(*d, "n"), "Value(Int(2))") << "long left alone";
    }
    StoppedClockDisk disk(std::chrono::seconds(t[0].tv_sec) + std::chrono::nanoseconds(t[0].tv_nsec));
    session::Options options;
    options.live = false;
    options.disk = &disk;
    auto d = opened(doc, options);
    ASSERT_TRUE(d);
    EXPECT_EQ(testing::named(*d, "n"), "Value(Int(1))") << "written this moment, by the disk's clock";
    EXPECT_TRUE(d->session().loader().live_files()->awaits_settle(path));
    d->session().poll_watches();
    EXPECT_TRUE(disk.opened.count(path)) << "the data read opens the file through the disk";
    EXPECT_TRUE(disk.opened.count(doc.string())) << "and so does the document's read";
    EXPECT_TRUE(disk.looked_at.count(path)) << "the polls look at the file through it";
}

TEST(LiveData, AReadOfAFileBeingWrittenIsMadeAgainOnceItHasSettled) {
    DocDir dir;
    const std::string path = dir.write("log.csv", "t,p\n1,1001\n2,1002").string();
    // Its writer holds it while the document loads, and then lets it go as it stands.
    testing::writers::LoggerFd writer;
    writer.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    auto d = opened(dir.write("doc.q", "v = load(\"log.csv\")\nn = len(v[\"t\"])\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    EXPECT_EQ(testing::named(*d, "n"), "Value(Int(1))") << "the last line is still being written";
    EXPECT_TRUE(s.loader().live_files()->awaits_settle(path));
    ::close(std::exchange(writer.fd, -1));
    testing::eventually([&] { return testing::named(*d, "n") == "Value(Int(2))"; },
                        [&] {
                            s.poll_watches();
                            (void)d->land();
                        });
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(testing::named(*d, "n"), "Value(Int(2))");
    EXPECT_FALSE(s.loader().live_files()->awaits_settle(path));
    // Read again once only. No later event would show that a second read did not come, so a
    // short wait stands in.
    const auto changes = s.loader().watches()[0].changes;
    std::this_thread::sleep_for(150ms);
    s.poll_watches();
    EXPECT_EQ(s.loader().watches()[0].changes, changes);
}

// A writer that keeps a data file from being read (it holds the file locked and writes to it
// more often than the quiet period) has its file and the reason said in the facts once it has
// kept it so for a while; the value shown meanwhile is the last whole one. Once the writer
// pauses, the file is read and nothing more is said.
TEST(LiveData, AWriterThatKeepsAFileFromBeingReadIsSaid) {
    DocDir dir;
    const std::string path = (dir / "run.h5").string();
    testing::writers::h5_round(path, 1, true);
    auto d = opened(dir.write("doc.q", "t = load(\"run.h5\")\nk = t[\"k\"]\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    ASSERT_EQ(testing::named(*d, "k"), "Value(Int(1))");

    testing::writers::h5_round(path, 2, false);
    int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // Touched every 50 ms, as a writer busy with it: never quiet for long enough.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            (void)::futimens(holder, nullptr);
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        s.poll_watches();
        (void)d->land();
        std::this_thread::sleep_for(20ms);
    }
    s.poll_watches();
    std::string said = s.facts().waiting;
    std::string shown = testing::named(*d, "k");
    stop = true;
    busy.join();
    ::close(holder);
    EXPECT_TRUE(said.starts_with(path + ": ")) << said;
    EXPECT_NE(said.find("its writer holds it locked"), std::string::npos) << said;
    EXPECT_EQ(shown, "Value(Int(1))") << "the last whole value stands";

    testing::eventually([&] { return testing::named(*d, "k") == "Value(Int(2))"; },
                        [&] {
                            s.poll_watches();
                            (void)d->land();
                        });
    s.poll_watches();
    EXPECT_EQ(s.facts().waiting, "");
}

} // namespace
} // namespace glimmer::session
