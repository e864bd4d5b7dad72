// Block search: the block containing a point, at the leaf or at one level.
#pragma once

#include <cstdint>

#include "base/records.hpp"

namespace orvex {

// Optional requested level: when `present`, the search answers the block of
// exactly `level` that contains the point, or null.
struct OptLevel {
    std::uint8_t level;
    bool present;
    static constexpr OptLevel none() { return {0, false}; }
    static constexpr OptLevel at(std::uint8_t l) { return {l, true}; }
};

// Either a position in forest units or integer block coordinates at `lvl`.
template <int D>
struct BlockQuery {
    enum class Kind : std::uint8_t { Position, Coords };
    Kind kind;
    float pos[D];            // Kind::Position
    std::int32_t coords[D];  // Kind::Coords: block (c) at level lvl has min corner c * 0.5^lvl
    std::int8_t lvl;         // Kind::Coords, >= 0

    static BlockQuery position(const float* p);
    static BlockQuery coordinates(const std::int32_t* c, std::int8_t lvl);
};

// Number of parent links above b (0 for a root). b must not be null.
template <int D>
std::int32_t block_level(const Block<D>* b);

// The block containing the query point, or null when the point lies outside
// the forest, no block of the requested level holds it, or the forest has no
// blocks. Reads the forest only; allocates nothing. Block coordinates outside
// [0, n_k * 2^lvl) name no block. Outside the preconditions (a null forest,
// non-finite or |q| >= 2^31 coordinates, lvl outside 0..30, a descent past
// level 30) the answer is null, without a message.
template <int D>
Block<D>* find_block(const Forest<D>* forest, const BlockQuery<D>& q, OptLevel level);

// Many searches at once: out[i] is the index of the block that find_block
// gives for the position pos[D*i .. D*i+D) with the level levels[i] (none when
// levels is null or levels[i] < 0), or -1 for null. Diagnostics are those of
// the single searches, in an unspecified order. pos, levels and out hold n
// rows; the same preconditions hold for each row as for find_block.
template <int D>
void find_blocks(const Forest<D>* forest, const float* pos, std::uint64_t n,
                 const std::int8_t* levels, std::int64_t* out);

}  // namespace orvex
