// Brute-force checks of the forest invariants, for assertions and tests.
// Both run in time linear in the number of blocks and allocate working maps.
#pragma once

#include <string>

#include "base/records.hpp"

namespace orvex {

// True when every invariant of the block records holds: idx and blocks_base,
// roots first with their positions, parent and child links within the array,
// all-or-no children at the positions of their child numbers, max_lvl at least
// every level, and complete, symmetric same-level face links recomputed from
// the positions (wrapping along periodic axes). Otherwise false, with the
// first violation described in *why when why is not null.
template <int D>
bool forest_is_valid(const Forest<D>& f, std::string* why = nullptr);

// True when no two leaves that touch through a face, an edge or a corner
// differ by more than one level. Precondition: forest_is_valid(f).
template <int D>
bool is_balanced(const Forest<D>& f, std::string* why = nullptr);

}  // namespace orvex
