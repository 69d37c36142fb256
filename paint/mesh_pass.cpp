// The mesh pass: slots and their narrowed arrays, the programs that run the shader's
// fragment stages inside the rasteriser, and the order of one group's draws.
//
//   programs     faces and edges (one colour per primitive, or blended per vertex), and
//                the discs and ribbons of a point job, blended over the frame
//   upload       narrowing a draw's arrays into its slot, skipped when the key matches
//   vertex stage the face and edge vertices, and the quads of discs and ribbons
//   MeshPass::draw, draw_jobs
#include "paint/mesh_pass.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/parallel.h"
#include "log/timing.h"
#include "value/store.h"

namespace glimmer::mesh3d {
namespace {

// ---- programs --------------------------------------------------------------------------

inline void put(const Rgba& c, uint8_t* px) {
    px[0] = encode_srgb(c.r);
    px[1] = encode_srgb(c.g);
    px[2] = encode_srgb(c.b);
    px[3] = 255;
}

// Premultiplied "over" in linear light: the pixel is decoded, the fragment added to what
// its alpha leaves of it, and the sum encoded again.
void over(const Rgba& s, uint8_t* px) {
    if (!(s.a > 0.0f))
        return; // adds nothing: the pixel would come back as it is
    float da = px[3] * (1.0f / 255.0f);
    float keep = (1.0f - s.a) * da;
    float a = s.a + keep;
    float inv = 1.0f / a;
    px[0] = encode_srgb((s.r + decode_srgb(px[0]) * keep) * inv);
    px[1] = encode_srgb((s.g + decode_srgb(px[1]) * keep) * inv);
    px[2] = encode_srgb((s.b + decode_srgb(px[2]) * keep) * inv);
    px[3] = static_cast<uint8_t>(std::lround(std::min(a, 1.0f) * 255.0f));
}

// Faces (EDGE false: depth test "less", shaded when the mesh is a world) and edges (depth
// test "less or equal", never shaded), with the colour per primitive (BLEND false) or
// blended from the vertices' Oklab colours (BLEND true). Both write their depth.
template <bool EDGE, bool BLEND> struct MeshProgram {
    static constexpr Compare COMPARE = EDGE ? Compare::LessEqual : Compare::Less;
    static constexpr bool DEPTH_WRITE = true;
    static constexpr uint32_t NVARY = BLEND ? 3 : 0;
    struct Prim {
        float shade = 1.0f;
        std::array<uint8_t, 4> px{};
    };

    const Params& p;
    Buffers b;
    std::span<const float> shades; // per facet, for a world face draw

    bool begin(uint32_t prim, Prim& st) const {
        if (!EDGE && p.dim == 3)
            st.shade = shades[prim];
        if (!BLEND) {
            Float3 c = site_color(p, b, {}, prim);
            put(EDGE ? fs_edge(c) : fs_face(c, st.shade), st.px.data());
        }
        return true;
    }
    bool shade(const Prim& st, const float* v, uint8_t* px) const {
        if constexpr (BLEND) {
            Float3 c = site_color(p, b, {v[0], v[1], v[2]}, 0);
            put(EDGE ? fs_edge(c) : fs_face(c, st.shade), px);
        } else {
            std::copy(st.px.begin(), st.px.end(), px);
        }
        return true;
    }
};

enum : uint8_t { DISC = 0, RIBBON = 1 };

// A point job's quads, in draw-list order: two triangles each, discs with varyings (u, v)
// and one colour, ribbons with (v, Oklab colour). Depth test "less or equal", no write.
struct InstanceProgram {
    static constexpr Compare COMPARE = Compare::LessEqual;
    static constexpr bool DEPTH_WRITE = false;
    static constexpr uint32_t NVARY = 4;
    struct Prim {
        uint8_t kind = DISC;
        Float3 rgb{};
    };

    const std::vector<uint8_t>& kinds;
    const std::vector<float>& discs;
    const std::vector<uint32_t>& disc_of; // per quad: the disc's index (discs only)

    bool begin(uint32_t prim, Prim& st) const {
        uint32_t q = prim / 2;
        st.kind = kinds[q];
        if (st.kind == DISC) {
            const float* d = discs.data() + InstanceTable::DISC_FLOATS * disc_of[q];
            st.rgb = {d[4], d[5], d[6]};
        }
        return true;
    }
    bool shade(const Prim& st, const float* v, uint8_t* px) const {
        Rgba c;
        if (st.kind == DISC) {
            if (!fs_point(v[0], v[1], st.rgb, c))
                return false;
        } else {
            c = fs_ribbon(v[0], {v[1], v[2], v[3]});
        }
        over(c, px);
        return true;
    }
};

// ---- upload ----------------------------------------------------------------------------

struct Timer {
    std::optional<std::chrono::steady_clock::time_point> start;
    Timer() {
        if (timing::ON.load(std::memory_order_relaxed))
            start = std::chrono::steady_clock::now();
    }
    ~Timer() {
        if (start)
            timing::add(timing::Stage::Upload, std::chrono::steady_clock::now() - *start);
    }
};

size_t values(const std::shared_ptr<const ArrayData>& a) { return a ? a->data.size() : 0; }

float narrow(double x) { return static_cast<float>(x); }

uint32_t narrow_index(double x) {
    if (!(x > 0.0))
        return 0; // negative, zero and not-a-number
    if (x >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(x);
}

// Narrows the draw's arrays into the slot unless the slot already holds these very arrays
// in buffers that need not grow.
void upload(MeshPass& pass, Slot& slot, const MeshBufs& bufs) {
    std::array<size_t, 3> need{std::max<size_t>(values(bufs.verts), 1), std::max<size_t>(values(bufs.index), 1),
                               std::max<size_t>(values(bufs.colors), 1)};
    bool grown = false;
    for (size_t k = 0; k < 3; ++k) {
        if (slot.room[k] < need[k]) {
            slot.room[k] = need[k];
            grown = true;
        }
    }
    if (!grown && slot.key && (*slot.key)[0] == bufs.verts && (*slot.key)[1] == bufs.index &&
        (*slot.key)[2] == bufs.colors)
        return;
    Timer timer;
    auto fill_f = [&](std::vector<float>& out, const std::shared_ptr<const ArrayData>& a) {
        out.resize(values(a));
        if (a)
            std::transform(a->data.begin(), a->data.end(), out.begin(), narrow);
    };
    fill_f(slot.verts, bufs.verts);
    fill_f(slot.colors, bufs.colors);
    slot.index.resize(values(bufs.index));
    if (bufs.index)
        std::transform(bufs.index->data.begin(), bufs.index->data.end(), slot.index.begin(), narrow_index);
    slot.key = std::array<std::shared_ptr<const ArrayData>, 3>{bufs.verts, bufs.index, bufs.colors};
    slot.labs_ready = false;
    slot.shades_for.reset();
    ++pass.uploads;
}

// ---- vertex stage ----------------------------------------------------------------------

constexpr size_t BLOCK = 8192;

Buffers buffers_of(Slot& s, size_t threads) {
    Buffers b{s.verts, s.index, s.colors, {}};
    if (s.params.pervertex == 1) {
        if (!s.labs_ready) {
            size_t sites = s.colors.size() / 3;
            s.labs.resize(3 * sites);
            parallel::on_threads((sites + BLOCK - 1) / BLOCK, threads, [&](size_t blk, size_t) {
                for (size_t k = blk * BLOCK; k < std::min(sites, (blk + 1) * BLOCK); ++k) {
                    Float3 lab = to_lab({s.colors[3 * k], s.colors[3 * k + 1], s.colors[3 * k + 2]});
                    std::copy(lab.begin(), lab.end(), s.labs.begin() + 3 * k);
                }
            });
            s.labs_ready = true;
        }
        b.labs = s.labs;
    }
    return b;
}

// The facet shades of a world face draw of `prims` triangles.
std::span<const float> shades_of(Slot& s, const Buffers& b, size_t prims, size_t threads) {
    const Params& p = s.params;
    const std::array<uint32_t, 3> tag{p.dim, p.logx, p.logy};
    if (s.shades_for != tag || s.shades.size() < prims) {
        s.shades.resize(prims);
        parallel::on_threads((prims + BLOCK - 1) / BLOCK, threads, [&](size_t blk, size_t) {
            for (size_t k = blk * BLOCK; k < std::min(prims, (blk + 1) * BLOCK); ++k) {
                const uint32_t* ix = b.index.data() + 3 * k;
                s.shades[k] = facet_shade(world(p, b, ix[0]), world(p, b, ix[1]), world(p, b, ix[2]));
            }
        });
        s.shades_for = tag;
    }
    return s.shades;
}

void vertex_stage(Slot& s, const Buffers& b, bool edge, size_t threads) {
    const Params& p = s.params;
    size_t n = p.dim >= 2 ? s.verts.size() / p.dim : 0;
    s.out.resize(n);
    parallel::on_threads((n + BLOCK - 1) / BLOCK, threads, [&](size_t blk, size_t) {
        for (size_t v = blk * BLOCK; v < std::min(n, (blk + 1) * BLOCK); ++v) {
            Placed pl = place(p, b, v);
            Clip c = edge ? nudge(pl.pos) : pl.pos;
            s.out[v] = Vert{c.x, c.y, c.z, c.w, {pl.lab[0], pl.lab[1], pl.lab[2], 0.0f}};
        }
    });
}

// The quads of a point job's instances in draw-list order; answers the disc index of each
// quad that is a disc.
void instance_stage(Slot& s, const InstanceTable& t, std::vector<uint32_t>& disc_of) {
    const Params& p = s.params;
    s.out.clear();
    s.quads.clear();
    s.quad_kind.clear();
    disc_of.clear();
    const size_t ndiscs = t.discs.size() / InstanceTable::DISC_FLOATS;
    const size_t nribbons = t.ribbons.size() / InstanceTable::RIBBON_FLOATS;
    auto quad = [&](uint8_t kind, uint32_t disc) {
        uint32_t base = static_cast<uint32_t>(s.out.size() - 4);
        s.quads.insert(s.quads.end(), {base, base + 1, base + 2, base + 2, base + 1, base + 3});
        s.quad_kind.push_back(kind);
        disc_of.push_back(disc);
    };
    for (const InstanceDraw& d : t.draws) {
        const size_t have = d.kind == InstanceKind::Disc ? ndiscs : nribbons;
        const size_t end = std::min<size_t>(have, size_t(d.first) + d.count);
        for (size_t i = d.first; i < end; ++i) {
            if (d.kind == InstanceKind::Disc) {
                const float* f = t.discs.data() + InstanceTable::DISC_FLOATS * i;
                Disc disc{{f[0], f[1], f[2]}, f[3], {f[4], f[5], f[6]}};
                for (uint32_t vi = 0; vi < 4; ++vi) {
                    PointOut o = vs_point(p, vi, disc);
                    s.out.push_back({o.pos.x, o.pos.y, o.pos.z, o.pos.w, {o.u, o.v, 0.0f, 0.0f}});
                }
                quad(DISC, static_cast<uint32_t>(i));
            } else {
                const float* f = t.ribbons.data() + InstanceTable::RIBBON_FLOATS * i;
                Ribbon r{{f[0], f[1], f[2]}, {f[3], f[4], f[5]}, f[6], {f[7], f[8], f[9]}, {f[10], f[11], f[12]}};
                for (uint32_t vi = 0; vi < 4; ++vi) {
                    RibbonOut o = vs_ribbon(p, vi, r);
                    s.out.push_back({o.pos.x, o.pos.y, o.pos.z, o.pos.w, {o.v, o.lab[0], o.lab[1], o.lab[2]}});
                }
                quad(RIBBON, 0);
            }
        }
    }
}

// ---- the pass --------------------------------------------------------------------------

// The scissor cut to the frame.
Scissor clip_scissor(const Scissor& s, uint32_t W, uint32_t H) {
    Scissor c;
    c.x = std::min(s.x, W);
    c.y = std::min(s.y, H);
    c.w = std::min(W - c.x, s.w);
    c.h = std::min(H - c.y, s.h);
    return c;
}

struct Recorded {
    size_t slot;
    bool edge;     // a face or edge draw: which of the two
    bool instance; // a point job
    Scissor scissor;
};

void set_mesh_params(Params& u, const MeshJob& job) {
    u.mvp = job.mvp;
    u.nvals = static_cast<uint32_t>(job.nvals);
    u.pervertex = job.pervertex ? 1 : 0;
    u.dim = job.dim;
    u.logx = job.logx ? 1 : 0;
    u.logy = job.logy ? 1 : 0;
    u.fbw = 0.0f;
    u.fbh = 0.0f;
}

template <class P>
void run(const Target& t, Topology topo, std::span<const Vert> verts, std::span<const uint32_t> index,
         const Scissor& sc, size_t threads, const P& prog, Scratch& scratch) {
    Draw d{topo, verts, index, sc, threads};
    draw(t, d, prog, scratch);
}

} // namespace

std::optional<DepthTarget> depth_target(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0)
        return std::nullopt;
    DepthTarget d;
    d.depth.assign(size_t(width) * height, 1.0f);
    d.width = width;
    d.height = height;
    return d;
}

MeshPass::MeshPass() : threads(parallel::threads_for(8)) {}

void ensure_slot(MeshPass& pass, size_t n) {
    if (pass.slots.size() <= n)
        pass.slots.resize(n + 1);
}

bool MeshPass::draw(vector::Frame& frame, DepthTarget& depth, size_t first,
                    std::span<const std::pair<MeshJob, MeshBufs>> faces,
                    std::span<const std::pair<MeshJob, MeshBufs>> edges,
                    std::span<const std::pair<PointJob, InstanceTable>> points) {
    const uint32_t W = frame.width(), H = frame.height();
    if (W == 0 || H == 0 || depth.width != W || depth.height != H)
        return false;
    std::vector<Recorded> recorded;
    size_t k = 0;
    for (size_t list = 0; list < 2; ++list) {
        for (const auto& [job, bufs] : list == 0 ? faces : edges) {
            const size_t slot = first + k++;
            Scissor sc = clip_scissor(job.scissor, W, H);
            if (job.prims == 0 || sc.w == 0 || sc.h == 0)
                continue;
            ensure_slot(*this, slot);
            Slot& s = slots[slot];
            upload(*this, s, bufs);
            set_mesh_params(s.params, job);
            recorded.push_back({slot, list == 1, false, sc});
        }
    }
    for (size_t i = 0; i < points.size(); ++i) {
        const auto& [job, table] = points[i];
        const size_t slot = first + faces.size() + edges.size() + i;
        Scissor sc = clip_scissor(job.scissor, W, H);
        if (table.empty() || sc.w == 0 || sc.h == 0)
            continue;
        ensure_slot(*this, slot);
        Params& u = slots[slot].params;
        u.mvp = job.mvp;
        u.nvals = 1;
        u.pervertex = 0;
        u.dim = 3;
        u.logx = u.logy = 0;
        u.fbw = static_cast<float>(W);
        u.fbh = static_cast<float>(H);
        recorded.push_back({slot, false, true, sc});
    }
    if (recorded.empty())
        return false;

    Target t{frame.bytes().data(), depth.depth.data(), W, H};
    // Only pixels inside some draw's scissor are ever tested, so clearing those is clearing
    // the buffer.
    for (const Recorded& r : recorded)
        clear_depth(t, r.scissor);
    std::vector<uint32_t> disc_of;
    for (size_t i = 0; i < recorded.size(); ++i) {
        const Recorded& r = recorded[i];
        Slot& s = slots[r.slot];
        if (r.instance) {
            // The table of this job: point jobs were recorded in list order after the meshes.
            const auto& table = points[r.slot - first - faces.size() - edges.size()].second;
            {
                Timer timer;
                instance_stage(s, table, disc_of);
            }
            InstanceProgram prog{s.quad_kind, table.discs, disc_of};
            run(t, Topology::Triangles, s.out, s.quads, r.scissor, threads, prog, scratch_);
            continue;
        }
        const size_t arity = r.edge ? 2 : 3;
        const MeshJob& job = (r.edge ? edges : faces)[r.slot - first - (r.edge ? faces.size() : 0)].first;
        Buffers b = buffers_of(s, threads);
        vertex_stage(s, b, r.edge, threads);
        size_t nidx = static_cast<size_t>(std::min<uint64_t>(job.prims, s.index.size() / arity)) * arity;
        std::span<const uint32_t> index(s.index.data(), nidx);
        const Params& u = s.params;
        auto topo = r.edge ? Topology::Lines : Topology::Triangles;
        if (r.edge) {
            if (u.pervertex == 1)
                run(t, topo, s.out, index, r.scissor, threads, MeshProgram<true, true>{u, b, {}}, scratch_);
            else
                run(t, topo, s.out, index, r.scissor, threads, MeshProgram<true, false>{u, b, {}}, scratch_);
        } else {
            std::span<const float> shades;
            if (u.dim == 3)
                shades = shades_of(s, b, nidx / 3, threads);
            if (u.pervertex == 1)
                run(t, topo, s.out, index, r.scissor, threads, MeshProgram<false, true>{u, b, shades}, scratch_);
            else
                run(t, topo, s.out, index, r.scissor, threads, MeshProgram<false, false>{u, b, shades}, scratch_);
        }
    }
    return true;
}

bool draw_jobs(MeshPass& pass, vector::Frame& frame, std::optional<DepthTarget>& depth, const Jobs& jobs) {
    const uint32_t W = frame.width(), H = frame.height();
    if (W == 0 || H == 0)
        return false;
    bool drawn = false;
    size_t first = 0;
    for (const MeshGroup& g : jobs) {
        if (g.empty())
            continue;
        if (!depth || depth->width != W || depth->height != H)
            depth = depth_target(W, H);
        drawn |= pass.draw(frame, *depth, first, g.faces, g.edges, g.points);
        first += g.faces.size() + g.edges.size() + g.points.size();
    }
    return drawn;
}

} // namespace glimmer::mesh3d
