/*
 * Rebuilds each block's integer cell from its array position and parent links, then judges the
 * stored data by those cells. check_tree goes first: it walks the array once in order, stops at
 * the first broken rule, and fills Cells, which leads from blocks to cells and back. The face-link
 * and balance checks look neighbours up in that map instead of following stored links, so they may
 * run only after check_tree has succeeded.
 */
#include "forest/validity.hpp"

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <vector>

#include "forest/geometry.hpp"
#include "forest/neighbours.hpp"

namespace orvex {
namespace {

// A block's level and integer coordinates in blocks of that level.
template <int D>
using Cell = std::array<std::int64_t, D + 1>;  // [0] = level

template <int D>
struct CellHash {
    std::size_t operator()(const Cell<D>& c) const {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::int64_t v : c) h = (h ^ static_cast<std::uint64_t>(v)) * 0x100000001b3ull;
        // Multiplying carries only towards higher bits, so the last step folds high bits back into
        // the low ones.
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

template <int D>
struct Cells {
    std::vector<Cell<D>> of_block;  // by block index
    boost::unordered_flat_map<Cell<D>, std::uint64_t, CellHash<D>> blocks;

    // The block at `cell` after wrapping periodic axes, or -1 when it lies
    // outside the domain or does not exist.
    std::int64_t find(const Forest<D>& f, Cell<D> cell) const {
        for (int k = 0; k < D; ++k) {
            const auto extent = static_cast<std::int64_t>(f.root_counts[k] << cell[0]);
            std::int64_t& c = cell[k + 1];
            // The % operator keeps the sign of c, hence the second step: with extent 8, -1 stays
            // -1 and then becomes 7, while 8 becomes 0.
            if (f.periodic[k]) c = ((c % extent) + extent) % extent;
            if (c < 0 || c >= extent) return -1;
        }
        const auto at = blocks.find(cell);
        return at == blocks.end() ? -1 : static_cast<std::int64_t>(at->second);
    }
};

bool fail(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
}

// A pointer outside the array gives -1, which lets callers test a link before they follow it.
template <int D>
std::int64_t index_in(const Forest<D>& f, const Block<D>* p) {
    const Block<D>* begin = f.blocks.data;
    if (p < begin || p >= begin + f.blocks.len) return -1;
    return p - begin;
}

// Structure and positions; fills the cells of every block on success.
template <int D>
bool check_tree(const Forest<D>& f, Cells<D>& cells, std::string* why) {
    const Block<D>* data = f.blocks.data;
    std::uint64_t n_roots = 1;
    for (int k = 0; k < D; ++k) n_roots *= f.root_counts[k];
    if (f.blocks.allocator == nullptr) return fail(why, "no allocator");
    if (f.blocks.len > f.blocks.cap) return fail(why, "length above capacity");
    if (f.blocks.len < n_roots) return fail(why, "fewer blocks than roots");
    cells.of_block.resize(f.blocks.len);
    for (std::uint64_t i = 0; i < f.blocks.len; ++i) {
        const Block<D>& b = data[i];
        const std::string at = "block " + std::to_string(i) + ": ";
        if (b.idx != i) return fail(why, at + "idx " + std::to_string(b.idx));
        if (b.blocks_base != data) return fail(why, at + "stale blocks_base");
        Cell<D>& cell = cells.of_block[i];
        if (i < n_roots) {
            if (b.parent != nullptr) return fail(why, at + "root with a parent");
            if (b.reserved[0] != ~0u || b.reserved[1] != ~0u) return fail(why, at + "reserved");
            cell[0] = 0;
            std::uint64_t rest = i;
            for (int k = 0; k < D; ++k) {
                cell[k + 1] = static_cast<std::int64_t>(rest % f.root_counts[k]);
                rest /= f.root_counts[k];
                if (b.pos[k] != static_cast<float>(cell[k + 1])) return fail(why, at + "root pos");
            }
        } else {
            const std::int64_t p = index_in(f, b.parent);
            // The parent must come earlier in the array: its cell has then already been worked out
            // in this pass, and no chain of parents can form a loop.
            if (p < 0 || p >= static_cast<std::int64_t>(i))
                return fail(why, at + "bad parent link");
            if (b.reserved[0] != 0 || b.reserved[1] != 0) return fail(why, at + "reserved");
            const Block<D>& parent = data[p];
            int slot = -1;
            for (int c = 0; c < DimTraits<D>::n_children; ++c) {
                if (parent.children[c] == &b) slot = c;
            }
            if (slot < 0) return fail(why, at + "missing from its parent's children");
            const Cell<D>& pc = cells.of_block[p];
            cell[0] = pc[0] + 1;
            const float h = half_power(static_cast<std::int32_t>(cell[0]));
            const auto corner = quadrant_of<D>(slot);
            for (int k = 0; k < D; ++k) {
                // A parent at 3 has children at 6 and 7 on the finer level. The float position
                // below is compared exactly, so code that creates children has to arrive at the
                // same rounded value.
                cell[k + 1] = 2 * pc[k + 1] + corner[k];
                if (b.pos[k] != parent.pos[k] + h * corner[k]) return fail(why, at + "child pos");
            }
        }
        if (cell[0] > f.max_lvl) return fail(why, at + "level above max_lvl");
        int n_children = 0;
        for (const Block<D>* c : b.children) {
            if (c == nullptr) continue;
            ++n_children;
            // The index is tested first, so c->parent is read only from inside the array. With the
            // parent's test above, this makes the links agree in both directions.
            if (index_in(f, c) <= static_cast<std::int64_t>(i) || c->parent != &b) {
                return fail(why, at + "bad child link");
            }
        }
        if (n_children != 0 && n_children != DimTraits<D>::n_children) {
            return fail(why, at + "some but not all children");
        }
        if (n_children != 0 && b.children[0] == nullptr) return fail(why, at + "no first child");
        // emplace refuses a cell that is already present, which catches two records covering the
        // same place.
        if (!cells.blocks.emplace(cell, i).second) return fail(why, at + "two blocks in one cell");
    }
    return true;
}

template <int D>
bool check_face_links(const Forest<D>& f, const Cells<D>& cells, std::string* why) {
    for (std::uint64_t i = 0; i < f.blocks.len; ++i) {
        const Block<D>& b = f.blocks.data[i];
        for (int k = 0; k < D; ++k) {
            for (int side = 0; side < 2; ++side) {
                Cell<D> across = cells.of_block[i];
                across[k + 1] += side == 0 ? -1 : 1;
                const std::int64_t want = cells.find(f, across);
                // Null is expected both at a closed border and where the space across holds no
                // block of this level, so a link to a coarser block is an error.
                const Block<D>* expected = want < 0 ? nullptr : &f.blocks.data[want];
                if (b.neighbours[2 * k + side] != expected) {
                    return fail(why, "block " + std::to_string(i) + ": face link " +
                                         std::to_string(2 * k + side));
                }
            }
        }
    }
    return true;
}

}  // namespace

template <int D>
bool forest_is_valid(const Forest<D>& f, std::string* why) {
    Cells<D> cells;
    return check_tree<D>(f, cells, why) && check_face_links<D>(f, cells, why);
}

template <int D>
bool is_balanced(const Forest<D>& f, std::string* why) {
    Cells<D> cells;
    if (!check_tree<D>(f, cells, why)) return false;
    for (std::uint64_t i = 0; i < f.blocks.len; ++i) {
        const Cell<D>& cell = cells.of_block[i];
        // Looking from the finer side is enough, since an uneven pair shows up from its finer
        // leaf. A root has nothing coarser beside it.
        if (!f.blocks.data[i].is_leaf() || cell[0] == 0) continue;
        for (int code = 0; code < DimTraits<D>::n_directions + 1; ++code) {
            Cell<D> across = cell;
            int rest = code;
            // The base-3 digits of code, less one, give the step per axis: in 3-D, code 5 is (1,
            // 0, -1) and code 13 is the leaf's own cell, skipped below.
            for (int k = 0; k < D; ++k, rest /= 3) across[k + 1] += rest % 3 - 1;
            if (across == cell || cells.find(f, across) >= 0) continue;
            Cell<D> coarser = across;
            coarser[0] -= 1;
            bool outside = false;
            for (int k = 0; k < D; ++k) {
                // find returns -1 both outside the domain and for a missing cell, so the border is
                // tested separately here. Wrapping uses the leaf's level and must precede the
                // halving: with periodic extent 8, -1 becomes 7 and then 3 one level up.
                const auto extent = static_cast<std::int64_t>(f.root_counts[k] << cell[0]);
                std::int64_t& c = coarser[k + 1];
                if (f.periodic[k]) c = ((c % extent) + extent) % extent;
                outside = outside || c < 0 || c >= extent;
                c >>= 1;
            }
            if (outside || cells.find(f, coarser) >= 0) continue;
            return fail(why,
                        "leaf " + std::to_string(i) + " touches a leaf two or more levels coarser");
        }
    }
    return true;
}

// The template bodies live in this source file, so other files can link only to the dimensions
// instantiated here.
template bool forest_is_valid<2>(const Forest<2>&, std::string*);
template bool forest_is_valid<3>(const Forest<3>&, std::string*);
template bool is_balanced<2>(const Forest<2>&, std::string*);
template bool is_balanced<3>(const Forest<3>&, std::string*);

}  // namespace orvex
