// Block search at one level with a memo of the last block found.
//
// Node generation asks for the level-L block of millions of points that come
// in surface order, so most of them fall in the block found just before. When
// every block position of the level is an exact f32 (the level's cells along
// each axis fit in 24 bits), the search's child choice is exact and a point
// inside the remembered block's box [pos, pos + edge) is answered with that
// block, which is what the search would return. Anything else goes to the
// search itself.
#pragma once

#include "forest/records.hpp"
#include "ibm/level_geometry.hpp"
#include "ibm/vec3.hpp"

namespace orvex {

class LevelBlockLookup {
public:
    // forest must outlive the lookup and must not change meanwhile; lvl 0..30.
    LevelBlockLookup(const Forest<3>& forest, int lvl);

    // find_block(position p, level lvl).
    const Block<3>* at(Vec3f p);

    // find_block(coordinates c at lvl, level lvl).
    const Block<3>* at_cell(LevelCell c) const;

private:
    const Forest<3>& forest_;
    int lvl_;
    float edge_;         // 0.5^lvl, root-block units
    bool exact_;         // block positions of this level are exact in f32
    const Block<3>* last_ = nullptr;
    float lo_[3] = {}, hi_[3] = {};
};

}  // namespace orvex
