#pragma once
// The triangle record of an STL file.
#include <cstddef>

namespace krinconv {

// A point or direction in the units of the STL file; never scaled.
struct Point3 {
    float x, y, z;

    friend bool operator==(const Point3&, const Point3&) = default;
};
static_assert(sizeof(Point3) == 12, "a vertex payload element is three packed floats");

// One STL record: the corners in file order and the stored facet normal.
struct StlTriangle {
    Point3 p0, p1, p2, normal;
};

// Builds the record. Throws FatalError "{:.4} != {:.4} by more than {:.4}"
// when the normal's length differs from 1 by more than 1e-5; a length that is
// not a number passes.
StlTriangle make_stl_triangle(Point3 p0, Point3 p1, Point3 p2, Point3 normal);

// The unit normal of the corner order: (p1 - p0) x (p2 - p0) over its length;
// not a number for a triangle without area.
Point3 winding_normal(Point3 p0, Point3 p1, Point3 p2);

// Area of the triangle in single precision, 0.5 * |(p0 - p1) x (p0 - p2)|.
float triangle_area(const StlTriangle& triangle);

}  // namespace krinconv
