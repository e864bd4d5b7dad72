/*
 * Merges triangle corners that fall on the same rounded position into shared vertices.
 * index_vertices numbers the distinct keys in the order they are first met and records three
 * numbers per triangle; join_vertices then takes over those arrays and reorders each triangle's
 * corners as its oriented counterpart asks.
 */
#include "lagrangian/join.hpp"

#include <cmath>
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "fatal.hpp"

namespace krinconv {
namespace {

struct VertexKeyHash {
    // The map mixes the result further, so a cheap combination suffices.
    std::size_t operator()(const VertexKey& key) const {
        // The casts to 32 bits unsigned stop a negative coordinate from spreading its sign into
        // the upper half.
        const std::uint64_t xy = std::uint64_t{static_cast<std::uint32_t>(key.x)} |
                                 std::uint64_t{static_cast<std::uint32_t>(key.y)} << 32;
        return static_cast<std::size_t>(xy * 0x9E3779B97F4A7C15ull ^
                                        std::uint64_t{static_cast<std::uint32_t>(key.z)} * 0xC2B2AE3D27D4EB4Full);
    }
};

}  // namespace

std::int32_t key_of(float s) {
    const float scaled = s * 100000.0f;
    // NaN passes both range tests below, and converting it to an integer would be undefined.
    if (std::isnan(scaled)) return 0;
    // 2^31 is exact in f32; every f32 below it in magnitude converts exactly
    // after rounding.
    if (scaled >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (scaled <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    auto whole = static_cast<std::int32_t>(scaled);  // truncates toward zero
    const float fraction = scaled - static_cast<float>(whole);  // exact
    if (fraction >= 0.5f) ++whole;
    if (fraction <= -0.5f) --whole;
    return whole;
}

VertexIndex index_vertices(std::span<const StlTriangle> triangles) {
    VertexIndex index;
    index.corners.resize(triangles.size());
    boost::unordered_flat_map<VertexKey, std::uint32_t, VertexKeyHash> numbers;
    // A closed mesh has about half as many vertices as triangles.
    numbers.reserve(triangles.size() / 2);
    index.vertices.reserve(triangles.size() / 2);

    const auto number_of = [&](Point3 corner) {
        // A known key keeps its number; a new one gets the next index. The vertex stored is the
        // first corner met, with its unrounded coordinates.
        const auto [entry, added] = numbers.try_emplace(vertex_key(corner), static_cast<std::uint32_t>(index.vertices.size()));
        if (added) {
            // At 2^32 vertices the cast above has wrapped to 0, so this must throw before the
            // number is used.
            if (index.vertices.size() > std::numeric_limits<std::uint32_t>::max())
                throw FatalError("Too many vertices: a vertex index would not fit in 32 bits");
            index.vertices.push_back(corner);
        }
        return entry->second;
    };
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const StlTriangle& t = triangles[i];
        // Braces evaluate left to right, so numbering follows the corner order.
        index.corners[i] = {number_of(t.p0), number_of(t.p1), number_of(t.p2)};
    }
    return index;
}

JoinedMesh join_vertices(VertexIndex index, std::span<const OrientedTriangle> oriented) {
    JoinedMesh mesh{std::move(index.vertices), std::move(index.corners)};
    for (std::size_t i = 0; i < oriented.size(); ++i) {
        // A copy is needed because the corners are overwritten in place: {7, 8, 9} with corner
        // order {0, 2, 1} becomes {7, 9, 8}.
        const TriangleIndices read = mesh.triangles[i];
        for (int c = 0; c < 3; ++c) mesh.triangles[i][c] = read[oriented[i].corner[c]];
    }
    return mesh;
}

}  // namespace krinconv
