/*
 * Decides whether a triangle and an axis-aligned box share a point, trying the cheap rejections
 * first. The bounding boxes are compared on the three box axes, and only a triangle that passes is
 * projected on its normal and edge axes. SeparatingAxes works out the triangle's side of those
 * projections once and holds no box, so one object can be asked about many boxes; it leaves out
 * the box axes, which its user has to compare separately.
 */
#include "forest/triangle_box.hpp"

#include <algorithm>

namespace orvex {
namespace {

Point3 minus(const Point3& u, const Point3& v) { return {u[0] - v[0], u[1] - v[1], u[2] - v[2]}; }

Point3 cross(const Point3& u, const Point3& v) {
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

double dot(const Point3& u, const Point3& v) { return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]; }

}  // namespace

SeparatingAxes::SeparatingAxes(const Point3& a, const Point3& b, const Point3& c) {
    const Point3 v[3] = {a, b, c};
    const Point3 edges[3] = {minus(b, a), minus(c, b), minus(a, c)};
    const auto add = [&](const Point3& n) {
        // A zero axis projects everything to 0 and could never separate, so leaving it out changes
        // no answer.
        if (n[0] == 0.0 && n[1] == 0.0 && n[2] == 0.0) return;
        const double p0 = dot(n, v[0]), p1 = dot(n, v[1]), p2 = dot(n, v[2]);
        axis_[n_] = n;
        lo_[n_] = std::min({p0, p1, p2});
        hi_[n_] = std::max({p0, p1, p2});
        ++n_;
    };
    add(cross(edges[0], edges[1]));
    for (const Point3& e : edges) {
        // e x (unit axis k), for k = x, y, z.
        add({0.0, e[2], -e[1]});
        add({-e[2], 0.0, e[0]});
        add({e[1], -e[0], 0.0});
    }
}

bool SeparatingAxes::apart(const Box3& box) const {
    for (int i = 0; i < n_; ++i) {
        const Point3& n = axis_[i];
        // Each term takes the box face that makes it smallest or largest, which gives the extent
        // over all eight corners: for n = (1, -2, 0) and the unit box, [-2, 1].
        double lo = 0.0, hi = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double a = n[k] * box.lo[k], b = n[k] * box.hi[k];
            lo += std::min(a, b);
            hi += std::max(a, b);
        }
        if (lo_[i] > hi || hi_[i] < lo) return true;
    }
    return false;
}

bool triangle_touches_box(const Point3& a, const Point3& b, const Point3& c, const Box3& box) {
    for (int k = 0; k < 3; ++k) {
        if (std::min({a[k], b[k], c[k]}) > box.hi[k] || std::max({a[k], b[k], c[k]}) < box.lo[k]) {
            return false;
        }
    }
    return !SeparatingAxes(a, b, c).apart(box);
}

Triangle triangle_of(const float* vertices, const std::uint32_t* row) {
    Triangle t;
    for (int j = 0; j < 3; ++j) {
        // Widened before multiplying: in 32 bits, 3 * row[j] would wrap from index 1431655766 on.
        for (int k = 0; k < 3; ++k) t.v[j][k] = vertices[3 * std::uint64_t{row[j]} + k];
    }
    for (int k = 0; k < 3; ++k) {
        t.bounds.lo[k] = std::min({t.v[0][k], t.v[1][k], t.v[2][k]});
        t.bounds.hi[k] = std::max({t.v[0][k], t.v[1][k], t.v[2][k]});
    }
    return t;
}

bool touches(const Triangle& t, const Box3& box) {
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
        const double lo = t.bounds.lo[k], hi = t.bounds.hi[k];
        if (lo > box.hi[k] || hi < box.lo[k]) return false;
        inside = inside && lo >= box.lo[k] && hi <= box.hi[k];
    }
    return inside || triangle_touches_box(t.corner(0), t.corner(1), t.corner(2), box);
}

}  // namespace orvex
