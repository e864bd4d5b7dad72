// The limits of the native library, in one place. The extensions surface them
// to Python, so a check on either side of the boundary uses the same value.
#pragma once

#include <cstdint>

namespace orvex {

// Deepest usable level: the block search descends at most this far below a
// root, cell arithmetic forms 2^level as an i32, and a node stores its level
// in an i8.
inline constexpr std::int32_t kMaxLevel = 30;

// Frozen: 1000 slots and 9999999 for "no forest", relied on by the solver's octree side.
// Forest slots per dimension, and the index that stands for "no forest".
inline constexpr std::uint64_t kForestSlots = 1000;
inline constexpr std::uint64_t kNoForest = 9999999;

// Boundary-condition orders a lattice blocks handler holds at most.
inline constexpr std::uint8_t kMaxBCOrders = 10;

}  // namespace orvex
