#pragma once
// Vertex joining: corners that coincide at a resolution of 1e-5 units become
// one vertex, and every triangle becomes three indices into the vertex array.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "parse/stl_triangle.hpp"
#include "process/vertex_key.hpp"
#include "support/huge_pages.hpp"

namespace krinconv {

using TriangleIndices = std::array<std::uint32_t, 3>;

// The vertex index map in resolved form: one vertex per key, numbered in the
// order of first appearance along the triangle list, and every corner's
// vertex, laid out in the triangles' own memory; with every triangle's
// orientation.
struct VertexIndex {
    std::span<StlTriangle> memory;  // borrowed: the triangles' memory, which holds the layout
    std::uint32_t vertex_count = 0;
    std::unique_ptr<std::uint64_t[]> first_corners;  // a bit per corner: the first of its key
    std::vector<std::uint32_t> ranks;                // first corners before each word of them
    std::vector<std::uint64_t> flipped;  // a bit per triangle: orientation swaps p1 and p2
};

// Indexes the corners of `triangles` and orients every triangle with
// orient_triangle; the normals are used only there. Their storage is the
// working memory: the triangles are overwritten, and must outlive the
// result. Throws FatalError when the corners would not fit 32-bit numbers,
// and the first triangle that cannot be oriented throws its FatalError with
// a second line, `where(position)`.
VertexIndex index_vertices(std::span<StlTriangle> triangles,
                           const std::function<std::string(std::size_t)>& where);

struct JoinedMesh {
    UninitialisedVector<Point3> vertices;
    UninitialisedVector<TriangleIndices> triangles;  // the vertices of each in oriented order
};

// The indexed mesh of the oriented triangles: the vertex of every corner is
// already known, and orientation only reorders corners.
JoinedMesh join_vertices(const VertexIndex& index);

}  // namespace krinconv
