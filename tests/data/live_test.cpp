// Data files read while another program writes them: a table's unfinished last row, a read
// the file changed under, and the last whole value kept while a file is being written.
#include "data/live.h"
#include "data/read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/data/fixtures.h"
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
        EXPECT_EQ(r.unsettled, c.unsettled) << c.text << " held " << c.held << " aged " << c.aged;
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
            if (!r.unsettled)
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
        const Components& ts = t->value().if_array()->data;
        const Components& ps = p->value().if_array()->data;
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
    auto first = data::read_live(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->if_array()->data, (Components{1, 2, 3}));
    EXPECT_FALSE(data::awaits_settle(path));

    // Rewritten in place, half-way: the writer still holds it.
    {
        scratch.write("a.npy", cut);
        HeldForWriting writer(path);
        aged_back(path);
        auto during = data::read_live(path);
        ASSERT_TRUE(during) << during.error();
        EXPECT_EQ(during->if_array()->data, (Components{1, 2, 3}));
        EXPECT_TRUE(data::awaits_settle(path));
    }
    // Let go of, and settled as it is: its failure is the file's.
    aged_back(path);
    auto settled = data::read_live(path);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), path + ": the file holds 16 byte(s) of data where the shape asks for 24");
    EXPECT_FALSE(data::awaits_settle(path));

    // A first read of a table whose last line was written a moment ago waits for it to settle:
    // a one-off reader (the render verb) would otherwise take the table without its last row.
    std::string table = scratch.write("t.csv", "t\n1\n2");
    auto rows = data::read_live(table);
    EXPECT_EQ(live_column(rows, "t"), "10 20");
    data::forget_live(table);

    // A first read of a file still being written waits for its writer, and reads it whole.
    data::forget_live(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, cut.data(), cut.size()), ssize_t(cut.size()));
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        (void)!::pwrite(fd, next.data(), next.size(), 0);
        ::close(fd);
    });
    auto waited = data::read_live(path);
    writer.join();
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(waited->if_array()->data, (Components{4, 5, 6}));
    data::forget_live(path);
}

} // namespace
} // namespace glimmer
