// Balanced division: a block is divided only after every coarser leaf that
// touches it through a face, an edge or a corner, so leaves that touch never
// differ by more than one level.
#pragma once

#include <cstdint>

#include "base/diagnostics.hpp"
#include "base/records.hpp"

namespace orvex {

// Divides blocks[block_idx] of forest slot forest_idx, raising max_lvl to the
// children's level first. Prints the invalid-forest diagnostic for a missing
// forest, and the dividing-block diagnostic for a failure. A block index past
// the end (error.InvalidBlockIdx) and a block of level 30, whose children the
// search could not reach (error.BlockAllocationError), change nothing. The
// block array may move: every block address held by the caller is then stale.
template <int D>
void divide_block(std::uint64_t forest_idx, std::uint64_t block_idx);

// The division itself, for a block index below f.blocks.len. Divisions made
// for balance before a failure remain.
template <int D>
Result<void> divide_balanced(Forest<D>& f, std::uint64_t block_idx);

}  // namespace orvex
