/*
 * Turns the vertices of a mesh draw into clip positions and Oklab colours, and computes the flat
 * shade of a facet. Faces and edges read indexed arrays through the draw's parameters, while discs
 * and ribbons carry their own data and are widened here into screen-facing quads. Bad input raises
 * no error: it becomes a not-a-number position, which drops the primitive.
 */
#include "paint/mesh_shader.h"

#include <algorithm>
#include <cmath>

#include "value/cmap.h"

namespace glimmer::mesh3d {
namespace {

float dot(const Float3& a, const Float3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Clip mul(const Params& p, float x, float y, float z) { return project(p, {x, y, z}); }

bool finite3(const Float3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

} // namespace

Float3 color_at(const Params& p, const Buffers& b, uint32_t site) {
    if (p.nvals == 0)
        return {0.0f, 0.0f, 0.0f};
    // The zero test above must come first, since nvals - 1 would wrap. The 64-bit k keeps 3 * k +
    // 2 from wrapping too.
    uint64_t k = site < p.nvals - 1 ? site : p.nvals - 1;
    if (3 * k + 2 >= b.colors.size())
        return {0.0f, 0.0f, 0.0f};
    return {b.colors[3 * k], b.colors[3 * k + 1], b.colors[3 * k + 2]};
}

Float3 to_lab(const Float3& rgb) {
    auto lab = cmap::to_oklab({rgb[0], rgb[1], rgb[2]});
    return {static_cast<float>(lab[0]), static_cast<float>(lab[1]), static_cast<float>(lab[2])};
}

Placed place(const Params& p, const Buffers& b, uint64_t v) {
    Placed out;
    out.world = world(p, b, v);
    out.pos = project(p, out.world);
    if (p.pervertex == 1) {
        // A plain cast would wrap vertex 2^32 to site 0; clamping lets it fall on the last site.
        uint32_t site = static_cast<uint32_t>(v > UINT32_MAX ? UINT32_MAX : v);
        if (!b.labs.empty() && p.nvals > 0) {
            uint64_t k = std::min<uint64_t>(site, p.nvals - 1);
            out.lab = 3 * k + 2 < b.labs.size() ? Float3{b.labs[3 * k], b.labs[3 * k + 1], b.labs[3 * k + 2]}
                                                : to_lab({0.0f, 0.0f, 0.0f});
        } else {
            out.lab = to_lab(color_at(p, b, site));
        }
        // A colour with a not-a-number component has one in its Oklab form too.
        if (std::isnan(out.lab[0]) || std::isnan(out.lab[1]) || std::isnan(out.lab[2]))
            out.pos = NAN_CLIP;
    }
    return out;
}

float facet_shade(const Float3& a, const Float3& b, const Float3& c) {
    Float3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    Float3 v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    Float3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    float len = std::sqrt(dot(n, n));
    static const float LIGHT_LEN = std::sqrt(dot(LIGHT, LIGHT));
    // The negated test also catches a not-a-number length, and the second an overflowed one, so
    // the division below is always by a positive finite length.
    if (!(len > 0.0f) || !std::isfinite(len))
        return 0.55f;
    float cosine = dot(n, LIGHT) / (len * LIGHT_LEN);
    // The absolute value makes winding order irrelevant; the shade runs from 0.55 edge-on to 1
    // facing the light.
    return 0.55f + 0.45f * std::fabs(cosine);
}

PointOut vs_point(const Params& p, uint32_t vi, const Disc& d) {
    float u = static_cast<float>(vi & 1u) * 2.0f - 1.0f;
    float v = static_cast<float>(vi >> 1) * 2.0f - 1.0f;
    Clip c = mul(p, d.centre[0], d.centre[1], d.centre[2]);
    float half = d.size / 2.0f;
    float ox = u * (2.0f * half / p.fbw), oy = v * (2.0f * half / p.fbh);
    PointOut out;
    // Scaling the offset by w cancels the later perspective division. With size 10 and fbw 200, ox
    // is ±0.05, or 5 pixels either side of the centre.
    out.pos = {c.x + ox * c.w, c.y + oy * c.w, c.z, c.w};
    out.u = u;
    out.v = v;
    return out;
}

RibbonOut vs_ribbon(const Params& p, uint32_t vi, const Ribbon& r) {
    float side = static_cast<float>(vi & 1u) * 2.0f - 1.0f;
    uint32_t end = vi >> 1;
    Clip c0 = mul(p, r.p0[0], r.p0[1], r.p0[2]);
    Clip c1 = mul(p, r.p1[0], r.p1[1], r.p1[2]);
    // The direction is measured in pixels, because in clip units a non-square framebuffer would
    // skew the perpendicular.
    float dx = (c1.x / c1.w - c0.x / c0.w) * (p.fbw / 2.0f);
    float dy = (c1.y / c1.w - c0.y / c0.w) * (p.fbh / 2.0f);
    float len = std::sqrt(dx * dx + dy * dy);
    // normalize() of a zero vector is not-a-number: an end-on segment culls its quad.
    dx = len > 0.0f ? dx / len : QNAN;
    dy = len > 0.0f ? dy / len : QNAN;
    float nx = -dy, ny = dx;
    Clip c = end == 0 ? c0 : c1;
    float k = r.width / 2.0f * side;
    float ox = nx * k * (2.0f / p.fbw), oy = ny * k * (2.0f / p.fbh);
    RibbonOut out;
    out.pos = {c.x + ox * c.w, c.y + oy * c.w, c.z, c.w};
    // Both ends are tested at every corner, so the whole quad is dropped together.
    if (!std::isfinite(r.width) || !finite3(r.p0) || !finite3(r.p1))
        out.pos = NAN_CLIP;
    out.v = side;
    out.lab = to_lab(end == 0 ? r.rgb0 : r.rgb1);
    return out;
}

} // namespace glimmer::mesh3d
