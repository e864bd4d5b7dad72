#include "process/join.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <emmintrin.h>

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

int saturated_corners(const StlTriangle& t) {
    int count = 0;
    for (const Point3 p : {t.p0, t.p1, t.p2})
        count += key_saturates(p.x) || key_saturates(p.y) || key_saturates(p.z);
    return count;
}

namespace {

// key_of on four lanes with the same f32 steps.
__m128i keys_of(__m128 s) {
    const __m128 scaled = _mm_mul_ps(s, _mm_set1_ps(100000.0f));
    // Truncates; lanes out of the i32 range or NaN come out as garbage and
    // are replaced below.
    __m128i whole = _mm_cvttps_epi32(scaled);
    const __m128 fraction = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
    whole = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f))));
    whole = _mm_add_epi32(whole, _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f))));
    const auto select = [](__m128 mask, __m128i yes, __m128i no) {
        const __m128i m = _mm_castps_si128(mask);
        return _mm_or_si128(_mm_and_si128(m, yes), _mm_andnot_si128(m, no));
    };
    whole = select(_mm_cmpge_ps(scaled, _mm_set1_ps(2147483648.0f)),
                   _mm_set1_epi32(std::numeric_limits<std::int32_t>::max()), whole);
    whole = select(_mm_cmple_ps(scaled, _mm_set1_ps(-2147483648.0f)),
                   _mm_set1_epi32(std::numeric_limits<std::int32_t>::min()), whole);
    return _mm_and_si128(_mm_castps_si128(_mm_cmpord_ps(scaled, scaled)), whole);
}

Point3 corner_of(const StlTriangle& t, std::size_t c) {
    return c == 0 ? t.p0 : c == 1 ? t.p1 : t.p2;
}

// Triangles keyed and hashed per batch, one batch ahead of the lookups, so
// that the cache misses of a whole batch overlap.
constexpr std::size_t batch = 64;

struct KeyedBatch {
    std::array<VertexKey, 3 * batch> keys;
    std::array<std::uint64_t, 3 * batch> hashes;
};

}  // namespace

void vertex_keys(std::span<const StlTriangle> triangles, VertexKey* keys) {
    static_assert(sizeof(StlTriangle) == 48 && sizeof(VertexKey) == 12);
    for (const StlTriangle& t : triangles) {
        const float* corners = &t.p0.x;  // the nine corner coordinates lead the record
        auto* out = reinterpret_cast<std::int32_t*>(keys);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), keys_of(_mm_loadu_ps(corners)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), keys_of(_mm_loadu_ps(corners + 4)));
        out[8] = _mm_cvtsi128_si32(keys_of(_mm_load_ss(corners + 8)));
        keys += 3;
    }
}

VertexIndex index_vertices(std::span<const StlTriangle> triangles) {
    VertexIndex index;
    reserve_large(index.corners, triangles.size());
    // A closed mesh has about half as many vertices as triangles.
    const std::size_t expected = triangles.size() / 2 + triangles.size() / 64 + 16;
    reserve_large(index.vertices, expected);
    KeyTable numbers(expected);

    std::uint32_t vertex_count = 0;
    std::array<KeyedBatch, 2> batches;
    const auto stage = [&](std::size_t first, KeyedBatch& keyed) {
        const std::span<const StlTriangle> part =
            triangles.subspan(first, std::min(batch, triangles.size() - first));
        vertex_keys(part, keyed.keys.data());
        for (std::size_t j = 0; j < 3 * part.size(); ++j) {
            keyed.hashes[j] = hash_of(keyed.keys[j]);
            numbers.prefetch(keyed.hashes[j]);
        }
    };
    if (!triangles.empty()) stage(0, batches[0]);
    for (std::size_t first = 0, b = 0; first < triangles.size(); first += batch, b ^= 1) {
        const std::size_t next = first + batch;
        if (next < triangles.size()) stage(next, batches[b ^ 1]);
        const KeyedBatch& keyed = batches[b];
        numbers.make_room(3 * batch);
        for (std::size_t i = first; i < std::min(next, triangles.size()); ++i) {
            TriangleIndices found;
            for (std::size_t c = 0; c < 3; ++c) {
                const std::size_t j = 3 * (i - first) + c;
                const auto [vertex, added] =
                    numbers.find_or_insert(keyed.keys[j], keyed.hashes[j], vertex_count);
                if (added) {
                    if (vertex_count == std::numeric_limits<std::uint32_t>::max())
                        throw FatalError(
                            "Too many vertices: a vertex index would not fit in 32 bits");
                    index.vertices.push_back(corner_of(triangles[i], c));
                    ++vertex_count;
                }
                found[c] = vertex;
            }
            index.corners.push_back(found);
        }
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
