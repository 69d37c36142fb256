// The frame loop of the `render` verb.
//
// The main thread moves the clock, waits for the scene of `main` to land and paints it into
// a vector scene: everything that reads the session or the text contexts. Rendering
// the scene, the mesh pass, the read-back and the PNG encoding of a frame read nothing but
// that frame's painted scene, so they run on lanes of their own, several frames at once.
// The main thread then commits frames strictly in order: a PNG is encoded into a hidden
// temporary file beside its name and renamed into place when its turn comes, raw bytes are
// written to standard output in turn. The files, the stream and the log's tally are what
// one frame after another would give, also when a frame fails: the frames before it are
// committed, the ones after it are thrown away.
//
// The drawing itself, on this thread or on the lanes, is in app/lanes.cpp. A lane draws
// each frame straight into a buffer that goes round (a raw frame's comes back once written
// out, a PNG lane keeps its own), so a run touches the pages of a few buffers once instead
// of faulting in fresh ones frame after frame; and a run has only as many lanes as
// `FRAME_MEMORY` holds buffers of its size.
#include <algorithm>
#include <cerrno>
#include <set>
#include <unistd.h>

#include "app/frame_loop.h"
#include "app/lanes.h"
#include "base/parallel.h"
#include "log/log.h"
#include "paint/offscreen.h"
#include "paint/paint_tree.h"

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

// Calls `f` with the words of each failure shown inside a scene: failed cells and the
// problem texts of canvases.
template <class F> void for_each_failure(const paint::WinScene& scene, F&& f) {
    using paint::WinScene;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, WinScene::Text>) {
                if (v.failed())
                    f(v.text);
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
    std::optional<Drawer> drawer; // the frames drawn on this thread, when there are no lanes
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
    if (!pool)
        drawer.emplace(setup);
    const uint64_t capacity = std::max<size_t>(lanes, 1) + 1;
    uint64_t committed = 0; // frames 0 .. committed - 1 are out
    auto commit_through = [&](uint64_t k_end) -> Status<> {
        for (; committed < k_end; ++committed)
            if (Status<> ok = commit(committed, pool->take(committed)); !ok.ok())
                return ok;
        return Unit{};
    };

    // Failures the frames show are logged once per distinct text: `main`'s own at level 3,
    // a view's inside `main` at level 2, since the rest of the frame still draws. Either
    // fails the run once its frames are out.
    std::set<std::string> seen_main, seen_views;
    uint64_t main_failed = 0;  // frames whose `main` failed
    uint64_t shown_failed = 0; // frames that showed a failure inside `main`
    auto report = [&](uint64_t k, const paint::WinScene& scene) {
        if (const auto* t = std::get_if<paint::WinScene::Text>(&scene.v); t && t->failed()) {
            ++main_failed;
            if (seen_main.insert(t->text).second)
                log::record(log::Level::Error, "frame " + std::to_string(k) + ": `main` failed: " + t->text);
            return;
        }
        bool showed = false;
        for_each_failure(scene, [&](const std::string& text) {
            showed = true;
            if (seen_views.insert(text).second)
                log::record(log::Level::Warn, "frame " + std::to_string(k) + ": " + text);
        });
        shown_failed += showed;
    };

    uint64_t k = 0;
    double t = 0;
    std::string reason;
    Source::Step stop = source.advance(0.0);
    for (;; ++k) {
        t = static_cast<double>(k) / args.fps;
        // The frames before a failing one go out first, as they would have one by one.
        auto fail = [&](Error failure) -> Status<> {
            if (pool)
                if (Status<> ok = commit_through(k); !ok.ok())
                    return ok;
            return failure;
        };
        if (stop.error)
            return fail(Error("an agent failed at t = " + fmt_fixed(t, 3) + ": " + *stop.error));
        Result<Source::Frame> shown = source.frame();
        if (!shown.ok())
            return fail(std::move(shown).error());
        Source::Frame f = std::move(shown).value();
        report(k, f.scene);
        const bool quiet_end = !bound && stop.quiet;
        const bool last = quiet_end || (bound && k == bound->last);
        // The scene is taken: the clock moves on to the next frame before this one is
        // painted, so that the next frame's evaluation runs while this one paints.
        Source::Step next;
        if (!last)
            next = source.advance(static_cast<double>(k + 1) / args.fps);
        Job job{k, paint::paint_tree(
                       fonts, layouts, f.scene, f.ground, f.theme ? &*f.theme : nullptr, args.scale, width,
                       height, paint::Rect{0, 0, static_cast<double>(width), static_cast<double>(height)})};
        if (pool) {
            pool->submit(std::move(job));
            if (k + 1 >= capacity)
                if (Status<> ok = commit_through(k + 2 - capacity); !ok.ok())
                    return ok;
        } else {
            Made m = drawer->make(job, std::move(room));
            if (setup.dir)
                room = std::move(m.bytes);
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
    const std::string of = " of " + std::to_string(k + 1) + (k == 0 ? " frame" : " frames");
    if (main_failed > 0)
        return Error("`main` failed in " + std::to_string(main_failed) + of);
    if (shown_failed > 0)
        return Error("a failure showed in " + std::to_string(shown_failed) + of);
    return Unit{};
}

} // namespace glimmer::render
