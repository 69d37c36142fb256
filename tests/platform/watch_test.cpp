// The file watcher, on real directories: what it reports, what it leaves out, and how it
// ends when dropped.
#include "platform/watch.h"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace glimmer::watch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the handler saw, shared with the watcher's thread.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<fs::path> paths;
    // The paths of rescan events; an empty path for one that names none.
    std::vector<fs::path> rescans;
    int errors = 0;

    void add(Result<Event> r) {
        std::lock_guard lock(mu);
        if (!r)
            ++errors;
        else if (r->rescan)
            rescans.push_back(r->paths.empty() ? fs::path() : r->paths.front());
        else
            for (auto& p : r->paths)
                paths.push_back(p);
        cv.notify_all();
    }
    bool wait_for_rescan(const fs::path& p, std::chrono::milliseconds patience = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, patience, [&] { return std::find(rescans.begin(), rescans.end(), p) != rescans.end(); });
    }
    // Waits until some path equals `p`.
    bool wait_for(const fs::path& p, std::chrono::milliseconds patience = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, patience, [&] {
            for (auto& q : paths)
                if (q == p)
                    return true;
            return false;
        });
    }
    bool has(const fs::path& p) {
        std::lock_guard lock(mu);
        for (auto& q : paths)
            if (q == p)
                return true;
        return false;
    }
};

class Dir {
public:
    Dir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("glimmer-watch-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_ / "sub");
        path_ = fs::canonical(path_);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }

private:
    fs::path path_;
};

std::unique_ptr<Watcher> watching(const Dir& dir, std::shared_ptr<Seen> seen) {
    auto w = Watcher::make([seen](Result<Event> r) { seen->add(std::move(r)); });
    EXPECT_TRUE(w.ok());
    if (!w.ok())
        return nullptr;
    EXPECT_TRUE((*w)->watch(dir.path()).ok());
    return std::move(w).value();
}

TEST(Watcher, ReportsWritesRenamesAndRemovalsOfTheDirectorysEntries) {
    Dir dir;
    auto seen = std::make_shared<Seen>();
    auto w = watching(dir, seen);
    ASSERT_TRUE(w);

    dir.write("doc.q", "x = 1\n");
    EXPECT_TRUE(seen->wait_for(dir.path() / "doc.q"));

    // An editor's save: a temporary file renamed over the document.
    dir.write(".doc.q.tmp", "x = 2\n");
    fs::rename(dir.path() / ".doc.q.tmp", dir.path() / "other.q");
    EXPECT_TRUE(seen->wait_for(dir.path() / "other.q"));
    EXPECT_TRUE(seen->has(dir.path() / ".doc.q.tmp"));

    fs::remove(dir.path() / "other.q");
    fs::create_directory(dir.path() / "marker");
    EXPECT_TRUE(seen->wait_for(dir.path() / "marker"));
    EXPECT_EQ(seen->errors, 0);
}

TEST(Watcher, DoesNotLookIntoSubdirectories) {
    Dir dir;
    auto seen = std::make_shared<Seen>();
    auto w = watching(dir, seen);
    ASSERT_TRUE(w);
    dir.write("sub/inner.q", "x = 1\n");
    // A change after the inner one, so that once it is seen the inner one would have been too.
    dir.write("outer.q", "x = 1\n");
    ASSERT_TRUE(seen->wait_for(dir.path() / "outer.q"));
    EXPECT_FALSE(seen->has(dir.path() / "sub" / "inner.q"));
    EXPECT_FALSE(seen->has(dir.path() / "inner.q"));
}

TEST(Watcher, RefusesAMissingDirectory) {
    auto w = Watcher::make([](Result<Event>) {});
    ASSERT_TRUE(w.ok());
    Status<> s = (*w)->watch("/nonexistent/glimmer/dir");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find("watch /nonexistent/glimmer/dir"), std::string::npos) << s.error().text();
}

TEST(Watcher, DroppingItEndsItsThreadAndReleasesTheHandler) {
    Dir dir;
    auto seen = std::make_shared<Seen>();
    {
        auto w = watching(dir, seen);
        ASSERT_TRUE(w);
        EXPECT_EQ(seen.use_count(), 2);
        dir.write("a.q", "1");
        ASSERT_TRUE(seen->wait_for(dir.path() / "a.q"));
    }
    // The handler (and the share it held) went with the watcher: nothing is left that a
    // later change could call, which the count of shares shows without waiting for one.
    EXPECT_EQ(seen.use_count(), 1);
    std::size_t before;
    {
        std::lock_guard lock(seen->mu);
        before = seen->paths.size();
    }
    dir.write("b.q", "2");
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->paths.size(), before);
}

// A folder removed or moved away and made again (a checkout, a generator) is watched again
// once it is back, with a rescan for what changed meanwhile; a folder moved away is not
// reported under its old path.
TEST(Watcher, AFolderThatGoesAndComesBackIsWatchedAgain) {
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "removed");
        Dir dir;
        fs::create_directories(dir.path() / "sub" / "deep");
        const fs::path deep = dir.path() / "sub" / "deep";
        auto seen = std::make_shared<Seen>();
        auto w = Watcher::make([seen](Result<Event> r) { seen->add(std::move(r)); });
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE((*w)->watch(deep).ok());
        dir.write("sub/deep/a.q", "1");
        ASSERT_TRUE(seen->wait_for(deep / "a.q"));

        if (moved) {
            fs::rename(deep, dir.path() / "sub" / "old");
        } else {
            // Two levels go and come back: the parent first, then the folder itself.
            fs::remove_all(dir.path() / "sub");
            std::this_thread::sleep_for(20ms);
            fs::create_directory(dir.path() / "sub");
            std::this_thread::sleep_for(20ms);
        }
        fs::create_directory(deep);
        ASSERT_TRUE(seen->wait_for_rescan(deep));
        dir.write("sub/deep/b.q", "2");
        EXPECT_TRUE(seen->wait_for(deep / "b.q"));
        if (moved) {
            dir.write("sub/old/c.q", "3");
            dir.write("sub/deep/d.q", "4");
            ASSERT_TRUE(seen->wait_for(deep / "d.q"));
            EXPECT_FALSE(seen->has(deep / "c.q"));
        }
        EXPECT_EQ(seen->errors, 0);
    }
}

// Events the system could not queue are reported as a rescan, not lost without a word.
TEST(Watcher, AnOverflowOfTheQueueIsARescan) {
    long limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit <= 0 || limit > 200000)
        GTEST_SKIP() << "the system's event queue is not bounded here";
    Dir dir;
    // The handler holds the watcher's thread at its first event while the queue fills.
    auto seen = std::make_shared<Seen>();
    auto gate = std::make_shared<std::promise<void>>();
    auto held = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    auto w = Watcher::make([seen, open, held, first = std::make_shared<std::once_flag>()](Result<Event> r) {
        std::call_once(*first, [&] { held->set_value(); });
        open.wait();
        seen->add(std::move(r));
    });
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->watch(dir.path()).ok());
    dir.write("a.q", "1");
    dir.write("b.q", "1");
    held->get_future().wait();
    const std::string a = (dir.path() / "a.q").string(), b = (dir.path() / "b.q").string();
    for (long i = 0; i <= limit; ++i)
        ::chmod((i % 2 ? a : b).c_str(), i % 4 < 2 ? 0644 : 0664);
    gate->set_value();
    EXPECT_TRUE(seen->wait_for_rescan(fs::path()));
    EXPECT_EQ(seen->errors, 0);
}

TEST(Watcher, ManyWatchersComeAndGoWithoutLeakingDescriptors) {
    Dir dir;
    auto count_fds = [] {
        std::size_t n = 0;
        for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    };
    const std::size_t before = count_fds();
    for (int i = 0; i < 50; ++i) {
        auto w = Watcher::make([](Result<Event>) {});
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE((*w)->watch(dir.path()).ok());
    }
    EXPECT_EQ(count_fds(), before);
}

} // namespace
} // namespace glimmer::watch
