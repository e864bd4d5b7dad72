// Single-precision 3-vector of the node generator. Each operator is one f32
// operation per component, so expressions keep their written order.
#pragma once

namespace orvex {

struct Vec3f {
    float x, y, z;
};

inline Vec3f operator+(Vec3f a, Vec3f b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3f operator-(Vec3f a, Vec3f b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3f operator*(Vec3f a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3f operator/(Vec3f a, float s) { return {a.x / s, a.y / s, a.z / s}; }

inline Vec3f load_vec3(const float* p) { return {p[0], p[1], p[2]}; }

}  // namespace orvex
