#pragma once
// Orientation: the corner order of every triangle is made to agree with its
// stored facet normal.
#include <array>
#include <cstdint>

#include "parse/stl_triangle.hpp"

namespace krinconv {

// The corners of an StlTriangle in the agreed order, named by their position
// in the record: {0, 1, 2} as read, or {0, 2, 1}. The first corner never
// moves and coordinates are not copied.
struct OrientedTriangle {
    std::array<std::uint8_t, 3> corner;

    Point3 point(const StlTriangle& from, int i) const {
        const Point3* corners[] = {&from.p0, &from.p1, &from.p2};
        return *corners[corner[i]];
    }
};

// Keeps the read order when the right-hand normal of (p0, p1, p2) has a
// positive dot product with the stored normal, swaps p1 and p2 when the
// reversed order has; otherwise throws FatalError "Normal invalid for
// triangle [{p0}, {p1}, {p2}] normal {N}" (also for zero area and NaNs).
OrientedTriangle orient_triangle(const StlTriangle& triangle);

}  // namespace krinconv
