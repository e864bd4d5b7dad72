// Refinement of a 3-D forest to a triangle surface: the blocks that the
// surface touches are divided, level by level, down to each triangle's level.
#pragma once

#include <cstdint>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/limits.hpp"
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

// What each triangle asks of the forest: a level, and a margin in lattice
// cells of that level by which a block's box grows before the touch test.
// levels: n_triangles values in 0..kMaxLevel, or null for `level` everywhere;
// the caller keeps it alive while the demand is used.
class Demand {
public:
    // Preconditions: 0 <= level <= kMaxLevel; margin finite and >= 0.
    Demand(const std::int8_t* levels, std::uint64_t n_triangles, std::int32_t level, double margin);

    std::int32_t level_of(std::uint64_t t) const { return levels_ ? levels_[t] : level_; }
    // margin x 0.5^level_of(t), forest units.
    double grow_of(std::uint64_t t) const { return grow_[level_of(t)]; }
    // The deepest level asked for; 0 for no triangle.
    std::int32_t deepest() const { return deepest_; }
    // What the demand was made of: the margin, the level of each triangle
    // (null when level() holds for every one) and that one level.
    double margin() const { return grow_[0]; }
    const std::int8_t* levels() const { return levels_; }
    std::int32_t level() const { return level_; }

private:
    const std::int8_t* levels_;
    std::int32_t level_;
    std::int32_t deepest_;
    double grow_[kMaxLevel + 1];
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

// The roots whose boxes, grown by each triangle's grow, touch a triangle of
// level above 0, in root order, each with those triangles in surface order.
// Throws std::bad_alloc.
Touching touching_roots(const Forest<3>& f, const Surface& surface, const Demand& demand);

// For lvl = 0, 1, ...: divides, with 2:1 balance, every leaf of level lvl
// whose closed box, grown on every side by a triangle's grow, touches that
// closed triangle (triangle_touches_box) of level above lvl. Triangles are
// neither clipped to the domain nor wrapped across periodic borders. Each
// triangle is tested only against the children of blocks it touches. The
// result is the coarsest balanced refinement of f in which every leaf that
// touches a triangle has at least that triangle's level; blocks are divided in
// an order that depends only on which blocks touch, not on triangle order.
// The touch tests run on the library's threads (divisions on the caller's);
// the forest is the same for any number of them. Answers the number of
// blocks made.
//
// Preconditions: f valid and balanced; every vertex finite and every index
// below n_vertices; n_triangles < 2^32; demand made for n_triangles. When
// `touched` is not null it receives the blocks divided because they touch, in
// the order of their division.
// Error: OutOfMemory; the divisions made before it remain, and f stays
// valid and balanced.
Result<std::uint64_t> refine_to_surface(Forest<3>& f, const Surface& surface, const Demand& demand,
                                        std::vector<std::uint64_t>* touched = nullptr);

// The closed boxes (forest units, root edge `size`) of the 8 children of
// the divided block b of level lvl.
void child_boxes(const Block<3>& b, std::int32_t lvl, double size, Box3 (&boxes)[8]);

// Bit c set when the closed triangle t touches boxes[c] (touches), for the
// children c whose bit in `skip` is clear; boxes as child_boxes gives them,
// grown or not.
int touched_children(const Triangle& t, const Box3 (&boxes)[8], int skip = 0);

}  // namespace orvex
