// The frame loop of the `render` verb.
//
// The main thread steps the clock, settles the walk, builds the scene of `main` and paints
// it into a vector scene: everything that reads the session or the text contexts. Rendering
// the scene, the mesh pass, the read-back and the PNG encoding of a frame read nothing but
// that frame's painted scene, so they run on lanes of their own, several frames at once.
// The main thread then commits frames strictly in order: a PNG is encoded into a hidden
// temporary file beside its name and renamed into place when its turn comes, raw bytes are
// written to standard output in turn. The files, the stream and the log's tally are what
// one frame after another would give, also when a frame fails: the frames before it are
// committed, the ones after it are thrown away.
//
// Each lane owns its `FrameTarget` (targets and mesh pass), so lanes share nothing but the queue.
// A lane draws each frame straight into a buffer that goes round (a raw frame's comes back
// once written out, a PNG lane keeps its own), so a run touches the pages of a few buffers
// once instead of faulting in fresh ones frame after frame; and a run has only as many
// lanes as `FRAME_MEMORY` holds buffers of its size.
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "app/frames.h"
#include "base/file.h"
#include "base/parallel.h"
#include "log/log.h"
#include "paint/offscreen.h"
#include "paint/paint_tree.h"
#include "platform/png.h"

namespace glimmer::render {
namespace {

namespace fs = std::filesystem;

// Writes all of `bytes` to standard output; a reader that closed the pipe gives EPIPE (the
// signal is ignored for the whole process).
Status<> write_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno(errno);
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return Unit{};
}

// A failure text without the "× " mark the painter puts before it.
std::string unmarked(const std::string& text) {
    static const std::string MARK = "× ";
    return text.rfind(MARK, 0) == 0 ? text.substr(MARK.size()) : text;
}

// Calls `f` with each failure shown inside a scene: error texts in cells and the problem
// texts of canvases.
template <class F> void for_each_failure(const paint::WinScene& scene, F&& f) {
    using paint::WinScene;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, WinScene::Text>) {
                if (v.style == paint::TextStyle::Error)
                    f(unmarked(v.text));
            } else if constexpr (std::is_same_v<T, WinScene::Block>) {
                for (const auto& row : v.rows)
                    for (const WinScene& cell : row)
                        for_each_failure(cell, f);
            } else {
                for (const std::string& p : v.problems)
                    f(p);
            }
        },
        scene.v);
}

std::string frame_name(const std::string& stem, uint64_t k) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(k));
    return stem + "-" + digits + ".png";
}

// One painted frame on its way to the sink.
struct Job {
    uint64_t k = 0;
    paint::Painted painted;
};

// What a lane made of a job.
struct Made {
    Status<> status = Unit{};
    std::vector<uint8_t> bytes;          // raw frames
    std::optional<file::Staged> encoded; // PNG frames: the file, waiting to take its name
};

struct Setup {
    uint32_t width = 0, height = 0;
    const SinkDir* dir = nullptr;
};

// Renders a painted frame on a lane's own `FrameTarget` and, for PNG frames, encodes it into a
// hidden file beside its name.
// `bytes` is room to reuse: a raw frame leaves in it, and a PNG frame hands it back in
// `Made::bytes` once encoded.
Made make_frame(offscreen::FrameTarget& target, const Setup& setup, Job& job, std::vector<uint8_t>&& bytes) {
    Made m;
    Status<> rendered =
        offscreen::render_painted(target, job.painted, setup.width, setup.height, setup.height, bytes);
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
    m.bytes = std::move(bytes);
    if (encoded.ok())
        m.encoded = std::move(encoded).value();
    else
        m.status = Error(encoded.error().cause()).context("could not write " + path.string());
    return m;
}

// The lanes: workers that take jobs in any order and leave what they made by frame
// number. At most `capacity` frames are painted and not yet committed.
class Lanes {
public:
    // As many lanes as the system gives threads for, up to `count`: a refused thread leaves
    // fewer lanes (none at worst, and the caller draws on its own thread).
    Lanes(size_t count, const Setup& setup) : setup_(setup) {
        try {
            for (size_t i = 0; i < count; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        }
    }
    size_t size() const { return threads_.size(); }
    ~Lanes() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        // Frames made and never committed leave no file behind as `made_` goes.
        for (std::thread& t : threads_)
            t.join();
    }
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    void submit(Job job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    // Hands a raw frame's bytes back once they are out, for the next frame to fill.
    void recycle(std::vector<uint8_t> bytes) {
        std::lock_guard lock(mu_);
        spare_.push_back(std::move(bytes));
    }
    // Waits for frame k.
    Made take(uint64_t k) {
        std::unique_lock lock(mu_);
        done_.wait(lock, [&] { return made_.count(k) > 0; });
        Made m = std::move(made_[k]);
        made_.erase(k);
        return m;
    }

private:
    void work() {
        offscreen::FrameTarget target;
        std::vector<uint8_t> own; // a PNG lane's bytes stay with it
        for (;;) {
            Job job;
            std::vector<uint8_t> bytes;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (stop_)
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                if (!setup_.dir && !spare_.empty()) {
                    bytes = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            Made m;
            try {
                m = make_frame(target, setup_, job, setup_.dir ? std::move(own) : std::move(bytes));
                if (setup_.dir)
                    own = std::move(m.bytes);
            } catch (const std::bad_alloc&) {
                m.status = Error("out of memory drawing a frame");
            }
            {
                std::lock_guard lock(mu_);
                made_[job.k] = std::move(m);
            }
            done_.notify_all();
        }
    }

    Setup setup_;
    std::mutex mu_;
    std::condition_variable wake_, done_;
    std::deque<Job> jobs_;
    std::map<uint64_t, Made> made_;
    std::vector<std::vector<uint8_t>> spare_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

} // namespace

size_t frame_lanes(uint32_t width, uint32_t height) {
    const uint64_t frame = uint64_t{width} * height * 4;
    // The buffers a run keeps: one per lane and one more on its way out.
    const uint64_t buffers = frame == 0 ? MOST_LANES + 1 : FRAME_MEMORY / frame;
    const size_t fit = buffers <= 2 ? 1 : static_cast<size_t>(std::min<uint64_t>(buffers - 1, MOST_LANES));
    return std::min(parallel::threads_for(MOST_LANES), fit);
}

Status<> run_frames(const Args& args, const Sink& sink, std::optional<Bound> bound, Source& source,
                    size_t lanes) {
    const auto [width, height] = args.size;
    offscreen::FrameTarget target;
    // The mesh pass's thread count, without making the pass before a frame needs it.
    log::record(log::Level::Info, offscreen::renderer_line(parallel::threads_for(8)));
    // Before any directory or buffer is made: a size the renderer cannot hold is refused.
    if (Status<> ok = offscreen::check_size(width, height); !ok.ok())
        return std::move(ok).error().context("`--size` " + std::to_string(width) + "x" +
                                             std::to_string(height) + " cannot be rendered");
    Setup setup{width, height, std::get_if<SinkDir>(&sink)};
    if (setup.dir) {
        std::error_code ec;
        fs::create_directories(setup.dir->dir, ec);
        if (ec)
            return Error(ec.message()).context("could not create " + setup.dir->dir.string());
    }
    text::FontContext fonts;
    text::LayoutContext layouts;

    lanes = std::max<size_t>(lanes, 1);
    std::optional<Lanes> pool;
    std::vector<uint8_t> room; // the bytes of the frame done on this thread, when there are no lanes
    // Commits frame k: its file takes its name, or its bytes go out; then the tally.
    auto commit = [&](uint64_t k, Made m) -> Status<> {
        if (!m.status.ok())
            return std::move(m.status);
        if (setup.dir) {
            if (Status<> ok = m.encoded->commit(); !ok.ok())
                return std::move(ok).context("could not write " + m.encoded->target().string());
        } else if (Status<> ok = write_all(m.bytes); !ok.ok()) {
            return std::move(ok).error().context("could not write a frame");
        } else if (pool) {
            pool->recycle(std::move(m.bytes));
        } else {
            room = std::move(m.bytes);
        }
        if ((k + 1) % 30 == 0)
            log::record(log::Level::Info,
                        tally(k + 1) + ", t = " + fmt_fixed(static_cast<double>(k) / args.fps, 2));
        return Unit{};
    };

    if (lanes > 1) {
        pool.emplace(lanes, setup);
        lanes = pool->size();
        if (lanes == 0)
            pool.reset();
    }
    const uint64_t capacity = std::max<size_t>(lanes, 1) + 1;
    uint64_t committed = 0; // frames 0 .. committed - 1 are out
    auto commit_through = [&](uint64_t k_end) -> Status<> {
        for (; committed < k_end; ++committed)
            if (Status<> ok = commit(committed, pool->take(committed)); !ok.ok())
                return ok;
        return Unit{};
    };

    // Failures the frames show are logged once per distinct text: `main`'s own at level 3,
    // and they fail the run once its frames are out; a view's inside `main` at level 2,
    // since the rest of the frame still draws.
    std::set<std::string> seen_main, seen_views;
    uint64_t main_failed = 0; // frames whose `main` failed
    auto report = [&](uint64_t k, const paint::WinScene& scene) {
        if (const auto* t = std::get_if<paint::WinScene::Text>(&scene.v);
            t && t->style == paint::TextStyle::Error) {
            ++main_failed;
            if (seen_main.insert(t->text).second)
                log::record(log::Level::Error, "frame " + std::to_string(k) + ": `main` failed: " + unmarked(t->text));
            return;
        }
        for_each_failure(scene, [&](const std::string& text) {
            if (seen_views.insert(text).second)
                log::record(log::Level::Warn, "frame " + std::to_string(k) + ": " + text);
        });
    };

    uint64_t k = 0;
    double t = 0;
    std::string reason;
    Source::Step stop = source.step_to(0.0);
    for (;; ++k) {
        t = static_cast<double>(k) / args.fps;
        Status<> failed = Unit{};
        if (stop.error)
            failed = Error("an agent failed at t = " + fmt_fixed(t, 3) + ": " + *stop.error);
        else
            failed = source.settle();
        if (!failed.ok()) {
            // The frames before this one go out first, as they would have one by one.
            if (pool)
                if (Status<> ok = commit_through(k); !ok.ok())
                    return ok;
            return failed;
        }
        Source::Frame f = source.frame();
        report(k, f.scene);
        const bool quiet_end = !bound && stop.quiet;
        const bool last = quiet_end || (bound && k == bound->last);
        // The scene is built: the clock moves on to the next frame before this one is
        // painted, so that the next frame's evaluation runs while this one paints.
        Source::Step next;
        if (!last) {
            next = source.step_to(static_cast<double>(k + 1) / args.fps);
            if (!next.error)
                source.prefetch();
        }
        Job job{k, paint::paint_tree(
                       fonts, layouts, f.scene, f.ground, f.theme ? &*f.theme : nullptr, args.scale, width,
                       height, paint::Rect{0, 0, static_cast<double>(width), static_cast<double>(height)})};
        if (pool) {
            pool->submit(std::move(job));
            if (k + 1 >= capacity)
                if (Status<> ok = commit_through(k + 2 - capacity); !ok.ok())
                    return ok;
        } else {
            Made m;
            try {
                m = make_frame(target, setup, job, std::move(room));
                if (setup.dir)
                    room = std::move(m.bytes);
            } catch (const std::bad_alloc&) {
                m.status = Error("out of memory drawing a frame");
            }
            if (Status<> ok = commit(k, std::move(m)); !ok.ok())
                return ok;
        }
        if (last) {
            reason = quiet_end ? "every agent's guard is false, so no port will move again" : bound->reason;
            break;
        }
        stop = std::move(next);
    }
    if (pool)
        if (Status<> ok = commit_through(k + 1); !ok.ok())
            return ok;
    // The definitions no frame showed are still being evaluated: the run ends once they
    // are, and their problems are told.
    if (Status<> ok = source.finish(); !ok.ok())
        return ok;
    // Frames go out with unbuffered writes (standard output is only ever written here), so
    // at the end nothing waits in a buffer to be flushed.
    log::record(log::Level::Info, tally(k + 1) + ", t = " + fmt_fixed(t, 2) + " — " + reason);
    if (main_failed > 0)
        return Error("`main` failed in " + std::to_string(main_failed) + " of " + std::to_string(k + 1) +
                     (k == 0 ? " frame" : " frames"));
    return Unit{};
}

} // namespace glimmer::render
