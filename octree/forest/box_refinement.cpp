/*
 * Refines a forest inside a box by descending one level per pass. The roots that meet the box form
 * the first list of block indices; each pass divides the leaves in its list and gathers the
 * children that still meet the box for the next. One closed-box test serves both roots and
 * children, so subtrees away from the box are never entered.
 */
#include "forest/box_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "forest/division.hpp"
#include "forest/surface_refinement.hpp"

namespace orvex {
namespace {

// `edge` is the block's side in root-block units: 1 for a root, 0.5 at level 1. The strict
// comparisons make boxes that merely touch count as meeting.
bool meets(const Block<3>& b, double edge, double size, const Box3& box) {
    const double pos[3] = {b.pos[0], b.pos[1], b.pos[2]};
    const Box3 own = grown_box(pos, edge, size, 0.0);
    for (int k = 0; k < 3; ++k) {
        if (own.lo[k] > box.hi[k] || own.hi[k] < box.lo[k]) return false;
    }
    return true;
}

// The roots meeting the box, in root order.
std::vector<std::uint64_t> roots_meeting(const Forest<3>& f, const Box3& box) {
    std::uint64_t first[3], last[3];
    for (int k = 0; k < 3; ++k) {
        // One root wider on each side than the quotients give; meets() decides.
        const double n = static_cast<double>(f.root_counts[k]);
        // The extra root catches contact at a face: with block_size 2 and box.lo 4 the quotient is
        // 2, yet root 1, spanning 2 to 4, touches the box. Clamping before the cast keeps boxes
        // beyond the grid within valid indices.
        const double from = std::clamp(std::floor(box.lo[k] / f.block_size) - 1.0, 0.0, n - 1.0);
        const double to = std::clamp(std::floor(box.hi[k] / f.block_size) + 1.0, 0.0, n - 1.0);
        first[k] = static_cast<std::uint64_t>(from);
        last[k] = static_cast<std::uint64_t>(to);
    }
    std::vector<std::uint64_t> roots;
    const std::uint64_t nx = f.root_counts[0], ny = f.root_counts[1];
    for (std::uint64_t z = first[2]; z <= last[2]; ++z) {
        for (std::uint64_t y = first[1]; y <= last[1]; ++y) {
            for (std::uint64_t x = first[0]; x <= last[0]; ++x) {
                // x runs fastest: with counts 3, 2, 2, root (1, 1, 1) is 1 + 3 * (1 + 2 * 1) = 10.
                const std::uint64_t root = x + nx * (y + ny * z);
                if (meets(f.blocks.data[root], 1.0, f.block_size, box)) roots.push_back(root);
            }
        }
    }
    return roots;
}

}  // namespace

Result<std::uint64_t> refine_box(Forest<3>& f, const Box3& box, std::int32_t level,
                                 std::vector<std::uint64_t>* divided) try {
    const std::uint64_t before = f.blocks.len;
    std::vector<std::uint64_t> now =
        level > 0 ? roots_meeting(f, box) : std::vector<std::uint64_t>{};
    for (std::int32_t lvl = 0; lvl < level && !now.empty(); ++lvl) {
        std::vector<std::uint64_t> next;
        const double child_edge = std::ldexp(1.0, -(lvl + 1));
        for (const std::uint64_t bi : now) {
            // Blocks divided earlier are only descended through and are not added to `divided`.
            if (f.blocks.data[bi].is_leaf()) {
                if (f.max_lvl < lvl + 1) f.max_lvl = lvl + 1;
                if (auto r = divide_balanced<3>(f, bi); !r) return std::unexpected(r.error());
                if (divided != nullptr) divided->push_back(bi);
            }
            // Looked up by index after the division, so the reference holds even if the block
            // array has moved.
            const Block<3>& b = f.blocks.data[bi];
            if (lvl + 1 == level || b.is_leaf()) continue;
            for (const Block<3>* c : b.children) {
                if (meets(*c, child_edge, f.block_size, box)) next.push_back(c->idx);
            }
        }
        now = std::move(next);
    }
    // Growth of the whole array, so blocks made only for balance count too.
    return f.blocks.len - before;
} catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
}

}  // namespace orvex
