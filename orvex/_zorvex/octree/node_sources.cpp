#include "node_sources.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>

#include "ibm/geometry_nodes.hpp"

namespace orvex::binding {
namespace {

// The checks from_geometry makes before it builds, with the same limits.
void check_mesh(const ForestHandle& forest, const float* verts, std::uint64_t n_verts,
                const std::uint32_t* triangles, std::uint64_t n_triangles, float max_area) {
    if (!(max_area > 0.0f) || !std::isfinite(max_area))
        throw std::invalid_argument("max_area_lvl0 must be positive and finite in float32");
    for (std::uint64_t i = 0; i < 3 * n_triangles; ++i)
        if (triangles[i] >= n_verts)
            throw std::invalid_argument("triangles refer to vertex " +
                                        std::to_string(triangles[i]) + ", but verts has " +
                                        std::to_string(n_verts) + " rows");
    // The builder walks cells between corners as 32-bit integers.
    const float cells_per_root = static_cast<float>(std::int32_t{1} << forest.max_lvl());
    for (std::uint64_t i = 0; i < 3 * n_verts; ++i) {
        const float cell = std::floor((verts[i] / forest.block_size()) * cells_per_root);
        if (!std::isfinite(verts[i]) || !(cell >= -2147483648.0f && cell < 2147483648.0f))
            throw std::invalid_argument("verts[" + std::to_string(i / 3) +
                                        "] is not finite or lies beyond the 32-bit cell range "
                                        "of the forest");
    }
}

}  // namespace

std::vector<std::uint64_t> node_source_rows(const ForestHandle& forest, const float* verts,
                                            std::uint64_t n_verts, const std::uint32_t* triangles,
                                            std::uint64_t n_triangles, float min_area_lvl0,
                                            float max_area_lvl0, const float (&start)[3],
                                            const float (&end)[3]) {
    check_mesh(forest, verts, n_verts, triangles, n_triangles, max_area_lvl0);
    auto list = build_triangle_list(verts, n_verts, triangles, n_triangles);
    if (!list) throw std::bad_alloc();
    // from_geometry has already built these nodes within its budget.
    NodeBuildMemory memory{UINT64_MAX, false, -1, 0, 0};
    SourceRows rows;
    const auto* native = reinterpret_cast<const Forest<3>*>(forest.forest_addr());
    auto nodes = build_geometry_nodes(std::move(*list), *native, {min_area_lvl0, max_area_lvl0},
                                      {load_vec3(start), load_vec3(end)}, memory, &rows);
    if (!nodes) throw std::bad_alloc();

    const std::size_t n = nodes->size();
    std::vector<float> positions(3 * n);
    std::vector<std::int8_t> levels(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::copy_n((*nodes)[i].pos, 3, positions.data() + 3 * i);
        levels[i] = (*nodes)[i].lvl;
    }
    std::vector<std::int64_t> block(n);
    forest.find_blocks(positions.data(), n, levels.data(), block.data());
    // Built nodes come in organisation's level order already; it then orders them
    // stably by their blocks' memory indices. Here that is a counting sort over the
    // rank of each running block's index (blocks sharing an index share a rank), the
    // same order as a stable sort by index, in linear time.
    std::vector<std::int64_t> indices;
    for (std::uint64_t b = 0; b < forest.n_blocks(); ++b)
        if (forest.is_runned(b)) indices.push_back(forest.mem_idx(b));
    std::ranges::sort(indices);
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    constexpr std::size_t kNotKept = SIZE_MAX;
    std::vector<std::size_t> block_rank(forest.n_blocks(), kNotKept);
    for (std::uint64_t b = 0; b < forest.n_blocks(); ++b)
        if (forest.is_runned(b))
            block_rank[b] = static_cast<std::size_t>(
                std::ranges::lower_bound(indices, forest.mem_idx(b)) - indices.begin());
    const auto rank_of = [&](std::size_t i) {
        return block[i] >= 0 ? block_rank[static_cast<std::size_t>(block[i])] : kNotKept;
    };
    std::vector<std::size_t> first(indices.size() + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (const std::size_t r = rank_of(i); r != kNotKept) ++first[r + 1];
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<std::uint64_t> out(first.back());
    for (std::size_t i = 0; i < n; ++i)
        if (const std::size_t r = rank_of(i); r != kNotKept) out[first[r]++] = rows[i];
    return out;
}

}  // namespace orvex::binding
