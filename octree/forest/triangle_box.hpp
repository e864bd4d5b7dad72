// Whether a closed triangle touches a closed axis-aligned box.
#pragma once

#include <array>
#include <cstdint>

namespace orvex {

using Point3 = std::array<double, 3>;

// The closed box [lo[k], hi[k]] on each axis k.
struct Box3 {
    Point3 lo;
    Point3 hi;
};

// The separating-axis test in double precision: true unless the projections
// of triangle (a, b, c) and box are apart on one of the box axes, the
// triangle's normal, or the nine cross products of the triangle's edges with
// the box axes. A zero gap counts as touching; axes of zero length are
// skipped, so a degenerate triangle is tested as its segment or point.
// Rounding is monotone in every coordinate, so a triangle whose corners all
// lie in the box always touches it.
bool triangle_touches_box(const Point3& a, const Point3& b, const Point3& c, const Box3& box);

// A triangle's corners in double precision and their bounding box.
struct Triangle {
    Point3 v[3];
    Box3 bounds;
};

// Triangle `row` (three indices) of the float vertex rows x, y, z.
Triangle triangle_of(const float* vertices, const std::uint32_t* row);

// triangle_touches_box, answered at once where the bounding boxes decide.
bool touches(const Triangle& t, const Box3& box);

}  // namespace orvex
