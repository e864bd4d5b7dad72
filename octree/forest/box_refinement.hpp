// Refinement of a 3-D forest inside an axis-aligned box.
#pragma once

#include <cstdint>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/records.hpp"
#include "forest/triangle_box.hpp"

namespace orvex {

// For lvl = 0, 1, ..., level - 1: divides, with 2:1 balance, every leaf of
// level lvl whose closed box (forest units) meets the closed box `box`. The
// result is the coarsest balanced refinement of f in which every leaf meeting
// the box has at least level `level`; the work is proportional to the blocks
// that meet it. Answers the number of blocks made.
//
// Preconditions: f valid and balanced; 0 <= level <= kMaxLevel; box corners
// finite with lo[k] <= hi[k]. When `divided` is not null it receives the
// blocks divided because they meet the box, in the order of their division.
// Error: OutOfMemory; the divisions made before it remain, and f stays
// valid and balanced.
Result<std::uint64_t> refine_box(Forest<3>& f, const Box3& box, std::int32_t level,
                                 std::vector<std::uint64_t>* divided = nullptr);

}  // namespace orvex
