// Navigation from a block to its relatives: neighbours in the 3^D - 1
// directions, children by number or quadrant, the place in the parent.
// Every operation only reads the forest; `b` is never null.
#pragma once

#include <array>
#include <cstdint>

#include "base/diagnostics.hpp"
#include "base/records.hpp"

namespace orvex {

// Components in {-1, 0, 1}: one non-zero for a face, two for an edge, three for a corner.
template <int D>
using Direction = std::array<std::int8_t, D>;

// Quadrant bits of child number c: bit k of c along axis k.
template <int D>
std::array<std::uint8_t, D> quadrant_of(std::uint32_t c) {
    std::array<std::uint8_t, D> q{};
    for (int k = 0; k < D; ++k) q[k] = static_cast<std::uint8_t>((c >> k) & 1u);
    return q;
}

// The block of b's level next to it in direction d, or null. Several axes are
// walked one face link at a time, trying each axis first in the order x, y, z.
// InvalidNeighbour for a zero direction or a component outside {-1, 0, 1}.
template <int D>
Result<Block<D>*> same_level_neighbour(const Block<D>& b, const Direction<D>& d);

template <int D>
struct Neighbour {
    Block<D>* block;  // null when there is none
    bool coarser;     // block is one level above b
};

// The same-level neighbour, or else the neighbour of b's parent that covers
// the region in direction d (one level coarser); null when neither exists.
template <int D>
Result<Neighbour<D>> neighbour_same_or_coarser(const Block<D>& b, const Direction<D>& d);

// The slot of b among its parent's children; 0 for a root. A block missing
// from its parent's children prints the couldn't-find-myself diagnostic and gives 0.
template <int D>
std::uint8_t child_number_in_parent(const Block<D>& b);

// children[number], null for a leaf; a number >= 2^D prints the child-quadr-idx
// diagnostic and gives null.
template <int D>
Block<D>* child_by_number(const Block<D>& b, std::uint64_t number);

// The child in the given quadrant, null for a leaf; a bit above 1 prints the
// child-quadr diagnostic and gives null.
template <int D>
Block<D>* child_by_quadrant(const Block<D>& b, const std::uint8_t* quadrant);

// True for a leaf or when some child is a leaf. A divided block with a missing
// child (after the first) prints the diagnostic of that broken invariant and gives true.
template <int D>
bool has_leaf_child(const Block<D>& b);

}  // namespace orvex
