#pragma once
// Vertex joining: corners that coincide at a resolution of 1e-5 units become
// one vertex, and every triangle becomes three indices into the vertex array.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "parse/stl_triangle.hpp"
#include "process/orientation.hpp"
#include "process/vertex_key.hpp"
#include "support/huge_pages.hpp"

namespace krinconv {

using TriangleIndices = std::array<std::uint32_t, 3>;

// The vertex index map in resolved form: one vertex per key, numbered in the
// order of first appearance along the triangle list, and for every triangle
// the vertex of each of its corners as read.
struct VertexIndex {
    UninitialisedVector<Point3> vertices;  // exact coordinates of the first corner of each key
    UninitialisedVector<TriangleIndices> corners;  // per triangle: vertices of p0, p1, p2
};

// Indexes the corners of `triangles`; the normals are ignored. Their storage
// is the working memory: the triangles are overwritten. Throws FatalError
// when the corners would not fit 32-bit numbers.
VertexIndex index_vertices(std::span<StlTriangle> triangles);

struct JoinedMesh {
    UninitialisedVector<Point3> vertices;
    UninitialisedVector<TriangleIndices> triangles;
};

// The indexed mesh of the oriented triangles. `oriented[i]` belongs to the
// triangle whose corners are `index.corners[i]`; orientation only reorders
// corners, so their keys, and hence their vertices, are already known.
// Precondition: both have the same length.
JoinedMesh join_vertices(VertexIndex index, std::span<const OrientedTriangle> oriented);

}  // namespace krinconv
