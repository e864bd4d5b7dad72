#include "ibm/triangle.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace orvex {

GeomTriangle make_triangle(Vec3f a, Vec3f b, Vec3f c) {
    const Vec3f e1 = b - a;
    const Vec3f e2 = c - a;
    const Vec3f n{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
    const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    const float area = len * 0.5f;
    Vec3f normal{0.0f, 0.0f, 0.0f};
    if (area == 0.0f) {
        normal = {1.0f, 0.0f, 0.0f};
    } else if (len > 1e-6f) {
        normal = n / len;
    }
    return {a, b, c, normal, area};
}

Result<TriangleList> build_triangle_list(const float* verts,
                                         [[maybe_unused]] std::uint64_t n_vertices,
                                         const std::uint32_t* triangles,
                                         std::uint64_t n_triangles) {
    TriangleList list;
    if (auto r = list.reserve(n_triangles); !r) return std::unexpected(r.error());
    for (std::uint64_t t = 0; t < n_triangles; ++t) {
        const std::uint32_t* row = triangles + 3 * t;
        assert(row[0] < n_vertices && row[1] < n_vertices && row[2] < n_vertices);
        list.push_back_unchecked(make_triangle(load_vec3(verts + 3 * std::uint64_t{row[0]}),
                                               load_vec3(verts + 3 * std::uint64_t{row[1]}),
                                               load_vec3(verts + 3 * std::uint64_t{row[2]})));
    }
    return list;
}

namespace {

bool same(Vec3f a, Vec3f b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Corners one float apart have midpoints that round onto corners, and then a
// child can be its parent again: splitting it would never end.
bool a_child_repeats_parent(const GeomTriangle& t, Vec3f m01, Vec3f m12, Vec3f m20) {
    const Vec3f c0 = t.corner0, c1 = t.corner1, c2 = t.corner2;
    return (same(m01, c1) && same(m20, c2)) || (same(m01, c0) && same(m12, c2)) ||
           (same(m01, c0) && same(m12, c1) && same(m20, c2)) || (same(m20, c0) && same(m12, c1));
}

}  // namespace

Result<void> split_large_triangles(TriangleList& list, float max_area, SourceRows* rows) {
    // No positive area can reach a limit of zero or less; splitting would
    // only fill memory, so such a limit leaves the list as it is.
    if (!(max_area > 0.0f)) return {};
    std::size_t i = 0;
    while (i < list.size()) {
        if (!(list[i].area > max_area)) {
            ++i;
            continue;
        }
        const GeomTriangle t = list[i];
        const Vec3f m01 = (t.corner0 + t.corner1) * 0.5f;
        const Vec3f m12 = (t.corner1 + t.corner2) * 0.5f;
        const Vec3f m20 = (t.corner2 + t.corner0) * 0.5f;
        if (a_child_repeats_parent(t, m01, m12, m20)) {
            ++i;
            continue;
        }
        // Room first, so that a failure leaves the list whole.
        if (auto r = list.reserve_more(3); !r) return r;
        if (rows != nullptr) {
            if (auto r = rows->reserve_more(3); !r) return r;
            const std::uint64_t row = (*rows)[i];
            rows->swap_remove(i);
            for (int k = 0; k < 4; ++k) rows->push_back_unchecked(row);
        }
        list.swap_remove(i);
        list.push_back_unchecked(make_triangle(t.corner0, m01, m20));
        list.push_back_unchecked(make_triangle(m01, t.corner1, m12));
        list.push_back_unchecked(make_triangle(m01, m12, m20));
        list.push_back_unchecked(make_triangle(m20, m12, t.corner2));
    }
    return {};
}

std::uint64_t split_pieces(const GeomTriangle& t, float max_area) {
    if (!(max_area > 0.0f) || !(t.area > max_area)) return 1;
    // Children have a quarter of the area up to rounding: a margin keeps a
    // triangle that lands just on the limit from counting four times too many.
    int by_area = 0;
    // An infinite area quarters for ever; the corners' resolution bounds it.
    for (double a = t.area * (1.0 - 1e-5); a > max_area && by_area < 256; a *= 0.25) ++by_area;
    const auto edge = [](Vec3f u, Vec3f v) {
        const double dx = double{u.x} - v.x, dy = double{u.y} - v.y, dz = double{u.z} - v.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    const auto magnitude = [](Vec3f u) {
        return std::max({std::fabs(u.x), std::fabs(u.y), std::fabs(u.z)});
    };
    const float largest =
        std::max({magnitude(t.corner0), magnitude(t.corner1), magnitude(t.corner2)});
    const double resolution =
        std::nextafter(largest, std::numeric_limits<float>::infinity()) - double{largest};
    int by_resolution = 0;
    for (double e = std::min(
             {edge(t.corner0, t.corner1), edge(t.corner1, t.corner2), edge(t.corner2, t.corner0)});
         e > 4.0 * resolution; e *= 0.5)
        ++by_resolution;
    const int k = std::min(by_area, by_resolution);
    return k >= 32 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << (2 * k);
}

}  // namespace orvex
