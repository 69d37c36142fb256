// The frame loop of the `render` verb: the renderer and the sink are made once, then each
// frame is stepped to, settled, painted, rendered and written in order.
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unistd.h>

#include "app/render.h"
#include "log/log.h"
#include "paint/offscreen.h"
#include "paint/snapshot.h"

namespace glimmer::render {
namespace {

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

std::string frame_name(const std::string& stem, uint64_t k) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(k));
    return stem + "-" + digits + ".png";
}

} // namespace

Status<> run_frames(const Args& args, const Sink& sink, std::optional<Bound> bound, Source& source) {
    const auto [width, height] = args.size;
    std::optional<offscreen::Gpu> gpu = offscreen::Gpu::headless();
    if (!gpu)
        return Error("no GPU adapter available — `glimmerview render` draws on one");
    // Before any directory or buffer is made: a size the renderer cannot hold is refused.
    if (Status<> ok = offscreen::check_size(width, height); !ok.ok())
        return std::move(ok).error().context("`--size` " + std::to_string(width) + "x" +
                                             std::to_string(height) + " cannot be rendered");
    const SinkDir* dir = std::get_if<SinkDir>(&sink);
    if (dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir->dir, ec);
        if (ec)
            return Error(ec.message()).context("could not create " + dir->dir.string());
    }
    text::FontContext fonts;
    text::LayoutContext layouts;

    uint64_t k = 0;
    double t = 0;
    std::string reason;
    for (;; ++k) {
        t = static_cast<double>(k) / args.fps;
        Source::Step stop = source.step_to(t);
        if (stop.error)
            return Error("an agent failed at t = " + fmt_fixed(t, 3) + ": " + *stop.error);
        if (Status<> ok = source.settle(); !ok.ok())
            return std::move(ok).error();
        Source::Frame f = source.frame();
        Result<std::vector<uint8_t>> bytes =
            offscreen::render_tree(*gpu, fonts, layouts, f.scene, f.ground, f.theme ? &*f.theme : nullptr,
                                   args.scale, width, height, height);
        if (!bytes.ok())
            return std::move(bytes).error();
        if (dir) {
            std::filesystem::path path = dir->dir / frame_name(dir->stem, k);
            Status<> ok = snapshot::write_png(path, width, height, *bytes);
            if (!ok.ok())
                return Error(ok.error().cause()).context("could not write " + path.string());
        } else if (Status<> ok = write_all(*bytes); !ok.ok()) {
            return std::move(ok).error().context("could not write a frame");
        }
        if ((k + 1) % 30 == 0)
            log::record(log::Level::Info, tally(k + 1) + ", t = " + fmt_fixed(t, 2));
        if (!bound && stop.quiet) {
            reason = "every agent's guard is false, so no port will move again";
            break;
        }
        if (bound && k == bound->last) {
            reason = bound->reason;
            break;
        }
    }
    // Frames go out with unbuffered writes (standard output is only ever written here), so
    // at the end nothing waits in a buffer to be flushed.
    log::record(log::Level::Info, tally(k + 1) + ", t = " + fmt_fixed(t, 2) + " — " + reason);
    return Unit{};
}

} // namespace glimmer::render
