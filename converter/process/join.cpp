#include "process/join.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "process/key_table.hpp"
#include "support/fatal.hpp"
#include "support/huge_pages.hpp"

namespace krinconv {

std::int32_t key_of(float s) {
    const float scaled = s * 100000.0f;
    if (std::isnan(scaled)) return 0;
    // 2^31 is exact in f32; every f32 below it in magnitude converts exactly
    // after rounding.
    if (scaled >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (scaled <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    auto whole = static_cast<std::int32_t>(scaled);             // truncates toward zero
    const float fraction = scaled - static_cast<float>(whole);  // exact
    if (fraction >= 0.5f) ++whole;
    if (fraction <= -0.5f) --whole;
    return whole;
}

VertexIndex index_vertices(std::span<const StlTriangle> triangles) {
    VertexIndex index;
    reserve_large(index.corners, triangles.size());
    index.corners.resize(triangles.size());
    // A closed mesh has about half as many vertices as triangles.
    const std::size_t expected = triangles.size() / 2 + triangles.size() / 64 + 16;
    reserve_large(index.vertices, expected);
    KeyTable numbers(expected);

    const std::size_t total = 3 * triangles.size();
    const auto corner = [&](std::size_t j) {
        const StlTriangle& t = triangles[j / 3];
        const Point3* corners[] = {&t.p0, &t.p1, &t.p2};
        return *corners[j % 3];
    };
    // Corners are keyed and their slots prefetched this many corners ahead.
    constexpr std::size_t ahead = 16;
    struct Pending {
        VertexKey key;
        std::uint64_t hash;
    };
    std::array<Pending, ahead> pending;
    const auto stage = [&](std::size_t j) {
        const VertexKey key = vertex_key(corner(j));
        const std::uint64_t hash = hash_of(key);
        numbers.prefetch(hash);
        pending[j % ahead] = {key, hash};
    };
    for (std::size_t j = 0; j < std::min(ahead, total); ++j) stage(j);

    for (std::size_t j = 0; j < total; ++j) {
        const Pending next = pending[j % ahead];
        if (j + ahead < total) stage(j + ahead);
        const auto number = static_cast<std::uint32_t>(index.vertices.size());
        const auto [found, added] = numbers.find_or_insert(next.key, next.hash, number);
        if (added) {
            if (number == std::numeric_limits<std::uint32_t>::max())
                throw FatalError("Too many vertices: a vertex index would not fit in 32 bits");
            index.vertices.push_back(corner(j));
        }
        index.corners[j / 3][j % 3] = found;
    }
    return index;
}

JoinedMesh join_vertices(VertexIndex index, std::span<const OrientedTriangle> oriented) {
    JoinedMesh mesh{std::move(index.vertices), std::move(index.corners)};
    for (std::size_t i = 0; i < oriented.size(); ++i) {
        const TriangleIndices read = mesh.triangles[i];
        for (int c = 0; c < 3; ++c) mesh.triangles[i][c] = read[oriented[i].corner[c]];
    }
    return mesh;
}

}  // namespace krinconv
