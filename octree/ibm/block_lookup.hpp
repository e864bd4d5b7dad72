// Block search at one level with a memo of the blocks found.
//
// Node generation asks for the level-L block of millions of points that come
// in surface order, so most of them fall in a block found shortly before. When
// every block position of the level is an exact f32 (the level's cells along
// each axis fit in 24 bits), the search's child choice is exact and a point
// inside a remembered block's box [pos, pos + edge) is answered with that
// block, which is what the search would return. Anything else goes to the
// search itself. Blocks are remembered in a small table indexed by cell.
#pragma once

#include <cstddef>

#include "base/records.hpp"
#include "ibm/level_geometry.hpp"
#include "ibm/vec3.hpp"

namespace orvex {

class LevelBlockLookup {
public:
    // forest must outlive the lookup and must not change meanwhile; lvl 0..30.
    LevelBlockLookup(const Forest<3>& forest, int lvl);
    LevelBlockLookup(const LevelBlockLookup&) = delete;
    LevelBlockLookup& operator=(const LevelBlockLookup&) = delete;

    // find_block(position p, level lvl).
    const Block<3>* at(Vec3f p);

    // find_block(coordinates c at lvl, level lvl).
    const Block<3>* at_cell(LevelCell c) const;

private:
    struct Memo {
        const Block<3>* block;
        float lo[3], hi[3];  // the block's box, root-block units
        bool holds(const float* q) const;
    };
    static constexpr std::size_t kMemoSlots = 1024;
    static constexpr float kExactCells = 16777216.0f;  // 2^24

    const Forest<3>& forest_;
    int lvl_;
    float edge_;            // 0.5^lvl, root-block units
    float cells_per_root_;  // 2^lvl
    bool exact_;            // block positions of this level are exact in f32
    Memo memo_[kMemoSlots] = {};
    const Memo* last_ = &memo_[0];  // where the last answer came from
};

}  // namespace orvex
