// Refinement of a 3-D forest to a triangle surface: the blocks that the
// surface touches are divided, level by level, down to one level.
#pragma once

#include <cstdint>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/records.hpp"
#include "forest/triangle_box.hpp"

namespace orvex {

// A triangle mesh in forest units: n_vertices rows of x, y, z and
// n_triangles rows of three vertex indices.
struct Surface {
    const float* vertices;
    std::uint64_t n_vertices;
    const std::uint32_t* triangles;
    std::uint64_t n_triangles;
};

// Blocks with the triangles that touch each (grown): those of blocks[i] are
// tris[first[i] .. first[i + 1]).
struct Touching {
    std::vector<std::uint64_t> blocks;
    std::vector<std::uint64_t> first{0};
    std::vector<std::uint32_t> tris;
};

// The closed box of a block at pos (root-block units) with edge `edge` (in
// root-block units), in forest units for root edge `size`, grown by `grow`
// on every side.
Box3 grown_box(const double* pos, double edge, double size, double grow);

// The roots whose boxes, grown by `grow` forest units, touch a triangle of the
// surface, in root order, each with those triangles in surface order. Throws
// std::bad_alloc.
Touching touching_roots(const Forest<3>& f, const Surface& surface, double grow);

// For lvl = 0, 1, ..., level - 1: divides, with 2:1 balance, every leaf of
// level lvl whose closed box, grown on every side by margin x 0.5^level
// forest units, touches a closed triangle (triangle_touches_box). Triangles
// are neither clipped to the domain nor wrapped across periodic borders.
// Each triangle is tested only against the children of blocks it touches.
// The result is the coarsest balanced refinement of f in which every leaf
// that touches the surface has at least level `level`; blocks are divided in
// an order that depends only on which blocks touch, not on triangle order.
// Answers the number of blocks made.
//
// Preconditions: f valid and balanced; 0 <= level <= kMaxLevel; margin finite
// and >= 0; every vertex finite and every index below n_vertices;
// n_triangles < 2^32. When `touched` is not null it receives the blocks
// divided because they touch, in the order of their division.
// Error: OutOfMemory; the divisions made before it remain, and f stays
// valid and balanced.
Result<std::uint64_t> refine_to_surface(Forest<3>& f, const Surface& surface, std::int32_t level,
                                        double margin,
                                        std::vector<std::uint64_t>* touched = nullptr);

}  // namespace orvex
