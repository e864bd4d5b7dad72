/*
 * Vector arithmetic on STL corners: a stored normal is checked before it becomes part of a record,
 * while a computed normal and the area both come from the cross product of two edges.
 */
#include "parse/stl_triangle.hpp"

#include <cmath>

#include "support/fatal.hpp"
#include "support/text.hpp"

namespace krinconv {
namespace {

constexpr float unit_tolerance = 1e-5f;

Point3 minus(Point3 a, Point3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

Point3 cross(Point3 a, Point3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float length(Point3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

}  // namespace

StlTriangle make_stl_triangle(Point3 p0, Point3 p1, Point3 p2, Point3 normal) {
    const float normal_length = length(normal);
    if (std::fabs(normal_length - 1.0f) > unit_tolerance)
        throw FatalError(fixed(normal_length, 4) + " != " + fixed(1.0f, 4) + " by more than " +
                         fixed(unit_tolerance, 4));
    return {p0, p1, p2, normal};
}

Point3 winding_normal(Point3 p0, Point3 p1, Point3 p2) {
    // Corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1); swapping the last two gives (0,0,-1).
    const Point3 n = cross(minus(p1, p0), minus(p2, p0));
    const float len = length(n);
    return {n.x / len, n.y / len, n.z / len};
}

float triangle_area(const StlTriangle& triangle) {
    // Both edges are reversed compared with winding_normal; the two signs cancel in the product.
    return 0.5f * length(cross(minus(triangle.p0, triangle.p1), minus(triangle.p0, triangle.p2)));
}

}  // namespace krinconv
