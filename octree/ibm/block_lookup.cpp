/*
 * Finds blocks of one level, trying remembered boxes before the forest search. A point query
 * checks the box of the last answer, then the one slot its cell hashes to, and otherwise searches
 * and stores a block it finds; a cell query always searches. Point queries write the memo without
 * locking, so each thread needs its own instance.
 */
#include "ibm/block_lookup.hpp"

#include <cstdint>

#include "forest/search.hpp"

namespace orvex {

LevelBlockLookup::LevelBlockLookup(const Forest<3>& forest, int lvl)
    : forest_(forest),
      lvl_(lvl),
      edge_(half_power(lvl)),
      cells_per_root_(static_cast<float>(std::int32_t{1} << lvl)),
      exact_(true) {
    // At level 10 a root count up to 16384 passes, since 16384 * 1024 cells is 2^24; one axis over
    // the limit turns the memo off.
    for (std::uint64_t n : forest.root_counts)
        exact_ = exact_ && n <= (std::uint64_t{1} << 24 >> lvl);
}

bool LevelBlockLookup::Memo::holds(const float* q) const {
    return block != nullptr && lo[0] <= q[0] && q[0] < hi[0] && lo[1] <= q[1] && q[1] < hi[1] &&
           lo[2] <= q[2] && q[2] < hi[2];
}

const Block<3>* LevelBlockLookup::at(Vec3f p) {
    const float q[3] = {p.x / forest_.block_size, p.y / forest_.block_size,
                        p.z / forest_.block_size};
    // Until a block is stored, last_ points at an empty slot, which holds nothing.
    if (last_->holds(q)) return last_->block;
    Memo* memo = nullptr;
    if (exact_) {
        // The slot only picks a candidate; its box decides.
        std::uint32_t cell[3];
        bool in_range = true;
        for (int k = 0; k < 3; ++k) {
            const float c = q[k] * cells_per_root_;
            // Tested before the cast, because converting a negative, NaN or too large float to an
            // unsigned integer is undefined.
            in_range = in_range && c >= 0.0f && c < kExactCells;
            cell[k] = in_range ? static_cast<std::uint32_t>(c) : 0;
        }
        if (in_range) {
            memo = &memo_[(cell[0] * 73856093u ^ cell[1] * 19349663u ^ cell[2] * 83492791u) %
                          kMemoSlots];
            if (memo->holds(q)) {
                last_ = memo;
                return memo->block;
            }
        }
    }
    const float pos[3] = {p.x, p.y, p.z};
    const Block<3>* b = find_block<3>(&forest_, BlockQuery<3>::position(pos),
                                      OptLevel::at(static_cast<std::uint8_t>(lvl_)));
    // A null answer is not stored, so points outside the level's blocks search again each time.
    if (b != nullptr && memo != nullptr) {
        memo->block = b;
        for (int k = 0; k < 3; ++k) {
            memo->lo[k] = b->pos[k];
            memo->hi[k] = b->pos[k] + edge_;
        }
        last_ = memo;
    }
    return b;
}

const Block<3>* LevelBlockLookup::at_cell(LevelCell c) const {
    const std::int32_t coords[3] = {c.x, c.y, c.z};
    return find_block<3>(&forest_,
                         BlockQuery<3>::coordinates(coords, static_cast<std::int8_t>(lvl_)),
                         OptLevel::at(static_cast<std::uint8_t>(lvl_)));
}

}  // namespace orvex
