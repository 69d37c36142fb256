#include "paint/offscreen.h"

#include <new>
#include <utility>

#include "paint/frame_target.h"
#include "paint/paint_tree.h"
#include "paint/win_scene.h"
#include "platform/text.h"

namespace glimmer::offscreen {

std::string renderer_line(size_t threads) {
    return "gpu: Cairo vector renderer and the glimmerview mesh rasteriser — CPU, " +
           std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

Status<> check_size(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0)
        return Error("a frame is at least one pixel each way");
    if (width > MAX_SIDE || height > MAX_SIDE)
        return Error("a frame of " + std::to_string(width) + "x" + std::to_string(height) +
                     " pixels is more than the renderer takes: at most " + std::to_string(MAX_SIDE) +
                     " pixels each way");
    return Unit{};
}

void read_back(const vector::Frame& frame, uint32_t rows, std::vector<uint8_t>& out) {
    std::span<const uint8_t> src = frame.bytes();
    const size_t n = size_t{frame.width()} * rows * 4;
    out.resize(n);
    std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    for (size_t i = 3; i < n; i += 4)
        out[i] = 255;
}

namespace {

// The targets of a w × h frame: the ones held when the size is the same, else new ones.
// The frame itself only `with_frame`: a frame drawn into its caller's buffer has none.
Status<> targets(FrameTarget& target, uint32_t w, uint32_t h, bool with_frame) {
    if (!target.textures || target.textures->width != w || target.textures->height != h) {
        target.textures.reset();
        Textures t;
        t.width = w;
        t.height = h;
        // The depth target is made with the first mesh draw: most frames have none.
        target.textures = std::move(t);
    }
    Textures& t = *target.textures;
    if (with_frame && (t.frame.width() != w || t.frame.height() != h))
        if (Status<> r = t.frame.resize(w, h); !r.ok()) {
            target.textures.reset();
            return std::move(r).error();
        }
    return Unit{};
}

// The mesh groups drawn over `frame`, with the target's pass and depth target.
Status<> draw_meshes(FrameTarget& target, const paint::Painted& painted, vector::Frame& frame) {
    if (!mesh3d::has_draws(painted.jobs))
        return Unit{};
    Textures& t = *target.textures;
    if (!target.mesh)
        target.mesh.emplace();
    if (!t.depth) {
        t.depth = mesh3d::depth_target(t.width, t.height);
        if (!t.depth)
            return Error("a depth attachment at a nonzero size");
    }
    mesh3d::draw_jobs(*target.mesh, frame, t.depth, painted.jobs);
    return Unit{};
}

} // namespace

namespace {

// A whole frame drawn straight into `out`, which the renderer takes as its frame: no copy,
// and the conversion to RGBA sets alpha in the same pass (after the mesh pass, when there is
// one, since it writes alpha of its own). A buffer handed back frame after frame is drawn
// over in place: its pages are touched once in the run, not faulted in anew each frame.
Status<> render_whole(FrameTarget& target, const paint::Painted& painted, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out) {
    const std::string size_text = std::to_string(width) + "x" + std::to_string(height);
    vector::Frame frame;
    try {
        if (Status<> ok = targets(target, width, height, false); !ok.ok())
            return std::move(ok).error().context("could not make the frame of " + size_text);
        frame.adopt(std::move(out));
        if (Status<> ok = frame.resize(width, height); !ok.ok())
            return std::move(ok).error().context("could not make the frame of " + size_text);
        const bool meshes = mesh3d::has_draws(painted.jobs);
        if (Status<> ok = vector::render(painted.scene, frame, painted.bg,
                                         meshes ? vector::Finish::Straight : vector::Finish::Opaque);
            !ok.ok())
            return std::move(ok).error().context("could not render the frame of " + size_text);
        if (meshes) {
            if (Status<> ok = draw_meshes(target, painted, frame); !ok.ok())
                return ok;
            std::span<uint8_t> bytes = frame.bytes();
            for (size_t i = 3; i < bytes.size(); i += 4)
                bytes[i] = 255;
        }
        out = frame.release();
        return Unit{};
    } catch (const std::bad_alloc&) {
        target.textures.reset();
        return Error("out of memory drawing a frame of " + size_text);
    }
}

} // namespace

Result<const vector::Frame*> draw_painted(FrameTarget& target, const paint::Painted& painted, uint32_t width,
                                          uint32_t height, const vector::Scene* over) {
    if (Status<> ok = check_size(width, height); !ok.ok())
        return std::move(ok).error();
    const std::string size_text = std::to_string(width) + "x" + std::to_string(height);
    try {
        if (Status<> ok = targets(target, width, height, true); !ok.ok())
            return std::move(ok).error().context("could not make the frame of " + size_text);
        Textures& t = *target.textures;
        if (Status<> ok = vector::render(painted.scene, t.frame, painted.bg); !ok.ok())
            return std::move(ok).error().context("could not render the frame of " + size_text);
        if (Status<> ok = draw_meshes(target, painted, t.frame); !ok.ok())
            return std::move(ok).error();
        if (over)
            if (Status<> ok = vector::render_over(*over, t.frame); !ok.ok())
                return std::move(ok).error().context("could not render the frame of " + size_text);
        return &t.frame;
    } catch (const std::bad_alloc&) {
        // The frame's buffers are the big allocations of a frame; without them the run
        // cannot go on, but it ends worded rather than aborted.
        target.textures.reset();
        return Error("out of memory drawing a frame of " + size_text);
    }
}

namespace {

// The frame drawn only inside the damage between the kept frame and `painted`.
Result<const vector::Frame*> draw_damage(FrameTarget& target, const paint::Painted& painted, uint32_t width,
                                         uint32_t height) {
    const std::string size_text = std::to_string(width) + "x" + std::to_string(height);
    try {
        paint::Damage d = paint::damage(target.kept, painted.scene, painted.canvases, width, height);
        // A frame changed over most of its area is drawn whole, straight into the frame:
        // that costs no more than drawing it into the scratch frame and copying it over.
        uint64_t changed = 0;
        for (const vector::PixelBox& b : d.boxes)
            changed += uint64_t(b.x1 - b.x0) * uint64_t(b.y1 - b.y0);
        if (2 * changed >= uint64_t{width} * height)
            return draw_painted(target, painted, width, height);
        Textures& t = *target.textures;
        if (Status<> ok =
                vector::render_region(painted.scene, t.frame, t.scratch, painted.bg, d.boxes, d.drawn);
            !ok.ok())
            return std::move(ok).error().context("could not render the frame of " + size_text);
        return &t.frame;
    } catch (const std::bad_alloc&) {
        target.textures.reset();
        return Error("out of memory drawing a frame of " + size_text);
    }
}

} // namespace

Result<const vector::Frame*> draw_kept(FrameTarget& target, paint::Painted& painted, uint32_t width,
                                       uint32_t height, const vector::Scene* over) {
    paint::KeptFrame& kept = target.kept;
    const bool whole = over || mesh3d::has_draws(painted.jobs);
    const bool reuse = !whole && kept.valid && target.textures && target.textures->width == width &&
                       target.textures->height == height && target.textures->frame.width() == width &&
                       target.textures->frame.height() == height &&
                       kept.frame_size == std::array<uint32_t, 2>{width, height} &&
                       kept.chrome == painted.chrome;
    Result<const vector::Frame*> drawn = reuse ? draw_damage(target, painted, width, height)
                                               : draw_painted(target, painted, width, height, over);
    // The mesh pass and the chrome over it are no commands of the scene: such a frame is
    // kept by nothing.
    if (!drawn.ok() || whole) {
        kept.forget();
        return drawn;
    }
    kept.scene = std::move(painted.scene);
    kept.canvases = std::move(painted.canvases);
    kept.scale = painted.scale;
    kept.chrome = painted.chrome;
    kept.frame_size = {width, height};
    kept.valid = true;
    return drawn;
}

Status<> render_painted(FrameTarget& target, const paint::Painted& painted, uint32_t width, uint32_t height,
                        uint32_t rows, std::vector<uint8_t>& out) {
    if (Status<> ok = check_size(width, height); !ok.ok())
        return std::move(ok).error();
    if (rows == 0 || rows > height)
        return Error("the rows read back are between 1 and the frame's height");
    if (rows == height)
        return render_whole(target, painted, width, height, out);
    Result<const vector::Frame*> frame = draw_painted(target, painted, width, height);
    if (!frame.ok())
        return std::move(frame).error();
    try {
        read_back(**frame, rows, out);
    } catch (const std::bad_alloc&) {
        return Error("out of memory drawing a frame of " + std::to_string(width) + "x" + std::to_string(height));
    }
    return Unit{};
}

Result<std::vector<uint8_t>> render_tree(FrameTarget& target, text::FontContext& fonts,
                                         text::LayoutContext& layouts, const paint::WinScene& tree,
                                         const std::optional<cmap::Rgb>& ground, const Value* theme,
                                         double scale, uint32_t width, uint32_t height, uint32_t rows) {
    if (Status<> ok = check_size(width, height); !ok.ok())
        return std::move(ok).error();
    if (rows == 0 || rows > height)
        return Error("the rows read back are between 1 and the frame's height");
    paint::Painted painted =
        paint::paint_tree(fonts, layouts, tree, ground, theme, scale, width, height,
                          paint::Rect{0, 0, static_cast<double>(width), static_cast<double>(rows)});
    std::vector<uint8_t> out;
    if (Status<> ok = render_painted(target, painted, width, height, rows, out); !ok.ok())
        return std::move(ok).error();
    return out;
}

} // namespace glimmer::offscreen
