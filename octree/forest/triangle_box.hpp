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

// What the separating-axis test of triangle_touches_box takes from the
// triangle alone: its axes of nonzero length and its extent along each, made
// once for any number of boxes. Precondition: the corners are finite.
class SeparatingAxes {
public:
    SeparatingAxes(const Point3& a, const Point3& b, const Point3& c);

    // Whether the projections of the triangle and `box` are apart on one of
    // the axes: triangle_touches_box is false exactly when this is, or when
    // the bounding boxes are apart.
    bool apart(const Box3& box) const;

private:
    Point3 axis_[13];
    double lo_[13], hi_[13];  // the triangle's extent along axis_[i]
    int n_ = 0;
};

// A triangle's corners as the mesh holds them, in single precision, and their
// bounding box: promoting either to double is exact, so the tests answer as
// for the promoted corners. 60 bytes, read whole by the per-parent tests.
struct Triangle {
    struct {
        float lo[3];
        float hi[3];
    } bounds;
    float v[3][3];

    Point3 corner(int j) const { return {v[j][0], v[j][1], v[j][2]}; }
};
static_assert(sizeof(Triangle) == 15 * sizeof(float));

// Triangle `row` (three indices) of the float vertex rows x, y, z.
Triangle triangle_of(const float* vertices, const std::uint32_t* row);

// triangle_touches_box for the corners of t, answered at once where the
// bounding boxes decide.
bool touches(const Triangle& t, const Box3& box);

}  // namespace orvex
