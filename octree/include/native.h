// Every entry point of the native library, for D = 2 (forest2d__, block2d__)
// and D = 3 (forest3d__, block3d__). Entries never throw and never return an
// error: failures print one "error: ..." diagnostic to stderr and give a
// neutral value (null, 0, zeros, or 9999999 for a forest index).
//
// Forest-by-index entries look the slot up in the table of their dimension; an
// index >= 1000 or a free slot prints the invalid-forest diagnostic and gives
// the neutral value. Block addresses are valid until the next division of the
// forest they belong to. Vectors are passed as pointers to D elements.
#pragma once

#include <cstdint>

#include "../base/limits.hpp"
#include "../base/records.hpp"
#include "../ibm/node.hpp"

using Forest2d = orvex::Forest<2>;
using Forest3d = orvex::Forest<3>;
using Block2d = orvex::Block<2>;
using Block3d = orvex::Block<3>;

// C linkage; the extensions keep these hidden and export only PyInit_*.
#define ORVEX_API extern "C"

// ---- forest table, search, division, neighbours, OBJ export

// D = 2
// Address of the forest in slot idx, or null when free or idx >= 1000; prints nothing.
ORVEX_API Forest2d* forest2d__get_forest(std::uint64_t idx);
// blocks[block_idx], or null when block_idx >= number of blocks.
ORVEX_API Block2d* forest2d__get_block(std::uint64_t idx, std::uint64_t block_idx);
ORVEX_API std::uint64_t forest2d__n_blocks(std::uint64_t idx);
ORVEX_API float forest2d__block_size(std::uint64_t idx);
ORVEX_API std::int32_t forest2d__max_lvl(std::uint64_t idx);
// Corners and node coordinates write D values to out (zeros on an invalid forest or
// a null block; the edge is then 0).
ORVEX_API void forest2d__block_min(std::uint64_t idx, const Block2d* b, float* out);
ORVEX_API void forest2d__block_max(std::uint64_t idx, const Block2d* b, float* out);
ORVEX_API void forest2d__block_phys_min(std::uint64_t idx, const Block2d* b, float* out);
ORVEX_API void forest2d__block_phys_max(std::uint64_t idx, const Block2d* b, float* out);
ORVEX_API void forest2d__block_node_coords(std::uint64_t idx, const Block2d* b, std::int32_t* out);
ORVEX_API float forest2d__block_edge(std::uint64_t idx, const Block2d* b);
// Block search; level < 0 means the leaf, else the block of exactly that level.
// Non-finite coordinates, or block coordinates outside the forest, give null silently.
ORVEX_API Block2d* forest2d__find_block_by_pos(std::uint64_t idx, const float* pos,
                                               std::int8_t level);
// n searches by position at once: out[i] = idx of the block found for pos[D*i ..]
// with level levels[i] (levels null: the leaf for every row), or -1 for null.
// An invalid forest prints its diagnostic once and gives -1 in every row.
ORVEX_API void forest2d__find_blocks(std::uint64_t idx, const float* pos, std::uint64_t n,
                                     const std::int8_t* levels, std::int64_t* out);
ORVEX_API Block2d* forest2d__find_block_by_coords(std::uint64_t idx, const std::int32_t* c,
                                                  std::int8_t lvl, std::int8_t level);
// Creation: slot index or 9999999. periodic uses bit 0 of each byte.
ORVEX_API std::uint64_t forest2d__create(const std::uint64_t* root_counts,
                                         const std::uint8_t* periodic, float block_size,
                                         const float* offset, const float* scale);
ORVEX_API void forest2d__free(std::uint64_t idx);
// Balanced division of blocks[block_idx]; may move the block array. A block index past
// the end or a block of level 30 prints the dividing-block diagnostic and changes nothing.
ORVEX_API void forest2d__divide_block(std::uint64_t idx, std::uint64_t block_idx);
// OBJ text of every block outline, zero-terminated, C heap: release with free().
ORVEX_API char* forest2d__to_obj(std::uint64_t idx, std::int32_t physical);
// Neighbours and children; a null b gives null, 0 or false. dir: D bytes in {-1,0,1}.
ORVEX_API Block2d* block2d__neighbour(const Block2d* b, const std::int8_t* dir);
ORVEX_API Block2d* block2d__neighbour_any_lvl(const Block2d* b, const std::int8_t* dir);
ORVEX_API void block2d__quadrant_in_parent(const Block2d* b, std::uint8_t* out);
ORVEX_API std::uint8_t block2d__child_number_in_parent(const Block2d* b);
ORVEX_API Block2d* block2d__child_by_number(const Block2d* b, std::uint64_t number);
ORVEX_API Block2d* block2d__child_by_quadrant(const Block2d* b, const std::uint8_t* quadr);
ORVEX_API bool block2d__has_leaf_child(const Block2d* b);
// Level of a block: number of parent links.
ORVEX_API std::int32_t block2d__lvl(const Block2d* b);

// D = 3
// Address of the forest in slot idx, or null when free or idx >= 1000; prints nothing.
ORVEX_API Forest3d* forest3d__get_forest(std::uint64_t idx);
// blocks[block_idx], or null when block_idx >= number of blocks.
ORVEX_API Block3d* forest3d__get_block(std::uint64_t idx, std::uint64_t block_idx);
ORVEX_API std::uint64_t forest3d__n_blocks(std::uint64_t idx);
ORVEX_API float forest3d__block_size(std::uint64_t idx);
ORVEX_API std::int32_t forest3d__max_lvl(std::uint64_t idx);
// Corners and node coordinates write D values to out (zeros on an invalid forest or
// a null block; the edge is then 0).
ORVEX_API void forest3d__block_min(std::uint64_t idx, const Block3d* b, float* out);
ORVEX_API void forest3d__block_max(std::uint64_t idx, const Block3d* b, float* out);
ORVEX_API void forest3d__block_phys_min(std::uint64_t idx, const Block3d* b, float* out);
ORVEX_API void forest3d__block_phys_max(std::uint64_t idx, const Block3d* b, float* out);
ORVEX_API void forest3d__block_node_coords(std::uint64_t idx, const Block3d* b, std::int32_t* out);
ORVEX_API float forest3d__block_edge(std::uint64_t idx, const Block3d* b);
// Block search; level < 0 means the leaf, else the block of exactly that level.
// Non-finite coordinates, or block coordinates outside the forest, give null silently.
ORVEX_API Block3d* forest3d__find_block_by_pos(std::uint64_t idx, const float* pos,
                                               std::int8_t level);
// n searches by position at once: out[i] = idx of the block found for pos[D*i ..]
// with level levels[i] (levels null: the leaf for every row), or -1 for null.
// An invalid forest prints its diagnostic once and gives -1 in every row.
ORVEX_API void forest3d__find_blocks(std::uint64_t idx, const float* pos, std::uint64_t n,
                                     const std::int8_t* levels, std::int64_t* out);
// Divides, for lvl = 0 .. level - 1, every leaf of level lvl whose closed box,
// grown by margin x 0.5^level forest units, touches a closed triangle of the
// surface (vertices: n_vertices rows of x, y, z in forest units; triangles:
// n_triangles rows of vertex indices), with 2:1 balance. Blocks made go to
// *made. 0, or 1 after a diagnostic (invalid forest; out of memory, when the
// divisions made so far remain and the forest stays valid and balanced).
// Preconditions, not checked: 0 <= level <= 30; margin finite and >= 0; every
// vertex finite; every index below n_vertices; n_triangles < 2^32.
ORVEX_API std::uint8_t forest3d__refine_to_surface(std::uint64_t idx, const float* vertices,
                                                   std::uint64_t n_vertices,
                                                   const std::uint32_t* triangles,
                                                   std::uint64_t n_triangles, std::int32_t level,
                                                   double margin, std::uint64_t* made);
ORVEX_API Block3d* forest3d__find_block_by_coords(std::uint64_t idx, const std::int32_t* c,
                                                  std::int8_t lvl, std::int8_t level);
// Creation: slot index or 9999999. periodic uses bit 0 of each byte.
ORVEX_API std::uint64_t forest3d__create(const std::uint64_t* root_counts,
                                         const std::uint8_t* periodic, float block_size,
                                         const float* offset, const float* scale);
ORVEX_API void forest3d__free(std::uint64_t idx);
// Balanced division of blocks[block_idx]; may move the block array. A block index past
// the end or a block of level 30 prints the dividing-block diagnostic and changes nothing.
ORVEX_API void forest3d__divide_block(std::uint64_t idx, std::uint64_t block_idx);
// OBJ text of every block outline, zero-terminated, C heap: release with free().
ORVEX_API char* forest3d__to_obj(std::uint64_t idx, std::int32_t physical);
// Neighbours and children; a null b gives null, 0 or false. dir: D bytes in {-1,0,1}.
ORVEX_API Block3d* block3d__neighbour(const Block3d* b, const std::int8_t* dir);
ORVEX_API Block3d* block3d__neighbour_any_lvl(const Block3d* b, const std::int8_t* dir);
ORVEX_API void block3d__quadrant_in_parent(const Block3d* b, std::uint8_t* out);
ORVEX_API std::uint8_t block3d__child_number_in_parent(const Block3d* b);
ORVEX_API Block3d* block3d__child_by_number(const Block3d* b, std::uint64_t number);
ORVEX_API Block3d* block3d__child_by_quadrant(const Block3d* b, const std::uint8_t* quadr);
ORVEX_API bool block3d__has_leaf_child(const Block3d* b);
// Level of a block: number of parent links.
ORVEX_API std::int32_t block3d__lvl(const Block3d* b);

// ---- lattice blocks handler
struct LatticeBlocksHandler;
// Handler address, or 1 on failure (not a handler; pass it to nothing).
ORVEX_API LatticeBlocksHandler* lattice_blocks_handler__create(std::uint64_t n_blocks,
                                                               std::uint64_t n_nodes,
                                                               std::uint8_t n_bc_orders);
// Clears the used bit of the given nodes of a block: 0, or 1 after a diagnostic
// (block or node index out of range; nothing changes). Null or 1 as h gives 1.
ORVEX_API std::uint8_t lattice_blocks_handler__set_nodes_not_used(LatticeBlocksHandler* h,
                                                                  std::uint64_t block_idx,
                                                                  const std::uint64_t* nodes,
                                                                  std::uint64_t n_nodes);
// Writes the descriptor a | b << 4 | c << 7 | d << 10 | e << 13 (a <= 15, others
// <= 7; wider values are cut) to bc[order] of the given nodes: 0, or 1 after a
// diagnostic (block, order or node out of range; nothing changes).
ORVEX_API std::uint8_t lattice_blocks_handler__set_nodes_bc(
    LatticeBlocksHandler* h, std::uint64_t block_idx, const std::uint64_t* nodes,
    std::uint64_t n_nodes, std::uint8_t a, std::uint8_t order, std::uint8_t b, std::uint8_t c,
    std::uint8_t d, std::uint8_t e);
// n_nodes elements, valid until destroy; null for a block index or order (> 9)
// out of range, an empty array, or null or 1 as h.
ORVEX_API std::uint8_t* lattice_blocks_handler__nodes_used(LatticeBlocksHandler* h,
                                                           std::uint64_t block_idx);
ORVEX_API std::uint16_t* lattice_blocks_handler__nodes_bc(LatticeBlocksHandler* h,
                                                          std::uint64_t block_idx,
                                                          std::uint8_t order);
// Releases the handler and its arrays; null and 1 are ignored.
ORVEX_API void lattice_blocks_handler__destroy(LatticeBlocksHandler* h);

// ---- immersed-boundary nodes
// Nodes of every level, C heap; count to *n_nodes_out (0 and null when none or on failure).
ORVEX_API orvex::nodeIBM* ibm__geometry_nodes_build(
    const float* verts, std::uint64_t n_vertices, const std::uint32_t* triangles,
    std::uint64_t n_triangles, const Forest3d* forest, float min_area_lvl0, float max_area_lvl0,
    const float* ibm_limit_start, const float* ibm_limit_end, std::uint64_t* n_nodes_out);
// The memory a build may take and, after a failure for want of it, why.
struct NodeBuildMemory {
    std::uint64_t budget;  // in: bytes for the triangle pieces of a level and the nodes before it
    bool exhausted;        // out: the build failed for want of memory
    std::int32_t level;  // out: the level refused before it split, or -1 when an allocation failed
    std::uint64_t pieces;  // out: that level's pieces (an estimate, low rather than high)
    std::uint64_t bytes;   // out: the bytes those pieces and the nodes of the levels before need
};
// As ibm__geometry_nodes_build, but each level counts the pieces its split will make before
// splitting, and is refused (as an allocation failure, with its diagnostic) when they and the
// nodes made before need more than memory->budget bytes.
ORVEX_API orvex::nodeIBM* ibm__geometry_nodes_try_build(
    const float* verts, std::uint64_t n_vertices, const std::uint32_t* triangles,
    std::uint64_t n_triangles, const Forest3d* forest, float min_area_lvl0, float max_area_lvl0,
    const float* ibm_limit_start, const float* ibm_limit_end, std::uint64_t* n_nodes_out,
    NodeBuildMemory* memory);
// Releases a build result; null is ignored.
ORVEX_API void ibm__geometry_nodes_free(orvex::nodeIBM* nodes);
// Sets affected[idx] = 1 for every block of a node's level whose box meets the node's
// kernel cube. delta_dirac_size >= 0 and normal_factor are finite.
ORVEX_API void ibm__set_blocks_affected_by_nodes(const orvex::nodeIBM* nodes, std::uint64_t n_nodes,
                                                 const Forest3d* forest, std::uint8_t* affected,
                                                 float delta_dirac_size, float normal_factor);
