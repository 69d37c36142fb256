// Drawing a 3D surface: a 3D canvas holding a grid surface z = exp(-(x² + y²)) cos 2x +
// 0.3 sin y over [-2, 2]², with a colour per vertex, painted into a 1280x800 frame: the
// painter's canvas (view fit, draws), the vector scene (the ground) and the mesh pass.
//
//   BM_surface/100/1/8   100 × 100 vertices (19,602 triangles) and its 19,800 grid edges, a
//                        still scene (the pass's slots keep the narrowed arrays), on up to 8
//                        threads
//   BM_surface/100/0/8   the same, with a new pass every frame (every array narrowed anew)
//   BM_surface/1000/1/8  1000 × 1000 vertices (1,996,002 triangles), faces only, still
//   BM_surface/1000/0/8  the same with a new pass every frame
//   .../1                the still scenes on one thread: the work itself, whatever the
//                        machine's other load
//   BM_plane_zoom        the guide's 4000-square heat map redrawn under the wheel (below)
//
// matplotlib's plot_surface of the same 100 × 100 grid (rstride = cstride = 1, black edges)
// is drawn in the same run (bench/mesh3d_matplotlib.py, Debian's python3-matplotlib), and
// the ratio printed at the end. Goals: the 100 × 100 frame at least 20 times faster than
// matplotlib's draw; the 1000 × 1000 one at 10 frames per second or more.
#include "bench/main.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "bench/process.h"
#include "paint/mesh_pass.h"
#include "paint/painter.h"
#include "value/cmap.h"

namespace {

using namespace glimmer;
using bench::command_output;
using bench::json_number;
using paint::WinScene;

constexpr uint32_t W = 1280, H = 800;

Column make(Components xs, uint64_t dim) {
    uint64_t n = xs.size() / dim;
    Elem e = dim == 1 ? Elem::real() : Elem::vec_of(Elem::real(), dim);
    return Column(std::make_shared<const ArrayData>(ArrayData{{n}, e, std::move(xs), {}}));
}

IdIndexes indexes(const Components& xs) {
    IndexTable t;
    t.data.reserve(xs.size());
    for (double x : xs)
        t.data.push_back(static_cast<uint32_t>(x));
    return IdIndexes(shared_indexes(std::move(t)));
}

WinScene surface(int n, bool edges) {
    Components xyz, index, lines, rgb;
    xyz.reserve(size_t(3) * n * n);
    rgb.reserve(size_t(3) * n * n);
    const auto& ramp = cmap::viridis();
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            double x = -2 + 4.0 * i / (n - 1), y = -2 + 4.0 * j / (n - 1);
            double z = std::exp(-(x * x + y * y)) * std::cos(2 * x) + 0.3 * std::sin(y);
            xyz.insert(xyz.end(), {x, y, z});
            double t = std::clamp((z + 0.6) / 1.6, 0.0, 1.0) * 8;
            size_t k = std::min<size_t>(static_cast<size_t>(t), 7);
            cmap::Rgb c = cmap::mix(ramp[k], ramp[k + 1], t - k);
            rgb.insert(rgb.end(), {c[0], c[1], c[2]});
        }
    }
    index.reserve(size_t(6) * (n - 1) * (n - 1));
    for (int j = 0; j + 1 < n; ++j) {
        for (int i = 0; i + 1 < n; ++i) {
            double a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            index.insert(index.end(), {a, b, c, b, d, c});
        }
    }
    if (edges) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                double a = j * n + i;
                if (i + 1 < n)
                    lines.insert(lines.end(), {a, a + 1});
                if (j + 1 < n)
                    lines.insert(lines.end(), {a, a + n});
            }
        }
    }
    Column verts = make(std::move(xyz), 3);
    WinScene::Canvas3D c;
    c.elements.push_back(ElemVal{
        ElemVal::Faces{verts, indexes(index), make(std::move(rgb), 3), MeshPer::Vertex}});
    if (edges)
        c.elements.push_back(ElemVal{ElemVal::Edges{
            verts, indexes(lines), make({0, 0, 0}, 3), MeshPer::Prim, std::nullopt}});
    return WinScene{c};
}

struct Frame {
    text::FontContext fonts;
    text::LayoutContext layouts;
    vector::Scene scene;
    vector::Frame frame;
    std::optional<mesh3d::DepthTarget> depth;
    paint::Chrome chrome = paint::Chrome::derive(std::nullopt, nullptr);
    Frame() { (void)frame.resize(W, H); }

    // One whole frame: paint, render the vector scene, draw the meshes.
    void draw(const WinScene& s, mesh3d::MeshPass& pass) {
        scene.clear();
        paint::Painter painter(paint::Canvas{scene, fonts, layouts, 1.0}, chrome, {W, H});
        painter.node(s, {0, 0, double(W), double(H)});
        (void)vector::render(scene, frame, chrome.bg);
        mesh3d::draw_jobs(pass, frame, depth, painter.meshes);
    }
};

std::map<int, WinScene>& scenes() {
    static std::map<int, WinScene> s;
    return s;
}

void BM_surface(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool still = state.range(1) != 0;
    const size_t threads = static_cast<size_t>(state.range(2));
    auto it = scenes().find(n);
    if (it == scenes().end())
        it = scenes().emplace(n, surface(n, n <= 100)).first;
    Frame f;
    auto pass = std::make_unique<mesh3d::MeshPass>();
    pass->threads = threads;
    // Not timed: the first frame narrows the arrays into the slots and works the colours out
    // as its triangles need them; the second makes their Oklab form whole, as every later
    // frame of a still scene reads it.
    f.draw(it->second, *pass);
    f.draw(it->second, *pass);
    for (auto _ : state) {
        if (!still) {
            pass = std::make_unique<mesh3d::MeshPass>();
            pass->threads = threads;
        }
        f.draw(it->second, *pass);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_surface)
    ->Args({100, 1, 8})
    ->Args({100, 0, 8})
    ->Args({100, 1, 1})
    ->Args({1000, 1, 8})
    ->Args({1000, 0, 8})
    ->Args({1000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The guide's heat map as the mesh pass sees it: a plane of (n + 1)² vertices, two face draws
// over it (each cell's lower and upper triangle) sharing the vertices and a colour per vertex,
// drawn into a 1280x800 frame with the view zoomed in and out by a wheel notch (0.8) about a
// point of the plot at every frame, as the window redraws it under the wheel. The slots keep
// the narrowed arrays; every frame places, screens and bins anew the vertices and triangles
// of the runs of triangles the view can show.
//
//   BM_plane_zoom/4000/8/1   16 million vertices, 32 million triangles, on up to 8 threads
//   BM_plane_zoom/4000/1/1   the same on one thread: the work itself, whatever the load
//   BM_plane_zoom/.../0      the same with the cull off: every vertex screened and every
//                            triangle binned at every frame (the plain path, the tree before)
//   BM_plane_first/...       the first frame of the whole view, a new pass each time (the
//                            render verb's one frame), with the cull on and off
struct Plane {
    mesh3d::MeshBufs lower, upper;
    uint64_t cells = 0;
};

Plane plane(int n) {
    const size_t side = size_t(n) + 1;
    Components xy, rgb;
    xy.reserve(2 * side * side);
    rgb.reserve(3 * side * side);
    const auto& ramp = cmap::viridis();
    for (size_t i = 0; i < side; ++i)
        for (size_t j = 0; j < side; ++j) {
            xy.insert(xy.end(), {double(j), double(i)});
            double f = std::sin(j * 0.015) * std::cos(i * 0.012) + 0.3 * std::cos(i * j * 0.00004);
            double t = std::clamp((f + 1.3) / 2.6, 0.0, 1.0) * 8;
            size_t k = std::min<size_t>(static_cast<size_t>(t), 7);
            cmap::Rgb c = cmap::mix(ramp[k], ramp[k + 1], t - k);
            rgb.insert(rgb.end(), {c[0], c[1], c[2]});
        }
    IndexTable lo, up;
    lo.data.reserve(3 * size_t(n) * n);
    up.data.reserve(3 * size_t(n) * n);
    for (size_t i = 0; i < size_t(n); ++i)
        for (size_t j = 0; j < size_t(n); ++j) {
            uint32_t c = uint32_t(i * side + j);
            lo.data.insert(lo.data.end(), {c, c + 1, c + uint32_t(side) + 1});
            up.data.insert(up.data.end(), {c, c + uint32_t(side) + 1, c + uint32_t(side)});
        }
    auto verts = std::make_shared<const ArrayData>(
        ArrayData{{side * side}, Elem::vec_of(Elem::real(), 2), std::move(xy), {}});
    const uint64_t sites = rgb.size() / 3;
    auto colors = std::make_shared<const ArrayData>(ArrayData{{sites}, Elem::color(), std::move(rgb), {}});
    Plane p;
    p.lower = {verts, shared_indexes(std::move(lo)), colors};
    p.upper = {verts, shared_indexes(std::move(up)), colors};
    p.cells = uint64_t(n) * n;
    return p;
}

// Made once for both benchmarks: a gigabyte at 4000.
const Plane& plane_of(int n) {
    static std::map<int, Plane> planes;
    auto it = planes.find(n);
    if (it == planes.end())
        it = planes.emplace(n, plane(n)).first;
    return it->second;
}

void BM_plane_zoom(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Plane& p = plane_of(n);
    vector::Frame frame;
    (void)frame.resize(W, H);
    std::optional<mesh3d::DepthTarget> depth;
    mesh3d::MeshPass pass;
    pass.threads = static_cast<size_t>(state.range(1));
    pass.switches.cull = state.range(2) != 0;
    // The plane [lo, hi] on both axes to clip space at depth z, w 1. A 2D canvas sets each of
    // its meshes at a depth of its own, the later nearer, so that it draws over the earlier.
    auto job = [&](double lo_x, double hi_x, double lo_y, double hi_y, float z) {
        mesh3d::MeshJob j;
        j.mvp = {};
        j.mvp[0] = float(2 / (hi_x - lo_x));
        j.mvp[5] = float(2 / (hi_y - lo_y));
        j.mvp[12] = float(-1 - 2 * lo_x / (hi_x - lo_x));
        j.mvp[13] = float(-1 - 2 * lo_y / (hi_y - lo_y));
        j.mvp[14] = z;
        j.mvp[15] = 1.0f;
        j.scissor = {60, 40, W - 200, H - 80};
        j.prims = p.cells;
        j.nvals = uint64_t(n + 1) * (n + 1);
        j.dim = 2;
        j.pervertex = true;
        return j;
    };
    double lo = -0.1 * n, hi = 1.0125 * n;
    const double at = 0.4 * n;
    bool in = true;
    for (int first = 0; first < 2; ++first) {
        // The first frame narrows the arrays into the slots, and works the colours out as
        // its triangles need them; the second makes their Oklab form whole, which the frames
        // after it read: not timed.
        mesh3d::MeshGroup g;
        g.hold(job(lo, hi, lo, hi, 2.0f / 3.0f), p.lower, 3);
        g.hold(job(lo, hi, lo, hi, 1.0f / 3.0f), p.upper, 3);
        mesh3d::draw_jobs(pass, frame, depth, mesh3d::Jobs{g});
    }
    for (auto _ : state) {
        const double k = in ? 0.8 : 1.25;
        lo = at + (lo - at) * k;
        hi = at + (hi - at) * k;
        in = !in;
        mesh3d::MeshGroup g;
        g.hold(job(lo, hi, lo, hi, 2.0f / 3.0f), p.lower, 3);
        g.hold(job(lo, hi, lo, hi, 1.0f / 3.0f), p.upper, 3);
        mesh3d::draw_jobs(pass, frame, depth, mesh3d::Jobs{g});
    }
    state.counters["runs_culled"] = double(pass.counters.runs_culled) / double(state.iterations() + 2);
}
BENCHMARK(BM_plane_zoom)
    ->Args({4000, 8, 1})
    ->Args({4000, 8, 0})
    ->Args({4000, 1, 1})
    ->Args({4000, 1, 0})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_plane_first(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Plane& p = plane_of(n);
    vector::Frame frame;
    (void)frame.resize(W, H);
    std::optional<mesh3d::DepthTarget> depth;
    const double lo = -0.1 * n, hi = 1.0125 * n;
    for (auto _ : state) {
        mesh3d::MeshPass pass;
        pass.threads = static_cast<size_t>(state.range(1));
        pass.switches.cull = state.range(2) != 0;
        mesh3d::MeshGroup g;
        for (int k = 0; k < 2; ++k) {
            mesh3d::MeshJob j;
            j.mvp = {};
            j.mvp[0] = float(2 / (hi - lo));
            j.mvp[5] = float(2 / (hi - lo));
            j.mvp[12] = float(-1 - 2 * lo / (hi - lo));
            j.mvp[13] = float(-1 - 2 * lo / (hi - lo));
            j.mvp[14] = k == 0 ? 2.0f / 3.0f : 1.0f / 3.0f;
            j.mvp[15] = 1.0f;
            j.scissor = {60, 40, W - 200, H - 80};
            j.prims = p.cells;
            j.nvals = uint64_t(n + 1) * (n + 1);
            j.dim = 2;
            j.pervertex = true;
            g.hold(j, k == 0 ? p.lower : p.upper, 3);
        }
        mesh3d::draw_jobs(pass, frame, depth, mesh3d::Jobs{g});
    }
}
BENCHMARK(BM_plane_first)
    ->Args({4000, 8, 1})
    ->Args({4000, 8, 0})
    ->Args({4000, 1, 1})
    ->Args({4000, 1, 0})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ms[r.benchmark_name()] = r.real_accumulated_time * 1000.0 / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    double get(const std::string& name) const {
        auto it = ms.find(name);
        return it == ms.end() ? NAN : it->second;
    }
};

void compare(const Keep& keep) {
    std::string cmd = "/usr/bin/python3 " GLIMMER_BENCH_DIR "/mesh3d_matplotlib.py 7 2>/dev/null";
    const std::string out = command_output(cmd);
    const double still = keep.get("BM_surface/100/1/8/real_time"), cold = keep.get("BM_surface/100/0/8/real_time");
    const double one = keep.get("BM_surface/100/1/1/real_time");
    const double big = keep.get("BM_surface/1000/1/8/real_time"), big_cold = keep.get("BM_surface/1000/0/8/real_time");
    const double big_one = keep.get("BM_surface/1000/1/1/real_time");
    const double draw = json_number(out, "draw_ms");
    if (std::isnan(draw)) {
        std::printf("\nmatplotlib: not available (scripts/setup bench installs it for the comparison)\n");
    } else {
        std::printf("\nmatplotlib plot_surface 100x100: draw %.1f ms\n", draw);
        std::printf("matplotlib draw / ours, still scene = %.1fx (goal >= 20x)\n", draw / still);
        std::printf("matplotlib draw / ours, new pass    = %.1fx\n", draw / cold);
        std::printf("matplotlib draw / ours, one thread  = %.1fx\n", draw / one);
    }
    std::printf("1000x1000 surface: %.1f frames per second still, %.1f with a new pass (goal >= 10); "
                "%.1f on one thread\n",
                1000.0 / big, 1000.0 / big_cold, 1000.0 / big_one);
}

} // namespace

int main(int argc, char** argv) {
    glimmer::heap::retain_freed_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    compare(keep);
    benchmark::Shutdown();
    return 0;
}
