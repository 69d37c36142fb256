// Drawing a frame: the scene of `main` in the document area, the window's own chrome over it
// (focus ring and flash, log panel, footer), the mesh pass, and the present; snapshots.
//
// The document is painted as every offscreen frame paints it (`paint_tree`) and drawn on
// the window's `FrameTarget`, whose frame buffer is kept while the size stays. The chrome goes into
// the same vector scene, except in a frame with 3D draws: the mesh pass runs after the
// vector scene is rendered, so there the chrome is a scene of its own rendered over the mesh
// pass, and no 3D draw covers the log panel or the footer.
#include <cmath>
#include <filesystem>

#include "base/utf8.h"
#include "log/log.h"
#include "log/timing.h"
#include "paint/canvas.h"
#include "paint/frame_target.h"
#include "paint/offscreen.h"
#include "paint/paint_tree.h"
#include "paint/snapshot.h"
#include "session/document.h"
#include "window/app.h"
#include "window/focus.h"

namespace glimmer::window {

namespace {

using clock = std::chrono::steady_clock;

// The focus ring's and flash's colour: sRGB (66, 133, 244).
paint::PaintColor ring(float alpha) { return {66.0f / 255.0f, 133.0f / 255.0f, 244.0f / 255.0f, alpha}; }

constexpr double FLASH_SECONDS = 0.33;

Rect normalised(Rect r) {
    if (r.x0 > r.x1)
        std::swap(r.x0, r.x1);
    if (r.y0 > r.y1)
        std::swap(r.y0, r.y1);
    return r;
}

// The first rectangle of the host whose kind takes keys.
const CtrlRect* keys_rect(const std::vector<CtrlRect>& ctrls, size_t host) {
    for (const CtrlRect& c : ctrls)
        if (c.host == host && has_class(c.control.kind, GestureClass::Keys))
            return &c;
    return nullptr;
}

std::string stem_of(const std::filesystem::path& path) {
    if (!path.has_stem())
        return "glimmerview";
    std::string stem = utf8::lossy(path.stem().string());
    return stem.empty() ? std::string("glimmerview") : stem;
}

} // namespace

// Made and ended here, where the frame target's type is complete.
WinApp::WinApp(std::unique_ptr<session::Document> d, native::EventLoop& l)
    : doc(std::move(d)), loop(l), target(std::make_unique<offscreen::FrameTarget>()) {}

WinApp::~WinApp() = default;

void WinApp::take_snapshot(uint32_t width, uint32_t height, double s) {
    double area = std::round(static_cast<double>(height) - FOOTER_HEIGHT * s);
    uint32_t rows = area <= 0 ? 0 : area >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(area);
    if (width == 0 || rows == 0)
        return;
    if (!snapshot_target)
        snapshot_target = std::make_unique<offscreen::FrameTarget>();
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::current_path(ec);
    if (ec)
        dir = ".";
    snapshot::Next next = snapshot::next_path(dir, stem_of(doc->path()));
    std::string name = next.path.has_filename() ? utf8::lossy(next.path.filename().string()) : std::string();
    const session::Picture& p = *win->picture;
    Result<std::vector<uint8_t>> pixels =
        offscreen::render_tree(*snapshot_target, fonts, layouts, p.scene, p.ground,
                               p.theme ? &*p.theme : nullptr, s, width, height, rows);
    Status<> written = pixels.ok() ? snapshot::write_png(next.path, width, rows, *pixels)
                                   : Status<>(Error(pixels.error()));
    if (written.ok()) {
        say("wrote " + name + " (" + std::to_string(width) + "×" + std::to_string(rows) + ")");
        return;
    }
    snapshot::release(next);
    std::string why = written.error().text();
    log::record(log::Level::Error, "snapshot: could not write " + name + ": " + why);
    // Shown without `say`, so that the failure is logged once.
    show_toast("could not write " + name + ": " + why);
}

bool WinApp::redraw() {
    Instant t0 = clock::now();
    if (!win)
        return false;
    if (win->pending_resize) {
        std::tie(win->width, win->height) = *win->pending_resize;
        win->pending_resize.reset();
    }
    const double s = loop.scale();
    const uint32_t W = win->width, H = win->height;
    if (snapshot_wanted) {
        snapshot_wanted = false;
        take_snapshot(W, H, s);
    }
    if (W == 0 || H == 0)
        return false;

    // Painting reads what the last turn answered and changes nothing of the document.
    FooterContent footer = footer_now();
    static const std::vector<log::Standing> NONE;
    const std::vector<log::Standing>& standing = log_open && facts ? facts->standing : NONE;
    const session::Picture& picture = *win->picture;
    const double w = W, h = H;
    Rect area{0.0, 0.0, w, h - FOOTER_HEIGHT * s};
    // Canvases unchanged since the last frame are moved over from it rather than painted
    // again, and the frame is drawn only where it changed (paint/reuse.h).
    paint::Painted painted =
        paint::paint_tree(fonts, layouts, picture.scene, picture.ground,
                          picture.theme ? &*picture.theme : nullptr, s, W, H, area, &target->kept);
    const paint::Chrome& chrome = painted.chrome;

    // The focus stays on a host that is still focusable; otherwise the first one takes it,
    // without a flash.
    std::vector<size_t> hosts = focusable_hosts(painted.ctrls);
    if (!focus || std::find(hosts.begin(), hosts.end(), *focus) == hosts.end())
        focus = hosts.empty() ? std::nullopt : std::optional<size_t>(hosts.front());
    if (flash && flash->host != focus)
        flash.reset();

    vector::Scene over;
    const bool separate = mesh3d::has_draws(painted.jobs);
    paint::Canvas canvas{separate ? over : painted.scene, fonts, layouts, s};
    if (focus && hosts.size() >= 2)
        if (const CtrlRect* c = keys_rect(painted.ctrls, *focus)) {
            Rect g = normalised({c->rect.x0 - 3 * s, c->rect.y0 - 3 * s, c->rect.x1 + 3 * s, c->rect.y1 + 3 * s});
            double radius = std::min(5 * s, std::min(g.width(), g.height()) / 2);
            auto shape = vector::Path::rounded_rect(g.x0, g.y0, g.x1, g.y1, radius);
            canvas.stroke(ring(40.0f / 255.0f), shape, 6 * s);
            canvas.stroke(ring(0.6f), shape, 2.5 * s);
        }
    if (flash) {
        const CtrlRect* c = keys_rect(painted.ctrls, flash->host);
        double t = std::chrono::duration<double>(clock::now() - flash->since).count();
        if (!c || t >= FLASH_SECONDS) {
            flash.reset();
        } else {
            double a = std::floor(std::clamp((1 - t / FLASH_SECONDS) * 0.22 * 255, 0.0, 255.0)) / 255;
            Rect r = normalised(c->rect);
            double radius = std::min(4 * s, std::min(r.width(), r.height()) / 2);
            canvas.scene.fill(vector::FillRule::NonZero, vector::Affine::identity(), ring(static_cast<float>(a)),
                              vector::Path::rounded_rect(r.x0, r.y0, r.x1, r.y1, radius));
        }
    }
    if (log_open) {
        auto [rect, lines] = paint_log(canvas, log_scroll.lines, chrome, standing, w, h);
        win->log_rect = rect;
        log_scroll.lines = lines;
    } else {
        win->log_rect.reset();
    }
    std::vector<FooterButton> buttons = paint_footer(canvas, chrome, footer, w, h);

    win->ctrls = std::move(painted.ctrls);
    win->buttons = std::move(buttons);
    win->footer = std::move(footer);
    win->footer_from.reset();
    {
        log::Locked l = log::lock();
        win->log_seen = l->next;
    }

    Result<const vector::Frame*> drawn =
        offscreen::draw_kept(*target, painted, W, H, separate ? &over : nullptr);
    Status<> shown = drawn.ok() ? loop.present((*drawn)->bytes(), W, H) : Status<>(Error(drawn.error()));
    if (!shown.ok()) {
        // Logged once per kind of failure; the turn retries 250 ms later.
        std::string why = "could not draw the window's frame: " + shown.error().text();
        if (why != frame_failure)
            log::record(log::Level::Error, why);
        frame_failure = std::move(why);
        return false;
    }
    frame_failure.clear();
    timing::frame(clock::now() - t0);
    if (watch.after_frame)
        watch.after_frame(*this);
    return true;
}

} // namespace glimmer::window
