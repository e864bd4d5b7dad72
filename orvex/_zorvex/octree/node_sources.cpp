/*
 * Finds, for a triangle mesh, which triangle each kept IBM node came from, by building the nodes
 * again with a row recorded beside each one. The mesh is checked first, because the build indexes
 * and converts its values. Rows, nodes, positions, levels and blocks all share one index until the
 * nodes without a running block are dropped. The survivors are then placed by the stable rank of
 * their block's memory index.
 */
#include "node_sources.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/stable_rank.hpp"
#include "ibm/geometry_nodes.hpp"

namespace orvex::binding {
namespace {

// The checks from_geometry makes before it builds, with the same limits.
void check_mesh(const ForestHandle& forest, const float* verts, std::uint64_t n_verts,
                const std::uint32_t* triangles, std::uint64_t n_triangles, float max_area) {
    // Written as a negated comparison so that NaN fails too; infinity passes it and needs the
    // second test.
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
        // With a block size of 8 and a max_lvl of 1, a coordinate of 12 gives 12 / 8 * 2 = 3, so
        // cell 3.
        const float cell = std::floor((verts[i] / forest.block_size()) * cells_per_root);
        // The upper bound is strict because 2147483648 is one past the largest 32-bit integer,
        // while -2147483648 still fits. In the message i / 3 turns a coordinate's index into its
        // vertex: i = 7 names verts[2].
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
    // The address is read as a three-dimensional forest, so the handle must refer to one.
    const auto* native = reinterpret_cast<const Forest<3>*>(forest.forest_addr());
    // The list is moved from and must not be used afterwards. The builder fills rows as it makes
    // the nodes, so rows[i] belongs to node i.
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
    // Built nodes come in organisation's level order already; it then ranks them
    // stably by their blocks' memory indices, as here.
    std::vector<std::size_t> kept;
    // The sign test must come first, since the cast would turn a negative block into a huge index.
    // Kept indices ascend, which preserves the build order that the stable ranking relies on.
    for (std::size_t i = 0; i < n; ++i)
        if (block[i] >= 0 && forest.is_runned(static_cast<std::uint64_t>(block[i])))
            kept.push_back(i);
    std::vector<std::int64_t> rank(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k)
        rank[k] = forest.mem_idx(static_cast<std::uint64_t>(block[kept[k]]));
    // Replaces the keys by their ranks in place: memory indices 5, 2, 5 become 1, 0, 2.
    rank_stably(rank);
    std::vector<std::uint64_t> out(kept.size());
    // The ranks are a permutation, so every slot is written exactly once.
    for (std::size_t k = 0; k < kept.size(); ++k)
        out[static_cast<std::size_t>(rank[k])] = rows[kept[k]];
    return out;
}

}  // namespace orvex::binding
