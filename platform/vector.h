#pragma once
// The 2D vector renderer: painters record a `Scene` of fills, strokes, glyph runs and clip
// layers, and `render` draws it onto an RGBA `Frame` over a base colour, anti-aliased by
// area coverage. The drawing is done by Cairo image surfaces behind this header; nothing
// above it sees a Cairo type.
//
//   PaintColor   the colour the renderer takes (sRGB-encoded, straight alpha)
//   Affine       a 2x3 transform
//   Path         move, line, quadratic, cubic and close, with builders for common shapes
//   StrokeStyle  width, join, miter limit, caps, dashes
//   Stamps       one shape at many points (markers)
//   Scene        the recording: commands in paint order, cleared and refilled every frame
//   Frame        RGBA8 rows top to bottom, reused from frame to frame
//   render       the drawing function; `render_over` draws over a frame's pixels
//   PixelBox     a box of whole frame pixels; `reach` bounds what a command may change,
//                and `render_region` redraws a frame inside some boxes only
//
// A scene is plain data: it may be kept, moved to another thread and rendered there. A
// glyph run holds its font by reference count, so a scene outlives the layout that made it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/unset.h"
#include "platform/text.h"

namespace glimmer::vector {

// sRGB-encoded red, green, blue and straight alpha, each in [0, 1].
struct PaintColor {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 1.0f;
    friend bool operator==(const PaintColor&, const PaintColor&) = default;
};

struct Point {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Point&, const Point&) = default;
};

// x' = xx·x + xy·y + x0, y' = yx·x + yy·y + y0.
struct Affine {
    double xx = 1.0, yx = 0.0, xy = 0.0, yy = 1.0, x0 = 0.0, y0 = 0.0;

    static Affine identity() { return {}; }
    static Affine translate(double x, double y) { return {1.0, 0.0, 0.0, 1.0, x, y}; }
    friend bool operator==(const Affine&, const Affine&) = default;
};

// A path of subpaths. Points are stored flat: a move or line takes one, a quadratic two,
// a cubic three, a close none.
class Path {
public:
    enum class Verb : uint8_t { Move, Line, Quad, Cubic, Close };

    void move_to(double x, double y);
    void line_to(double x, double y);
    void quad_to(double x1, double y1, double x2, double y2);
    void cubic_to(double x1, double y1, double x2, double y2, double x3, double y3);
    void close();
    void clear();
    void reserve(size_t points);

    // Closed shapes, each one subpath.
    static Path rect(double x0, double y0, double x1, double y1);
    // A rectangle with its corners rounded by radius r (clamped to half the shorter side).
    static Path rounded_rect(double x0, double y0, double x1, double y1, double r);
    static Path ellipse(double cx, double cy, double rx, double ry);
    static Path line(Point a, Point b);

    std::span<const Verb> verbs() const { return verbs_; }
    std::span<const Point> points() const { return points_; }
    bool empty() const { return verbs_.empty(); }

    friend bool operator==(const Path&, const Path&) = default;

private:
    std::vector<Verb> verbs_;
    std::vector<Point> points_;
};

enum class FillRule : uint8_t { NonZero, EvenOdd };
enum class Join : uint8_t { Miter, Round, Bevel };
enum class Cap : uint8_t { Butt, Round, Square };

struct StrokeStyle {
    double width = 1.0;
    Join join = Join::Round;
    double miter_limit = 4.0;
    Cap cap = Cap::Round; // both ends of every subpath
    std::vector<double> dashes;
    double dash_offset = 0.0;
    friend bool operator==(const StrokeStyle&, const StrokeStyle&) = default;
};

// One positioned glyph of a run, in the run's own coordinates (before its transform).
using Glyph = text::Glyph;

struct Fill {
    FillRule rule = FillRule::NonZero;
    Affine transform;
    PaintColor color;
    Path path;
};

struct Stroke {
    StrokeStyle style;
    Affine transform;
    PaintColor color;
    Path path;
};

struct Glyphs {
    text::Font font; // carries its size
    PaintColor color;
    Affine transform;
    bool hint = true;
    FillRule rule = FillRule::NonZero;
    std::vector<Glyph> glyphs;
};

// One shape drawn at many points: `path`, given around the origin, is filled (non-zero) or,
// with `stroke`, stroked, translated to each point, in `color` or, when `colors` is not
// empty, point i in colors[i]. It looks as one fill or stroke per point in list order would,
// except that each point is rounded to an eighth of a pixel and, with `colors`, the points
// are composited in 8 bits among themselves before they go over the frame: the renderer
// draws the shape once per eighth-pixel phase into a coverage mask and composites the masks
// (tinted per point), which is what makes many markers cheap.
struct Stamps {
    Path path;
    std::optional<StrokeStyle> stroke;
    PaintColor color;
    Unset<Point> at;
    Unset<PaintColor> colors; // one per point of `at`, or empty
};

// Runs of stamps so far whose points were composited a band of rows per thread (a run of
// many points with threads to spare), for those who watch that the split is taken; the frame
// is the same either way.
uint64_t banded_stamp_runs();

// Everything painted until the matching `PopClip` is clipped to the path (non-zero rule).
struct PushClip {
    Affine transform;
    Path path;
};
struct PopClip {};

using Command = std::variant<Fill, Stroke, Glyphs, Stamps, PushClip, PopClip>;

// A recording in paint order. `clear` keeps the command list's room for the next frame.
class Scene {
public:
    void fill(FillRule rule, const Affine& transform, PaintColor color, Path path);
    void stroke(StrokeStyle style, const Affine& transform, PaintColor color, Path path);
    void glyphs(Glyphs run);
    void stamps(Stamps run);
    void push_clip(const Affine& transform, Path path);
    // A pop without a push is ignored when rendering; pushes left open close at the end.
    void pop_clip();
    void clear() { commands_.clear(); }
    // Moves the commands [begin, end) of `from` to the end of this scene; `from` keeps
    // moved-from commands in their places, which draw nothing.
    void take(Scene& from, size_t begin, size_t end);

    std::span<const Command> commands() const { return commands_; }

private:
    std::vector<Command> commands_;
};

// An RGBA8 image, rows top to bottom, no padding between rows. `resize` keeps the storage
// when the new size fits in it, so a frame reused every turn allocates only when it grows.
class Frame {
public:
    Frame() = default;

    // Refuses a size whose byte count overflows or exceeds what the renderer can address
    // (rows of at most 2^31 − 1 bytes, at most 32767 pixels a side).
    Status<> resize(uint32_t width, uint32_t height);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    std::span<uint8_t> bytes() { return {bytes_.data(), size_}; }
    std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

    // Takes `storage` as the frame's bytes (the next `resize` reuses its room), and hands
    // them back: a caller that owns the buffer a frame ends in lets the renderer draw
    // straight into it, with no copy. `release` leaves the frame empty.
    void adopt(std::vector<uint8_t>&& storage);
    std::vector<uint8_t> release();

private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    size_t size_ = 0;
    std::vector<uint8_t> bytes_;
};

// What `render` leaves in the frame: straight RGBA, or the same with every alpha set to 255
// (the form a finished frame leaves the program in), at no extra pass.
enum class Finish : uint8_t { Straight, Opaque };

// Draws the scene onto the whole frame: the frame is first filled with `base`, then every
// command is composited over it in order. Deterministic: one scene and one base give the
// same bytes on every run. Fails only when the drawing library refuses (out of memory).
Status<> render(const Scene& scene, Frame& frame, PaintColor base, Finish finish = Finish::Straight);
// A box of whole frame pixels, columns [x0, x1) and rows [y0, y1).
struct PixelBox {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool meets(const PixelBox& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    // The smallest box holding both (an empty box holds nothing).
    PixelBox hull(const PixelBox& o) const;
    friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// Whether two commands draw alike: the same shapes, colours, transforms and fonts.
bool same(const Command& a, const Command& b);

// The pixels a command may change when drawn, over-estimated: every pixel its drawing can
// touch (anti-aliasing and stroke joins included) lies inside the box, clamped to
// ±2^30. For a clip push, the box its path encloses. An empty box for what changes no
// pixel: clip pops, empty paths, transforms the renderer skips, widths that stroke nothing.
PixelBox reach(const Command& c);

// Draws the scene onto the frame inside `region` only: there the frame ends as `render`
// would leave it (same base, same finish), and every pixel outside keeps what the frame
// held. The boxes lie inside the frame and do not overlap. A command whose flag in `drawn`
// is 0 is left out (clip pushes and pops are always followed): the caller knows it changes no
// pixel of the region. `drawn` has one flag per command. The drawing is done in `scratch`,
// a frame kept by the caller (resized here), and the region copied from it.
Status<> render_region(const Scene& scene, Frame& frame, Frame& scratch, PaintColor base,
                       std::span<const PixelBox> region, std::span<const uint8_t> drawn,
                       Finish finish = Finish::Straight);

// Draws the scene over what the frame holds already (as `render` or another drawer left
// it), without filling it first.
Status<> render_over(const Scene& scene, Frame& frame);

} // namespace glimmer::vector
