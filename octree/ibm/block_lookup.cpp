#include "ibm/block_lookup.hpp"

#include <cstdint>

#include "forest/search.hpp"

namespace orvex {

LevelBlockLookup::LevelBlockLookup(const Forest<3>& forest, int lvl)
    : forest_(forest), lvl_(lvl), edge_(half_pow(lvl)), exact_(true) {
    for (std::uint64_t n : forest.root_counts)
        exact_ = exact_ && n <= (std::uint64_t{1} << 24 >> lvl);
}

const Block<3>* LevelBlockLookup::at(Vec3f p) {
    const float q[3] = {p.x / forest_.block_size, p.y / forest_.block_size,
                        p.z / forest_.block_size};
    if (last_ != nullptr && lo_[0] <= q[0] && q[0] < hi_[0] && lo_[1] <= q[1] &&
        q[1] < hi_[1] && lo_[2] <= q[2] && q[2] < hi_[2])
        return last_;
    const float pos[3] = {p.x, p.y, p.z};
    const Block<3>* b = find_block<3>(&forest_, BlockQuery<3>::position(pos),
                                      OptLevel::at(static_cast<std::uint8_t>(lvl_)));
    if (b != nullptr && exact_) {
        last_ = b;
        for (int k = 0; k < 3; ++k) {
            lo_[k] = b->pos[k];
            hi_[k] = b->pos[k] + edge_;
        }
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
