// The source triangle of every node that BodyIBMNodes.from_geometry keeps:
// for labelling nodes by the surface they lie on, beside the records.
#pragma once

#include <cstdint>
#include <vector>

#include "forest_handle.hpp"

namespace orvex::binding {

// Row of `triangles` of each node from_geometry(verts, triangles, forest,
// min_area_lvl0, max_area_lvl0, start, end) keeps, in the order of its
// organised nodes: the same build, the nodes whose block of their level is
// missing or not running dropped, the rest ordered stably by the blocks'
// mem_idx. verts: n_verts rows of x, y, z; triangles: n_triangles rows of
// vertex indices. Nothing is kept or changed. Throws invalid_argument for an
// index past the vertices, a coordinate that is not finite or lies beyond
// the forest's 32-bit cells, or a max_area_lvl0 that is not positive;
// bad_alloc when memory runs out. No node gives an empty result.
std::vector<std::uint64_t> node_source_rows(const ForestHandle& forest, const float* verts,
                                            std::uint64_t n_verts, const std::uint32_t* triangles,
                                            std::uint64_t n_triangles, float min_area_lvl0,
                                            float max_area_lvl0, const float (&start)[3],
                                            const float (&end)[3]);

}  // namespace orvex::binding
