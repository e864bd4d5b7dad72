#include "forest/triangle_box.hpp"

#include <algorithm>

namespace orvex {
namespace {

Point3 minus(const Point3& u, const Point3& v) { return {u[0] - v[0], u[1] - v[1], u[2] - v[2]}; }

Point3 cross(const Point3& u, const Point3& v) {
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

double dot(const Point3& u, const Point3& v) { return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]; }

// Whether the projections onto n of the corners v and of the box are apart.
bool apart_along(const Point3& n, const Point3 (&v)[3], const Box3& box) {
    if (n[0] == 0.0 && n[1] == 0.0 && n[2] == 0.0) return false;
    const double p0 = dot(n, v[0]), p1 = dot(n, v[1]), p2 = dot(n, v[2]);
    double lo = 0.0, hi = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double a = n[k] * box.lo[k], b = n[k] * box.hi[k];
        lo += std::min(a, b);
        hi += std::max(a, b);
    }
    return std::min({p0, p1, p2}) > hi || std::max({p0, p1, p2}) < lo;
}

bool overlap(const Box3& a, const Box3& b) {
    for (int k = 0; k < 3; ++k) {
        if (a.lo[k] > b.hi[k] || a.hi[k] < b.lo[k]) return false;
    }
    return true;
}

bool inside(const Box3& inner, const Box3& outer) {
    for (int k = 0; k < 3; ++k) {
        if (inner.lo[k] < outer.lo[k] || inner.hi[k] > outer.hi[k]) return false;
    }
    return true;
}

}  // namespace

bool triangle_touches_box(const Point3& a, const Point3& b, const Point3& c, const Box3& box) {
    for (int k = 0; k < 3; ++k) {
        if (std::min({a[k], b[k], c[k]}) > box.hi[k] || std::max({a[k], b[k], c[k]}) < box.lo[k]) {
            return false;
        }
    }
    const Point3 v[3] = {a, b, c};
    const Point3 edges[3] = {minus(b, a), minus(c, b), minus(a, c)};
    if (apart_along(cross(edges[0], edges[1]), v, box)) return false;
    for (const Point3& e : edges) {
        // e x (unit axis k), for k = x, y, z.
        const Point3 axes[3] = {{0.0, e[2], -e[1]}, {-e[2], 0.0, e[0]}, {e[1], -e[0], 0.0}};
        for (const Point3& n : axes) {
            if (apart_along(n, v, box)) return false;
        }
    }
    return true;
}

Triangle triangle_of(const float* vertices, const std::uint32_t* row) {
    Triangle t;
    for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) t.v[j][k] = vertices[3 * std::uint64_t{row[j]} + k];
    }
    for (int k = 0; k < 3; ++k) {
        t.bounds.lo[k] = std::min({t.v[0][k], t.v[1][k], t.v[2][k]});
        t.bounds.hi[k] = std::max({t.v[0][k], t.v[1][k], t.v[2][k]});
    }
    return t;
}

bool touches(const Triangle& t, const Box3& box) {
    if (!overlap(t.bounds, box)) return false;
    return inside(t.bounds, box) || triangle_touches_box(t.v[0], t.v[1], t.v[2], box);
}

}  // namespace orvex
