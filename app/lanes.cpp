// The render verb's frame drawing: rendering, read-back and PNG encoding, on the loop's
// thread or on lanes. Each lane owns its `FrameTarget` (targets and mesh pass), so lanes
// share nothing but the queue.
#include "app/lanes.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "paint/frame_target.h"
#include "paint/offscreen.h"
#include "platform/png.h"

namespace glimmer::render {
namespace {

namespace fs = std::filesystem;

// Zero padding to six digits keeps the names in frame order when sorted as text: stem "plot" and
// frame 42 give "plot-000042.png". From frame 1000000 on the number simply grows wider.
std::string frame_name(const std::string& stem, uint64_t k) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(k));
    return stem + "-" + digits + ".png";
}

Made make_frame(offscreen::FrameTarget& target, const Setup& setup, Job& job, std::vector<uint8_t>&& bytes) {
    Made m;
    Status<> rendered =
        offscreen::render_painted(target, job.painted, setup.width, setup.height, setup.height, bytes);
    // The painted frame is let go here, so its memory is not held through the encoding or while
    // the result waits to be taken.
    job.painted = {};
    if (!rendered.ok()) {
        m.status = std::move(rendered).error();
        return m;
    }
    if (!setup.dir) {
        m.bytes = std::move(bytes);
        return m;
    }
    const fs::path path = setup.dir->dir / frame_name(setup.dir->stem, job.k);
    Result<file::Staged> encoded =
        file::stage(path, [&](int fd) { return png::write_rgba(fd, setup.width, setup.height, bytes); });
    // The encoder has finished reading by now, so the buffer goes back whether or not the file was
    // written.
    m.bytes = std::move(bytes);
    if (encoded.ok())
        m.encoded = std::move(encoded).value();
    else
        m.status = Error(encoded.error().cause()).context("could not write " + path.string());
    return m;
}

} // namespace

Drawer::Drawer(const Setup& setup) : setup_(setup), target_(std::make_unique<offscreen::FrameTarget>()) {}

Drawer::~Drawer() = default;

// An allocation failure becomes an ordinary result, because an exception leaving a lane's thread
// would end the whole process.
Made Drawer::make(Job& job, std::vector<uint8_t>&& bytes) {
    try {
        return make_frame(*target_, setup_, job, std::move(bytes));
    } catch (const std::bad_alloc&) {
        Made m;
        m.status = Error("out of memory drawing a frame");
        return m;
    }
}

// What the lanes share with the loop's thread, and the lanes themselves.
struct Lanes::Shared {
    Setup setup;
    // Guards `jobs`, `made`, `spare` and `stop`. `setup` is read without it, being fixed before
    // the first lane starts.
    std::mutex mu;
    std::condition_variable wake, done;
    std::deque<Job> jobs;
    // Keyed by frame number because lanes may finish out of order.
    std::map<uint64_t, Made> made;
    std::vector<std::vector<uint8_t>> spare;
    bool stop = false;
    std::vector<std::thread> threads;

    void work() {
        Drawer drawer(setup);
        std::vector<uint8_t> own; // a PNG lane's bytes stay with it
        for (;;) {
            Job job;
            std::vector<uint8_t> bytes;
            {
                std::unique_lock lock(mu);
                // `stop` is tested before the queue, so jobs still waiting at shutdown are dropped
                // undrawn.
                wake.wait(lock, [&] { return stop || !jobs.empty(); });
                if (stop)
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
                if (!setup.dir && !spare.empty()) {
                    bytes = std::move(spare.back());
                    spare.pop_back();
                }
            }
            // Drawing runs with the lock released; holding it would make the lanes take turns.
            Made m = drawer.make(job, setup.dir ? std::move(own) : std::move(bytes));
            if (setup.dir)
                own = std::move(m.bytes);
            {
                std::lock_guard lock(mu);
                made[job.k] = std::move(m);
            }
            // Callers may be waiting for different frames, so all are woken and each tests for its
            // own.
            done.notify_all();
        }
    }
};

Lanes::Lanes(size_t count, const Setup& setup) : shared_(std::make_unique<Shared>()) {
    shared_->setup = setup;
    // A refused thread ends the loop, and the lanes already started stay in service.
    try {
        for (size_t i = 0; i < count; ++i)
            shared_->threads.emplace_back([s = shared_.get()] { s->work(); });
    } catch (const std::system_error&) {
    }
}

Lanes::~Lanes() {
    {
        // Set under the lock, or a lane between testing its condition and falling asleep could
        // miss the wake-up.
        std::lock_guard lock(shared_->mu);
        shared_->stop = true;
    }
    shared_->wake.notify_all();
    // The lanes hold a plain pointer to `Shared`, so they must all have returned before it is
    // freed.
    for (std::thread& t : shared_->threads)
        t.join();
}

size_t Lanes::size() const { return shared_->threads.size(); }

void Lanes::submit(Job job) {
    {
        std::lock_guard lock(shared_->mu);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_one();
}

void Lanes::recycle(std::vector<uint8_t> bytes) {
    std::lock_guard lock(shared_->mu);
    shared_->spare.push_back(std::move(bytes));
}

// Each frame must have been submitted and can be taken once, as its entry is erased; otherwise, or
// with no lanes, this waits forever.
Made Lanes::take(uint64_t k) {
    std::unique_lock lock(shared_->mu);
    shared_->done.wait(lock, [&] { return shared_->made.count(k) > 0; });
    Made m = std::move(shared_->made[k]);
    shared_->made.erase(k);
    return m;
}

} // namespace glimmer::render
