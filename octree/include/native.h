/* The native library's entries: a forest of quadtrees (D = 2, forest2d__,
 * block2d__) or octrees (D = 3, forest3d__, block3d__) with 2:1 balance, the
 * lattice blocks handler and the immersed-boundary node builder.
 *
 * A C header: it compiles as C99 and as C++. In C the forest, block and node
 * types are opaque; from C++ they are the library's own records.
 *
 * Conventions that hold for every entry unless it says otherwise:
 * - No entry throws or returns an error. A failure prints one diagnostic to
 *   stderr (text starting "error: " and ending "\n" or "\n\n", written whole
 *   under one process-wide lock) and gives a neutral value: null, 0, false,
 *   zeros in every output element, or ORVEX_NO_FOREST for a forest index.
 * - idx is a forest slot index, 0 .. 999, in the table of the entry's
 *   dimension. An idx >= 1000 or a free slot prints the invalid-forest
 *   diagnostic "error: Trying to call function from and invalid forest.
 *   octree.root.ForestCalls(D){ .forest_idx = <idx> }\n" and gives the neutral
 *   value; only forestNd__get_forest prints nothing. "[v]" after an entry's
 *   description is that neutral value.
 * - Units: forest units are those of block_size (a root block has edge
 *   block_size); root-block units are forest units / block_size; physical
 *   units are offset + scale x forest units, per axis.
 * - Levels: a root block is level 0, each division adds 1; levels are 0 .. 30.
 *   A block of level L has edge block_size x 0.5^L.
 * - Vectors are pointers to D elements (x, y[, z]); out-pointers receive
 *   exactly D elements and are written even on failure (with zeros).
 * - Block addresses point into the forest's block array and are valid until
 *   the next division or the freeing of that forest. Block arguments may be
 *   null where the entry says so; a block of another forest is undefined.
 * - Nothing is thread-safe except the printing of diagnostics: one forest or
 *   handler is used from one thread at a time.
 */
#pragma once

// Frozen: every entry's name, argument order and C linkage, relied on by the solver's
// octree side, which calls them by name.

#include <stdint.h>

// Frozen: 9999999 for "no forest", relied on by callers of forestNd__create.
/* The forest index that stands for "no forest": what forestNd__create gives
 * after a failure. */
#define ORVEX_NO_FOREST 9999999u

#ifdef __cplusplus
#include "../base/limits.hpp"
#include "../base/records.hpp"
#include "../ibm/node.hpp"

static_assert(orvex::kNoForest == ORVEX_NO_FOREST);
using Forest2d = orvex::Forest<2>;
using Forest3d = orvex::Forest<3>;
using Block2d = orvex::Block<2>;
using Block3d = orvex::Block<3>;
using IbmNode = orvex::nodeIBM;
// C linkage; the extensions keep these hidden and export only PyInit_*.
#define ORVEX_API extern "C"
#else
#include <stdbool.h>
typedef struct Forest2d Forest2d;
typedef struct Forest3d Forest3d;
typedef struct Block2d Block2d;
typedef struct Block3d Block3d;
/* The 128-byte node record; its fields and offsets are those of orvex::nodeIBM
 * in ibm/node.hpp. */
typedef struct IbmNode IbmNode;
#define ORVEX_API
#endif

/* ---- forest table, search, division, neighbours, OBJ export
 *
 * One list, stamped once per dimension: X(DIM, result, prefix, name,
 * (parameters), (arguments)) for the entry prefix DIM d__ name, with Forest
 * and Block the record types of that dimension. */
#define ORVEX_FOREST_ENTRIES(X, DIM, Forest, Block)                                              \
    /* The forest in slot idx; null when idx >= 1000 or the slot is free. Prints                 \
     * nothing. */                                                                               \
    X(DIM, Forest*, forest, get_forest, (uint64_t idx), (idx))                                   \
    /* &blocks[block_idx]; null when block_idx >= the number of blocks (no                       \
     * diagnostic) or on an invalid forest. Roots come first, x fastest: root                    \
     * (i, j, k) is block i + nx (j + ny k); divided blocks follow in the order                  \
     * they were made. */                                                                        \
    X(DIM, Block*, forest, get_block, (uint64_t idx, uint64_t block_idx), (idx, block_idx))      \
    /* Number of blocks, roots and divided ones [0]. */                                          \
    X(DIM, uint64_t, forest, n_blocks, (uint64_t idx), (idx))                                    \
    /* Edge of a root block in forest units, > 0 [0]. */                                         \
    X(DIM, float, forest, block_size, (uint64_t idx), (idx))                                     \
    /* Deepest level division has asked for so far: 0 for a new forest; raised                   \
     * before a division runs, even one that then fails [0]. */                                  \
    X(DIM, int32_t, forest, max_lvl, (uint64_t idx), (idx))                                      \
    /* Corners of block b: out (D floats) gets the minimum / maximum corner in                   \
     * forest units, or in physical units (phys_). A null b or an invalid forest                 \
     * writes zeros (the invalid forest with its diagnostic). */                                 \
    X(DIM, void, forest, block_min, (uint64_t idx, const Block* b, float* out), (idx, b, out))   \
    X(DIM, void, forest, block_max, (uint64_t idx, const Block* b, float* out), (idx, b, out))   \
    X(DIM, void, forest, block_phys_min, (uint64_t idx, const Block* b, float* out),             \
      (idx, b, out))                                                                             \
    X(DIM, void, forest, block_phys_max, (uint64_t idx, const Block* b, float* out),             \
      (idx, b, out))                                                                             \
    /* out (D int32) = integer part of minimum corner x block_size / 0.5^L: the                  \
     * block's first lattice node counted in nodes of its own level, when                        \
     * block_size is the number of nodes along a root. Zeros as block_min. */                    \
    X(DIM, void, forest, block_node_coords, (uint64_t idx, const Block* b, int32_t* out),        \
      (idx, b, out))                                                                             \
    /* Edge of block b in forest units, block_size x 0.5^L; 0 for a null b or an                 \
     * invalid forest. */                                                                        \
    X(DIM, float, forest, block_edge, (uint64_t idx, const Block* b), (idx, b))                  \
    /* The block containing pos (D floats, forest units): the leaf when                          \
     * search_level < 0, else the block of exactly that level (null when the                     \
     * leaf there is coarser). Lower faces are inside, upper faces outside,                      \
     * except the domain's upper face, which belongs to the last root (for up to                 \
     * 32 roots along that axis; beyond, the nudge vanishes in f32 and the point                 \
     * is outside). A point outside the forest gives null silently. A leaf that                  \
     * fails its containment test (a broken forest) prints "error: I got the                     \
     * point wrong (normalized) \nabs_pos=..." and gives null. pos must be                       \
     * finite, |pos / block_size| < 2^31. */                                                     \
    X(DIM, Block*, forest, find_block_by_pos,                                                    \
      (uint64_t idx, const float* pos, int8_t search_level), (idx, pos, search_level))           \
    /* n searches at once: out[i] = index of the block find_block_by_pos                         \
     * gives for pos[D i .. D i + D) and search_levels[i], or -1 for null.                       \
     * search_levels null: the leaf for every row. pos holds D n floats,                         \
     * search_levels (when given) and out n elements each. An invalid forest                     \
     * prints its diagnostic once and writes -1 to every row. */                                 \
    X(DIM, void, forest, find_blocks,                                                            \
      (uint64_t idx, const float* pos, uint64_t n, const int8_t* search_levels, int64_t* out),   \
      (idx, pos, n, search_levels, out))                                                         \
    /* As find_block_by_pos for the block with integer coordinates c (D int32)                   \
     * counted in blocks of level coords_level (>= 0) from the forest origin:                    \
     * its minimum corner is c x 0.5^coords_level root-block units, searched a                   \
     * hair (1e-6 forest units) inside. search_level as find_block_by_pos. */                    \
    X(DIM, Block*, forest, find_block_by_coords,                                                 \
      (uint64_t idx, const int32_t* c, int8_t coords_level, int8_t search_level),                \
      (idx, c, coords_level, search_level))                                                      \
    /* A new forest of root_counts[0] x ... roots (D counts, each < 2^32)                        \
     * in the lowest free slot, roots face-linked, wrapping along                                \
     * each axis whose periodic byte has bit 0 set; offset and scale (D floats)                  \
     * map forest to physical units. The slot index, or ORVEX_NO_FOREST after                    \
     * "error: Invalid block size value. <block_size>\n" (block_size <= 0 or                     \
     * nan), "error: I ran out of forests, free some\n\n" (1000 in use), or the                  \
     * root-initialisation diagnostic (out of memory; the slot then stays in use                 \
     * with no blocks). */                                                                       \
    X(DIM, uint64_t, forest, create,                                                             \
      (const uint64_t* root_counts, const uint8_t* periodic, float block_size,                   \
       const float* offset, const float* scale),                                                 \
      (root_counts, periodic, block_size, offset, scale))                                        \
    /* Releases the blocks and frees the slot; every block address of the                        \
     * forest becomes invalid. */                                                                \
    X(DIM, void, forest, free, (uint64_t idx), (idx))                                            \
    /* Divides blocks[block_idx] into 2^D children, after dividing every coarser                 \
     * leaf that touches it (faces, edges, corners) so that touching leaves                      \
     * differ by at most one level. The block array may move. A block index past                 \
     * the end, a block of level 30 or one already divided prints "error: Error                  \
     * on dividing block <error>. This should never happen.\n\n"; the blocks                     \
     * divided for balance before the failure remain. Balancing that finds no                    \
     * neighbour where the domain goes on prints "error: Why i don't have a                      \
     * neighbour available? ..." and leaves the block undivided, without error. */               \
    X(DIM, void, forest, divide_block, (uint64_t idx, uint64_t block_idx), (idx, block_idx))     \
    /* OBJ text (vertices and lines) of every block's outline, shared corners and                \
     * edges once, in forest units (physical == 0) or physical units; 2-D forests                \
     * lie in z = 0. Zero-terminated on the C heap: release with free(). Null on                 \
     * an invalid forest or out of memory (with its diagnostic). */                              \
    X(DIM, char*, forest, to_obj, (uint64_t idx, int32_t physical), (idx, physical))             \
    /* Same-level neighbour of b in direction dir (D int8 in {-1, 0, 1}, not all                 \
     * 0; faces, edges and, in 3-D, corners), null where there is none or for a                  \
     * null b. A bad dir prints "error: Error on neighbour                                       \
     * error.InvalidNeighbour. This should never happen.\n\n". */                                \
    X(DIM, Block*, block, neighbour, (const Block* b, const int8_t* dir), (b, dir))              \
    /* As neighbour, but when no same-level block is there, the block one level                  \
     * coarser (never finer); the diagnostic reads "Error on neighbour diff lvl". */             \
    X(DIM, Block*, block, neighbour_any_lvl, (const Block* b, const int8_t* dir), (b, dir))      \
    /* out (D bytes, 0 or 1): the half of its parent b occupies (1 = upper);                     \
     * zeros for a root or a null b. */                                                          \
    X(DIM, void, block, quadrant_in_parent, (const Block* b, uint8_t* out), (b, out))            \
    /* b's child number in its parent, bit 0 x, bit 1 y, bit 2 z (upper half =                   \
     * bit set); 0 for a root or a null b. A b missing from its parent's                         \
     * children prints "error: Couldn't find myself in parent. Why?\n" and gives 0. */           \
    X(DIM, uint8_t, block, child_number_in_parent, (const Block* b), (b))                        \
    /* Child number of b (0 .. 2^D - 1); null for a leaf or a null b. A number                   \
     * >= 2^D prints "error: Error on child quadr idx error.QuadrNotExists. This                 \
     * should never happen.\n\n". */                                                             \
    X(DIM, Block*, block, child_by_number, (const Block* b, uint64_t number), (b, number))       \
    /* Child in the half quadr (D bytes, 0 or 1) of b; null for a leaf (first,                   \
     * silently) or a null b; a byte above 1 prints "error: Error on child                       \
     * quadr error.QuadrNotExists. ...". */                                                      \
    X(DIM, Block*, block, child_by_quadrant, (const Block* b, const uint8_t* quadr), (b, quadr)) \
    /* True when b is a leaf or has a leaf child; false for a null b. */                         \
    X(DIM, bool, block, has_leaf_child, (const Block* b), (b))                                   \
    /* Level of b (number of parent links), 0 for a root or a null b. */                         \
    X(DIM, int32_t, block, lvl, (const Block* b), (b))

#define ORVEX_DECLARE_ENTRY(DIM, result, prefix, name, parameters, arguments) \
    ORVEX_API result prefix##DIM##d__##name parameters;
ORVEX_FOREST_ENTRIES(ORVEX_DECLARE_ENTRY, 2, Forest2d, Block2d)
ORVEX_FOREST_ENTRIES(ORVEX_DECLARE_ENTRY, 3, Forest3d, Block3d)
#undef ORVEX_DECLARE_ENTRY

/* Divides, for lvl = 0, 1, ..., every leaf of level lvl whose closed box,
 * grown by margin x 0.5^L forest units, touches a closed triangle of level
 * L > lvl (vertices: n_vertices rows of x, y, z in forest units; triangles:
 * n_triangles rows of vertex indices; levels: one level per triangle, or null
 * for `level` everywhere), with 2:1 balance. Blocks made go to *made (0 on
 * failure). 0, or 1 after a diagnostic (the invalid-forest one, or
 * "error: Error on refining to the surface error.OutOfMemory\n\n", when the
 * divisions made so far remain and the forest stays valid and balanced).
 * Preconditions, not checked: every level in 0..30; margin finite and >= 0;
 * every vertex finite; every index below n_vertices; n_triangles < 2^32. */
ORVEX_API uint8_t forest3d__refine_to_surface(uint64_t idx, const float* vertices,
                                              uint64_t n_vertices, const uint32_t* triangles,
                                              uint64_t n_triangles, const int8_t* levels,
                                              int32_t level, double margin, uint64_t* made);
/* Divides, for lvl = 0 .. level - 1, every leaf of level lvl whose closed box
 * meets the closed box [lower, upper] (3 values each, forest units), with 2:1
 * balance. Blocks made and result as for refine_to_surface; the diagnostic
 * reads "error: Error on refining in the box error.OutOfMemory\n\n".
 * Preconditions, not checked: 0 <= level <= 30; corners finite, lower <= upper. */
ORVEX_API uint8_t forest3d__refine_box(uint64_t idx, const double* lower, const double* upper,
                                       int32_t level, uint64_t* made);
/* Counts the open edges of the surface (as refine_to_surface takes it) into
 * *n_open; when there are none, out[i] (n_blocks bytes) = 1 for every leaf
 * whose closed box touches no triangle and whose centre lies inside (outside
 * != 0: outside) the surface by ray parity, and for every divided block all
 * of whose leaves are 1, else 0. 0, or 1 after a diagnostic (the
 * invalid-forest one, or "error: Error on finding the blocks on one side of
 * the surface error.OutOfMemory\n\n", out then undefined). Preconditions, not
 * checked: every vertex finite; every index below n_vertices; n_vertices and
 * n_triangles < 2^32. */
ORVEX_API uint8_t forest3d__mark_side(uint64_t idx, const float* vertices, uint64_t n_vertices,
                                      const uint32_t* triangles, uint64_t n_triangles,
                                      int32_t outside, uint8_t* out, uint64_t* n_open);

/* ---- lattice blocks handler: per block of a lattice, one "used" byte per node
 * (starting at 1) and n_bc_orders layers of one 16-bit boundary-condition
 * descriptor per node (starting at 0). Blocks are indices, not forest blocks. */
typedef struct LatticeBlocksHandler LatticeBlocksHandler;

/* A handler for n_blocks blocks of n_nodes nodes with n_bc_orders (0 .. 10)
 * descriptor layers. On failure the address 1, which is no handler: every entry
 * below answers it with 1 or null. "error: Error on
 * lattice_blocks_handler__create (error.TooManyBCOrder)\n\n" for n_bc_orders > 10
 * with n_blocks > 0 (n_blocks 0 accepts any n_bc_orders), or
 * (error.OutOfMemory). */
ORVEX_API LatticeBlocksHandler* lattice_blocks_handler__create(uint64_t n_blocks, uint64_t n_nodes,
                                                               uint8_t n_bc_orders);
/* Clears bit 0 of used[nodes[i]] of block block_idx for the n_nodes indices
 * given. 0, or 1 after "error: Error on lattice_blocks_handler__set_nodes_not_used
 * (<error>)\n\n" (error.InvalidBlockIdx: block_idx >= n_blocks, or
 * error.InvalidNodeIdx: an index >= the handler's n_nodes; nothing changes).
 * Null or the address 1 as h gives 1 silently. */
ORVEX_API uint8_t lattice_blocks_handler__set_nodes_not_used(LatticeBlocksHandler* h,
                                                             uint64_t block_idx,
                                                             const uint64_t* nodes,
                                                             uint64_t n_nodes);
/* Writes the descriptor a | b << 4 | c << 7 | d << 10 | e << 13 (a <= 15, the
 * others <= 7; wider values are cut to their bits) to bc[order][nodes[i]] of
 * block block_idx. 0, or 1 after "error: Error on lattice_blocks_handler__set_nodes_bc
 * (<error>)\n\n" (block, order >= n_bc_orders, or node out of range; nothing
 * changes). Null or 1 as h gives 1 silently. */
ORVEX_API uint8_t lattice_blocks_handler__set_nodes_bc(LatticeBlocksHandler* h, uint64_t block_idx,
                                                       const uint64_t* nodes, uint64_t n_nodes,
                                                       uint8_t a, uint8_t order, uint8_t b,
                                                       uint8_t c, uint8_t d, uint8_t e);
/* The n_nodes used bytes of block block_idx, valid until destroy; null, silently,
 * for a block index out of range, an empty array, or null or 1 as h. */
ORVEX_API uint8_t* lattice_blocks_handler__nodes_used(LatticeBlocksHandler* h, uint64_t block_idx);
/* The n_nodes descriptors of layer order of block block_idx, valid until
 * destroy; null, silently, as nodes_used and for order > 9 or an order without
 * a layer. */
ORVEX_API uint16_t* lattice_blocks_handler__nodes_bc(LatticeBlocksHandler* h, uint64_t block_idx,
                                                     uint8_t order);
/* Releases the handler and its arrays; null and 1 are ignored. */
ORVEX_API void lattice_blocks_handler__destroy(LatticeBlocksHandler* h);

/* ---- immersed-boundary nodes
 *
 * Nodes for the surface (vertices: n_vertices rows of x, y, z in forest units;
 * triangles: n_triangles rows of vertex indices, orientation i0, i1, i2 kept)
 * on every level 0 .. max_lvl of forest: at level L the surface is cut into
 * triangles of area at most max_area_lvl0 / 4^L (min_area_lvl0 / 4^L is the
 * window's lower end, squared forest units), and one node is placed at the
 * centroid of each whose centroid lies in a block of level L and in the box
 * ibm_limit_start .. ibm_limit_end (3 floats each, forest units). The nodes,
 * level 0 first, on the C heap (release with ibm__geometry_nodes_free), count
 * to *n_nodes_out. Null and count 0 when no node was made (silently) or after
 * one of: "error: Invalid forest for  ibm__geometry_nodes_build (idx 0),
 * returning null\n\n" (null forest; two spaces after "for"), "error: Unable to
 * build geometry in ibm__geometry_nodes_build, returning null. Error
 * error.OutOfMemory\n\n", "error: Unable to build ibm nodes in
 * ibm__geometry_nodes_build, returning null. Error error.OutOfMemory\n\n".
 * Preconditions, not checked: forest, verts, triangles not null; every index
 * below n_vertices; max_lvl <= 30; coordinates whose cell indices fit int32. */
ORVEX_API IbmNode* ibm__geometry_nodes_build(const float* verts, uint64_t n_vertices,
                                             const uint32_t* triangles, uint64_t n_triangles,
                                             const Forest3d* forest, float min_area_lvl0,
                                             float max_area_lvl0, const float* ibm_limit_start,
                                             const float* ibm_limit_end, uint64_t* n_nodes_out);
/* The memory a build may take and, after a failure for want of it, why. */
typedef struct NodeBuildMemory {
    uint64_t budget; /* in: bytes for the triangle pieces of a level and the nodes before it */
    bool exhausted;  /* out: the build failed for want of memory */
    int32_t level;   /* out: the level refused before it split, or -1 when an allocation failed */
    uint64_t pieces; /* out: that level's pieces (an estimate, low rather than high) */
    uint64_t bytes;  /* out: the bytes those pieces and the nodes of the levels before need */
} NodeBuildMemory;
/* As ibm__geometry_nodes_build, but each level counts the pieces its split will
 * make before splitting, and is refused (as an allocation failure, with its
 * diagnostic) when they and the nodes made before need more than
 * memory->budget bytes. memory is in/out and not null. */
ORVEX_API IbmNode* ibm__geometry_nodes_try_build(const float* verts, uint64_t n_vertices,
                                                 const uint32_t* triangles, uint64_t n_triangles,
                                                 const Forest3d* forest, float min_area_lvl0,
                                                 float max_area_lvl0, const float* ibm_limit_start,
                                                 const float* ibm_limit_end, uint64_t* n_nodes_out,
                                                 NodeBuildMemory* memory);
/* Releases a build result; null is ignored. Prints nothing. */
ORVEX_API void ibm__geometry_nodes_free(IbmNode* nodes);
/* Sets affected[block idx] = 1 (never clears) for every block of a node's
 * level that the node's kernel cube reaches: half-width delta_dirac_size
 * (>= 0, forest units at level 0, halved per level) around the node moved by
 * normal_factor along its normal (both finite). affected holds one byte per
 * forest block. A null forest prints "error: Invalid forest for
 * ibm__set_blocks_affected_by_nodes (idx 0), returning\n\n"; out of memory
 * prints "error: Unable to fully set affecte IBM nodes in
 * set_blocks_as_affected_by_ibm_geometry_nodes, returning. Error
 * error.OutOfMemory\n\n"; neither marks anything. */
ORVEX_API void ibm__set_blocks_affected_by_nodes(const IbmNode* nodes, uint64_t n_nodes,
                                                 const Forest3d* forest, uint8_t* affected,
                                                 float delta_dirac_size, float normal_factor);
