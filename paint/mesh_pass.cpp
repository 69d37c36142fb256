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
#include <atomic>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "base/parallel.h"
#include "log/timing.h"
#include "value/store.h"
#include "value/view_value.h"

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
            // A colour with a channel that is not a number leaves its primitive out, as a
            // blended one does through its vertices' placement.
            if (std::isnan(c[0]) || std::isnan(c[1]) || std::isnan(c[2]))
                return false;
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

    std::span<const uint8_t> kinds;
    std::span<const float> discs;
    std::span<const uint32_t> disc_of; // per quad: the disc's index (discs only)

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

size_t values(const std::shared_ptr<const ArrayData>& a) {
    return a ? a->data.size() : 0;
}
size_t values(const std::shared_ptr<const IndexTable>& t) {
    return t ? t->data.size() : 0;
}

// Items per pool item of the stages.
constexpr size_t BLOCK = 8192;

// Runs f(begin, end) over [0, n) in blocks on the draw's threads.
template <class F> void in_blocks(size_t n, size_t threads, F&& f) {
    parallel::on_threads((n + BLOCK - 1) / BLOCK, threads,
                         [&](size_t blk, size_t) { f(blk * BLOCK, std::min(n, (blk + 1) * BLOCK)); });
}

enum : size_t { VERTS = 0, INDEX = 1, COLORS = 2 };

// The identity of array k of a draw.
const void* array_of(const MeshBufs& b, size_t k) {
    return k == VERTS   ? static_cast<const void*>(b.verts.get())
           : k == INDEX ? static_cast<const void*>(b.index.get())
                        : static_cast<const void*>(b.colors.get());
}

bool same_arrays(const MeshBufs& a, const MeshBufs& b) {
    for (size_t k = 0; k < 3; ++k)
        if (array_of(a, k) != array_of(b, k))
            return false;
    return true;
}

// Array k of a draw as a slot keeps it: the vertices and indexes shared as they are (the
// vertices are narrowed as they are placed); colours kept as they came, for the draws to
// narrow in the form they read.
std::shared_ptr<Narrowed> narrow(const MeshBufs& bufs, size_t k) {
    auto out = std::make_shared<Narrowed>();
    if (k == INDEX)
        out->index = bufs.index;
    else if (k == COLORS)
        out->source = bufs.colors; // made in the form a draw reads, when one needs it (buffers_of)
    else
        out->verts = bufs.verts;
    return out;
}

// The narrowed form of `a` as array k that some slot holds already, if one does: arrays are
// immutable, so one narrowed from the same array is the same.
std::shared_ptr<Narrowed> narrowed_already(const MeshPass& pass, size_t k, const void* a) {
    if (!a)
        return nullptr;
    for (const Slot& s : pass.slots)
        if (s.key && array_of(*s.key, k) == a && s.narrowed[k])
            return s.narrowed[k];
    return nullptr;
}

// Narrows the draw's arrays into the slot unless the slot already holds these very arrays
// in buffers that need not grow. An array some slot narrowed already is shared from it.
void upload(MeshPass& pass, Slot& slot, const MeshBufs& bufs) {
    std::array<size_t, 3> need{std::max<size_t>(values(bufs.verts), 1),
                               std::max<size_t>(values(bufs.index), 1),
                               std::max<size_t>(values(bufs.colors), 1)};
    bool grown = false;
    for (size_t k = 0; k < 3; ++k) {
        if (slot.room[k] < need[k]) {
            slot.room[k] = need[k];
            grown = true;
        }
    }
    if (!grown && slot.key && same_arrays(*slot.key, bufs))
        return;
    Timer timer;
    std::array<std::shared_ptr<Narrowed>, 3> made;
    for (size_t k = 0; k < 3; ++k) {
        made[k] = narrowed_already(pass, k, array_of(bufs, k));
        if (made[k])
            ++pass.counters.shared;
        else
            made[k] = narrow(bufs, k);
    }
    slot.narrowed = std::move(made);
    slot.key = bufs;
    slot.shades_for.reset();
    slot.runs_for.reset();
    slot.drawn = 0;
    ++pass.counters.uploads;
}

// ---- vertex stage ----------------------------------------------------------------------

// A vertex's colour in Oklab, from the colour's channels as doubles: each narrowed to a float
// first, as the floats of a colour per primitive are.
Float3 lab_of(const double* c) {
    return to_lab({static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])});
}

// Whether every channel of the colours, narrowed to a float, is finite: then no vertex's
// Oklab form holds a not-a-number (finite channels keep every sum, cube root and product of
// the conversion finite), and no vertex needs its colour read to be placed. Looked at once
// per array.
bool finite_when_narrowed(Narrowed& colors, size_t threads) {
    if (!colors.source_finite) {
        const size_t n = values(colors.source);
        const double* in = colors.source ? colors.source->data.data() : nullptr;
        std::atomic<bool> bad{false};
        in_blocks(n, threads, [&](size_t begin, size_t end) {
            bool seen = false;
            for (size_t i = begin; i < end; ++i)
                seen = seen || !std::isfinite(static_cast<float>(in[i]));
            if (seen)
                bad.store(true, std::memory_order_relaxed);
        });
        colors.source_finite = !bad.load();
    }
    return *colors.source_finite;
}

// A draw's buffers, and the colours (red, green and blue per vertex) it turns into Oklab as
// its primitives need them, when it does so.
struct DrawBuffers {
    Buffers b;
    const double* on_demand = nullptr;
};

// The draw's buffers, its colours made in the form it reads first. A per-vertex draw reads
// only the Oklab form (its vertex stage reads the floats only where they would give black
// anyway: no sites, or none stated), so it is made from the doubles, each narrowed to a
// float first as the floats would have been, and the floats are not made for it. With
// `when_needed` (the pass's draw under way, when draws may work colours out on demand), a
// per-vertex draw with a finite colour for every vertex makes no Oklab array in the first
// draw that brings those colours: its primitives work out their corners' colours as they
// cover pixels. A dense mesh covers few pixels a vertex, and a heat map's 16 million colours
// cost 192 MB and 48 million cube roots made whole.
DrawBuffers buffers_of(Slot& s, size_t threads, std::optional<uint64_t> when_needed) {
    Narrowed& colors = *s.narrowed[COLORS];
    const size_t n = values(colors.source);
    const double* in = colors.source ? colors.source->data.data() : nullptr;
    const std::shared_ptr<const IndexTable>& index = s.narrowed[INDEX]->index;
    const std::shared_ptr<const ArrayData>& verts = s.narrowed[VERTS]->verts;
    Buffers b{};
    if (verts)
        b.verts = std::span<const double>(verts->data.data(), verts->data.size());
    if (index)
        b.index = std::span<const uint32_t>(index->data.data(), index->data.size());
    if (s.params.pervertex == 1) {
        const size_t placed = s.params.dim >= 2 ? b.verts.size() / s.params.dim : 0;
        const bool unmade_or_now = colors.labs_made == Narrowed::Labs::Unmade ||
                                   (colors.labs_made == Narrowed::Labs::OnDemand && colors.on_demand_in == when_needed);
        if (when_needed && unmade_or_now && placed > 0 && s.params.nvals >= placed && n / 3 >= placed &&
            finite_when_narrowed(colors, threads)) {
            colors.labs_made = Narrowed::Labs::OnDemand;
            colors.on_demand_in = *when_needed;
            b.labs_hold_nan = false;
            return {b, in};
        }
        if (!colors.labs_whole()) {
            const size_t sites = n / 3;
            colors.labs.resize(3 * sites);
            float* lab = colors.labs.data();
            std::atomic<bool> nan{false};
            in_blocks(sites, threads, [&](size_t begin, size_t end) {
                bool seen = false;
                for (size_t k = begin; k < end; ++k) {
                    const Float3 l = lab_of(in + 3 * k);
                    seen = seen || std::isnan(l[0]) || std::isnan(l[1]) || std::isnan(l[2]);
                    std::copy(l.begin(), l.end(), lab + 3 * k);
                }
                if (seen)
                    nan.store(true, std::memory_order_relaxed);
            });
            colors.labs_made = nan.load() ? Narrowed::Labs::WholeWithNan : Narrowed::Labs::Whole;
        }
        b.labs = colors.labs;
        b.labs_hold_nan = colors.labs_made == Narrowed::Labs::WholeWithNan;
    } else {
        if (!colors.floats_made) {
            colors.floats.resize(n);
            float* to = colors.floats.data();
            in_blocks(n, threads, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    to[i] = static_cast<float>(in[i]);
            });
            colors.floats_made = true;
        }
        b.colors = colors.floats;
    }
    if (colors.floats_made && colors.labs_whole())
        colors.source.reset();
    return {b, nullptr};
}

// The facet shades of a world face draw of `prims` triangles.
std::span<const float> shades_of(Slot& s, const Buffers& b, size_t prims, size_t threads) {
    const Params& p = s.params;
    const std::array<uint32_t, 3> tag{p.dim, p.logx, p.logy};
    if (s.shades_for != tag || s.shades.size() < prims) {
        s.shades.resize(prims);
        in_blocks(prims, threads, [&](size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) {
                const uint32_t* ix = b.index.data() + 3 * k;
                s.shades[k] = facet_shade(world(p, b, ix[0]), world(p, b, ix[1]), world(p, b, ix[2]));
            }
        });
        s.shades_for = tag;
    }
    return s.shades;
}

// A face or edge draw's varyings (each vertex's Oklab colour), and whether any may be not a
// number; or the colours they are worked out from as primitives need them.
struct Varyings {
    std::span<const float> lab;
    bool may_hold_nan = true;
    const double* on_demand = nullptr;
};

// A face or edge draw's vertices as the vertex stage places them: clip positions worked out
// when the rasteriser asks, and varyings (each vertex's Oklab colour, or none) read where
// they are kept or worked out from the colours' own array (one colour a vertex) when a
// primitive covering a pixel needs them, the same floats the Oklab array would hold. A
// vertex whose Oklab colour holds a not-a-number is placed at not-a-number, so its
// primitives are dropped.
class Placements final : public VertexSource {
public:
    Placements(const Params& p, const Buffers& b, bool edge, Varyings vary, size_t n)
        : p_(p), b_(b), edge_(edge), vary_(vary.lab), on_demand_(vary.on_demand),
          check_(p.pervertex == 1 && !vary.lab.empty() && vary.may_hold_nan), n_(n) {}

    size_t count() const override { return n_; }
    void positions(size_t begin, size_t end, Pos* out) const override {
        for (size_t v = begin; v < end; ++v) {
            Clip c = project(p_, world(p_, b_, v));
            if (check_) {
                const float* lab = vary_.data() + 3 * v;
                if (std::isnan(lab[0]) || std::isnan(lab[1]) || std::isnan(lab[2]))
                    c = NAN_CLIP;
            }
            if (edge_)
                c = nudge(c);
            out[v - begin] = Pos{c.x, c.y, c.z, c.w};
        }
    }
    uint32_t varying_count() const override { return 3; }
    Kept kept() const override {
        if (on_demand_)
            return {};
        if (vary_.empty())
            return {detail::NO_VARYINGS, 0};
        return {vary_.data(), 3};
    }
    void varyings(size_t v, float* out) const override {
        const Float3 l = lab_of(on_demand_ + 3 * v);
        std::copy(l.begin(), l.end(), out);
    }

private:
    const Params& p_;
    Buffers b_;
    bool edge_;
    std::span<const float> vary_;
    const double* on_demand_;
    bool check_;
    size_t n_;
};

// Whether the matrix places every finite vertex at w = 1 (a plane, an orthographic view), as
// exactly as float arithmetic can: 0 · x + 0 · y + 0 · z + 1.
bool leaves_w_at_one(const Params& p) {
    const auto& m = p.mvp;
    for (float v : m)
        if (!std::isfinite(v))
            return false;
    return m[3] == 0.0f && m[7] == 0.0f && m[11] == 0.0f && m[15] == 1.0f;
}

// The boxes of a face or edge draw's runs of primitives, in clip space: each run's box of
// placed coordinates (worked out when first asked and kept by the slot) taken through the
// matrix, which leaves w at 1. The shader computes a clip coordinate as a sum of three
// products and a constant in floats, each step within half a unit in the last place of its
// result, so it lies within 2^-21 of the sum of the magnitudes of the terms of the exact value
// (counted generously: four steps need 2^-22); the box is widened by that.
class RunBounds final : public PrimBounds {
public:
    RunBounds(const Params& p, const Buffers& b, std::span<const uint32_t> index, size_t arity, size_t placed,
              Slot& s)
        : p_(p), b_(b), index_(index), arity_(arity), placed_(placed), runs_(s.runs), known_(s.runs_known) {}

    bool clip_box(size_t r, ClipBox& out) const override {
        if (!known_[r]) {
            runs_[r] = box_of(r);
            known_[r] = 1;
        }
        const Slot::RunBox& box = runs_[r];
        if (box.lo[0] > box.hi[0]) {
            out.empty = true;
            return true;
        }
        const auto& m = p_.mvp;
        auto range = [&](size_t row, double& lo, double& hi) {
            lo = hi = m[12 + row];
            double size = std::fabs(static_cast<double>(m[12 + row]));
            for (size_t k = 0; k < 3; ++k) {
                const double a = m[4 * k + row], l = a * box.lo[k], h = a * box.hi[k];
                lo += std::min(l, h);
                hi += std::max(l, h);
                size += std::fabs(a) * std::max(std::fabs(double(box.lo[k])), std::fabs(double(box.hi[k])));
            }
            const double slack = size * 0x1p-21;
            lo -= slack;
            hi += slack;
        };
        range(0, out.x0, out.x1);
        range(1, out.y0, out.y1);
        return true;
    }

private:
    Slot::RunBox box_of(size_t r) const {
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        const uint32_t* ix = index_.data() + arity_ * r * RUN;
        const uint32_t* end = index_.data() + std::min(index_.size(), arity_ * (r + 1) * RUN);
        if (p_.dim == 2 && p_.logx == 0 && p_.logy == 0) {
            // A plane on linear axes, the heat map's case, in registers: its coordinates are
            // the floats of the array's.
            const double* xy = b_.verts.data();
            float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
            for (; ix < end; ++ix) {
                if (*ix >= placed_)
                    continue; // the rasteriser drops its primitives
                const float x = static_cast<float>(xy[2 * size_t(*ix)]), y = static_cast<float>(xy[2 * size_t(*ix) + 1]);
                if (!(std::fabs(x) <= FLT_MAX && std::fabs(y) <= FLT_MAX))
                    continue; // placed at numbers that are not finite: its primitives are dropped
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
            const float z = x0 <= x1 ? 0.0f : INFINITY;
            return {{x0, y0, z}, {x1, y1, -z}};
        }
        for (; ix < end; ++ix) {
            if (*ix >= placed_)
                continue;
            const Float3 w = world(p_, b_, *ix);
            if (!std::isfinite(w[0]) || !std::isfinite(w[1]) || !std::isfinite(w[2]))
                continue;
            for (size_t c = 0; c < 3; ++c) {
                lo[c] = std::min(lo[c], w[c]);
                hi[c] = std::max(hi[c], w[c]);
            }
        }
        return {{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
    }

    const Params& p_;
    const Buffers& b_;
    std::span<const uint32_t> index_;
    size_t arity_;
    size_t placed_;
    Room<Slot::RunBox>& runs_;
    std::vector<uint8_t>& known_;
};

// The slot's run boxes made ready for a draw of `prims` primitives: kept while the arrays,
// the axis flags and the count stay.
void ready_runs(Slot& s, size_t prims) {
    const std::array<uint64_t, 4> tag{s.params.dim, s.params.logx, s.params.logy, prims};
    if (s.runs_for == tag)
        return;
    const size_t nruns = (prims + RUN - 1) / RUN;
    s.runs.resize(nruns);
    s.runs_known.assign(nruns, 0);
    s.runs_for = tag;
}

// The number of vertices a face or edge draw places.
size_t placed_count(const Params& p, const Buffers& b) { return p.dim >= 2 ? b.verts.size() / p.dim : 0; }

// The face and edge vertex stage's varyings: each vertex's Oklab colour, per vertex. The
// colours' own Oklab array serves when it holds one apiece; otherwise (fewer colours, the
// last standing for the rest) they are written into `lab`. The positions are placed when
// the rasteriser asks (`Placements`).
Varyings vertex_stage(const Params& p, const DrawBuffers& db, size_t threads, Room<float>& lab, uint64_t& shared) {
    const Buffers& b = db.b;
    if (db.on_demand) {
        lab.resize(0);
        return {{}, false, db.on_demand};
    }
    const size_t n = placed_count(p, b);
    const bool pervertex = p.pervertex == 1;
    const bool own = pervertex && p.nvals >= n && b.labs.size() / 3 >= n;
    const bool write_lab = pervertex && !own;
    lab.resize(write_lab ? 3 * n : 0);
    if (write_lab) {
        float* lto = lab.data();
        in_blocks(n, threads, [&](size_t begin, size_t end) {
            for (size_t v = begin; v < end; ++v) {
                const Float3 l = place(p, b, v).lab;
                std::copy(l.begin(), l.end(), lto + 3 * v);
            }
        });
    }
    if (own) {
        ++shared;
        return {b.labs.subspan(0, 3 * n), b.labs_hold_nan};
    }
    return {lab, true};
}

// The quads of a point job's instances in draw-list order: quad q has vertices 4q .. 4q + 3,
// its two triangles at indexes 6q .. 6q + 5, its kind, and for a disc the disc's number.
struct Quads {
    Room<Vert>& out;
    Room<uint32_t>& index;
    Room<uint8_t>& kind;
    Room<uint32_t>& disc_of;
};

void instance_stage(const Params& p, const InstanceTable& t, size_t threads, Quads q) {
    const size_t ndiscs = t.discs.size() / InstanceTable::DISC_FLOATS;
    const size_t nribbons = t.ribbons.size() / InstanceTable::RIBBON_FLOATS;
    // Each entry's instances and the number of the quad it starts at.
    std::vector<size_t> starts;
    starts.reserve(t.draws.size() + 1);
    size_t total = 0;
    for (const InstanceDraw& d : t.draws) {
        const size_t have = d.kind == InstanceKind::Disc ? ndiscs : nribbons;
        const size_t end = std::min<size_t>(have, size_t(d.first) + d.count);
        starts.push_back(total);
        total += end > d.first ? end - d.first : 0;
    }
    starts.push_back(total);
    q.out.resize(4 * total);
    q.index.resize(6 * total);
    q.kind.resize(total);
    q.disc_of.resize(total);
    // Blocks of quads, whatever entries they fall in: a long list of short entries (kinds
    // interleaved by depth) is split as well as one long entry.
    in_blocks(total, threads, [&](size_t begin, size_t end) {
        size_t e = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
        for (size_t quad = begin; quad < end; ++quad) {
            while (quad >= starts[e + 1])
                ++e;
            const InstanceDraw& d = t.draws[e];
            const bool disc = d.kind == InstanceKind::Disc;
            const size_t i = d.first + (quad - starts[e]);
            Vert* o = q.out.data() + 4 * quad;
            if (disc) {
                const float* f = t.discs.data() + InstanceTable::DISC_FLOATS * i;
                Disc dc{{f[0], f[1], f[2]}, f[3], {f[4], f[5], f[6]}};
                for (uint32_t vi = 0; vi < 4; ++vi) {
                    PointOut po = vs_point(p, vi, dc);
                    std::construct_at(o + vi, Vert{po.pos.x, po.pos.y, po.pos.z, po.pos.w, {po.u, po.v, 0.0f, 0.0f}});
                }
            } else {
                const float* f = t.ribbons.data() + InstanceTable::RIBBON_FLOATS * i;
                Ribbon r{{f[0], f[1], f[2]}, {f[3], f[4], f[5]}, f[6], {f[7], f[8], f[9]}, {f[10], f[11], f[12]}};
                for (uint32_t vi = 0; vi < 4; ++vi) {
                    RibbonOut ro = vs_ribbon(p, vi, r);
                    std::construct_at(o + vi,
                                      Vert{ro.pos.x, ro.pos.y, ro.pos.z, ro.pos.w, {ro.v, ro.lab[0], ro.lab[1], ro.lab[2]}});
                }
            }
            const uint32_t base = static_cast<uint32_t>(4 * quad);
            const uint32_t tri[6] = {base, base + 1, base + 2, base + 2, base + 1, base + 3};
            std::copy(tri, tri + 6, q.index.data() + 6 * quad);
            q.kind[quad] = disc ? DISC : RIBBON;
            q.disc_of[quad] = disc ? static_cast<uint32_t>(i) : 0;
        }
    });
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
    const VertTable table(verts);
    Draw d{.topology = topo, .vertices = &table, .index = index, .scissor = sc, .threads = threads};
    draw(t, d, prog, scratch);
}

// A face or edge draw, all its vertices at `depth` when it is set.
template <class P>
void run_placed(const Target& t, Topology topo, const Placements& vertices, std::optional<float> depth,
                const PrimBounds* bounds, std::span<const uint32_t> index, const Scissor& sc, size_t threads,
                uint64_t generation, const P& prog, Scratch& scratch) {
    Draw d{topo, &vertices, index, sc, threads, generation, depth, bounds};
    draw(t, d, prog, scratch);
}

// The one depth a face draw's matrix gives every vertex, when it does and it lies in [0, 1]:
// a plane (its third coordinate 0) whose matrix leaves x and y out of the depth and w, as a
// 2D canvas sets each of its meshes at a depth of its own. Each vertex's depth is then the
// matrix's constant (0 · x + 0 · y + m · 0 + c; ±0 where c is 0, which the depth test takes
// as the same), and in [0, 1] no vertex is near or far of the view for it: two such draws of
// the same vertices differ only in that depth.
std::optional<float> uniform_depth(const Params& p, bool edge) {
    const auto& m = p.mvp;
    if (edge || p.dim != 2 || m[2] != 0.0f || m[6] != 0.0f || !std::isfinite(m[10]) || m[3] != 0.0f ||
        m[7] != 0.0f || !std::isfinite(m[11]) || m[15] != 1.0f || !(m[14] >= 0.0f && m[14] <= 1.0f))
        return std::nullopt;
    return m[14];
}

// What a face or edge draw's vertex stage reads: the arrays (the very storage, which no slot
// changes while a pass draws) and the parameters. Two draws of one key place the same
// vertices, to the bit.
struct VertexKey {
    const double* verts = nullptr;
    size_t nverts = 0;
    const float* labs = nullptr;
    size_t nlabs = 0;
    const double* on_demand = nullptr;
    Params params;
    bool edge = false;
    // Whether the vertices all lie at one depth (`uniform_depth`): two draws that do place
    // them the same way whatever their depths.
    bool depth_apart = false;

    bool same(const VertexKey& o) const {
        const Params& p = params;
        const Params& q = o.params;
        std::array<float, 16> pm = p.mvp, qm = q.mvp;
        if (depth_apart && o.depth_apart)
            pm[14] = qm[14] = 0.0f;
        return verts == o.verts && nverts == o.nverts && labs == o.labs && nlabs == o.nlabs &&
               on_demand == o.on_demand && edge == o.edge && std::memcmp(pm.data(), qm.data(), sizeof pm) == 0 &&
               p.nvals == q.nvals && p.pervertex == q.pervertex && p.dim == q.dim && p.logx == q.logx &&
               p.logy == q.logy;
    }
};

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
    ++draws_;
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
    // The vertices the last face or edge draw placed, which the next of the same key takes
    // as they are (a heat map's two face draws over one vertex table).
    std::optional<VertexKey> placed;
    Varyings placed_vary;
    for (size_t i = 0; i < recorded.size(); ++i) {
        const Recorded& r = recorded[i];
        Slot& s = slots[r.slot];
        if (r.instance) {
            placed.reset();
            // The table of this job: point jobs were recorded in list order after the meshes.
            const auto& table = points[r.slot - first - faces.size() - edges.size()].second;
            {
                Timer timer;
                instance_stage(s.params, table, threads, {out_, quads_, quad_kind_, disc_of_});
            }
            InstanceProgram prog{quad_kind_, table.discs, disc_of_};
            run(t, Topology::Triangles, out_, quads_, r.scissor, threads, prog, scratch_);
            continue;
        }
        const size_t arity = r.edge ? 2 : 3;
        const MeshJob& job = (r.edge ? edges : faces)[r.slot - first - (r.edge ? faces.size() : 0)].first;
        const DrawBuffers db =
            buffers_of(s, threads, switches.colours_when_needed ? std::optional<uint64_t>(draws_) : std::nullopt);
        const Buffers& b = db.b;
        const std::optional<float> depth = uniform_depth(s.params, r.edge);
        const VertexKey key{b.verts.data(), b.verts.size(), b.labs.data(), b.labs.size(), db.on_demand,
                            s.params,       r.edge,         depth.has_value()};
        Varyings vary;
        if (switches.reuse_vertices && placed && placed->same(key)) {
            vary = placed_vary;
            ++counters.vertices_reused;
        } else {
            vary = vertex_stage(s.params, db, threads, lab_, counters.lab_shared);
            placed = key;
            placed_vary = vary;
            ++generation_;
        }
        size_t nidx = static_cast<size_t>(std::min<uint64_t>(job.prims, b.index.size() / arity)) * arity;
        std::span<const uint32_t> index(b.index.data(), nidx);
        const Params& u = s.params;
        auto topo = r.edge ? Topology::Lines : Topology::Triangles;
        if (!switches.skip_clean_colours)
            vary.may_hold_nan = true;
        else if (u.pervertex == 1 && !vary.may_hold_nan)
            ++counters.colours_unread;
        if (vary.on_demand)
            ++counters.colours_on_demand;
        const Placements placements(u, b, r.edge, vary, placed_count(u, b));
        std::optional<RunBounds> runs;
        const bool again = s.drawn++ > 0;
        if (switches.cull && again && leaves_w_at_one(u)) {
            ready_runs(s, nidx / arity);
            runs.emplace(u, b, index, arity, placed_count(u, b), s);
        }
        const PrimBounds* bounds = runs ? &*runs : nullptr;
        if (r.edge) {
            if (u.pervertex == 1)
                run_placed(t, topo, placements, depth, bounds, index, r.scissor, threads, generation_,
                          MeshProgram<true, true>{u, b, {}}, scratch_);
            else
                run_placed(t, topo, placements, depth, bounds, index, r.scissor, threads, generation_,
                          MeshProgram<true, false>{u, b, {}}, scratch_);
        } else {
            std::span<const float> shades;
            if (u.dim == 3)
                shades = shades_of(s, b, nidx / 3, threads);
            if (u.pervertex == 1)
                run_placed(t, topo, placements, depth, bounds, index, r.scissor, threads, generation_,
                          MeshProgram<false, true>{u, b, shades}, scratch_);
            else
                run_placed(t, topo, placements, depth, bounds, index, r.scissor, threads, generation_,
                          MeshProgram<false, false>{u, b, shades}, scratch_);
        }
        if (bounds)
            counters.runs_culled += scratch_.runs_passed;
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
