// OBJ text of the outline of every block: shared corners and edges once.
#pragma once

#include <cstdint>

namespace orvex {

// Zero-terminated text of vertices ("v x y z") and lines ("l i j") on the C
// heap, owned by the caller (release with free()). Coordinates are in forest
// units, or physical units when `physical` is non-zero; 2-D forests lie in
// z = 0. Null after the invalid-forest diagnostic, or after an out-of-memory
// diagnostic (nothing is left allocated).
template <int D>
char* blocks_to_obj(std::uint64_t forest_idx, std::int32_t physical);

}  // namespace orvex
