#include "process/join.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <utility>
#include <cmath>
#include <limits>
#include <memory>

#include <emmintrin.h>

#include "process/key_table.hpp"
#include "support/fatal.hpp"
#include "support/huge_pages.hpp"
#include "support/parallel.hpp"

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

// Corners are joined in partitions by the top bits of their hash, each in a
// table small enough for a core's cache, then numbered in the order of first
// appearance. Chunks and partitions are fixed, so the thread count changes
// nothing but the time.
constexpr std::size_t chunk_triangles = 16384;
constexpr int partition_bits = 8;
constexpr std::size_t partitions = std::size_t{1} << partition_bits;

std::size_t partition_of(std::uint64_t hash) { return hash >> (64 - partition_bits); }

// Calls `each(corner, key)` for the corners of the triangles of `chunk`, in order.
template <class Each>
void chunk_keys(std::span<const StlTriangle> triangles, std::size_t chunk, Each each) {
    const std::size_t first = chunk * chunk_triangles;
    const std::size_t end = std::min(triangles.size(), first + chunk_triangles);
    constexpr std::size_t step = 64;
    std::array<VertexKey, 3 * step> keys;
    for (std::size_t i = first; i < end; i += step) {
        const std::size_t count = std::min(step, end - i);
        vertex_keys(triangles.subspan(i, count), keys.data());
        for (std::size_t j = 0; j < 3 * count; ++j) each(3 * i + j, keys[j]);
    }
}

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
    const std::size_t corner_count = 3 * triangles.size();
    // Corners are numbered in u32, below the table's mark of an empty slot.
    if (corner_count >= std::numeric_limits<std::uint32_t>::max())
        throw FatalError("Too many triangles: " + std::to_string(triangles.size()) +
                         " have more corners than 32-bit numbers can name");
    const std::size_t chunks = chunks_of(triangles.size(), chunk_triangles);

    // Within each chunk the corners are laid out partition by partition, in
    // corner order, with their keys: a chunk's layout stays in a core's
    // cache while it is made, and a partition reads short runs of memory.
    struct KeyedCorner {
        VertexKey key;  // then: the first corner of the key in `key.x`
        std::uint32_t corner;
    };
    const auto keyed = std::make_unique_for_overwrite<KeyedCorner[]>(corner_count);
    advise_huge_pages(keyed.get(), corner_count * sizeof(KeyedCorner));
    std::vector<std::uint32_t> starts(chunks * (partitions + 1));  // per chunk, within it
    for_each_chunk(chunks, [&](std::size_t chunk, unsigned) {
        std::uint32_t* at = &starts[chunk * (partitions + 1)];
        chunk_keys(triangles, chunk, [&](std::size_t, const VertexKey& key) {
            ++at[partition_of(hash_of(key)) + 1];
        });
        for (std::size_t p = 0; p < partitions; ++p) at[p + 1] += at[p];
        std::array<std::uint32_t, partitions> next;
        std::copy_n(at, partitions, next.begin());
        KeyedCorner* const layout = keyed.get() + 3 * chunk * chunk_triangles;
        chunk_keys(triangles, chunk, [&](std::size_t corner, const VertexKey& key) {
            layout[next[partition_of(hash_of(key))]++] = {key, static_cast<std::uint32_t>(corner)};
        });
    });

    // Every corner gets the first corner of its key, and first corners are
    // marked in a bitmap in corner order.
    const std::size_t words = chunks_of(corner_count, 64);
    const auto marks = std::make_unique<std::atomic<std::uint64_t>[]>(words);
    std::vector<KeyTable> tables;
    for (unsigned t = 0; t < std::min<std::size_t>(thread_count(), partitions); ++t)
        tables.emplace_back(0, partition_bits);
    for_each_chunk(partitions, [&](std::size_t p, unsigned worker) {
        KeyTable& table = tables[worker];
        std::size_t count = 0;
        for (std::size_t chunk = 0; chunk < chunks; ++chunk)
            count +=
                starts[chunk * (partitions + 1) + p + 1] - starts[chunk * (partitions + 1) + p];
        // A closed mesh has about one vertex per six corners.
        table.reset(count / 6 + 16);
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            KeyedCorner* const layout = keyed.get() + 3 * chunk * chunk_triangles;
            const std::uint32_t* at = &starts[chunk * (partitions + 1) + p];
            for (std::uint32_t i = at[0]; i < at[1]; ++i) {
                KeyedCorner& entry = layout[i];
                table.make_room(1);
                const auto [first, added] =
                    table.find_or_insert(entry.key, hash_of(entry.key), entry.corner);
                if (added)
                    marks[first / 64].fetch_or(std::uint64_t{1} << (first % 64),
                                               std::memory_order_relaxed);
                entry.key.x = static_cast<std::int32_t>(first);
            }
        }
    });

    // The vertex of a first corner is its rank among the first corners.
    std::vector<std::uint32_t> ranks(words);  // first corners before each word
    std::vector<std::uint32_t> chunk_ranks(chunks);
    const std::size_t words_per_chunk = 3 * chunk_triangles / 64;
    static_assert(3 * chunk_triangles % 64 == 0);
    for_each_chunk(chunks, [&](std::size_t chunk, unsigned) {
        const std::size_t end = std::min(words, (chunk + 1) * words_per_chunk);
        std::uint32_t count = 0;
        for (std::size_t w = chunk * words_per_chunk; w < end; ++w)
            count +=
                static_cast<std::uint32_t>(std::popcount(marks[w].load(std::memory_order_relaxed)));
        chunk_ranks[chunk] = count;
    });
    std::uint32_t vertex_count = 0;
    for (std::uint32_t& rank : chunk_ranks) vertex_count += std::exchange(rank, vertex_count);
    VertexIndex index;
    reserve_large(index.vertices, vertex_count);
    index.vertices.resize(vertex_count);
    for_each_chunk(chunks, [&](std::size_t chunk, unsigned) {
        std::uint32_t rank = chunk_ranks[chunk];
        const std::size_t end = std::min(words, (chunk + 1) * words_per_chunk);
        for (std::size_t w = chunk * words_per_chunk; w < end; ++w) {
            ranks[w] = rank;
            for (std::uint64_t bits = marks[w].load(std::memory_order_relaxed); bits != 0;
                 bits &= bits - 1) {
                const std::size_t c = 64 * w + static_cast<std::size_t>(std::countr_zero(bits));
                index.vertices[rank++] = corner_of(triangles[c / 3], c % 3);
            }
        }
    });
    const auto rank_of = [&](std::uint32_t first) {
        const std::uint64_t below = (std::uint64_t{1} << (first % 64)) - 1;
        return ranks[first / 64] + static_cast<std::uint32_t>(std::popcount(
                                       marks[first / 64].load(std::memory_order_relaxed) & below));
    };

    // Every corner takes the vertex of its first corner; a chunk's layout
    // holds the corners of the chunk.
    reserve_large(index.corners, triangles.size());
    index.corners.resize(triangles.size());
    auto* const corners = index.corners.data()->data();
    for_each_chunk(chunks, [&](std::size_t chunk, unsigned) {
        const std::size_t first = 3 * chunk * chunk_triangles;
        const std::size_t end = std::min(corner_count, first + 3 * chunk_triangles);
        for (std::size_t i = first; i < end; ++i)
            corners[keyed[i].corner] = rank_of(static_cast<std::uint32_t>(keyed[i].key.x));
    });
    return index;
}

JoinedMesh join_vertices(VertexIndex index, std::span<const OrientedTriangle> oriented) {
    JoinedMesh mesh{std::move(index.vertices), std::move(index.corners)};
    for_each_chunk(chunks_of(oriented.size(), chunk_triangles), [&](std::size_t chunk, unsigned) {
        const std::size_t end = std::min(oriented.size(), (chunk + 1) * chunk_triangles);
        for (std::size_t i = chunk * chunk_triangles; i < end; ++i) {
            const TriangleIndices read = mesh.triangles[i];
            for (int c = 0; c < 3; ++c) mesh.triangles[i][c] = read[oriented[i].corner[c]];
        }
    });
    return mesh;
}

}  // namespace krinconv
