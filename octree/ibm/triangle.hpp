// Triangle records of the node generator: corners, unit normal and area,
// derived by one rule, and the list that the level loop refines.
#pragma once

#include <cstdint>

#include "base/diagnostics.hpp"
#include "base/heap_array.hpp"
#include "ibm/vec3.hpp"

namespace orvex {

struct GeomTriangle {
    Vec3f corner0;
    Vec3f corner1;
    Vec3f corner2;
    Vec3f normal;  // unit; (1,0,0) when area is 0; (0,0,0) when too thin or NaN
    float area;
};
static_assert(sizeof(GeomTriangle) == 13 * sizeof(float));

// Ordered: the order decides the creation order of nodes. C heap.
using TriangleList = UniqueHeapArray<GeomTriangle>;

// The input row each element of a triangle list came from, element by
// element: whoever reorders, removes or splits the list does the same here.
using SourceRows = UniqueHeapArray<std::uint64_t>;

// The triangle A, B, C with its normal and area (counter-clockwise seen from
// the normal's side). Pure; cannot fail.
GeomTriangle make_triangle(Vec3f a, Vec3f b, Vec3f c);

// One record per row of `triangles`, in row order, degenerate ones included.
// verts: n_vertices rows of x,y,z; triangles: n_triangles rows of vertex
// indices, every one below n_vertices (not checked). Error: OutOfMemory.
Result<TriangleList> build_triangle_list(const float* verts, std::uint64_t n_vertices,
                                         const std::uint32_t* triangles, std::uint64_t n_triangles);

// Splits, in place, every triangle whose area exceeds max_area into four by
// its edge midpoints until none exceeds it; NaN areas stay. The order is that
// of taking the slots one by one and swap-removing the parent, appending its
// children; the work runs on every thread. Two cases would split forever and are left
// alone instead: a max_area of zero or less (or NaN) leaves the list as it
// is, and a triangle one of whose children would be the triangle itself
// (corners one float apart) stays unsplit, above the limit. Error:
// OutOfMemory; the list is then partly split. `rows` (null: none kept) has
// the list's length and follows it: children take their parent's row.
Result<void> split_large_triangles(TriangleList& list, float max_area,
                                   SourceRows* rows = nullptr);

// The number of triangles that split_large_triangles(max_area) makes of t:
// 4^k with k the fewest quarterings of its area that reach max_area, fewer
// where its shortest edge comes within a few floats of its corners, where
// splitting stops. An estimate, low rather than high (areas that split
// to just about the limit are not counted for the last quartering);
// saturates at UINT64_MAX.
std::uint64_t split_pieces(const GeomTriangle& t, float max_area);

}  // namespace orvex
