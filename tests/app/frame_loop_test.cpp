// The frame loop over scenes of its own: frames rendered on many lanes are the bytes one
// lane gives, and a failure part-way commits exactly the frames before it.
#include <cmath>
#include <fstream>
#include <random>

#include "app/frame_loop.h"
#include "log/log.h"
#include "tests/paint/paint_fixture.h"
#include "tests/tools/font_leaks.h"

namespace glimmer::apptest {
namespace {

namespace fs = std::filesystem;
using painttest::col;
using painttest::rgb;
using paint::WinScene;

// A line that moves with the frame's time under a caption with the frame number; an agent
// failure at `fail_at`.
class Moving final : public render::Source {
public:
    explicit Moving(std::optional<uint64_t> fail_at = std::nullopt) : fail_at_(fail_at) {}
    Step advance(double t) override {
        t_ = t;
        Step s;
        if (fail_at_ && k_ == *fail_at_)
            s.error = "line 2: the agent broke";
        ++k_;
        return s;
    }
    Result<Frame> frame() override {
        Components xs, ys;
        for (int i = 0; i <= 200; ++i) {
            xs.push_back(i / 200.0);
            ys.push_back(0.5 + 0.4 * std::sin(12 * i / 200.0 + 3 * t_));
        }
        WinScene::Canvas2D c;
        c.x = paint::Range{0, 1};
        c.y = paint::Range{0, 1};
        c.elements.push_back(
            ElemVal{ElemVal::Line{col(xs), col(ys), rgb({{0.1, 0.6, 0.7}}), col({2}), false}});
        WinScene::Block b;
        b.rows = {{WinScene::text("t = " + std::to_string(t_))}, {WinScene{c}}};
        return Frame{WinScene{b}, std::nullopt, std::nullopt};
    }

private:
    std::optional<uint64_t> fail_at_;
    uint64_t k_ = 0;
    double t_ = 0;
};

struct Dir {
    fs::path root;
    Dir() {
        std::random_device rd;
        root = fs::temp_directory_path() / ("glimmer-frames-" + std::to_string(rd()) + std::to_string(rd()));
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

render::Args args_for(uint64_t frames) {
    render::Args a;
    a.file = "moving.qrl";
    a.frames = frames;
    a.size = {160, 100};
    return a;
}

TEST(Frames, ManyLanesWriteTheBytesOneLaneWrites) {
    Dir one, many;
    for (auto [dir, lanes] : {std::pair{&one, size_t{1}}, std::pair{&many, size_t{4}}}) {
        Moving source;
        render::Sink sink = render::SinkDir{dir->root, "moving"};
        Status<> ok =
            render::run_frames(args_for(12), sink, render::Bound{11, "the frame count"}, source, lanes);
        ASSERT_TRUE(ok.ok()) << ok.error().text();
    }
    std::map<std::string, std::string> a = contents(one.root), b = contents(many.root);
    ASSERT_EQ(a.size(), 12u);
    EXPECT_TRUE(a == b);
    EXPECT_NE(a["moving-000000.png"], a["moving-000001.png"]);
}

TEST(Frames, AFailurePartWayCommitsTheFramesBeforeItAndNoOther) {
    for (size_t lanes : {size_t{1}, size_t{3}}) {
        Dir d;
        Moving source(5);
        render::Sink sink = render::SinkDir{d.root, "moving"};
        Status<> ok =
            render::run_frames(args_for(20), sink, render::Bound{19, "the frame count"}, source, lanes);
        ASSERT_FALSE(ok.ok());
        EXPECT_EQ(ok.error().text(), "an agent failed at t = 0.167: line 2: the agent broke");
        std::map<std::string, std::string> files = contents(d.root);
        std::vector<std::string> names;
        for (auto& [name, bytes] : files)
            names.push_back(name);
        EXPECT_EQ(names,
                  (std::vector<std::string>{"moving-000000.png", "moving-000001.png", "moving-000002.png",
                                            "moving-000003.png", "moving-000004.png"}))
            << lanes << " lanes";
    }
}

// `main` that fails from frame 2 on, beside a cell that fails in every frame before.
class Failing final : public render::Source {
public:
    Step advance(double) override { return Step{}; }
    Result<Frame> frame() override {
        const uint64_t k = k_++;
        if (k >= 2)
            return Frame{WinScene::failure("line 3: `main` broke"), std::nullopt, std::nullopt};
        WinScene::Block b;
        WinScene::Canvas2D c;
        c.problems.push_back("line 2: the canvas broke");
        b.rows = {{WinScene::text("fine")}, {WinScene::failure("line 4: the cell broke")}, {WinScene{c}}};
        return Frame{WinScene{b}, std::nullopt, std::nullopt};
    }

private:
    uint64_t k_ = 0;
};

// A failure of `main` is logged at level 3 with its frame, once per text, failures inside
// views once at level 2; either fails the run once every frame is written, `main`'s told
// first.
TEST(Frames, FailuresShownInFramesAreLoggedOnceAndFailTheRun) {
    const uint64_t since = log::lock()->next;
    for (uint64_t frames : {uint64_t{2}, uint64_t{4}}) {
        Dir d;
        Failing source;
        render::Sink sink = render::SinkDir{d.root, "failing"};
        Status<> ok = render::run_frames(args_for(frames), sink, render::Bound{frames - 1, "the frame count"},
                                         source, 1);
        EXPECT_EQ(contents(d.root).size(), frames);
        ASSERT_FALSE(ok.ok());
        EXPECT_EQ(ok.error().text(),
                  frames == 2 ? "a failure showed in 2 of 2 frames" : "`main` failed in 2 of 4 frames");
    }
    std::vector<std::pair<log::Level, std::string>> got;
    {
        auto l = log::lock();
        for (const log::Record& r : l->records)
            if (r.seq >= since && r.msg.find("broke") != std::string::npos)
                got.emplace_back(r.level, r.msg);
    }
    const std::vector<std::pair<log::Level, std::string>> want = {
        {log::Level::Warn, "frame 0: line 4: the cell broke"},
        {log::Level::Warn, "frame 0: line 2: the canvas broke"},
        {log::Level::Warn, "frame 0: line 4: the cell broke"},
        {log::Level::Warn, "frame 0: line 2: the canvas broke"},
        {log::Level::Error, "frame 2: `main` failed: line 3: `main` broke"},
    };
    EXPECT_EQ(got, want);
}

} // namespace
// A run has as many lanes as its frames' buffers fit in the frame memory (one per lane and
// one on its way out), at least one and no more than the processors it may run on.
TEST(Frames, LanesAreBoundedByTheMemoryOfTheirFrames) {
    for (auto [w, h] : {std::pair{160u, 100u}, {1280u, 800u}, {2560u, 1600u}, {3840u, 2400u}, {8192u, 8192u}}) {
        const size_t lanes = render::frame_lanes(w, h);
        const uint64_t frame = uint64_t{w} * h * 4;
        EXPECT_GE(lanes, 1u) << w << "x" << h;
        EXPECT_LE(lanes, render::MOST_LANES) << w << "x" << h;
        if (lanes > 1) {
            EXPECT_LE((lanes + 1) * frame, render::FRAME_MEMORY) << w << "x" << h;
        }
    }
    EXPECT_EQ(render::frame_lanes(3840, 2400), 1u);
}

} // namespace glimmer::apptest
