// Ranks of keys in a stable ascending order, shared by the organisation of
// nodes and by whatever must replay it.
#pragma once

#include <cstdint>
#include <span>

namespace orvex {

// Replaces every key by its position in a stable ascending sort of the keys:
// equal keys keep their order. numpy's default argsort leaves the order of
// equal keys to whichever sorting kernel the CPU gets; a stable order gives
// every machine the same nodes. Keys within about n of each other (memory
// indices of a forest's blocks) are counted, other keys sorted.
// Runs on the library's worker threads; the ranks never depend on their count.
void rank_stably(std::span<std::int64_t> keys);

}  // namespace orvex
