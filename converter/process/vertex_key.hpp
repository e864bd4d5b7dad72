#pragma once
// The key under which corners are joined: coordinates at a resolution of 1e-5.
#include <cstdint>
#include <span>

#include "parse/stl_triangle.hpp"

namespace krinconv {

struct VertexKey {
    std::int32_t x, y, z;

    friend bool operator==(const VertexKey&, const VertexKey&) = default;
};

// k(s): s * 100000 in single precision, rounded half away from zero, then
// saturated to the i32 range; NaN gives 0.
std::int32_t key_of(float s);

// True when k(s) saturated: s * 100000 lies beyond the i32 range, that is s
// beyond about +-21474.83647.
inline bool key_saturates(float s) {
    const float scaled = s * 100000.0f;
    return scaled >= 2147483648.0f || scaled < -2147483648.0f;
}

// The corners of `triangle` whose key saturated in some coordinate.
int saturated_corners(const StlTriangle& triangle);

inline VertexKey vertex_key(Point3 p) { return {key_of(p.x), key_of(p.y), key_of(p.z)}; }

// The keys of the corners of `triangles` in record order, four coordinates at
// a time. Precondition: `keys` has room for 3 * triangles.size() keys.
void vertex_keys(std::span<const StlTriangle> triangles, VertexKey* keys);

}  // namespace krinconv
