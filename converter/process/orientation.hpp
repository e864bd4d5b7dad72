#pragma once
// Orientation: the corner order of every triangle is made to agree with its
// stored facet normal.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "parse/stl_triangle.hpp"
#include "support/huge_pages.hpp"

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

// orient_triangle of every triangle, in order, on every thread. The first
// triangle that cannot be oriented throws its FatalError with a second line,
// `where(position)`.
UninitialisedVector<OrientedTriangle> orient_triangles(
    std::span<const StlTriangle> triangles, const std::function<std::string(std::size_t)>& where);

}  // namespace krinconv
