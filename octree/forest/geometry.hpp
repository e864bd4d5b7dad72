// Derived geometry of a block: corners, edge and node coordinates.
#pragma once

#include <cstdint>

#include "base/records.hpp"
#include "forest/search.hpp"

namespace orvex {

// 0.5^level in single precision, one halving at a time; 1 for level <= 0.
inline float half_power(std::int32_t level) {
    float h = 1.0f;
    for (std::int32_t i = 0; i < level; ++i) h *= 0.5f;
    return h;
}

// Edge in root-block units from the parent link: 1 for a root, else
// 0.5^(1 + level of the parent).
template <int D>
float edge_from_parent(const Block<D>& b) {
    return b.parent == nullptr ? 1.0f : half_power(1 + block_level<D>(b.parent));
}

// The corner functions write D values to out; `b` belongs to `f`.

// pos * s, forest units.
template <int D>
void block_min(const Forest<D>& f, const Block<D>& b, float* out) {
    for (int k = 0; k < D; ++k) out[k] = b.pos[k] * f.block_size;
}

// pos * s + s * 0.5^L, forest units.
template <int D>
void block_max(const Forest<D>& f, const Block<D>& b, float* out) {
    const float h = half_power(block_level<D>(&b));
    for (int k = 0; k < D; ++k) out[k] = b.pos[k] * f.block_size + f.block_size * h;
}

// offset + scale * the forest-unit corner.
template <int D>
void block_phys_min(const Forest<D>& f, const Block<D>& b, float* out) {
    block_min<D>(f, b, out);
    for (int k = 0; k < D; ++k) out[k] = f.offset[k] + f.scale[k] * out[k];
}

template <int D>
void block_phys_max(const Forest<D>& f, const Block<D>& b, float* out) {
    block_max<D>(f, b, out);
    for (int k = 0; k < D; ++k) out[k] = f.offset[k] + f.scale[k] * out[k];
}

// Integer part of pos * s / 0.5^L; a value outside the i32 range (or nan) gives 0.
template <int D>
void block_node_coords(const Forest<D>& f, const Block<D>& b, std::int32_t* out) {
    const float h = half_power(block_level<D>(&b));
    for (int k = 0; k < D; ++k) {
        const float v = b.pos[k] * f.block_size / h;
        const bool fits = v > -2147483648.0f && v < 2147483648.0f;
        out[k] = fits ? static_cast<std::int32_t>(v) : 0;
    }
}

// s * 0.5^L, forest units.
template <int D>
float block_edge(const Forest<D>& f, const Block<D>& b) {
    return f.block_size * half_power(block_level<D>(&b));
}

}  // namespace orvex
