// The blocks of a forest that lie wholly on one side of a closed surface.
#pragma once

#include <cstdint>

#include "base/diagnostics.hpp"
#include "base/records.hpp"
#include "forest/surface_refinement.hpp"

namespace orvex {

enum class Side : std::uint8_t { Inside, Outside };

// out[i] for every block i of f: 1 for a leaf whose closed box touches no
// triangle and whose centre lies on `side` of the surface, and for a divided
// block all of whose leaves are 1; 0 otherwise. Inside means an odd number of
// crossings of a ray from the centre, so nested shells alternate: the space
// between an outer and an inner shell is inside, the space within the inner
// shell outside. Untouched leaves that share a face lie on one side, so one
// exact ray (along +x, ties broken by an infinitesimal shift in y, then z)
// decides each connected group of them; it stops at the first leaf of a
// group already decided. Periodic borders are not crossed.
//
// Preconditions: f valid and balanced; the surface closed (open_edges == 0);
// every vertex finite and every index below n_vertices; n_triangles < 2^32;
// out holds f.blocks.len bytes.
// Error: OutOfMemory; out is then undefined.
Result<void> mark_side(const Forest<3>& f, const Surface& surface, Side side, std::uint8_t* out);

}  // namespace orvex
