// Node generation: a triangle mesh becomes immersed-boundary nodes on every
// level of a 3-D forest, level 0 first, numbered in creation order.
#pragma once

#include <cstdint>

#include "base/diagnostics.hpp"
#include "base/records.hpp"
#include "base/heap_array.hpp"
#include "ibm/node.hpp"
#include "ibm/triangle.hpp"
#include "native.h"

namespace orvex {

using NodeArray = UniqueHeapArray<nodeIBM>;

// Node by node, the index in Forest::blocks of the block each node lies in.
using NodeBlocks = UniqueHeapArray<std::uint64_t>;

// Closed area window of one level: triangles with min <= area <= max (or a
// NaN area) give nodes there. Both ends are the level-0 values / 4^L.
struct AreaWindow {
    float min;
    float max;
};
AreaWindow level_area_window(float min_area_lvl0, float max_area_lvl0, int lvl);

// Box (forest units) in which node positions must lie, 1e-6 of slack per side.
struct NodeBox {
    Vec3f start;
    Vec3f end;
    bool holds(Vec3f c) const;
};

// Swap-removes, in list order, every triangle that touches no block of level
// lvl, then shrinks the capacity to the length. A triangle touches the level
// when a corner lies in a block of that level or, failing that, when a
// level-lvl cell of its bounding box is such a block. Reads the forest only.
// `rows` (null: none kept) follows the list.
void prune_triangles_outside_level(TriangleList& list, const Forest<3>& forest, int lvl,
                                   SourceRows* rows = nullptr);

// The nodes of every level 0..max_lvl made from the prepared triangles, which
// become the working list: it is pruned and split level by level, and
// released on return. forest.max_lvl <= 30. An empty result means no node was
// made. A maximum area of zero or less splits nothing, so no triangle of
// positive area falls in a window then. Before a level splits, its pieces
// are counted (split_pieces); when they and the nodes made so far need more
// than memory.budget bytes, memory.level, .pieces and .bytes say so and the
// build fails. Error: OutOfMemory (nothing is kept). With `node_rows`
// (null: none kept), which must come empty, it receives for every node the
// row of `working` its triangle came from, and `node_blocks` (the same) the
// block the node was placed in, which find_block(pos, lvl) gives; the nodes
// are the same either way.
Result<NodeArray> build_geometry_nodes(TriangleList working, const Forest<3>& forest,
                                       AreaWindow lvl0_window, const NodeBox& box,
                                       NodeBuildMemory& memory, SourceRows* node_rows = nullptr,
                                       NodeBlocks* node_blocks = nullptr);

// ibm__geometry_nodes_try_build, its diagnostics included, with every node's
// block in `node_blocks` (null: none kept; else it must come empty, and it
// is emptied when the result is null).
nodeIBM* try_build_nodes(const float* verts, std::uint64_t n_vertices,
                         const std::uint32_t* triangles, std::uint64_t n_triangles,
                         const Forest<3>* forest, float min_area_lvl0, float max_area_lvl0,
                         const float* ibm_limit_start, const float* ibm_limit_end,
                         std::uint64_t* n_nodes_out, NodeBuildMemory* memory,
                         NodeBlocks* node_blocks);

}  // namespace orvex
