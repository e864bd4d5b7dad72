// Closed, outward-oriented triangle mesh of a sphere: each face of an
// octahedron cut into an n x n triangle grid (8 n^2 triangles), every vertex
// pushed onto the sphere. Triangles do not share vertex rows.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvex::test {

struct Mesh {
    std::vector<float> verts;         // x, y, z rows
    std::vector<std::uint32_t> tris;  // vertex index rows
    std::uint64_t n_verts() const { return verts.size() / 3; }
    std::uint64_t n_tris() const { return tris.size() / 3; }
};

inline Mesh sphere_mesh(const float center[3], float radius, int n) {
    Mesh m;
    m.verts.reserve(std::size_t(8) * n * n * 9);
    m.tris.reserve(std::size_t(8) * n * n * 3);
    const auto put = [&](const double a[3], const double b[3], const double c[3], int i, int j) {
        double p[3], len2 = 0;
        for (int k = 0; k < 3; ++k) {
            p[k] = a[k] + (b[k] - a[k]) * i / n + (c[k] - a[k]) * j / n;
            len2 += p[k] * p[k];
        }
        for (int k = 0; k < 3; ++k)
            m.verts.push_back(static_cast<float>(center[k] + radius * p[k] / std::sqrt(len2)));
        m.tris.push_back(static_cast<std::uint32_t>(m.tris.size()));
    };
    for (int s = 0; s < 8; ++s) {
        const double sx = s & 1 ? -1 : 1, sy = s & 2 ? -1 : 1, sz = s & 4 ? -1 : 1;
        double a[3] = {sx, 0, 0}, b[3] = {0, sy, 0};
        const double c[3] = {0, 0, sz};
        // (a, b, c) runs counter-clockwise seen from outside when sx*sy*sz > 0.
        if (sx * sy * sz < 0) std::swap(a, b);
        for (int i = 0; i < n; ++i)
            for (int j = 0; i + j < n; ++j) {
                put(a, b, c, i, j), put(a, b, c, i + 1, j), put(a, b, c, i, j + 1);
                if (i + j + 1 < n)
                    put(a, b, c, i + 1, j), put(a, b, c, i + 1, j + 1), put(a, b, c, i, j + 1);
            }
    }
    return m;
}

}  // namespace orvex::test
