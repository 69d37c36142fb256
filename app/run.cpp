// `render::run`: the arguments judged, the document opened and judged, then the frame loop
// over the session.
#include <chrono>
#include <cmath>
#include <memory>

#include "app/render.h"
#include "base/file.h"
#include "base/utf8.h"
#include "log/log.h"
#include "session/session.h"

namespace glimmer::render {
namespace {

// The session opens an unreadable document as an empty one (the window shows that and
// picks the file up once it can be read); a render of it would draw an empty frame and
// report success, so the verb reads the document first and refuses it.
Status<> readable(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return Unit{}; // the session's own refusal words it
    Result<std::string> text = file::read_regular(file);
    if (!text.ok())
        return std::move(text).error();
    if (auto bad = utf8::first_invalid(*text))
        return Error("the file is not UTF-8 text (byte " + std::to_string(*bad) + " is not)");
    return Unit{};
}

// The frame loop's questions answered by the open session.
class SessionSource final : public Source {
public:
    explicit SessionSource(session::Session& s) : s_(s) {}

    Step step_to(double t) override {
        schedule::Stop stop = s_.step_to(t);
        Step step;
        step.quiet = stop.tag == schedule::Stop::Tag::Quiet;
        if (stop.tag == schedule::Stop::Tag::Failed)
            step.error = stop.text;
        return step;
    }
    Status<> settle() override { return s_.settle(); }
    void prefetch() override { s_.start_walk(); }
    Status<> finish() override { return s_.settle_all(); }
    Frame frame() override {
        Frame f;
        f.scene = s_.main_scene();
        f.ground = s_.ground();
        f.theme = s_.theme();
        return f;
    }

private:
    session::Session& s_;
};

} // namespace

Status<> run(Args args) {
    if (!std::isfinite(args.fps) || args.fps <= 0)
        return Error("`--fps` states frames per second and is above zero, got " + fmt_real(args.fps));
    if (!std::isfinite(args.scale) || args.scale <= 0)
        return Error("`--scale` is above zero, got " + fmt_real(args.scale));
    if (args.frames && *args.frames == 0)
        return Error("`--frames` states how many frames to write and is at least 1");
    Result<Sink> sink = sink_of(args);
    if (!sink.ok())
        return std::move(sink).error();

    const std::string opening = "could not open " + args.file.string();
    if (Status<> ok = readable(args.file); !ok.ok())
        return std::move(ok).error().context(opening);
    auto waker = std::make_shared<const std::function<void(session::Wake)>>([](session::Wake) {});
    Result<std::unique_ptr<session::Session>> opened = session::Session::open(args.file, waker);
    if (!opened.ok())
        return std::move(opened).error().context(opening);
    std::unique_ptr<session::Session> s = std::move(opened).value();
    if (s->load_count == 0)
        return Error("the document could not be read").context(opening);
    s->disclosure_delay = std::chrono::hours(24);
    // Every frame waits for what it shows: a second lane would only compute it twice.
    s->quick_cost = session::Duration::zero();

    std::vector<std::string> problems = s->problems();
    if (!problems.empty()) {
        for (std::string& p : problems)
            log::record(log::Level::Error, std::move(p));
        return Error(args.file.string() + " does not elaborate — no frames written");
    }
    // Every frame would show only that `main` is missing: refused like a document that does
    // not elaborate, before anything is written.
    bool has_main = false;
    for (const auto& sym : s->symbols)
        has_main = has_main || sym.name == "main";
    if (!has_main)
        return Error(args.file.string() + ": this document declares no `main` — no frames written");
    if (!args.set.empty()) {
        Result<Unit, Msg> set = s->set_ports(args.set);
        if (!set.ok())
            return Error(std::move(set).error() + " — no frames written");
    }

    std::optional<Bound> bound = last_frame(args.until, args.frames, args.fps);
    if (!bound && !s->agents.empty())
        return Error(
            "this document's agents go on firing — state `--until T` or `--frames K` to say where the "
            "run ends");
    SessionSource source(*s);
    return run_frames(args, *sink, bound, source, frame_lanes());
}

} // namespace glimmer::render
