// The forest table of each dimension: slots by index, creation and freeing.
#pragma once

#include <cstdint>

#include "base/records.hpp"

namespace orvex {

// The table of dimension D (zero-initialised, never moved). It exists once per
// copy of the library: each extension links its own, so a forest made through
// one extension is reached by the other only by address, never by slot.
template <int D>
ForestTable<D>& forest_table();

// The forest in slot idx, or null when idx >= 1000 or the slot is free. Prints nothing.
template <int D>
Forest<D>* find_forest(std::uint64_t idx);

// As find_forest, but a missing forest prints the invalid-forest diagnostic.
template <int D>
Forest<D>* forest_or_report(std::uint64_t idx);

// Takes the lowest free slot and fills it with root_counts[0] x ... roots,
// linked as faces (wrapping along periodic axes). periodic uses bit 0 of each
// byte. Returns the slot index, or kNoForest after printing the diagnostic for
// a block size <= 0 (or nan), a full table, or block storage that cannot be
// reserved (then the slot stays in use with no blocks).
template <int D>
std::uint64_t create_forest(const std::uint64_t* root_counts, const std::uint8_t* periodic,
                            float block_size, const float* offset, const float* scale);

// Releases the block array and clears the slot. An invalid index prints the
// invalid-forest diagnostic and changes nothing.
template <int D>
void free_forest(std::uint64_t idx);

}  // namespace orvex
