#pragma once
// What a user checks of a joined mesh: is it closed, is it manifold, does it
// face outward, where does it lie.
#include <cstddef>
#include <cstdint>
#include <span>

#include "parse/stl_triangle.hpp"
#include "process/join.hpp"

namespace krinconv {

// Signed volume enclosed by `triangles` (in double precision): positive when a
// closed surface's corner order faces outward.
double signed_volume(std::span<const Point3> vertices, std::span<const TriangleIndices> triangles);

struct EdgeCounts {
    std::size_t open = 0;     // edges used by one triangle
    std::size_t crowded = 0;  // edges used by more than two
};

// Edges are vertex pairs, whatever the direction in which triangles use them.
EdgeCounts count_edges(std::span<const TriangleIndices> triangles);

struct MeshSummary {
    std::size_t vertices = 0;  // distinct vertices used
    EdgeCounts edges;
    double volume = 0;
    Point3 low{}, high{};  // bounding box of the vertices used; meaningless without vertices
};

MeshSummary summarise(std::span<const Point3> vertices, std::span<const TriangleIndices> triangles);

}  // namespace krinconv
