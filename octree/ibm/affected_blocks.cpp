#include "ibm/affected_blocks.hpp"

#include "forest/search.hpp"
#include "ibm/cell_key_set.hpp"
#include "ibm/level_geometry.hpp"

namespace orvex {
namespace {

// The cells of the support's eight corners. A corner's cell depends on each
// coordinate alone, so they are the product of two cells per axis; equal
// pairs are collapsed, which leaves only distinct keys.
struct CornerCells {
    std::int32_t x[2], y[2], z[2];
    int nx, ny, nz;
};

CornerCells corner_cells(const nodeIBM& n, const LevelCells& cells, KernelSupport support) {
    const float h = support.delta_dirac_size * half_power(n.lvl);
    const Vec3f p = load_vec3(n.normal) * support.normal_factor + load_vec3(n.pos);
    const LevelCell lo = cells.of({p.x - h, p.y - h, p.z - h});
    const LevelCell hi = cells.of({p.x + h, p.y + h, p.z + h});
    return {{lo.x, hi.x}, {lo.y, hi.y}, {lo.z, hi.z},
            lo.x == hi.x ? 1 : 2, lo.y == hi.y ? 1 : 2, lo.z == hi.z ? 1 : 2};
}

Result<void> collect_keys(const nodeIBM* nodes, std::uint64_t n_nodes, float block_size,
                          KernelSupport support, CellKeySet& keys) {
    // Consecutive nodes mostly share their cell: skip the set for a repeat.
    bool have_last = false;
    CellKey last{};
    for (std::uint64_t i = 0; i < n_nodes; ++i) {
        const nodeIBM& n = nodes[i];
        const LevelCells cells(block_size, n.lvl);
        const CornerCells cc = corner_cells(n, cells, support);
        for (int a = 0; a < cc.nx; ++a)
            for (int b = 0; b < cc.ny; ++b)
                for (int c = 0; c < cc.nz; ++c) {
                    const CellKey k{{cc.x[a], cc.y[b], cc.z[c]}, n.lvl};
                    if (have_last && k == last) continue;
                    if (auto r = keys.insert(k); !r) return r;
                    last = k;
                    have_last = true;
                }
    }
    return {};
}

}  // namespace

Result<void> set_blocks_as_affected_by_ibm_geometry_nodes(const nodeIBM* nodes,
                                                          std::uint64_t n_nodes,
                                                          const Forest<3>& forest,
                                                          std::uint8_t* affected,
                                                          KernelSupport support) {
    CellKeySet keys;
    if (auto r = collect_keys(nodes, n_nodes, forest.block_size, support, keys); !r) return r;
    for (const CellKey& k : keys) {
        const std::int32_t coords[3] = {k.cell.x, k.cell.y, k.cell.z};
        // A block found with a requested level has exactly that level.
        const Block<3>* b = find_block<3>(&forest, BlockQuery<3>::coordinates(coords, k.lvl),
                                          OptLevel::at(static_cast<std::uint8_t>(k.lvl)));
        if (b != nullptr) affected[b->idx] = 1;
    }
    return {};
}

}  // namespace orvex
