// Whether a triangle surface is closed, so that inside and outside exist.
#pragma once

#include <cstdint>

#include "forest/surface_refinement.hpp"

namespace orvex {

// The number of open edges of the surface: after joining vertices of equal
// position (-0 equal to +0) and leaving out triangles with two joined
// corners, an edge is closed when exactly two triangles share it. Edges of
// one triangle each that lie along each other on one line, meeting an even
// number of times at every end (the zero-width crack of a dropped zero-area
// sliver, or a vertex on another triangle's edge), also count as closed.
// "Along each other" is exact: every end lies on the line.
//
// Preconditions: every vertex finite; every index below n_vertices;
// n_vertices < 2^32. Throws std::bad_alloc.
std::uint64_t open_edges(const Surface& surface);

}  // namespace orvex
