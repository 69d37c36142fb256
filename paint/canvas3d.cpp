// The 3D canvas: a world of meshes and point clouds seen through a camera, turned into one
// `MeshGroup` of face, edge, disc and ribbon draws for the mesh pass. Nothing of the world
// goes into the vector scene.
//
// The view is orthographic: a world point P lands at (ox + k·(P·e0), oy − k·(P·e1)) on screen
// with depth P·e2, (e0, e1, e2) being the camera's basis. Plain meshes are handed over as
// they are (shared arrays); the discs of clouds and the strokes of weighted edge meshes
// become instances, sorted back to front by depth, because they blend.
//
// Sections: view (bounds, projection, the matrix); instances (clouds, weighted edges, the
// sort); the branch itself.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/parallel.h"
#include "paint/columns.h"
#include "paint/painter.h"
#include "value/camera.h"

namespace glimmer::paint {

namespace {

using V3 = std::array<double, 3>;

double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
bool finite(const V3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// ---- view

struct Extent {
    double lo = INFINITY, hi = -INFINITY;
    void widen(double v) {
        if (!std::isfinite(v))
            return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // No value: (−1, 1); one value: that value ± 1.
    void settle() {
        if (lo > hi) {
            lo = -1.0;
            hi = 1.0;
        } else if (lo == hi) {
            lo -= 1.0;
            hi += 1.0;
        }
    }
};

// The first column of an element: the positions its bounds come from; none for a kind a
// 3D canvas does not draw.
const IdColumn* positions(const ElemVal& e) {
    if (auto* f = std::get_if<ElemVal::Faces>(&e.v))
        return &f->verts;
    if (auto* g = std::get_if<ElemVal::Edges>(&e.v))
        return &g->verts;
    if (auto* c = std::get_if<ElemVal::Cloud>(&e.v))
        return &c->at;
    return nullptr;
}

// Whole triples of a column's numbers, whatever its element type.
uint64_t triples(const cols::Col& c) { return c ? c->data.size() / 3 : 0; }
V3 triple(const cols::Col& c, uint64_t j) { return {c->data[3 * j], c->data[3 * j + 1], c->data[3 * j + 2]}; }

// ---- instances

enum class Kind : uint8_t { Disc, Ribbon };

struct Key {
    double depth;
    Kind kind;
    uint32_t index;
};

// The position of a 64-bit float in the total order (negative NaN first, then −∞ … −0,
// +0 … +∞, positive NaN last), as a signed integer.
int64_t total_order(double d) {
    int64_t bits = std::bit_cast<int64_t>(d);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Sorts stably as std::stable_sort does, on a few threads once the list is long (a cloud of
// a million points spent most of its frame in this sort on one thread): runs are sorted
// each on a thread, then merged in pairs, the left run first among equals, round after
// round, which keeps every tie in its first order as one sort would.
template <class T, class Less> void stable_sort_on_threads(std::vector<T>& v, Less less) {
    constexpr size_t ALONE = size_t(1) << 16;
    const size_t threads = parallel::threads_for(8);
    if (v.size() < ALONE || threads == 1) {
        std::stable_sort(v.begin(), v.end(), less);
        return;
    }
    const size_t runs = std::min<size_t>(threads * 2, (v.size() + ALONE - 1) / ALONE);
    std::vector<size_t> bounds(runs + 1);
    for (size_t r = 0; r <= runs; ++r)
        bounds[r] = v.size() * r / runs;
    parallel::on_threads(runs, threads, [&](size_t r, size_t) {
        std::stable_sort(v.begin() + static_cast<std::ptrdiff_t>(bounds[r]),
                         v.begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]), less);
    });
    std::vector<T> other(v.size());
    std::vector<T>* from = &v;
    std::vector<T>* to = &other;
    for (size_t width = 1; width < runs; width *= 2) {
        const size_t pairs = (runs + 2 * width - 1) / (2 * width);
        parallel::on_threads(pairs, threads, [&](size_t k, size_t) {
            const size_t a = bounds[2 * width * k];
            const size_t m = bounds[std::min(runs, 2 * width * k + width)];
            const size_t b = bounds[std::min(runs, 2 * width * (k + 1))];
            auto at = [](std::vector<T>& x, size_t i) { return x.begin() + static_cast<std::ptrdiff_t>(i); };
            std::merge(at(*from, a), at(*from, m), at(*from, m), at(*from, b), at(*to, a), less);
        });
        std::swap(from, to);
    }
    if (from != &v)
        v.swap(*from);
}

struct Instances {
    std::vector<float> discs;
    std::vector<float> ribbons;
    std::vector<Key> keys;

    void disc(const V3& p, double size, const cmap::Rgb& c, double depth) {
        keys.push_back({depth, Kind::Disc, static_cast<uint32_t>(discs.size() / mesh3d::InstanceTable::DISC_FLOATS)});
        for (double v : {p[0], p[1], p[2], size, c[0], c[1], c[2]})
            discs.push_back(static_cast<float>(v));
    }
    void ribbon(const V3& p0, const V3& p1, double width, const cmap::Rgb& c0, const cmap::Rgb& c1, double depth) {
        keys.push_back(
            {depth, Kind::Ribbon, static_cast<uint32_t>(ribbons.size() / mesh3d::InstanceTable::RIBBON_FLOATS)});
        for (double v : {p0[0], p0[1], p0[2], p1[0], p1[1], p1[2], width, c0[0], c0[1], c0[2], c1[0], c1[1], c1[2]})
            ribbons.push_back(static_cast<float>(v));
    }

    // Back to front, equal depths in the order they were made; runs of one kind become one
    // draw each.
    mesh3d::InstanceTable sorted() {
        stable_sort_on_threads(keys,
                               [](const Key& a, const Key& b) { return total_order(a.depth) < total_order(b.depth); });
        // Each key's place among the instances of its kind, counted a chunk of keys per
        // thread, then the instances copied there a chunk per thread.
        mesh3d::InstanceTable t;
        constexpr size_t CHUNK = 16384;
        const size_t chunks = (keys.size() + CHUNK - 1) / CHUNK;
        const size_t threads = parallel::threads_for(8);
        std::vector<std::array<size_t, 2>> before(chunks + 1, {0, 0}); // discs, ribbons
        parallel::on_threads(chunks, threads, [&](size_t c, size_t) {
            std::array<size_t, 2> n{0, 0};
            for (size_t i = c * CHUNK; i < std::min(keys.size(), (c + 1) * CHUNK); ++i)
                ++n[keys[i].kind == Kind::Disc ? 0 : 1];
            before[c + 1] = n;
        });
        for (size_t c = 0; c < chunks; ++c)
            before[c + 1] = {before[c + 1][0] + before[c][0], before[c + 1][1] + before[c][1]};
        constexpr size_t DF = mesh3d::InstanceTable::DISC_FLOATS, RF = mesh3d::InstanceTable::RIBBON_FLOATS;
        t.discs.resize(before[chunks][0] * DF);
        t.ribbons.resize(before[chunks][1] * RF);
        parallel::on_threads(chunks, threads, [&](size_t c, size_t) {
            std::array<size_t, 2> at = before[c];
            for (size_t i = c * CHUNK; i < std::min(keys.size(), (c + 1) * CHUNK); ++i) {
                const Key& k = keys[i];
                if (k.kind == Kind::Disc)
                    std::copy_n(discs.data() + DF * k.index, DF, t.discs.data() + DF * at[0]++);
                else
                    std::copy_n(ribbons.data() + RF * k.index, RF, t.ribbons.data() + RF * at[1]++);
            }
        });
        // Runs of one kind become one draw each.
        std::array<uint32_t, 2> next{0, 0};
        for (const Key& k : keys) {
            const bool disc = k.kind == Kind::Disc;
            auto kind = disc ? mesh3d::InstanceKind::Disc : mesh3d::InstanceKind::Ribbon;
            const uint32_t at = next[disc ? 0 : 1]++;
            if (!t.draws.empty() && t.draws.back().kind == kind)
                ++t.draws.back().count;
            else
                t.draws.push_back({kind, at, 1});
        }
        return t;
    }
};

// An index entry as an unsigned vertex number: negative and NaN give 0, too large the
// largest.
uint64_t vertex_number(double x) {
    if (!(x > 0.0))
        return 0;
    if (x >= 18446744073709551615.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

// A cloud's discs, appended in the points' order. A cloud of a million points is worked out a
// block of points per thread: each block counts the discs it makes, then writes them where
// the blocks before it leave off.
void cloud(const ElemVal::Cloud& c, double s, const V3& e2, Instances& out) {
    if (!c.at)
        return;
    const uint64_t n = triples(c.at);
    auto size_of = [&](uint64_t j) {
        return (c.size && !c.size->data.empty() ? c.size->data[j % c.size->data.size()] : NAN) * s;
    };
    auto rgb_of = [&](uint64_t j) { return c.color ? c.color->color_at(j) : cmap::Rgb{0, 0, 0}; };
    // A colour with a channel that is not a number leaves its point out, as on a plane.
    auto drawn = [&](uint64_t j) {
        const double size = size_of(j);
        if (!(size > 0.0) || !std::isfinite(size) || !finite(triple(c.at, j)))
            return false;
        const cmap::Rgb rgb = rgb_of(j);
        return !std::isnan(rgb[0]) && !std::isnan(rgb[1]) && !std::isnan(rgb[2]);
    };
    constexpr uint64_t BLOCK = 16384;
    const size_t blocks = static_cast<size_t>((n + BLOCK - 1) / BLOCK);
    const size_t threads = parallel::threads_for(8);
    std::vector<size_t> starts(blocks + 1, 0);
    parallel::on_threads(blocks, threads, [&](size_t b, size_t) {
        size_t k = 0;
        for (uint64_t j = b * BLOCK; j < std::min<uint64_t>(n, (b + 1) * BLOCK); ++j)
            k += drawn(j) ? 1 : 0;
        starts[b + 1] = k;
    });
    for (size_t b = 0; b < blocks; ++b)
        starts[b + 1] += starts[b];
    constexpr size_t F = mesh3d::InstanceTable::DISC_FLOATS;
    const size_t keys0 = out.keys.size(), discs0 = out.discs.size() / F;
    out.keys.resize(keys0 + starts[blocks]);
    out.discs.resize((discs0 + starts[blocks]) * F);
    parallel::on_threads(blocks, threads, [&](size_t b, size_t) {
        size_t k = starts[b];
        for (uint64_t j = b * BLOCK; j < std::min<uint64_t>(n, (b + 1) * BLOCK); ++j) {
            if (!drawn(j))
                continue;
            const V3 p = triple(c.at, j);
            const cmap::Rgb rgb = rgb_of(j);
            out.keys[keys0 + k] = {dot(p, e2), Kind::Disc, static_cast<uint32_t>(discs0 + k)};
            float* to = out.discs.data() + (discs0 + k) * F;
            for (double v : {p[0], p[1], p[2], size_of(j), rgb[0], rgb[1], rgb[2]})
                *to++ = static_cast<float>(v);
            ++k;
        }
    });
}

// Each edge a ribbon shifted by the nudge toward the viewer; each vertex that ends an edge
// a disc of the widest stroke that reaches it, in that stroke's colour, rounding the joins.
void weighted_edges(const ElemVal::Edges& m, double s, const V3& e2, const V3& nudge, Instances& out) {
    if (!m.verts || !m.indexes || !m.width)
        return;
    const uint64_t nverts = triples(m.verts);
    struct Joint {
        double width = 0.0;
        cmap::Rgb color{};
        bool set = false;
    };
    std::vector<Joint> joints;
    const auto& ix = m.indexes->data;
    const auto& widths = (*m.width)->data;
    auto color = [&](uint64_t i) { return m.color ? m.color->color_at(i) : cmap::Rgb{0, 0, 0}; };
    auto shifted = [&](const V3& p) { return V3{p[0] + nudge[0], p[1] + nudge[1], p[2] + nudge[2]}; };
    for (uint64_t e = 0; 2 * e + 1 < ix.size(); ++e) {
        const uint64_t i0 = vertex_number(ix[2 * e]), i1 = vertex_number(ix[2 * e + 1]);
        // An index beyond the vertices names no point: the edge is skipped.
        if (i0 >= nverts || i1 >= nverts)
            continue;
        const V3 p0 = triple(m.verts, i0), p1 = triple(m.verts, i1);
        const double width = (widths.empty() ? NAN : widths[e % widths.size()]) * s;
        const bool per_vertex = m.per == MeshPer::Vertex;
        const cmap::Rgb c0 = color(per_vertex ? i0 : e), c1 = color(per_vertex ? i1 : e);
        if (!(width > 0.0) || !std::isfinite(width) || !finite(p0) || !finite(p1) || !finite(c0) || !finite(c1))
            continue;
        out.ribbon(shifted(p0), shifted(p1), width, c0, c1, dot(V3{p0[0] + p1[0], p0[1] + p1[1], p0[2] + p1[2]}, e2) / 2);
        if (joints.empty())
            joints.resize(nverts);
        for (auto [i, c] : {std::pair{i0, c0}, std::pair{i1, c1}}) {
            Joint& j = joints[i];
            if (!j.set || width > j.width)
                j = {width, c, true};
        }
    }
    for (uint64_t i = 0; i < joints.size(); ++i) {
        if (!joints[i].set)
            continue;
        const V3 p = triple(m.verts, i);
        out.disc(shifted(p), joints[i].width, joints[i].color, dot(p, e2));
    }
}

} // namespace

// ---- the branch

void Painter::canvas3d(const WinScene::Canvas3D& c, const Rect& r) {
    problems(c.problems, r);
    const double s = canvas.scale;
    const double w = r.width(), h = r.height();

    const Quat pose = c.camera ? c.camera->pose : Camera::turntable();
    const CameraBasis basis = Camera{pose, {0.0, 0.0, 0.0}, 1.0}.basis();
    const V3 e0 = basis.right, e1 = basis.up, e2 = basis.view;

    Extent ra, rb, rc;
    for (const ElemVal& e : c.elements) {
        const IdColumn* at = positions(e);
        if (!at)
            continue;
        const IdColumn& col = *at;
        for (uint64_t j = 0; j < triples(col); ++j) {
            const V3 p = triple(col, j);
            ra.widen(dot(p, e0));
            rb.widen(dot(p, e1));
            rc.widen(dot(p, e2));
        }
    }
    ra.settle();
    rb.settle();
    rc.settle();
    const double pad = (rc.hi - rc.lo) * 0.05;
    const double far = rc.hi + pad;
    const double D = far - (rc.lo - pad);

    std::optional<Proj3d> proj;
    if (c.camera) {
        const double k = h / c.camera->distance;
        const V3 F = c.camera->focus;
        const double cx = (r.x0 + r.x1) / 2.0, cy = (r.y0 + r.y1) / 2.0;
        proj = Proj3d{e0, e1, e2, k, cx - k * dot(F, e0), cy + k * dot(F, e1), dot(F, e2) + c.camera->distance, h / k};
    } else if (!c.elements.empty()) {
        const double da = (ra.hi - ra.lo) * 0.05, db = (rb.hi - rb.lo) * 0.05;
        const double alo = ra.lo - da, ahi = ra.hi + da, blo = rb.lo - db, bhi = rb.hi + db;
        const double k = std::min(w / (ahi - alo), h / (bhi - blo));
        proj = Proj3d{e0, e1, e2, k, (r.x0 + r.x1 - k * (alo + ahi)) / 2.0, (r.y0 + r.y1 + k * (blo + bhi)) / 2.0,
                      far, h / k};
    }
    HostFrame host;
    host.is3d = true;
    host.proj3d = proj;
    attach(c.controls, r, host);

    if (!c.elements.empty() && proj) {
        const double k = proj->k, ox = proj->ox, oy = proj->oy;
        const double W = frame_size[0], H = frame_size[1];
        mesh3d::Mat4 mvp;
        for (int col = 0; col < 3; ++col) {
            mvp[4 * col + 0] = static_cast<float>(2.0 * k / W * e0[col]);
            mvp[4 * col + 1] = static_cast<float>(2.0 * k / H * e1[col]);
            mvp[4 * col + 2] = static_cast<float>(-e2[col] / D);
            mvp[4 * col + 3] = 0.0f;
        }
        mvp[12] = static_cast<float>(2.0 * ox / W - 1.0);
        mvp[13] = static_cast<float>(1.0 - 2.0 * oy / H);
        mvp[14] = static_cast<float>(far / D);
        mvp[15] = 1.0f;
        const uint32_t X0 = whole_pixel(r.x0), Y0 = whole_pixel(r.y0);
        const uint32_t X1 = whole_pixel(r.x1), Y1 = whole_pixel(r.y1);
        const mesh3d::Scissor scissor{X0, Y0, X1 > X0 ? X1 - X0 : 0, Y1 > Y0 ? Y1 - Y0 : 0};
        const V3 nudge{0.001 * D * e2[0], 0.001 * D * e2[1], 0.001 * D * e2[2]};

        mesh3d::MeshGroup group;
        Instances inst;
        // Faces and unweighted edges are draws of the mesh pass.
        auto mesh = [&](const auto& m) {
            const uint32_t arity = cols::mesh_arity<std::decay_t<decltype(m)>>;
            if (!m.verts || !m.indexes || !m.color)
                return;
            mesh3d::MeshJob job;
            job.mvp = mvp;
            job.scissor = scissor;
            job.prims = m.indexes->count() / arity;
            job.nvals = m.color->count();
            job.dim = static_cast<uint32_t>(m.verts->elem.dim());
            job.pervertex = m.per == MeshPer::Vertex;
            group.hold(job, {m.verts, m.indexes, m.color}, arity);
        };
        for (const ElemVal& e : c.elements) {
            if (auto* cl = std::get_if<ElemVal::Cloud>(&e.v))
                cloud(*cl, s, e2, inst);
            else if (auto* f = std::get_if<ElemVal::Faces>(&e.v))
                mesh(*f);
            else if (auto* g = std::get_if<ElemVal::Edges>(&e.v); g && g->width)
                weighted_edges(*g, s, e2, nudge, inst);
            else if (g)
                mesh(*g);
        }
        if (!inst.keys.empty()) {
            mesh3d::PointJob job;
            job.mvp = mvp;
            job.scissor = scissor;
            group.points.emplace_back(job, inst.sorted());
        }
        meshes.push_back(std::move(group));
    }
    if (c.running)
        running_line(r);
}

} // namespace glimmer::paint
