#include "process/orientation.hpp"

#include <cmath>

#include "support/fatal.hpp"
#include "support/text.hpp"

namespace krinconv {
namespace {

struct Vec {
    float x, y, z;
};

Vec edge(Point3 to, Point3 from) { return {to.x - from.x, to.y - from.y, to.z - from.z}; }

Vec cross(Vec a, Vec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Dot product of the normalised `n` with `normal`, in the stated summation order.
float facing(Vec n, Point3 normal) {
    const float len = std::sqrt((n.x * n.x + n.y * n.y) + n.z * n.z);
    return (n.x / len * normal.x + n.y / len * normal.y) + n.z / len * normal.z;
}

std::string shown(Point3 p) {
    return "(" + fixed(p.x, 2) + ", " + fixed(p.y, 2) + ", " + fixed(p.z, 2) + ")";
}

}  // namespace

OrientedTriangle orient_triangle(const StlTriangle& t) {
    const Vec e1 = edge(t.p1, t.p0);
    const Vec e2 = edge(t.p2, t.p0);
    // The reversed order's cross product, and with it its facing, is this
    // one's exact negation: every step is a product, quotient or sum whose
    // rounding is symmetric in sign. Comparisons with NaN are false, so a
    // zero-length or NaN cross product falls through to the error.
    const float forward = facing(cross(e1, e2), t.normal);
    if (forward > 0.0f) return {{0, 1, 2}};
    if (forward < 0.0f) return {{0, 2, 1}};
    throw FatalError("Normal invalid for triangle [" + shown(t.p0) + ", " + shown(t.p1) + ", " +
                     shown(t.p2) + "] normal " + shown(t.normal));
}

}  // namespace krinconv
