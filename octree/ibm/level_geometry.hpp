// Level arithmetic shared by node generation and affected blocks, in the
// exact f32 steps both rely on. Levels are 0 to 30.
#pragma once

#include <cmath>
#include <cstdint>

#include "forest/geometry.hpp"
#include "ibm/vec3.hpp"

namespace orvex {

// 4^L by L single-precision products (exact).
inline float four_pow(int lvl) {
    float f = 1.0f;
    for (int i = 0; i < lvl; ++i) f *= 4.0f;
    return f;
}

// Integer coordinates of a block of one level, counted from the forest origin.
struct LevelCell {
    std::int32_t x, y, z;
};

// Converts forest units to level-L cells: floor((p / block_size) * 2^L) per
// axis, 2^L formed as an i32. Precondition: the result fits an i32.
class LevelCells {
public:
    LevelCells(float block_size, int lvl)
        : block_size_(block_size), cells_per_root_(static_cast<float>(std::int32_t{1} << lvl)) {}

    LevelCell of(Vec3f p) const { return {axis(p.x), axis(p.y), axis(p.z)}; }

    // The cell of one coordinate before the conversion to i32, which only
    // an f32 value in i32 range survives.
    float floor_axis(float v) const { return std::floor((v / block_size_) * cells_per_root_); }

private:
    std::int32_t axis(float v) const { return static_cast<std::int32_t>(floor_axis(v)); }
    float block_size_;
    float cells_per_root_;
};

}  // namespace orvex
