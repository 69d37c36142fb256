/*
 * Wraps comma-separated number lists in call-shaped text; the caller's formatter decides how each
 * real number looks, while site coordinates bypass it and print as saturated integers.
 */
#include "language/display.h"

#include <cmath>

#include "base/checked.h"

namespace glimmer::value {

namespace {

void join(std::string& out, const NumFmt& f, std::span<const double> xs) {
    for (size_t i = 0; i < xs.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += f(xs[i]);
    }
}

} // namespace

std::string vec_call(const NumFmt& f, std::span<const double> comps) {
    std::string out = "vec(";
    join(out, f, comps);
    out += ')';
    return out;
}

std::string rot2_call(const NumFmt& f, double cosine, double sine) {
    // atan2 takes the sine first, the reverse of the parameter order; cosine 0 and sine 1 give
    // π/2, and results stay within [-π, π].
    return "rot(" + f(std::atan2(sine, cosine)) + ")";
}

std::string rot3_call(const NumFmt& f, const Quat& q) {
    Vec3 v = Quat::log_so3(q);
    std::string out = "rot([";
    join(out, f, v);
    out += "])";
    return out;
}

std::string ray_call(const Vec3& origin, const Vec3& direction, const NumFmt& f) {
    std::string out = "ray([";
    join(out, f, origin);
    out += "], [";
    join(out, f, direction);
    out += "])";
    return out;
}

std::string site_call(std::span<const double> comps) {
    // A lone coordinate needs the name, since (3) would look like a parenthesised number; an empty
    // span gives "()".
    std::string out = comps.size() == 1 ? "site(" : "(";
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += std::to_string(checked::saturating_i64(comps[i]));
    }
    out += ')';
    return out;
}

} // namespace glimmer::value
