#include "process/join.hpp"

#include <array>
#include <bit>
#include <utility>
#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <new>

#include <emmintrin.h>

#include "process/key_table.hpp"
#include "process/orientation.hpp"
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

// A corner in the layout that index_vertices makes in the triangles' memory.
struct PlacedCorner {
    Point3 point;  // a first corner's; else the first corner's number in `point.x`
    std::uint32_t corner;
};
static_assert(sizeof(StlTriangle) == 3 * sizeof(PlacedCorner));

// The 64 bytes at `bytes`, each 0 or 1, as the bits of a word, the first lowest.
std::uint64_t bits_of(const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i set = _mm_cmpgt_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i)), _mm_setzero_si128());
        word |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(set))} << (16 * i);
    }
    return word;
}

// vertex_key of a placed corner's point, its three coordinates at once (the
// corner's number, masked off, would be a denormal float, slow to multiply).
VertexKey key_of(const PlacedCorner& entry) {
    const __m128 point =
        _mm_and_ps(_mm_loadu_ps(&entry.point.x), _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0)));
    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), keys_of(point));
    return {lanes[0], lanes[1], lanes[2]};
}

// Calls `each(corner, key)` for the corners of `triangles`, in order.
template <class Each>
void chunk_keys(std::span<const StlTriangle> triangles, Each each) {
    constexpr std::size_t step = 64;
    std::array<VertexKey, 3 * step> keys;
    for (std::size_t i = 0; i < triangles.size(); i += step) {
        const std::size_t count = std::min(step, triangles.size() - i);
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

VertexIndex index_vertices(std::span<StlTriangle> triangles,
                           const std::function<std::string(std::size_t)>& where) {
    const std::size_t corner_count = 3 * triangles.size();
    // Corners are numbered in u32, below the table's mark of an empty slot.
    if (corner_count >= std::numeric_limits<std::uint32_t>::max())
        throw FatalError("Too many triangles: " + std::to_string(triangles.size()) +
                         " have more corners than 32-bit numbers can name");
    const std::size_t chunks = chunks_of(triangles.size(), chunk_triangles);

    // Each chunk's triangles become, in their own memory, its corners laid
    // out partition by partition in corner order: a chunk's layout stays in
    // a core's cache while it is made, and a partition reads short runs.
    auto* const memory = reinterpret_cast<std::byte*>(triangles.data());
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(thread_count(), chunks));
    // A chunk's triangles, and the partition of each of its corners.
    struct Scratch {
        std::unique_ptr<StlTriangle[]> triangles;
        std::unique_ptr<std::uint8_t[]> partitions;
    };
    static_assert(partitions <= 256);
    std::vector<Scratch> scratch(workers);
    std::vector<std::uint32_t> starts(chunks * (partitions + 1));  // per chunk, within it
    // One byte per corner, padded to whole words, for the first corners' marks.
    const std::size_t words = chunks_of(corner_count, 64);
    const auto first_marks = std::make_unique_for_overwrite<std::uint8_t[]>(64 * words);
    advise_huge_pages(first_marks.get(), 64 * words);
    // One bit per triangle, whose last two corners swap; chunks own whole words.
    static_assert(chunk_triangles % 64 == 0);
    std::vector<std::uint64_t> flipped(chunks_of(triangles.size(), 64));
    // Chunks stop at the first triangle that cannot be oriented; the lowest
    // chunk's is rethrown.
    for_each_chunk(chunks, [&](std::size_t chunk, unsigned worker) {
        Scratch& mine = scratch[worker];
        if (!mine.triangles) {
            mine.triangles = std::make_unique_for_overwrite<StlTriangle[]>(chunk_triangles);
            mine.partitions = std::make_unique_for_overwrite<std::uint8_t[]>(3 * chunk_triangles);
        }
        const std::size_t first = chunk * chunk_triangles;
        const std::size_t count = std::min(chunk_triangles, triangles.size() - first);
        std::copy_n(triangles.data() + first, count, mine.triangles.get());
        // Oriented here, while the chunk is in the cache.
        for (std::size_t i = 0; i < count; ++i) {
            try {
                if (orient_triangle(mine.triangles[i]).corner[1] == 2)
                    flipped[(first + i) / 64] |= std::uint64_t{1} << ((first + i) % 64);
            } catch (const FatalError& error) {
                throw FatalError(std::string(error.what()) + "\n" + where(first + i));
            }
        }
        std::fill(first_marks.get() + 3 * first,
                  first_marks.get() + std::min(64 * words, 3 * (first + chunk_triangles)), 0);
        const std::span<const StlTriangle> copy(mine.triangles.get(), count);
        std::uint32_t* at = &starts[chunk * (partitions + 1)];
        chunk_keys(copy, [&](std::size_t c, const VertexKey& key) {
            mine.partitions[c] = static_cast<std::uint8_t>(partition_of(hash_of(key)));
            ++at[mine.partitions[c] + 1];
        });
        for (std::size_t p = 0; p < partitions; ++p) at[p + 1] += at[p];
        std::array<std::uint32_t, partitions> next;
        std::copy_n(at, partitions, next.begin());
        PlacedCorner* const layout =
            new (memory + sizeof(StlTriangle) * first) PlacedCorner[3 * count];
        for (std::size_t c = 0; c < 3 * count; ++c)
            layout[next[mine.partitions[c]]++] = {corner_of(copy[c / 3], c % 3),
                                                  static_cast<std::uint32_t>(3 * first + c)};
    });
    scratch.clear();
    PlacedCorner* const placed = std::launder(reinterpret_cast<PlacedCorner*>(memory));

    // Every corner's key is looked up in its partition's table: a new key
    // marks its corner as a first corner, a known one gives the corner its
    // first corner. Marks are bytes, so that threads never wait on each
    // other's writes; they become a bitmap in corner order afterwards.
    // Each thread's table alone on its cache lines: every insert writes its size.
    struct alignas(64) OwnTable {
        KeyTable table{0, partition_bits};
    };
    std::vector<OwnTable> tables(std::min<std::size_t>(thread_count(), partitions));
    for_each_chunk(partitions, [&](std::size_t p, unsigned worker) {
        KeyTable& table = tables[worker].table;
        std::size_t count = 0;
        for (std::size_t chunk = 0; chunk < chunks; ++chunk)
            count +=
                starts[chunk * (partitions + 1) + p + 1] - starts[chunk * (partitions + 1) + p];
        // A closed mesh has about one vertex per six corners.
        table.reset(count / 6 + 16);
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            PlacedCorner* const layout = placed + 3 * chunk * chunk_triangles;
            const std::uint32_t* at = &starts[chunk * (partitions + 1) + p];
            for (std::uint32_t i = at[0]; i < at[1]; ++i) {
                PlacedCorner& entry = layout[i];
                const VertexKey key = key_of(entry);
                table.make_room(1);
                const auto [first, added] = table.find_or_insert(key, hash_of(key), entry.corner);
                if (added)
                    first_marks[first] = 1;
                else
                    std::memcpy(&entry.point.x, &first, sizeof first);
            }
        }
    });

    // The vertex of a first corner is its rank among the first corners.
    auto marks = std::make_unique_for_overwrite<std::uint64_t[]>(words);
    std::vector<std::uint32_t> ranks(words);  // first corners before each word
    const std::size_t words_per_chunk = 3 * chunk_triangles / 64;
    static_assert(3 * chunk_triangles % 64 == 0);
    for_each_chunk(chunks, [&](std::size_t chunk, unsigned) {
        const std::size_t end = std::min(words, (chunk + 1) * words_per_chunk);
        for (std::size_t w = chunk * words_per_chunk; w < end; ++w) {
            marks[w] = bits_of(&first_marks[64 * w]);
            ranks[w] = static_cast<std::uint32_t>(std::popcount(marks[w]));
        }
    });
    std::uint32_t vertex_count = 0;
    for (std::uint32_t& rank : ranks) vertex_count += std::exchange(rank, vertex_count);
    return {triangles, vertex_count, std::move(marks), std::move(ranks), std::move(flipped)};
}

namespace {

// Gives every corner of [first, end) in the layout the vertex of its first
// corner, at its oriented place in `corners`, and every first corner's point
// to `vertices`. Built twice, the processor picking at start-up: the
// library's popcount is a call per corner where the instruction is missing.
__attribute__((target_clones("popcnt", "default"))) void place_corners(
    const VertexIndex& index, const PlacedCorner* placed, std::size_t first, std::size_t end,
    Point3* vertices, std::uint32_t* corners) {
    const auto is_first = [&](std::uint32_t corner) {
        return (index.first_corners[corner / 64] >> (corner % 64) & 1) != 0;
    };
    const auto rank_of = [&](std::uint32_t first_corner) {
        const std::uint64_t below = (std::uint64_t{1} << (first_corner % 64)) - 1;
        return index.ranks[first_corner / 64] +
               static_cast<std::uint32_t>(
                   std::popcount(index.first_corners[first_corner / 64] & below));
    };
    // Where a corner goes in the oriented triangle: a flipped one swaps its last two.
    const auto place_of = [&](std::uint32_t corner) {
        const std::uint32_t triangle = corner / 3, k = corner % 3;
        const bool swaps = k != 0 && (index.flipped[triangle / 64] >> (triangle % 64) & 1) != 0;
        return swaps ? corner - k + (3 - k) : corner;
    };
    for (std::size_t i = first; i < end; ++i) {
        const PlacedCorner& entry = placed[i];
        if (is_first(entry.corner)) {
            const std::uint32_t vertex = rank_of(entry.corner);
            vertices[vertex] = entry.point;
            corners[place_of(entry.corner)] = vertex;
        } else {
            std::uint32_t first_corner;
            std::memcpy(&first_corner, &entry.point.x, sizeof first_corner);
            corners[place_of(entry.corner)] = rank_of(first_corner);
        }
    }
}

}  // namespace

JoinedMesh join_vertices(const VertexIndex& index) {
    const std::size_t triangle_count = index.memory.size();
    const std::size_t corner_count = 3 * triangle_count;
    const auto* const placed =
        std::launder(reinterpret_cast<const PlacedCorner*>(index.memory.data()));
    // Every corner takes the vertex of its first corner; a chunk's layout
    // holds the corners of the chunk, and their vertices lie close together.
    JoinedMesh mesh;
    reserve_large(mesh.vertices, index.vertex_count);
    mesh.vertices.resize(index.vertex_count);
    reserve_large(mesh.triangles, triangle_count);
    mesh.triangles.resize(triangle_count);
    // An empty mesh has no first triangle to take the corners' address from.
    std::uint32_t* const corners = mesh.triangles.empty() ? nullptr : mesh.triangles.front().data();
    for_each_chunk(chunks_of(triangle_count, chunk_triangles), [&](std::size_t chunk, unsigned) {
        const std::size_t first = 3 * chunk * chunk_triangles;
        place_corners(index, placed, first, std::min(corner_count, first + 3 * chunk_triangles),
                      mesh.vertices.data(), corners);
    });
    return mesh;
}

}  // namespace krinconv
