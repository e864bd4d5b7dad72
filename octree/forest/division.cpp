// Frozen: the diagnostic texts of this file, byte for byte, relied on by the solver's logs.
#include "forest/division.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "forest/geometry.hpp"
#include "base/heap_array.hpp"
#include "forest/neighbours.hpp"
#include "forest/search.hpp"
#include "forest/table.hpp"
#include "forest/validity.hpp"

namespace orvex {
namespace {

// Indices, not addresses, of the blocks whose division is under way: they
// survive moves of the block array and stop balancing from recursing forever.
using InProgress = HeapArray<std::uint64_t>;

template <int D>
constexpr int n_directions = DimTraits<D>::n_directions;

// Direction i of the 3^D - 1 non-zero ones, lexicographic in (dx, dy, dz).
template <int D>
constexpr Direction<D> direction(int i) {
    const int code = i < (n_directions<D> / 2) ? i : i + 1;  // skip the zero vector
    Direction<D> d{};
    int rest = code;
    for (int k = D - 1; k >= 0; --k) {
        d[k] = static_cast<std::int8_t>(rest % 3 - 1);
        rest /= 3;
    }
    return d;
}

// Whether d leaves the domain across a non-periodic border that b touches.
template <int D>
bool leaves_domain(const Forest<D>& f, const Block<D>& b, float edge, const Direction<D>& d) {
    for (int k = 0; k < D; ++k) {
        if (f.periodic[k]) continue;
        if (d[k] > 0 && b.pos[k] + edge == static_cast<float>(f.root_counts[k])) return true;
        if (d[k] < 0 && b.pos[k] == 0.0f) return true;
    }
    return false;
}

template <int D>
Result<void> divide(Forest<D>& f, std::uint64_t bi, InProgress& busy);

// A leaf one level coarser across direction d is the parent's same-level
// neighbour across the parent face, edge or corner that d crosses (d stays
// inside the parent: a sibling); the block of b's own level there exists
// exactly when that neighbour is divided. The child in quadrant c reaches
// 2^D - 1 parent directions, listed here in the order in which the
// lexicographic directions d first reach them, so that balancing divides in
// that order. Such a d leaves the domain exactly when its parent direction does.
template <int D>
struct ParentDirections {
    std::array<std::array<Direction<D>, DimTraits<D>::n_children - 1>, DimTraits<D>::n_children>
        of_quadrant{};

    constexpr ParentDirections() {
        for (int c = 0; c < DimTraits<D>::n_children; ++c) {
            int listed = 0;
            for (int i = 0; i < n_directions<D>; ++i) {
                const Direction<D> d = direction<D>(i);
                Direction<D> up{};
                bool inside = true;
                for (int k = 0; k < D; ++k) {
                    const int q = ((c >> k) & 1) + d[k];  // -1 .. 2
                    up[k] = static_cast<std::int8_t>(q < 0 ? -1 : q / 2);
                    inside = inside && up[k] == 0;
                }
                bool known = inside;
                for (int j = 0; j < listed; ++j) known = known || of_quadrant[c][j] == up;
                if (!known) of_quadrant[c][listed++] = up;
            }
        }
    }
};

template <int D>
constexpr ParentDirections<D> kParentDirections{};

// Looks up the neighbour of `from` in direction d: null after the diagnostic
// when it is missing, though the domain continues there.
template <int D>
Block<D>* required_neighbour(const Block<D>& from, const Direction<D>& d) {
    auto n = same_level_neighbour<D>(from, d);
    if (!n) {
        Diagnostic().text(
            "error: Why i don't have a neighbour available if I communicate? This should never "
            "happen\n\n");
        return nullptr;
    }
    if (*n == nullptr) {
        Diagnostic().text(
            "error: Why i don't have a neighbour available? This should never happen\n\n");
    }
    return *n;
}

// Divides every coarser leaf that touches blocks[bi]. False when a neighbour
// that must exist is missing: the division then ends without dividing. Roots
// have no coarser neighbours and only check that their neighbours exist.
template <int D>
Result<bool> balance_around(Forest<D>& f, std::uint64_t bi, std::int32_t level, InProgress& busy) {
    const float edge = half_power(level);
    if (f.blocks.data[bi].parent == nullptr) {
        for (int i = 0; i < n_directions<D>; ++i) {
            const Direction<D> d = direction<D>(i);
            const Block<D>& b = f.blocks.data[bi];
            if (!leaves_domain<D>(f, b, edge, d) && required_neighbour<D>(b, d) == nullptr) {
                return false;
            }
        }
        return true;
    }
    const int quadrant = child_number_in_parent<D>(f.blocks.data[bi]);
    for (const Direction<D>& up : kParentDirections<D>.of_quadrant[quadrant]) {
        const Block<D>& b = f.blocks.data[bi];
        if (leaves_domain<D>(f, b, edge, up)) continue;
        const Block<D>* n = required_neighbour<D>(*b.parent, up);
        if (n == nullptr) return false;
        if (n->is_leaf()) {
            if (auto r = divide<D>(f, n->idx, busy); !r) return std::unexpected(r.error());
        }
    }
    return true;
}

// Capacity after appending `count` blocks one at a time by the growth rule.
inline std::uint64_t capacity_after_appends(std::uint64_t len, std::uint64_t cap, int count) {
    for (int i = 1; i <= count; ++i) cap = grown_capacity(cap, len + i);
    return cap;
}

[[gnu::cold, gnu::noinline]] void report_link_below_base(std::uintptr_t at,
                                                         std::uintptr_t old_base) {
    Diagnostic()
        .text("error: Why i'm sending old pts less that old base? old ptr ")
        .u64(at)
        .text(" base old ")
        .u64(old_base)
        .text("\n");
}

template <int D>
void move_link(Block<D>*& link, std::uintptr_t old_base, std::uintptr_t new_base) {
    const auto at = reinterpret_cast<std::uintptr_t>(link);
    if (at == 0) return;
    if (at < old_base) [[unlikely]] {
        report_link_below_base(at, old_base);
        link = nullptr;
        return;
    }
    link = reinterpret_cast<Block<D>*>(at - old_base + new_base);
}

// Rewrites every link after the array moved from old_base.
template <int D>
void rebase(Forest<D>& f, std::uintptr_t old_base) {
    Block<D>* const data = f.blocks.data;
    const auto new_base = reinterpret_cast<std::uintptr_t>(data);
    for (std::uint64_t i = 0; i < f.blocks.len; ++i) {
        Block<D>& b = data[i];
        b.blocks_base = data;
        b.idx = i;
        move_link<D>(b.parent, old_base, new_base);
        if (b.children[0] != nullptr) {
            for (auto*& c : b.children) move_link<D>(c, old_base, new_base);
        }
        for (auto*& n : b.neighbours) move_link<D>(n, old_base, new_base);
    }
}

// Appends the children of blocks[bi] and links them to their parent and to
// the same-level blocks across their faces.
template <int D>
Result<void> append_children(Forest<D>& f, std::uint64_t bi, std::int32_t level) {
    constexpr int n_children = DimTraits<D>::n_children;
    Block<D>* const old_data = f.blocks.data;
    // Room for all children at once, so a failure leaves no half-made family.
    const std::uint64_t need = f.blocks.len + n_children;
    if (need > f.blocks.cap) {
        const std::uint64_t cap = capacity_after_appends(f.blocks.len, f.blocks.cap, n_children);
        if (auto r = heap_make_room(f.blocks, cap - f.blocks.len); !r) return r;
    }
    const std::uint64_t first = f.blocks.len;
    std::memset(static_cast<void*>(f.blocks.data + first), 0, n_children * sizeof(Block<D>));
    for (int c = 0; c < n_children; ++c) {
        Block<D>& child = f.blocks.data[first + c];
        child.idx = first + c;
        child.blocks_base = old_data;
    }
    f.blocks.len = need;
    if (f.blocks.data != old_data) rebase<D>(f, reinterpret_cast<std::uintptr_t>(old_data));

    Block<D>& b = f.blocks.data[bi];
    Block<D>* children = f.blocks.data + first;
    const float h = half_power(level + 1);
    for (int c = 0; c < n_children; ++c) {
        children[c].parent = &b;
        b.children[c] = &children[c];
        const auto corner = quadrant_of<D>(c);
        for (int k = 0; k < D; ++k) children[c].pos[k] = b.pos[k] + h * corner[k];
    }
    for (int c = 0; c < n_children; ++c) {
        const auto corner = quadrant_of<D>(c);
        for (int k = 0; k < D; ++k) {
            for (int side = 0; side < 2; ++side) {
                // Across the face lies the block's sibling (the host is b) or
                // a child of b's face neighbour on that side.
                const bool crosses = corner[k] == side;
                const Block<D>* host = crosses ? b.neighbours[2 * k + side] : &b;
                if (host == nullptr || host->is_leaf()) continue;
                const int target_number = c ^ (1 << k);
                Block<D>* target = host->children[target_number];
                children[c].neighbours[2 * k + side] = target;
                target->neighbours[2 * k + (1 - side)] = &children[c];
            }
        }
    }
    return {};
}

template <int D>
Result<void> divide(Forest<D>& f, std::uint64_t bi, InProgress& busy) {
    for (std::uint64_t i = 0; i < busy.len; ++i) {
        if (busy.data[i] == bi) return {};
    }
    if (auto r = heap_make_room(busy, 1); !r) return r;
    const std::uint64_t mark = busy.len;
    busy.data[busy.len++] = bi;

    const std::int32_t level = block_level<D>(&f.blocks.data[bi]);
    Result<void> result{};
    auto balanced = balance_around<D>(f, bi, level, busy);
    if (!balanced) {
        result = std::unexpected(balanced.error());
    } else if (*balanced) {
        if (!f.blocks.data[bi].is_leaf()) {
            result = std::unexpected(Error::BlockHasChildrenAlready);
        } else {
            result = append_children<D>(f, bi, level);
        }
    }
    busy.len = mark;
    return result;
}

}  // namespace

template <int D>
Result<void> divide_balanced(Forest<D>& f, std::uint64_t block_idx) {
    InProgress busy = empty_heap_array<std::uint64_t>();
    auto result = divide<D>(f, block_idx, busy);
    heap_release(busy);
    return result;
}

template <int D>
void divide_block(std::uint64_t forest_idx, std::uint64_t block_idx) {
    Forest<D>* f = forest_or_report<D>(forest_idx);
    if (f == nullptr) return;
    Result<void> result = std::unexpected(Error::InvalidBlockIdx);
    if (block_idx < f->blocks.len) {
        const std::int32_t child_level = block_level<D>(&f->blocks.data[block_idx]) + 1;
        if (child_level > kMaxLevel) {
            result = std::unexpected(Error::BlockAllocationError);
        } else {
            if (f->max_lvl < child_level) f->max_lvl = child_level;
#ifndef NDEBUG
            const bool was_sound = forest_is_valid<D>(*f) && is_balanced<D>(*f);
#endif
            result = divide_balanced<D>(*f, block_idx);
            assert(!was_sound || (forest_is_valid<D>(*f) && is_balanced<D>(*f)));
        }
    }
    if (!result) {
        Diagnostic()
            .text("error: Error on dividing block ")
            .error(result.error())
            .text(". This should never happen.\n\n");
    }
}

template Result<void> divide_balanced<2>(Forest<2>&, std::uint64_t);
template Result<void> divide_balanced<3>(Forest<3>&, std::uint64_t);
template void divide_block<2>(std::uint64_t, std::uint64_t);
template void divide_block<3>(std::uint64_t, std::uint64_t);

}  // namespace orvex
