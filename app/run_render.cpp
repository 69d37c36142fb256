// The `render` verb's run: the arguments judged, the document opened and judged, then the frame loop
// over the session.
#include <chrono>
#include <cmath>
#include <memory>

#include "app/cli.h"
#include "app/frame_loop.h"
#include "base/file.h"
#include "base/utf8.h"
#include "log/log.h"
#include "platform/disk.h"
#include "platform/text.h"
#include "session/document.h"

namespace glimmer::glimmerview {
namespace {

// The session opens an unreadable document as an empty one (the window shows that and
// picks the file up once it can be read); a render of it would draw an empty frame and
// report success, so the verb reads the document first and refuses it.
Status<> readable(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return Unit{}; // the session's own refusal words it
    Result<std::string> text = disk::read_document(disk::system_disk(), file);
    if (!text.ok())
        return std::move(text).error();
    if (utf8::looks_utf16(*text))
        return Error(std::string(utf8::UTF16_REFUSAL));
    if (auto bad = utf8::first_invalid(*text))
        return Error("the file is not UTF-8 text (byte " + std::to_string(*bad) + " is not)");
    return Unit{};
}

// The frame loop's questions answered by the open document.
class SessionSource final : public render::Source {
public:
    explicit SessionSource(session::Document& d) : d_(d) {}

    Step advance(double t) override {
        session::Turn turn = d_.turn(std::chrono::steady_clock::now(), {}, session::RenderClock{t});
        session::ClockStop stop = std::move(turn.clock).value_or(session::ClockStop{});
        // The frame's walk goes out now, behind the roots of the last frame's walk that no
        // write reached, and runs while the last frame is drawn. Should it not start, the
        // frame's own wait says so.
        if (!stop.error)
            (void)d_.wait(session::Until::Started);
        return Step{stop.quiet, std::move(stop.error)};
    }
    Result<Frame> frame() override {
        Result<session::Turn> t = d_.wait(session::Until::Shown);
        if (!t.ok())
            return std::move(t).error();
        const session::Picture& p = *t->picture;
        return Frame{p.scene, p.ground, p.theme};
    }
    Status<> finish() override {
        Result<session::Turn> t = d_.wait(session::Until::Everything);
        if (!t.ok())
            return std::move(t).error();
        return Unit{};
    }

private:
    session::Document& d_;
};

} // namespace

Status<> run_render(render::Args args) {
    if (!std::isfinite(args.fps) || args.fps <= 0)
        return Error("`--fps` states frames per second and is above zero, got " + render::fmt_real(args.fps));
    if (!std::isfinite(args.scale) || args.scale <= 0)
        return Error("`--scale` is above zero, got " + render::fmt_real(args.scale));
    if (args.frames && *args.frames == 0)
        return Error("`--frames` states how many frames to write and is at least 1");
    Result<render::Sink> sink = render::sink_of(args);
    if (!sink.ok())
        return std::move(sink).error();

    const std::string opening = "could not open " + args.file.string();
    if (Status<> ok = readable(args.file); !ok.ok())
        return std::move(ok).error().context(opening);
    // The text engine's threads first, then the session's own.
    text::start_threads();
    auto waker = std::make_shared<const std::function<void(session::Wake)>>([](session::Wake) {});
    // The verb drives the clock itself; no view of a frame is ever marked as running for
    // being slow, as every walk lands before the frame is drawn.
    session::Options options;
    options.live = false;
    options.disclosure_delay = std::chrono::hours(24);
    // Every frame waits for what it shows: a second lane would only compute it twice.
    options.one_lane = true;
    Result<std::unique_ptr<session::Document>> opened = session::Document::open(args.file, waker, options);
    if (!opened.ok())
        return std::move(opened).error().context(opening);
    std::unique_ptr<session::Document> s = std::move(opened).value();
    if (s->loads() == 0)
        return Error("the document could not be read").context(opening);

    std::vector<std::string> problems = s->problems();
    if (!problems.empty()) {
        for (std::string& p : problems)
            log::record(log::Level::Error, std::move(p));
        return Error(args.file.string() + " does not elaborate — no frames written");
    }
    // Every frame would show only that `main` is missing: refused like a document that does
    // not elaborate, before anything is written.
    if (!s->has_main())
        return Error(args.file.string() + ": this document declares no `main` — no frames written");
    if (!args.set.empty()) {
        Result<Unit, Msg> set = s->set_ports(args.set);
        if (!set.ok())
            return Error(std::move(set).error() + " — no frames written");
    }

    std::optional<render::Bound> bound = render::last_frame(args.until, args.frames, args.fps);
    if (!bound && s->has_agents())
        return Error(
            "this document's agents go on firing — state `--until T` or `--frames K` to say where the "
            "run ends");
    SessionSource source(*s);
    return render::run_frames(args, *sink, bound, source,
                              render::frame_lanes(args.size.first, args.size.second));
}

} // namespace glimmer::glimmerview
